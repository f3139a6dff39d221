// The table of the full-disk tests, shared by both programs: the state a gateway is given first,
// a change of every family of stored state (device, group, scene, sensor, panel, automation,
// one-touch, circadian, emergency plan, gateway settings) and the reads whose answers show its
// model; and the run itself: with the disk full every change answers "ack" false and leaves the
// bus, the model and (after a restart with the space back) every database as they were; with room
// again every change is taken.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "full_disk.h"
#include "harness.h"
#include "paho_client.h"
#include "tcp_client.h"

namespace e2e {

struct FullDiskChange {
    const char* reply;  // the reply's "cmd"
    std::string request;
    // Also run with two pages left: a file of a few bytes (not a database) rightly fits there.
    bool on_almost_full = true;
    // False: on this program the request asks for what is stored already, so it writes nothing
    // and may be taken on a full disk too; it is only run with room.
    bool a_change = true;
};

// Where the two programs' requests differ.
struct FullDiskForms {
    const char* one_click_reply;  // "addOneClickExe"'s reply name
    bool outputs_in_nodes;        // a schedule's lamps are named in each node, not beside them
    bool sequences_end;           // a one-touch sequence runs and switches itself off at its end
    std::vector<FullDiskChange> own = {};  // changes only this program has, run after the shared ones
};

// Emergency groups live in memory only: the plan of the table needs group 1 after every start.
inline const char* const kFullDiskEmergencyGroup =
    R"({"cmd":"addEmergencyGroup","msgId":"e","groupId":1,"name":"exit","data":[{"channel":0,"address":0}]})";

namespace full_disk_detail {

// A minute half a day away, as the ["HHMM","HHMM"] of a time range: a rule that fires within it
// sends nothing while the test runs, whatever the gateway's zone.
inline std::string far_range() {
    const time_t later = time(nullptr) + 12 * 3600;
    struct tm t {};
    gmtime_r(&later, &t);
    const int to = (t.tm_hour * 60 + t.tm_min + 1) % (24 * 60);
    char out[32];
    snprintf(out, sizeof out, "[\"%02d%02d\",\"%02d%02d\"]", t.tm_hour, t.tm_min, to / 60, to % 60);
    return out;
}

inline std::string schedule_of(const FullDiskForms& forms, const char* msgId, const char* id, const char* week,
                               const char* node, const char* cmd = "addBiorhythm") {
    const std::string lamps = R"([{"devType":"0102","channel":0,"address":1}])";
    return std::string(R"({"cmd":")") + cmd + R"(","msgId":")" + msgId + R"(","id":")" + id + R"(","week":)" + week +
           (forms.outputs_in_nodes ? R"(,"node":[{)" + std::string(node) + R"(,"outputObj":)" + lamps + "}]}"
                                   : R"(,"outputObj":)" + lamps + R"(,"node":[{)" + node + "}]}");
}

}  // namespace full_disk_detail

// The state the changes would alter.
inline std::vector<FullDiskChange> full_disk_setup(const std::string& sn, const FullDiskForms& forms) {
    auto schedule = [&](const char* m, const char* id, const char* week, const char* node) {
        return full_disk_detail::schedule_of(forms, m, id, week, node);
    };
    return {
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"s1","channel":0,"groupId":1,"name":"Hall",
            "data":[{"devType":"0101","address":0},{"devType":"0102","address":1}]})"},
        {"addSceneRes", R"({"cmd":"addScene","msgId":"s2","channel":0,"sceneId":1,"name":"Evening",
            "data":{"objType":"device","device":[{"devType":"0101","address":0,"property":[{"dpid":22,"value":300}]}]}})"},
        {"setGatewayNameRes", R"({"cmd":"setGatewayName","msgId":"s3","name":"Before"})"},
        {"setDevNameRes", R"({"cmd":"setDevName","msgId":"s4","data":[{"devType":"0101","channel":0,"address":0,"name":"Lamp"}]})"},
        {"addSensorObjRes", R"({"cmd":"addSensorObj","msgId":"s5","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,
            "data":{"dpid":2,"luxRange":[0,0],"runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["07:30-18:00"]}],
            "outputObj":[{"devType":"0401","channel":0,"address":1,"gwSnObj":")" + sn +
             R"(","property":[{"dpid":20,"value":true},{"dpid":22,"value":750}]}]},"mode":{"type":"auto","timeValue":120}})"},
        {"addPanelObjRes", R"({"cmd":"addPanelObj","msgId":"s6","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,"type":3,
            "data":{"dpid":1,"keyNo":1,"mode":1,"outObj":[{"devType":"0501","channel":0,"address":1,"gwSnObj":")" + sn + R"("}]}})"},
        {"createAutomationRes", R"({"cmd":"createAutomation","msgId":"s7","autoMateId":3,"name":"all day",
            "inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeRange":[{"value":)" + full_disk_detail::far_range() + R"(}]}],
            "outputObj":[{"devType":"0101","channel":0,"address":0,"gwSnObj":")" + sn + R"(","property":[{"dpid":20,"value":true}]}]})"},
        {forms.one_click_reply, R"({"cmd":"addOneClickExe","msgId":"s8","oneClickExeId":7,"name":"wake up","mode":"single",
            "data":[{"devType":"0101","channel":0,"address":0}],"cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":500}]}]})"},
        {"addBiorhythmRes", schedule("s9", "daylight", "[0,1,2,3,4,5,6]", R"("nodeId":1,"name":"morning","time":"6:00","property":[{"dpid":22,"value":200}])")},
        {"addEmergencyGroupRes", kFullDiskEmergencyGroup},
        {"setEmergencyTestPlanRes", R"({"cmd":"setEmergencyTestPlan","msgId":"s10","data":[{"id":7,"name":"first","startTime":"2031-03-04 05:06",
            "testMethod":"functionTest","testInterval":"Monthly","groupId":[1]}]})"},
        {"setRfChannelRes", R"({"cmd":"setRfChannel","msgId":"s11","data":[6]})"},
        {forms.one_click_reply, R"({"cmd":"addOneClickExe","msgId":"s12","oneClickExeId":9,"name":"three","mode":"single",
            "data":[{"devType":"0101","channel":0,"address":0},{"devType":"0102","channel":0,"address":1},{"devType":"0101","channel":1,"address":0}],
            "cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":500}]}]})"},
        // By device, on no day of the week: stored, never driven.
        {"addBiorhythmRes", R"({"cmd":"addBiorhythm","msgId":"s13","week":[],"deviceObj":[{"devType":"0101","channel":0,"address":2}],
            "nodeObj":[{"nodeId":1,"name":"dawn","time":"0700","value":true,"data":[{"dpid":22,"value":300}]},
                       {"nodeId":2,"name":"dusk","time":"1300","value":true,"data":[{"dpid":22,"value":600}]}]})"},
    };
}

// Changes of every family of stored state, each valid on a gateway with room on its disk.
inline std::vector<FullDiskChange> full_disk_changes(const std::string& sn, const FullDiskForms& forms) {
    auto schedule = [&](const char* m, const char* id, const char* week, const char* node) {
        return full_disk_detail::schedule_of(forms, m, id, week, node);
    };
    std::vector<FullDiskChange> changes = {
        {"setDevNameRes", R"({"cmd":"setDevName","msgId":"f1","data":[{"devType":"0101","channel":0,"address":0,"name":"Full"}]})"},
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"f2","channel":0,"groupId":2,"name":"New",
            "data":[{"devType":"0102","address":1},{"devType":"0101","address":2}]})"},
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"f3","channel":0,"groupId":1,"name":"Hall",
            "data":[{"devType":"0101","address":2}]})"},
        // A group of one member holds no DALI group: its row alone.
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"f38","channel":0,"groupId":3,"name":"One",
            "data":[{"devType":"0101","address":2}]})"},
        {"delGroupRes", R"({"cmd":"delGroup","msgId":"f4","channel":0,"groupId":1})"},
        {"setGroupNameRes", R"({"cmd":"setGroupName","msgId":"f5","channel":0,"groupId":1,"name":"Renamed"})"},
        {"addSceneRes", R"({"cmd":"addScene","msgId":"f6","channel":0,"sceneId":2,"name":"Night",
            "data":{"objType":"device","device":[{"devType":"0102","address":1,"property":[{"dpid":22,"value":100}]}]}})"},
        // A scene that holds a DALI scene gains a member: it is stored in that gear's scene.
        {"addSceneRes", R"({"cmd":"addScene","msgId":"f39","channel":0,"sceneId":1,"name":"Evening",
            "data":{"objType":"device","device":[{"devType":"0102","address":1,"property":[{"dpid":22,"value":600}]}]}})"},
        {"delSceneRes", R"({"cmd":"delScene","msgId":"f7","channel":0,"sceneId":1})"},
        {"setSceneNameRes", R"({"cmd":"setSceneName","msgId":"f8","channel":0,"sceneId":1,"name":"Late"})"},
        {"setGatewayNameRes", R"({"cmd":"setGatewayName","msgId":"f9","name":"Full"})"},
        {"addSensorObjRes", R"({"cmd":"addSensorObj","msgId":"f10","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,
            "data":{"dpid":2,"luxRange":[0,0],"outputObj":[{"devType":"0101","channel":0,"address":2,"gwSnObj":")" + sn +
             R"(","property":[{"dpid":20,"value":true}]}]},"mode":{"type":"auto","timeValue":60}})"},
        {"setSensorOnOffRes", R"({"cmd":"setSensorOnOff","msgId":"f11","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,"value":false})"},
        {"delSensorObjRes", R"({"cmd":"delSensorObj","msgId":"f12","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,"dpid":2,"outputObj":[]})"},
        {"delSensorConditionRes", R"({"cmd":"delSensorCondition","msgId":"f34","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,"dpid":2,
            "runCondition":[]})"},
        {"delSensorRes", R"({"cmd":"delSensor","msgId":"f13","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5})"},
        {"addPanelObjRes", R"({"cmd":"addPanelObj","msgId":"f14","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,"type":3,
            "data":{"dpid":1,"keyNo":2,"mode":1,"outObj":[{"devType":"0501","channel":0,"address":1,"gwSnObj":")" + sn + R"("}]}})"},
        {"delPanelObjRes", R"({"cmd":"delPanelObj","msgId":"f15","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,
            "data":{"dpid":1,"keyNo":1,"outObj":[]}})"},
        {"createAutomationRes", R"({"cmd":"createAutomation","msgId":"f16","autoMateId":4,"name":"evening",
            "inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeRange":[{"value":["1800","2300"]}]}],
            "outputObj":[{"devType":"0101","channel":0,"address":2,"gwSnObj":")" + sn + R"(","property":[{"dpid":20,"value":true}]}]})"},
        {"setAutomateRes", R"({"cmd":"setAutomate","msgId":"f17","autoMateId":3,"value":0})"},
        {"setAutomateNameRes", R"({"cmd":"setAutomateName","msgId":"f18","autoMateId":3,"name":"renamed"})"},
        {"delAutomateByIdRes", R"({"cmd":"delAutomateById","msgId":"f19","autoMateId":3})"},
        {forms.one_click_reply, R"({"cmd":"addOneClickExe","msgId":"f20","oneClickExeId":8,"name":"later","mode":"single",
            "data":[{"devType":"0101","channel":0,"address":2}],"cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":500}]}]})"},
        {"setOneClickExeNameRes", R"({"cmd":"setOneClickExeName","msgId":"f21","oneClickExeId":7,"name":"renamed"})"},
        // Sequence 7 has ended where sequences run (switching it on is a change); where they do
        // not, it is on since it was added and switching it on stores nothing.
        {"enableOneClickExeRes", R"({"cmd":"enableOneClickExe","msgId":"f22","oneClickExeId":7,"value":true})", true,
         forms.sequences_end},
        {"deleteOneClickExeRes", R"({"cmd":"deleteOneClickExe","msgId":"f23","oneClickExeId":7})"},
        {"deleteOneClickExeRes", R"({"cmd":"deleteOneClickExe","msgId":"f42","oneClickExeId":9,
            "data":[{"devType":"0101","channel":0,"address":0},{"devType":"0102","channel":0,"address":1}]})"},
        {"addBiorhythmRes", schedule("f24", "night", "[0,6]", R"("nodeId":1,"name":"late","time":"22:00","property":[{"dpid":22,"value":100}])")},
        {"writeBiorhythmRes", R"({"cmd":"writeBiorhythm","msgId":"f25","id":"daylight","enable":false})"},
        {"writeBiorhythmNodeRes", R"({"cmd":"writeBiorhythmNode","msgId":"f35","id":"daylight","node":[{"nodeId":1,"enable":false}]})"},
        {"deleteBiorhythmRes", R"({"cmd":"deleteBiorhythm","msgId":"f26","id":"daylight"})"},
        {"updateBiorhythmRes", full_disk_detail::schedule_of(forms, "f38", "daylight", "[1,2]",
            R"("nodeId":1,"name":"morning","time":"6:30","property":[{"dpid":22,"value":250}])", "updateBiorhythm")},
        {"updateBiorhythmRes", R"({"cmd":"updateBiorhythm","msgId":"f39","week":[],"deviceObj":{"devType":"0101","channel":0,"address":2,"value":true},
            "nodeObj":[{"nodeId":1,"name":"dawn","time":"0730","value":true,"data":[{"dpid":22,"value":350}]}]})"},
        {"writeBiorhythmRes", R"({"cmd":"writeBiorhythm","msgId":"f40","value":false,"deviceObj":[{"devType":"0101","channel":0,"address":2}]})"},
        {"deleteBiorhythmRes", R"({"cmd":"deleteBiorhythm","msgId":"f41","deviceObj":[{"devType":"0101","channel":0,"address":2}],"nodeObj":[{"nodeId":2}]})"},
        {"setEmergencyTestPlanRes", R"({"cmd":"setEmergencyTestPlan","msgId":"f28","data":[{"id":7,"name":"monthly","startTime":"2031-03-04 05:06",
            "testMethod":"functionTest","testInterval":"Monthly","groupId":[1]}]})"},
        {"deleteEmergencyTestPlanRes", R"({"cmd":"deleteEmergencyTestPlan","msgId":"f36","id":7})"},
        {"setGatewayPollRes", R"({"cmd":"setGatewayPoll","msgId":"f29","enable":false})"},
        {"setGatewayEnergyGatherRes", R"({"cmd":"setGatewayEnergyGather","msgId":"f30","enable":false})"},
        {"addGwToProjectRes", R"({"cmd":"addGwToProject","msgId":"f31","projUuid":"p-2","floorId":"f-2","floorName":"Two"})"},
        {"setRfChannelRes", R"({"cmd":"setRfChannel","msgId":"f33","data":[7]})"},
        {"deleteRfChannelRes", R"({"cmd":"deleteRfChannel","msgId":"f37","data":[6]})"},
        {"setDevParamRes", R"({"cmd":"setDevParam","msgId":"f38","data":[{"devType":"0101","channel":0,"address":0,
            "paramer":{"maxBrightness":900}}]})"},
        {"setGwIpInforRes", R"({"cmd":"setGwIpInfor","msgId":"f39","mode":"static","ipAddr":"192.0.2.50","mask":"255.255.255.0",
            "defaultGateway":"192.0.2.1"})"},
        {"setGwIpInforRes", R"({"cmd":"setGwIpInfor","msgId":"f40","mode":"dhcp"})"},
        // A zone file of a few bytes rightly fits in two pages.
        {"updateTimeZoneRes", R"({"cmd":"updateTimeZone","msgId":"f41","timezone":"UTC+05:30"})", false},
        // Key timings (frames to the panel) and a key's state in one request.
        {"setPanelArgRes", R"({"cmd":"setPanelArg","msgId":"f43","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,
            "paramer":{"shortPressTime":500,"doublePressTime":600,"longPressTime":80},
            "data":[{"keyNo":1,"enable":false,"value":{"dpid":1,"mode":2}}]})"},
    };
    changes.insert(changes.end(), forms.own.begin(), forms.own.end());
    // Last: the lamp it deletes is named by the rows above, the program's own ones included.
    changes.push_back({"delDevRes", R"({"cmd":"delDev","msgId":"f42","data":[{"devType":"0101","channel":0,"address":0}]})"});
    return changes;
}

// ORV_FULL_DISK_ONLY=addGroup,delScene (reply names without "Res") runs only those changes: for
// looking at one family at a time by hand.
inline bool full_disk_selected(const FullDiskChange& r) {
    const char* only = getenv("ORV_FULL_DISK_ONLY");
    if (!only || !*only) return true;
    std::string reply = r.reply;
    if (reply.size() > 3 && reply.compare(reply.size() - 3, 3, "Res") == 0) reply.resize(reply.size() - 3);
    const std::string list = std::string(",") + only + ",";
    return list.find("," + reply + ",") != std::string::npos;
}

// Requests whose answers show the gateway's model; their texts must not change.
inline std::vector<std::string> full_disk_reads(const std::string& sn) {
    return {
        R"({"cmd":"getGroup","msgId":"r1","getFlag":"list"})",
        R"({"cmd":"readGroup","msgId":"r2","channel":0,"groupId":1})",
        R"({"cmd":"getScene","msgId":"r3","getFlag":"list"})",
        R"({"cmd":"readScene","msgId":"r4","channel":0,"sceneId":1})",
        R"({"cmd":"readSensor","msgId":"r5","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5,"dpid":2})",
        R"({"cmd":"getSensorOnOff","msgId":"r6","gwSn":")" + sn + R"(","devType":"020101","channel":0,"address":5})",
        R"({"cmd":"readPanel","msgId":"r7","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,"keyNo":1,"dpid":1})",
        R"({"cmd":"getAutomate","msgId":"r8"})",
        R"({"cmd":"readAutomate","msgId":"r9","autoMateId":3})",
        R"({"cmd":"getOneClickExe","msgId":"r10"})",
        R"({"cmd":"readOneClickExe","msgId":"r11","oneClickExeId":7})",
        R"({"cmd":"readOneClickExe","msgId":"r18","oneClickExeId":9})",
        R"({"cmd":"getBiorhythm","msgId":"r12","id":"daylight"})",
        R"({"cmd":"getBiorhythm","msgId":"r19","deviceObj":{"devType":"0101","channel":0,"address":2}})",
        R"({"cmd":"getEmergencyTestPlan","msgId":"r14"})",
        R"({"cmd":"getGatewayPoll","msgId":"r15"})",
        R"({"cmd":"getGatewayEnergyGather","msgId":"r16"})",
        R"({"cmd":"getRfChannel","msgId":"r17"})",
        R"({"cmd":"getGwIpInfor","msgId":"r18"})",
    };
}

// The reply named cmd to request over a fixture's client ("" when none came).
template <class Client>
std::string full_disk_answer(Client& client, const std::string& request, const std::string& cmd) {
    EXPECT_TRUE(client.publish(request)) << request;
    return client.next_matching(holding("\"cmd\":\t\"" + cmd + "\""), 15000);
}

// The answers of the reads, one after the other.
template <class Client>
std::string full_disk_model(Client& client, const std::string& sn) {
    std::string out;
    for (const std::string& r : full_disk_reads(sn)) {
        EXPECT_TRUE(client.publish(r));
        out += client.next_matching(is_reply, 15000) + "\n";
    }
    return out;
}

// What the plain files at the root paths hold: a file's text, a link's target, a directory's
// names (a file staged beside its place and left behind shows there), or that it is missing.
inline std::string full_disk_files(const Root& root, const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::string out;
    for (const std::string& p : paths) {
        const fs::path real = root.path(p);
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(real, ec);
        out += p + ": ";
        if (fs::is_symlink(st)) {
            out += "-> " + fs::read_symlink(real, ec).string();
        } else if (fs::is_directory(st)) {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(real, ec)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            for (const std::string& n : names) out += n + " ";
        } else if (fs::exists(st)) {
            out += root.read_file(p);
        } else {
            out += "<missing>";
        }
        out += "\n";
    }
    return out;
}

// A new TCP port asked for over TCP (6060) on a full disk: the server keeps 6060, which it says.
inline void expect_full_disk_tcp_port_kept(const std::string& sn) {
    if (!full_disk_selected({"moditfyTcpPortRes", ""})) return;
    TcpClient tcp;
    ASSERT_TRUE(tcp.connect(6060));
    ASSERT_TRUE(tcp.send_frame(R"({"cmd":"moditfyTcpPort","gwSn":")" + sn + R"(","port":6061})"));
    // Frames of one connection are handled in order: this answer comes after the change.
    const std::string got = tcp.ask(R"({"cmd":"getTcpPort","gwSn":")" + sn + R"("})", "getTcpPorttRes", 15000);
    EXPECT_NE(got.find("6060"), std::string::npos) << got;
    EXPECT_EQ(got.find("6061"), std::string::npos) << got;
    EXPECT_TRUE(tcp_listening(6060));
}

// Two pages left: room for the one-page journal of a check that only asks whether a file takes a
// write, none for a real change (page 1 and a data page). A command that asks first and writes
// after it has changed the model and the bus is caught here.
constexpr off_t kFullDiskTwoPages = 8192;

// What the run needs of a program's fixture: answer(request, reply name) gives the reply, model()
// the answers of the reads, restart() a restart (once the baseline has settled), bus_begin() and
// bus_untouched() watch the bus across the changes, and disk is its FullDisk under db_dir. left:
// the bytes left free on the full disk.
template <class Rig>
void expect_full_disk_changes_nothing(Rig& rig, const std::string& sn, const FullDiskForms& forms,
                                      const std::string& db_dir, off_t left = 0) {
    const std::vector<FullDiskChange> changes = full_disk_changes(sn, forms);
    for (const FullDiskChange& r : full_disk_setup(sn, forms)) {
        const std::string got = rig.answer(r.request, r.reply);
        ASSERT_NE(got.find("\"ack\":\ttrue"), std::string::npos) << r.request << "\n" << got;
    }
    // The baseline is what a restart loads.
    rig.restart();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = rig.model();
    const std::string stored = db_snapshot(db_dir);
    ASSERT_NE(stored.find("group.db grouptable"), std::string::npos) << stored;

    ASSERT_TRUE(rig.disk.fill());
    if (left) {
        ASSERT_TRUE(rig.disk.leave(left));
    }
    rig.bus_begin();
    for (const FullDiskChange& r : changes) {
        if ((left && !r.on_almost_full) || !r.a_change || !full_disk_selected(r)) continue;
        SCOPED_TRACE(r.request);
        const std::string got = rig.answer(r.request, r.reply);
        EXPECT_NE(got.find("\"ack\":\tfalse"), std::string::npos) << got;
    }
    rig.bus_untouched();
    EXPECT_EQ(rig.model(), before);

    // With the space back, after a restart: the same databases and the same model.
    rig.disk.free();
    rig.restart();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(db_snapshot(db_dir), stored);
    EXPECT_EQ(rig.model(), before);

    // The requests were sound: with room they are taken.
    ASSERT_NE(rig.answer(kFullDiskEmergencyGroup, "addEmergencyGroupRes"), "");
    for (const FullDiskChange& r : changes) {
        if (!full_disk_selected(r)) continue;
        SCOPED_TRACE(r.request);
        const std::string got = rig.answer(r.request, r.reply);
        EXPECT_NE(got.find("\"ack\":\ttrue"), std::string::npos) << got;
    }
}

}  // namespace e2e
