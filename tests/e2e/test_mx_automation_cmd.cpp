// Automation commands of ORVANTIK-MX end to end: rules created over MQTT on the real program are
// read back, listed, renamed, switched, found again after a restart and deleted; what the parser
// stored is checked in "/automate.db". Under libfaketime a rule fires at its minute and drives a
// lamp of the simulated bus. Invalid rule ids change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mx_gateway.h"
#include "sim_gear.h"

using namespace std::chrono_literals;

namespace {

using e2e::MxGateway;

const std::string kSn = e2e::kMxSn;

std::string ack_reply(const std::string& cmd, const std::string& msgId, int id, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn + "\",\n" +
           (id >= 0 ? "\t\"autoMateId\":\t" + std::to_string(id) + ",\n" : std::string()) + "\t\"ack\":\t" +
           (ack ? "true" : "false") + "\n}";
}

class MxAutomationCmd : public MxGateway {
protected:
    std::string rows(const std::string& sql) { return e2e::db_rows(root.path("/automate.db"), sql); }
    // The JSON text after key in a reply, up to the end of its line.
    static std::string line_of(const std::string& reply, const std::string& key) {
        const size_t at = reply.find("\"" + key + "\":");
        return at == std::string::npos ? "" : reply.substr(at, reply.find('\n', at) - at);
    }
};

// Two triggers (points, and ranges on two week days), a condition and three outputs: a scene,
// a lamp of this gateway and one of another gateway.
const std::string kRule = R"({"cmd":"createAutomation","msgId":"c5","autoMateId":5,"name":"Morning",
    "inputEvent":[{"devType":"0601","dpid":1,"timeNo":1,"timeValue":["0800","1230"]},
                  {"devType":"0602","dpid":0,"timeNo":2,"weekRange":[1,7],
                   "timeRange":[{"value":["0800","0900"]},{"value":["1200","1300"]}]},
                  {"devType":"0101","dpid":1}],
    "condition":[{"devType":"0101","channel":0,"address":1,"dpid":1,"value":[500]}],
    "outputObj":[{"devType":"0501","channel":0,"address":3},
                 {"devType":"0101","channel":0,"address":2,"gwSnObj":")" + kSn + R"(",
                  "property":[{"dpid":22,"value":300},{"dpid":23,"value":2700},{"dpid":24,"value":"00F003E803E8"}]},
                 {"devType":"0101","channel":0,"address":1,"gwSnObj":"FFEEDDCCBBAA",
                  "property":[{"dpid":20,"value":true}]}]})";

TEST_F(MxAutomationCmd, RulesAreStoredReadRenamedSwitchedAndDeletedAcrossARestart) {
    EXPECT_EQ(reply_to(kRule), ack_reply("createAutomationRes", "c5", 5, true));
    // Points in order with their run bits; each range a (start, end) pair; levels and kelvin
    // whole, not cut to a byte.
    EXPECT_EQ(rows("select deviceType, timeNo, dpid, finishNumber, timeTargetNum, week from tb_time where id=5 order by rowid"),
              "1537|1|1|3|2|0\n1538|2|2|5|4|65\n");
    EXPECT_EQ(rows("select value from timePointTable where id=5 order by rowid"), "2048\n4656\n");
    EXPECT_EQ(rows("select valueMin, valueMax from timeRangeTable where id=5 order by rowid"), "2048|2304\n4608|4864\n");
    EXPECT_EQ(rows("select deviceType, address, dpid, value1 from conditionTable where id=5"), "257|1|1|500\n");
    EXPECT_EQ(rows("select deviceType, address, snFlag, gwSn from outputTable where id=5 order by rowid"),
              "1281|3|0|\n257|2|0|" + kSn + "\n257|1|1|FFEEDDCCBBAA\n");
    EXPECT_EQ(rows("select address, dpid, value, value2 from propertyTable where id=5 order by rowid"),
              "2|22|300|\n2|23|2700|\n2|24|0|00F003E803E8\n1|20|1|\n");

    EXPECT_EQ(reply_to(R"({"cmd":"setAutomateName","msgId":"n","autoMateId":5,"name":"Early"})"),
              ack_reply("setAutomateNameRes", "n", 5, true));
    EXPECT_EQ(reply_to(R"({"cmd":"setAutomate","msgId":"s","autoMateId":5,"value":0})"),
              ack_reply("setAutomateRes", "s", 5, true));
    // Sixty-five points are too many: the ranges are taken instead.
    std::string many = R"({"cmd":"createAutomation","msgId":"c6","autoMateId":6,"name":"Ranges","inputEvent":[{"devType":"0601","dpid":2,"timeNo":1,"timeValue":[)";
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"0101\"";
    many += R"(],"timeRange":[{"value":["0100","0200"]},{"value":["0300","0400"]}]}]})";
    EXPECT_EQ(reply_to(many), ack_reply("createAutomationRes", "c6", 6, true));

    restart_gateway();
    const std::string read = reply_to(R"({"cmd":"readAutomate","msgId":"r","autoMateId":5})");
    EXPECT_EQ(line_of(read, "name"), "\"name\":\t\"Early\",") << read;
    EXPECT_EQ(line_of(read, "status"), "\"status\":\tfalse,") << read;
    EXPECT_NE(read.find("\"timeValue\":\t[\"0800\", \"1230\"]"), std::string::npos) << read;
    EXPECT_NE(read.find("\"timeValue\":\t[\"0800\", \"0900\", \"1200\", \"1300\"]"), std::string::npos) << read;
    EXPECT_NE(read.find("\"weekRange\":\t[1, 7]"), std::string::npos) << read;
    EXPECT_NE(read.find("\"value\":\t300"), std::string::npos) << read;
    EXPECT_NE(read.find("\"gwSnObj\":\t\"FFEEDDCCBBAA\""), std::string::npos) << read;
    const std::string ranges = reply_to(R"({"cmd":"readAutomate","msgId":"r6","autoMateId":6})");
    EXPECT_NE(ranges.find("\"timeValue\":\t[\"0100\", \"0200\", \"0300\", \"0400\"]"), std::string::npos) << ranges;
    EXPECT_EQ(reply_to(R"({"cmd":"getAutomate","msgId":"g"})"),
              "{\n\t\"cmd\":\t\"getAutomateRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"data\":\t[{\n\t\t\t\"autoMateId\":\t5,\n\t\t\t\"name\":\t\"Early\",\n\t\t\t\"value\":\tfalse\n"
                  "\t\t}, {\n\t\t\t\"autoMateId\":\t6,\n\t\t\t\"name\":\t\"Ranges\",\n\t\t\t\"value\":\ttrue\n\t\t}]\n}");

    EXPECT_EQ(reply_to(R"({"cmd":"delAutomateById","msgId":"d","autoMateId":5})"),
              ack_reply("delAutomateByIdRes", "d", 5, true));
    EXPECT_EQ(rows("select count(*) from tb_time where id=5") + rows("select count(*) from outputTable where id=5") +
                  rows("select count(*) from propertyTable where id=5") + rows("select count(*) from idTable where id=5"),
              "0\n0\n0\n0\n");
    // Gone: deleting it again finds nothing, renaming and switching neither.
    EXPECT_EQ(reply_to(R"({"cmd":"delAutomateById","msgId":"d","autoMateId":5})"),
              ack_reply("delAutomateByIdRes", "d", 5, false));
    EXPECT_EQ(reply_to(R"({"cmd":"setAutomateName","msgId":"n","autoMateId":5,"name":"x"})"),
              ack_reply("setAutomateNameRes", "n", 5, false));
    EXPECT_EQ(reply_to(R"({"cmd":"setAutomate","msgId":"s","autoMateId":5,"value":1})"),
              ack_reply("setAutomateRes", "s", 5, false));
    EXPECT_EQ(rows("select id from idTable"), "6\n");
}

TEST_F(MxAutomationCmd, InvalidRuleIdsAnswerFalseWithoutAnIdAndStoreNothing) {
    const char* ids[] = {R"("autoMateId":128)", R"("autoMateId":255)", R"("autoMateId":-1)", R"("autoMateId":"3")",
                         R"("autoMateId":null)", R"("other":3)"};
    const char* cmds[] = {"createAutomation", "delAutomateById", "setAutomateName", "setAutomate", "readAutomate"};
    for (const char* cmd : cmds)
        for (const char* id : ids) {
            const std::string req = std::string(R"({"cmd":")") + cmd + R"(","msgId":"i",)" + id +
                                    R"(,"name":"x","value":1,"inputEvent":[{"devType":"0601","dpid":1,"timeValue":["0800"]}],
                                       "outputObj":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true}]}]})";
            EXPECT_EQ(reply_to(req), ack_reply(std::string(cmd) + "Res", "i", -1, false)) << req;
        }
    EXPECT_EQ(rows("select count(*) from idTable") + rows("select count(*) from tb_time") +
                  rows("select count(*) from outputTable"),
              "0\n0\n0\n");
    EXPECT_EQ(reply_to(R"({"cmd":"getAutomate"})"),
              "{\n\t\"cmd\":\t\"getAutomateRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t[]\n}");
}

// The gateway's clock starts at 10:00:15 (UTC), so a rule for 10:01 fires within the first minute.
class TimedMxAutomation : public MxAutomationCmd {
protected:
    void prepare_root() override {
        if (access(e2e::kFaketimeLib, R_OK) == 0) gw_env = e2e::faketime_env("2026-03-02 10:00:15");
    }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
};

// A lamp named without a gateway is this gateway's; one named with another's is left to it.
TEST_F(TimedMxAutomation, RuleDrivesItsLampAtItsMinute) {
    if (gw_env.empty()) GTEST_SKIP() << "libfaketime missing";
    const std::string rule = R"({"cmd":"createAutomation","msgId":"t","autoMateId":7,"name":"at 10:01",
        "inputEvent":[{"devType":"0601","dpid":1,"timeNo":1,"timeValue":["0A01"]}],
        "outputObj":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true},{"dpid":22,"value":500}]},
                     {"devType":"0101","channel":0,"address":2,"gwSnObj":"FFEEDDCCBBAA",
                      "property":[{"dpid":20,"value":true},{"dpid":22,"value":1000}]}]})";
    EXPECT_EQ(reply_to(rule), ack_reply("createAutomationRes", "t", 7, true));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) != 0; }, 120s));
    EXPECT_EQ(level(0), 229);
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v"})"), "");
    EXPECT_EQ(level(2), 0);
}

}  // namespace
