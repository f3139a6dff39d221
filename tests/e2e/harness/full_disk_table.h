// The table of the full-disk tests, shared by both programs: the state a gateway is given first,
// a change of every family of stored state (device, group, scene, sensor, panel, automation,
// one-touch, circadian, emergency plan, gateway settings) and the reads whose answers show its
// model; and the run itself: with the disk full every change answers "ack" false and leaves the
// bus, the model and (after a restart with the space back) every database as they were; with room
// again every change is taken.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "full_disk.h"
#include "harness.h"
#include "paho_client.h"

namespace e2e {

struct FullDiskChange {
    const char* reply;  // the reply's "cmd"
    std::string request;
    // Also run with two pages left: a file of a few bytes (not a database) rightly fits there.
    bool on_almost_full = true;
};

// Where the two programs' requests differ.
struct FullDiskForms {
    const char* one_click_reply;  // "addOneClickExe"'s reply name
    bool outputs_in_nodes;        // a schedule's lamps are named in each node, not beside them
};

// Emergency groups live in memory only: the plan of the table needs group 1 after every start.
inline const char* const kFullDiskEmergencyGroup =
    R"({"cmd":"addEmergencyGroup","msgId":"e","groupId":1,"name":"exit","data":[{"channel":0,"address":0}]})";

namespace full_disk_detail {

inline std::string schedule_of(const FullDiskForms& forms, const char* msgId, const char* id, const char* week,
                               const char* node) {
    const std::string lamps = R"([{"devType":"0102","channel":0,"address":1}])";
    return std::string(R"({"cmd":"addBiorhythm","msgId":")") + msgId + R"(","id":")" + id + R"(","week":)" + week +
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
            "inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeRange":[{"value":["0700","1730"]}]}],
            "outputObj":[{"devType":"0101","channel":0,"address":0,"gwSnObj":")" + sn + R"(","property":[{"dpid":20,"value":true}]}]})"},
        {forms.one_click_reply, R"({"cmd":"addOneClickExe","msgId":"s8","oneClickExeId":7,"name":"wake up","mode":"single",
            "data":[{"devType":"0101","channel":0,"address":0}],"cycleData":[{"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":500}]}]})"},
        {"addBiorhythmRes", schedule("s9", "daylight", "[0,1,2,3,4,5,6]", R"("nodeId":1,"name":"morning","time":"6:00","property":[{"dpid":22,"value":200}])")},
        {"addEmergencyGroupRes", kFullDiskEmergencyGroup},
    };
}

// Changes of every family of stored state, each valid on a gateway with room on its disk.
inline std::vector<FullDiskChange> full_disk_changes(const std::string& sn, const FullDiskForms& forms) {
    auto schedule = [&](const char* m, const char* id, const char* week, const char* node) {
        return full_disk_detail::schedule_of(forms, m, id, week, node);
    };
    return {
        {"setDevNameRes", R"({"cmd":"setDevName","msgId":"f1","data":[{"devType":"0101","channel":0,"address":0,"name":"Full"}]})"},
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"f2","channel":0,"groupId":2,"name":"New",
            "data":[{"devType":"0102","address":1},{"devType":"0101","address":2}]})"},
        {"addGroupRes", R"({"cmd":"addGroup","msgId":"f3","channel":0,"groupId":1,"name":"Hall",
            "data":[{"devType":"0101","address":2}]})"},
        {"delGroupRes", R"({"cmd":"delGroup","msgId":"f4","channel":0,"groupId":1})"},
        {"setGroupNameRes", R"({"cmd":"setGroupName","msgId":"f5","channel":0,"groupId":1,"name":"Renamed"})"},
        {"addSceneRes", R"({"cmd":"addScene","msgId":"f6","channel":0,"sceneId":2,"name":"Night",
            "data":{"objType":"device","device":[{"devType":"0102","address":1,"property":[{"dpid":22,"value":100}]}]}})"},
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
        {"enableOneClickExeRes", R"({"cmd":"enableOneClickExe","msgId":"f22","oneClickExeId":7,"value":false})"},
        {"deleteOneClickExeRes", R"({"cmd":"deleteOneClickExe","msgId":"f23","oneClickExeId":7})"},
        {"addBiorhythmRes", schedule("f24", "night", "[0,6]", R"("nodeId":1,"name":"late","time":"22:00","property":[{"dpid":22,"value":100}])")},
        {"writeBiorhythmRes", R"({"cmd":"writeBiorhythm","msgId":"f25","id":"daylight","enable":false})"},
        {"writeBiorhythmNodeRes", R"({"cmd":"writeBiorhythmNode","msgId":"f35","id":"daylight","node":[{"nodeId":1,"enable":false}]})"},
        {"deleteBiorhythmRes", R"({"cmd":"deleteBiorhythm","msgId":"f26","id":"daylight"})"},
        {"setEmergencyTestPlanRes", R"({"cmd":"setEmergencyTestPlan","msgId":"f28","data":[{"id":7,"name":"monthly","startTime":"2031-03-04 05:06",
            "testMethod":"functionTest","testInterval":"Monthly","groupId":[1]}]})"},
        {"deleteEmergencyTestPlanRes", R"({"cmd":"deleteEmergencyTestPlan","msgId":"f36","id":7})"},
        {"setGatewayPollRes", R"({"cmd":"setGatewayPoll","msgId":"f29","enable":false})"},
        {"setGatewayEnergyGatherRes", R"({"cmd":"setGatewayEnergyGather","msgId":"f30","enable":false})"},
        {"addGwToProjectRes", R"({"cmd":"addGwToProject","msgId":"f31","projUuid":"p-2","floorId":"f-2","floorName":"Two"})"},
        {"setRfChannelRes", R"({"cmd":"setRfChannel","msgId":"f33","data":[7]})"},
        {"deleteRfChannelRes", R"({"cmd":"deleteRfChannel","msgId":"f37","data":[7]})"},
        // Key timings (frames to the panel) and a key's state in one request.
        {"setPanelArgRes", R"({"cmd":"setPanelArg","msgId":"f38","gwSn":")" + sn + R"(","devType":"0304","channel":0,"address":7,
            "paramer":{"shortPressTime":500,"doublePressTime":600,"longPressTime":80},
            "data":[{"keyNo":1,"enable":false,"value":{"dpid":1,"mode":2}}]})"},
    };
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
        R"({"cmd":"getBiorhythm","msgId":"r12","id":"daylight"})",
        R"({"cmd":"getEmergencyTestPlan","msgId":"r14"})",
        R"({"cmd":"getGatewayPoll","msgId":"r15"})",
        R"({"cmd":"getGatewayEnergyGather","msgId":"r16"})",
        R"({"cmd":"getRfChannel","msgId":"r17"})",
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

// Two pages left: room for the one-page journal of a check that only asks whether a file takes a
// write, none for a real change (page 1 and a data page). A command that asks first and writes
// after it has changed the model and the bus is caught here.
constexpr off_t kFullDiskTwoPages = 8192;

// What the run needs of a program's fixture: answer(request, reply name) gives the reply, model()
// the answers of the reads, restart() a restart (once the baseline has settled), bus_begin() and
// bus_untouched() watch the bus across the changes, and disk is its FullDisk under db_dir. left:
// the bytes left free on the full disk. own: changes of the program alone, run after the table's.
template <class Rig>
void expect_full_disk_changes_nothing(Rig& rig, const std::string& sn, const FullDiskForms& forms,
                                      const std::string& db_dir, off_t left = 0,
                                      const std::vector<FullDiskChange>& own = {}) {
    std::vector<FullDiskChange> changes = full_disk_changes(sn, forms);
    changes.insert(changes.end(), own.begin(), own.end());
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
        if ((left && !r.on_almost_full) || !full_disk_selected(r)) continue;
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
