// Single-bus circadian schedules end to end: a Paho client adds a schedule on the real ORVANTIK-MX
// running under libfaketime against the simulated single-bus MCU; at the faked time of day the
// gateway steps the colour-temperature gear's level and colour temperature (frames and gear state
// in the simulator, reports to the client), the schedule is read by id and by device, changed,
// switched off and on, survives a restart at a later time of day, and is deleted. The device form
// of the commands is run through the same steps, and a table of malformed commands changes
// nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"
#include "mx_rig.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Colour-temperature gear 5 and dimmer 2.
const std::string kStored = std::string(e2e::mx_dev_paramer_table()) +
                          "insert into devParamerTable values(0,258,5,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
                          "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";

const char* kBus = R"({"buses":[{"channel":0,"gear":[
    {"short":2,"type":6,"level":0},
    {"short":5,"type":8,"level":0,"tc":250,"tc_coolest":100,"tc_warmest":400}]}]})";

const int kCurve[101] = {0,   1,   27,  42,  52,  60,  68,  73,  78,  82,  146, 174, 177, 180, 182, 185, 187,
                         190, 192, 194, 196, 197, 199, 201, 202, 204, 205, 207, 208, 209, 210, 212, 213, 214,
                         215, 216, 217, 218, 219, 220, 221, 221, 222, 223, 224, 225, 226, 227, 227, 228, 229,
                         230, 230, 231, 232, 232, 233, 233, 234, 235, 235, 236, 237, 237, 238, 238, 239, 239,
                         240, 241, 241, 241, 242, 242, 243, 243, 244, 244, 245, 245, 246, 246, 247, 247, 248,
                         248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 253, 253, 253, 253, 254};

// Value at the end of step k of a segment (steps of 90 s), rounded half away from the start.
int at_step_end(int from, int to, int k, int seg) {
    const long long t = std::min(90LL * (k + 1), static_cast<long long>(seg));
    const long long d = to - from;
    return static_cast<int>(d >= 0 ? from + (t * d + seg / 2) / seg : from - (seg / 2 - t * d) / seg);
}

// The value of a "devStatus" report of gear 5 with that dpid, into *value.
void value_of(const std::string& report, int dpid, int* value) {
    const std::string key = "\"address\":5,\"property\":[{\"dpid\":" + std::to_string(dpid) +
                            ",\"dataType\":\"uint16\",\"value\":";
    const size_t at = report.find(key);
    if (at != std::string::npos) *value = std::atoi(report.c_str() + at + key.size());
}

// {"cmd", "msgId", "gwSn", "id", "ack"}: the schedule-form acknowledgement.
std::string ack_id(const std::string& cmd, const std::string& msgId, const std::string& id, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\"id\":\t\"" + id + "\",\n\t\"ack\":\t" + (ack ? "true" : "false") + "\n}";
}

std::string ack_dev(const std::string& cmd, const std::string& msgId) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\"ack\":\ttrue\n}";
}

// Morning 07:00 20 % 2700 K and 10:00 (level to, 6500 K), every day, on gear 0102/0/5.
std::string schedule(const std::string& cmd, const std::string& msgId, int to) {
    return R"({"cmd":")" + cmd + R"(","msgId":")" + msgId +
           R"(","id":"a1","week":[0,1,2,3,4,5,6],"enable":true,"node":[
             {"nodeId":1,"name":"morning","enable":true,"time":"07:00",
              "property":[{"dpid":22,"value":200},{"dpid":23,"value":2700}],
              "outputObj":[{"devType":"0102","channel":0,"address":5}]},
             {"nodeId":2,"name":"late","enable":true,"time":"0A00",
              "property":[{"dpid":22,"value":)" +
           std::to_string(to) + R"(},{"dpid":23,"value":6500}],
              "outputObj":[{"devType":"0102","channel":0,"address":5}]}]})";
}

class MxBiorhythm : public e2e::MxRig {
protected:
    void SetUp() override {
        if (access(e2e::kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime missing";
        rig_up({.seeds = {{"/devParamer.db", kStored}}, .bus = kBus});
    }
    void disconnect_client() override { client.disconnect(); }
    // Starts the gateway with its clock at local time clock (UTC).
    void start_gateway(const std::string& clock) {
        launch(e2e::faketime_env(clock));
        if (HasFatalFailure()) return;
        // The start-up reads of the stored gear are done before the schedule's reports are looked at.
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::count_of(gw.output(), "###############new channel:0") >= 2; }, 30s))
            << gw.output().substr(0, 4000);
        ASSERT_TRUE(client.connect());
    }
    void restart_gateway(const std::string& clock) {
        client.disconnect();
        gw.stop();
        sim->clear_transcript();
        start_gateway(clock);
    }
    std::string reply_to(const std::string& request, int ms = 15000) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_reply, ms, &reports);
    }
    // Waits until the latest level and colour-temperature reports of gear 5 are the end values of
    // a step of the 07:00-10:00 segment (from level 200 and 2700 K to level to and 6500 K); that
    // step, or -1 when none came.
    int next_step(int to, int* level, int* kelvin) {
        *level = *kelvin = -1;
        int step = -1;
        auto end = std::chrono::steady_clock::now() + 15s;
        size_t seen = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (; seen < reports.size(); ++seen) {
                value_of(reports[seen], 22, level);
                value_of(reports[seen], 23, kelvin);
                step = step_of(*level, *kelvin, to);
                if (step >= 0) break;
            }
            if (step >= 0) break;
            std::string r = client.receive(100);
            if (!r.empty()) reports.push_back(r);
        }
        reports.clear();
        return step;
    }
    static int step_of(int level, int kelvin, int to) {
        for (int k = 0; k < 120; ++k)
            if (at_step_end(200, to, k, 10800) == level && at_step_end(2700, 6500, k, 10800) == kelvin) return k;
        return -1;
    }
    orvsim::ControlGear gear(uint8_t sa) { return e2e::gear_of(*sim, 0, sa); }
    // Waits until the simulated gear 5 holds the colour temperature and is fading to the arc.
    void expect_gear(int level, int kelvin) {
        const int arc = kCurve[std::min(level / 10, 100)];
        const int mirek = 1000000 / kelvin;
        EXPECT_TRUE(e2e::wait_until([&] {
            const auto g = gear(5);
            return g.tc == mirek && g.fade_to == arc && g.fade_time > 0;
        }, 10s)) << "tc " << gear(5).tc << " want " << mirek << ", fade_to " << int(gear(5).fade_to) << " want "
                 << arc;
    }
    // Waits until the simulated gear 5 holds the values of a step from first on of the
    // 07:00-10:00 segment; that step, or -1.
    int gear_step(int to, int first) {
        int step = -1;
        e2e::wait_until([&] {
            const auto g = gear(5);
            for (int k = first; k < 120 && step < 0; ++k)
                if (g.tc == 1000000 / at_step_end(2700, 6500, k, 10800) &&
                    g.fade_to == kCurve[std::min(at_step_end(200, to, k, 10800) / 10, 100)] && g.fade_time > 0)
                    step = k;
            return step >= 0;
        }, 15s);
        return step;
    }
    int rows(const std::string& where = "1") {
        return query_int(root.path("/biorhythm.db"), "select count(*) from nodeInfortable where " + where);
    }

    PahoClient client{"e2e-mx-biorhythm"};
    std::vector<std::string> reports;
};

TEST_F(MxBiorhythm, ScheduleStepsItsGearAndIsReadChangedSwitchedRestartedAndDeleted) {
    start_gateway("2026-03-02 08:00:00");  // a Monday
    EXPECT_EQ(reply_to(schedule("addBiorhythm", "add", 800)), ack_id("addBiorhythmRes", "add", "a1", true));
    EXPECT_EQ(rows("id='a1' and devType=258 and address=5 and onOff=1 and week=127"), 2);

    // About an hour into the 07:00-10:00 segment: the first pass sends the end of the current step.
    int level = 0, kelvin = 0;
    const int k = next_step(800, &level, &kelvin);
    EXPECT_GE(k, 39) << level << " " << kelvin;
    EXPECT_LE(k, 45) << level << " " << kelvin;
    expect_gear(level, kelvin);
    EXPECT_TRUE(sim->count(">> A1 1A 1F 02 00 08 00 00 A3") >= 1) << "a fade time before the level";

    const std::string byId =
        "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
        "\",\n\t\"id\":\t\"a1\",\n\t\"week\":\t[0, 1, 2, 3, 4, 5, 6],\n\t\"enable\":\t%s,\n\t\"node\":\t[{\n\t\t\t"
        "\"outputObj\":\t[{\n\t\t\t\t\t\"gwSnObj\":\t\"" + kSn +
        "\",\n\t\t\t\t\t\"devType\":\t\"0102\",\n\t\t\t\t\t\"channel\":\t0,\n\t\t\t\t\t\"address\":\t5\n\t\t\t\t}],"
        "\n\t\t\t\"name\":\t\"morning\",\n\t\t\t\"nodeId\":\t1,\n\t\t\t\"enable\":\ttrue,\n\t\t\t\"time\":\t\"07:00\","
        "\n\t\t\t\"property\":\t[{\n\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t200\n\t\t\t\t}, {\n\t\t\t\t\t"
        "\"dpid\":\t23,\n\t\t\t\t\t\"value\":\t2700\n\t\t\t\t}]\n\t\t}, {\n\t\t\t\"outputObj\":\t[{\n\t\t\t\t\t"
        "\"gwSnObj\":\t\"" + kSn +
        "\",\n\t\t\t\t\t\"devType\":\t\"0102\",\n\t\t\t\t\t\"channel\":\t0,\n\t\t\t\t\t\"address\":\t5\n\t\t\t\t}],"
        "\n\t\t\t\"name\":\t\"late\",\n\t\t\t\"nodeId\":\t2,\n\t\t\t\"enable\":\ttrue,\n\t\t\t\"time\":\t\"10:00\","
        "\n\t\t\t\"property\":\t[{\n\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t%d\n\t\t\t\t}, {\n\t\t\t\t\t"
        "\"dpid\":\t23,\n\t\t\t\t\t\"value\":\t6500\n\t\t\t\t}]\n\t\t}]\n}";
    auto expect_by_id = [&](const char* enable, int to) {
        char want[4096];
        snprintf(want, sizeof want, byId.c_str(), enable, to);
        EXPECT_EQ(reply_to(R"({"cmd":"getBiorhythm","msgId":"g","id":"a1"})"), want);
    };
    expect_by_id("true", 800);
    EXPECT_EQ(reply_to(R"({"cmd":"getBiorhythm","msgId":"d","deviceObj":{"devType":"0102","channel":0,"address":5}})"),
              "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"d\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"week\":\t[0, 1, 2, 3, 4, 5, 6],\n\t\"deviceObj\":\t{\n\t\t\"devType\":\t\"0102\",\n\t\t"
                  "\"channel\":\t0,\n\t\t\"address\":\t5,\n\t\t\"value\":\ttrue\n\t},\n\t\"nodeObj\":\t[{\n\t\t\t"
                  "\"name\":\t\"morning\",\n\t\t\t\"nodeId\":\t1,\n\t\t\t\"value\":\ttrue,\n\t\t\t\"time\":\t\"0700\","
                  "\n\t\t\t\"data\":\t[{\n\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t200\n\t\t\t\t}, {\n\t\t\t\t\t"
                  "\"dpid\":\t23,\n\t\t\t\t\t\"value\":\t2700\n\t\t\t\t}]\n\t\t}, {\n\t\t\t\"name\":\t\"late\",\n\t\t\t"
                  "\"nodeId\":\t2,\n\t\t\t\"value\":\ttrue,\n\t\t\t\"time\":\t\"0A00\",\n\t\t\t\"data\":\t[{\n\t\t\t\t\t"
                  "\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t800\n\t\t\t\t}, {\n\t\t\t\t\t\"dpid\":\t23,\n\t\t\t\t\t"
                  "\"value\":\t6500\n\t\t\t\t}]\n\t\t}]\n}");

    // Changed: the new curve is applied at once, without waiting for the next step.
    reports.clear();
    EXPECT_EQ(reply_to(schedule("updateBiorhythm", "up", 1000)), ack_id("updateBiorhythmRes", "up", "a1", true));
    EXPECT_GE(next_step(1000, &level, &kelvin), 39) << level << " " << kelvin;
    expect_gear(level, kelvin);
    EXPECT_EQ(rows("id='a1'"), 2);
    EXPECT_EQ(rows("nodeId=2 and value1=1000"), 1);

    // Switched off, then on: back on, it sends again at once.
    EXPECT_EQ(reply_to(R"({"cmd":"writeBiorhythm","msgId":"off","id":"a1"})"),
              ack_id("writeBiorhythmRes", "off", "a1", true));
    EXPECT_EQ(rows("onOff=0"), 2);
    expect_by_id("false", 1000);
    reports.clear();
    EXPECT_EQ(reply_to(R"({"cmd":"writeBiorhythm","msgId":"on","id":"a1","enable":true})"),
              ack_id("writeBiorhythmRes", "on", "a1", true));
    EXPECT_GE(next_step(1000, &level, &kelvin), 39);

    // A restart late in the segment: the stored schedule drives the gear near its end values.
    restart_gateway("2026-03-02 09:58:00");
    // Reports are not queued before start-up ends, so the gear shows it.
    EXPECT_GE(gear_step(1000, 105), 105) << "tc " << gear(5).tc << ", fade_to " << int(gear(5).fade_to);
    expect_by_id("true", 1000);

    // Deleting node 2 leaves a one-node schedule; deleting the schedule removes it and its rows.
    EXPECT_EQ(reply_to(R"({"cmd":"deleteBiorhythm","msgId":"dn","id":"a1","node":[{"nodeId":2}]})"),
              ack_id("deleteBiorhythmRes", "dn", "a1", true));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(reply_to(R"({"cmd":"deleteBiorhythm","msgId":"da","id":"a1"})"),
              ack_id("deleteBiorhythmRes", "da", "a1", true));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(reply_to(R"({"cmd":"getBiorhythm","msgId":"g","id":"a1"})"),
              "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"id\":\t\"a1\",\n\t\"week\":\t[],\n\t\"enable\":\tfalse,\n\t\"node\":\t[]\n}");
}

TEST_F(MxBiorhythm, DeviceFormAndMalformedCommands) {
    start_gateway("2026-03-02 06:00:00");
    const std::string dev = R"("deviceObj":[{"devType":"0101","channel":0,"address":2}])";
    EXPECT_EQ(reply_to(R"({"cmd":"addBiorhythm","msgId":"a","week":[1,2],)" + dev +
                       R"(,"nodeObj":[{"name":"n1","nodeId":1,"time":"081E","value":true,
                          "data":[{"dpid":22,"value":500},{"dpid":23,"value":3000}]},
                          {"nodeId":2,"time":"0900","value":true}]})"),
              ack_dev("addBiorhythmRes", "a"));
    EXPECT_EQ(rows("devType=257 and address=2 and id='' and week=6 and time=2078"), 1) << "a node without data is not stored";
    const std::string get = R"({"cmd":"getBiorhythm","msgId":"g","deviceObj":{"devType":"0101","channel":0,"address":2}})";
    auto got = [&](const std::string& value, const std::string& level) {
        return "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
               "\",\n\t\"week\":\t[1, 2],\n\t\"deviceObj\":\t{\n\t\t\"devType\":\t\"0101\",\n\t\t\"channel\":\t0,"
               "\n\t\t\"address\":\t2,\n\t\t\"value\":\ttrue\n\t},\n\t\"nodeObj\":\t[{\n\t\t\t\"name\":\t\"n1\","
               "\n\t\t\t\"nodeId\":\t1,\n\t\t\t\"value\":\t" + value + ",\n\t\t\t\"time\":\t\"081E\",\n\t\t\t\"data\":"
               "\t[{\n\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t" + level + "\n\t\t\t\t}]\n\t\t}]\n}";
    };
    // A dimmer lists only the level, though the node holds a colour temperature.
    EXPECT_EQ(reply_to(get), got("true", "500"));

    EXPECT_EQ(reply_to(R"({"cmd":"updateBiorhythm","msgId":"u","week":[1,2],
                          "deviceObj":{"devType":"0101","channel":0,"address":2,"value":true},
                          "nodeObj":[{"nodeId":1,"time":"081E","value":true,"data":[{"dpid":22,"value":700},
                                                                                 {"dpid":23,"value":5000}]}]})"),
              ack_dev("updateBiorhythmRes", "u"));
    EXPECT_EQ(reply_to(get), got("true", "700"));
    EXPECT_EQ(rows("value1=700 and value2=3000"), 1);
    EXPECT_EQ(rows("name='n1'"), 1) << "an update without a name keeps the stored one";
    EXPECT_EQ(reply_to(R"({"cmd":"writeBiorhythmNode","msgId":"n","deviceObj":{"devType":"0101","channel":0,"address":2},
                          "nodeObj":[{"nodeId":1,"value":false}]})"),
              ack_dev("writeBiorhythmNodeRes", "n"));
    EXPECT_EQ(reply_to(get), got("false", "700"));
    EXPECT_EQ(rows("nodeOnOFF=0"), 1);

    // A stored schedule to check the malformed commands against.
    ASSERT_EQ(reply_to(schedule("addBiorhythm", "s", 800)), ack_id("addBiorhythmRes", "s", "a1", true));
    const std::string dbFile = root.path("/biorhythm.db");
    const std::string dump = "select group_concat(onOff||week||devType||channel||address||nodeOnOFF||nodeId||name||time"
                             "||dpid1||value1||dpid2||value2||id, ';') from (select * from nodeInfortable order by "
                             "id, address, nodeId)";
    const std::string before = e2e::db_text(dbFile, dump);
    const std::string probe = R"({"cmd":"getBiorhythm","msgId":"probe","id":"a1"})";
    const std::string probed = reply_to(probe);
    ASSERT_NE(probed.find("\"late\""), std::string::npos);
    struct Bad {
        const char* what;
        std::string request;
        std::string reply;  // "" when no reply is due
    };
    const std::string out = R"("outputObj":[{"devType":"0102","channel":0,"address":5}])";
    const std::vector<Bad> bad = {
        {"a node with no level or colour temperature",
         R"({"cmd":"addBiorhythm","msgId":"b1","id":"a1","node":[{"nodeId":1,"time":"07:00",
             "property":[{"dpid":21,"value":1}],)" + out + "}]}",
         ack_id("addBiorhythmRes", "b1", "a1", false)},
        {"no node array", R"({"cmd":"addBiorhythm","msgId":"b2","id":"a1","node":{"nodeId":1}})",
         ack_id("addBiorhythmRes", "b2", "a1", false)},
        {"outputs without a device type",
         R"({"cmd":"updateBiorhythm","msgId":"b3","id":"a1","node":[{"nodeId":1,"time":"07:00",
             "property":[{"dpid":22,"value":1}],"outputObj":[{"devType":"0000","address":5},{"address":6}]}]})",
         ack_id("updateBiorhythmRes", "b3", "a1", false)},
        {"a node without outputs",
         R"({"cmd":"addBiorhythm","msgId":"b4","id":"a1","node":[{"nodeId":1,"property":[{"dpid":22,"value":1}]}]})",
         ack_id("addBiorhythmRes", "b4", "a1", false)},
        {"a property value that is text",
         R"({"cmd":"addBiorhythm","msgId":"b5","id":"a1","node":[{"nodeId":1,
             "property":[{"dpid":22,"value":"1"}],)" + out + "}]}",
         ack_id("addBiorhythmRes", "b5", "a1", false)},
        {"a delete item without a numeric node id",
         R"({"cmd":"deleteBiorhythm","msgId":"b6","id":"a1","node":[{"nodeId":"1"}]})",
         ack_id("deleteBiorhythmRes", "b6", "a1", false)},
        {"a node switch without a node array", R"({"cmd":"writeBiorhythmNode","msgId":"b7","id":"a1","node":{}})",
         ack_id("writeBiorhythmNodeRes", "b7", "a1", false)},
        {"a node switch for an unknown schedule id",
         R"({"cmd":"writeBiorhythmNode","msgId":"b8","id":"zz","node":[{"nodeId":1}]})",
         ack_id("writeBiorhythmNodeRes", "b8", "zz", true)},
        {"a device-form update with the device as an array",
         R"({"cmd":"updateBiorhythm","msgId":"b9",)" + dev + "}", ack_dev("updateBiorhythmRes", "b9")},
        {"a device-form delete without nodes", R"({"cmd":"deleteBiorhythm","msgId":"b10",)" + dev + "}",
         ack_dev("deleteBiorhythmRes", "b10")},
        {"an id that is a number is the device form", R"({"cmd":"writeBiorhythm","msgId":"b11","id":5})",
         ack_dev("writeBiorhythmRes", "b11")},
        {"a device read with the device as an array",
         R"({"cmd":"getBiorhythm","msgId":"b12",)" + dev + "}", ""},
        {"not JSON", R"({"cmd":"addBiorhythm","id":"a1",)", ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        if (b.reply.empty()) {
            EXPECT_TRUE(client.publish(b.request));
            EXPECT_EQ(reply_to(probe), probed) << "no reply of its own comes first";
        } else {
            EXPECT_EQ(reply_to(b.request), b.reply);
        }
        EXPECT_EQ(e2e::db_text(dbFile, dump), before);
    }
    EXPECT_EQ(reply_to(probe), probed);
    EXPECT_EQ(reply_to(get), got("false", "700"));

    // Device-form deletes: the node, then the empty target.
    const std::string del = R"({"cmd":"deleteBiorhythm","msgId":"x",)" + dev + R"(,"nodeObj":[{"nodeId":1}]})";
    EXPECT_EQ(reply_to(del), ack_dev("deleteBiorhythmRes", "x"));
    EXPECT_EQ(rows("address=2"), 0);
    EXPECT_EQ(reply_to(get), "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                                 "\",\n\t\"week\":\t[1, 2],\n\t\"deviceObj\":\t{\n\t\t\"devType\":\t\"0101\",\n\t\t"
                                 "\"channel\":\t0,\n\t\t\"address\":\t2,\n\t\t\"value\":\ttrue\n\t},\n\t\"nodeObj\":\t[]\n}");
    EXPECT_EQ(reply_to(del), ack_dev("deleteBiorhythmRes", "x"));
    EXPECT_EQ(reply_to(get), "{\n\t\"cmd\":\t\"getBiorhythmRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn + "\"\n}");
}

}  // namespace
