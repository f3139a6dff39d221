// One-touch sequence commands of ORVANTIK-MX end to end: sequences stored over MQTT on the real
// program are read back in request order, listed, renamed, switched on, found again after a
// restart and deleted object by object or whole; this program never steps through them, so the
// lamps stay as they are. Refused requests store nothing.
#include <gtest/gtest.h>

#include <string>

#include "mx_gateway.h"
#include "sim_gear.h"

namespace {

using e2e::MxGateway;

// Each expected reply is built with this serial number, as the tests compare whole reply texts.
const std::string kSn = e2e::kMxSn;

// Builds the exact text of an acknowledgement, including its tabs, line breaks and field order.
// Callers compare it for equality, so a field added, dropped or moved in the reply fails them.
std::string ack(const std::string& cmd, const std::string& msgId, bool ok) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\t" +
           (ok ? "true" : "false") + "\n}";
}

// Adds shorthands that look at a sequence from three sides: the gateway's replies, the rows in its
// database and the lamps in the simulator.
class MxOneClickCmd : public MxGateway {
protected:
    // Reads the table directly instead of asking the gateway. Rows sharing an id count once, so
    // the result is the number of sequences, however many rows each takes.
    int stored() { return e2e::db_int(root.path("/quickRun.db"), "select count(distinct id) from quickRunTable"); }
    // The message id is fixed to "r", which is why the expected read replies carry it.
    std::string read(int id) {
        return reply_to(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":)" + std::to_string(id) + "}",
                        "readOneClickExeRes");
    }
    // An unknown id gets no reply at all, not a negative acknowledgement, so absence has to be
    // checked as silence.
    bool read_unanswered(int id) {
        return unanswered(R"({"cmd":"readOneClickExe","msgId":"r","oneClickExeId":)" + std::to_string(id) + "}");
    }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
};

// Two objects (the second without a channel) and three steps; no mode given; a white value
// above a byte and a colour text longer than the field.
const char* kEvening = R"({"cmd":"addOneClickExe","msgId":"a","oneClickExeId":4,"name":"Evening",
    "data":[{"devType":"0102","channel":0,"address":1},{"devType":"0101","address":0}],
    "cycleData":[{"fadeTime":2,"pauseTime":3,"property":[{"dpid":22,"value":500},{"dpid":23,"value":2700}]},
                 {"pauseTime":4,"property":[{"dpid":21,"value":300}]},
                 {"fadeTime":5,"pauseTime":1,"property":[{"dpid":24,"value":"00F003E803E8FFFF"},{"dpid":22,"value":"x"}]}]})";

// The steps build on each other: the sequence stored first is the one renamed, restarted with and
// taken apart, so their order matters.
TEST_F(MxOneClickCmd, SequencesAreStoredReadRenamedEnabledAndDeletedAcrossARestart) {
    EXPECT_EQ(reply_to(kEvening), ack("addOneClickExeRes", "a", true));
    const std::string first = read(4);
    // Begins after the serial number so that it can be reused once the name changes. It holds the
    // defaults for what the request left out: mode "single", channel 0 for the second object, fade
    // time 0 for the second step. Numbers above 255 such as 500 and 2700 come back whole, the
    // 16-character colour text is cut to 15, and the text "x" given as a number reads as 0.
    const std::string want_body =
        "\"oneClickExeId\":\t4,\n\t\"mode\":\t\"single\",\n\t\"name\":\t\"Evening\",\n\t\"status\":\ttrue,\n"
        "\t\"data\":\t[{\n\t\t\t\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1\n\t\t}, {\n"
        "\t\t\t\"devType\":\t\"0101\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0\n\t\t}],\n"
        "\t\"cycleData\":\t[{\n\t\t\t\"fadeTime\":\t2,\n\t\t\t\"pauseTime\":\t3,\n\t\t\t\"property\":\t[{\n"
        "\t\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\t\"value\":\t500\n\t\t\t\t}, {\n\t\t\t\t\t\"dpid\":\t23,\n"
        "\t\t\t\t\t\"value\":\t2700\n\t\t\t\t}]\n\t\t}, {\n\t\t\t\"fadeTime\":\t0,\n\t\t\t\"pauseTime\":\t4,\n"
        "\t\t\t\"property\":\t[{\n\t\t\t\t\t\"dpid\":\t21,\n\t\t\t\t\t\"value\":\t300\n\t\t\t\t}]\n\t\t}, {\n"
        "\t\t\t\"fadeTime\":\t5,\n\t\t\t\"pauseTime\":\t1,\n\t\t\t\"property\":\t[{\n\t\t\t\t\t\"dpid\":\t24,\n"
        "\t\t\t\t\t\"value\":\t\"00F003E803E8FFF\"\n\t\t\t\t}, {\n\t\t\t\t\t\"dpid\":\t22,\n"
        "\t\t\t\t\t\"value\":\t0\n\t\t\t\t}]\n\t\t}]\n}";
    EXPECT_EQ(first, "{\n\t\"cmd\":\t\"readOneClickExeRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t" +
                         want_body);
    // Two objects and three steps still make one sequence.
    EXPECT_EQ(stored(), 1);

    // The acknowledgement alone doesn't prove the rename; the read after the restart does, and it
    // also shows that the numeric name sent next changed nothing although it was acknowledged.
    EXPECT_EQ(reply_to(R"({"cmd":"setOneClickExeName","msgId":"n","oneClickExeId":4,"name":"Night"})"),
              ack("setOneClickExeNameRes", "n", true));
    // Without a text name the name stays; an id that does not exist is not renamed or enabled.
    EXPECT_EQ(reply_to(R"({"cmd":"setOneClickExeName","msgId":"n","oneClickExeId":4,"name":7})"),
              ack("setOneClickExeNameRes", "n", true));
    EXPECT_EQ(reply_to(R"({"cmd":"setOneClickExeName","msgId":"n","oneClickExeId":9,"name":"x"})"),
              ack("setOneClickExeNameRes", "n", false));
    // The sequence already read back with status true, so this covers enabling one that is
    // enabled.
    EXPECT_EQ(reply_to(R"({"cmd":"enableOneClickExe","msgId":"e","oneClickExeId":4})"),
              ack("enableOneClickExeRes", "e", true));
    EXPECT_EQ(reply_to(R"({"cmd":"enableOneClickExe","msgId":"e","oneClickExeId":9})"),
              ack("enableOneClickExeRes", "e", false));
    // The refused rename and enable must not have created sequence 9 as a side effect.
    EXPECT_TRUE(read_unanswered(9));

    // From here the replies must come from what was stored, not from what the first run held in
    // memory.
    restart_gateway();
    std::string renamed = want_body;
    // 7 is the length of "Evening"; the rest of the body must survive the restart unchanged.
    renamed.replace(renamed.find("Evening"), 7, "Night");
    EXPECT_EQ(read(4), "{\n\t\"cmd\":\t\"readOneClickExeRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t" +
                           renamed);
    // The list carries only id, name and status, without objects or steps.
    EXPECT_EQ(reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})"),
              "{\n\t\"cmd\":\t\"getOneClickExeRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"data\":\t[{\n\t\t\t\"oneClickExeId\":\t4,\n\t\t\t\"name\":\t\"Night\",\n"
                  "\t\t\t\"status\":\ttrue\n\t\t}]\n}");

    // Object by object: the first leaves, the last takes the sequence with it.
    EXPECT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"d","oneClickExeId":4,"data":[{"devType":"0102","channel":0,"address":1}]})"),
              ack("deleteOneClickExeRes", "d", true));
    const std::string one = read(4);
    EXPECT_EQ(one.find("\"address\":\t1"), std::string::npos) << one;
    EXPECT_NE(one.find("\"address\":\t0"), std::string::npos) << one;
    // The sequence still exists, but this object has already left it, so the same request now
    // fails.
    EXPECT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"d","oneClickExeId":4,"data":[{"devType":"0102","channel":0,"address":1}]})"),
              ack("deleteOneClickExeRes", "d", false));
    // This request gives no channel, yet it must match the object that was stored with channel 0
    // by default.
    EXPECT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"d","oneClickExeId":4,"data":[{"devType":"0101","address":0}]})"),
              ack("deleteOneClickExeRes", "d", true));
    EXPECT_TRUE(read_unanswered(4));
    EXPECT_EQ(stored(), 0);

    // Whole: the sequence and its row go; a second delete finds nothing.
    EXPECT_EQ(reply_to(std::string(kEvening)), ack("addOneClickExeRes", "a", true));
    // Without a data list the request addresses the whole sequence, although both objects are
    // still in it.
    EXPECT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"d","oneClickExeId":4})"),
              ack("deleteOneClickExeRes", "d", true));
    EXPECT_TRUE(read_unanswered(4));
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(reply_to(R"({"cmd":"deleteOneClickExe","msgId":"d","oneClickExeId":4})"),
              ack("deleteOneClickExeRes", "d", false));
    // A request without a message id gets a reply without one, and an empty list is still sent as
    // an empty array.
    EXPECT_EQ(reply_to(R"({"cmd":"getOneClickExe"})"),
              "{\n\t\"cmd\":\t\"getOneClickExeRes\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t[]\n}");
    // Enabled and stored all along, yet no lamp moved.
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(1), 0);
}

TEST_F(MxOneClickCmd, RefusedSequencesStoreNothing) {
    // A valid object and a valid step, so that each case below is refused for its one fault.
    const char* obj = R"({"devType":"0101","channel":0,"address":0})";
    const char* step = R"({"fadeTime":1,"pauseTime":1,"property":[{"dpid":22,"value":500}]})";
    // The body is only the inside of the request; the loop adds the command, the message id and
    // the braces.
    struct bad_case {
        const char* what;
        std::string body;
    } cases[] = {
        {"no id", std::string(R"("data":[)") + obj + R"(],"cycleData":[)" + step + "]"},
        {"id as text", std::string(R"("oneClickExeId":"4","data":[)") + obj + R"(],"cycleData":[)" + step + "]"},
        {"no steps", std::string(R"("oneClickExeId":4,"data":[)") + obj + R"(],"cycleData":[])"},
        {"steps not a list", std::string(R"("oneClickExeId":4,"data":[)") + obj + R"(],"cycleData":{"a":1})"},
        {"no objects", std::string(R"("oneClickExeId":4,"data":[],"cycleData":[)") + step + "]"},
        {"objects missing", std::string(R"("oneClickExeId":4,"cycleData":[)") + step + "]"},
        {"device type as a number",
         std::string(R"("oneClickExeId":4,"data":[{"devType":257,"address":0}],"cycleData":[)") + step + "]"},
        {"address as text",
         std::string(R"("oneClickExeId":4,"data":[{"devType":"0101","address":"0"}],"cycleData":[)") + step + "]"},
        {"a step without properties",
         std::string(R"("oneClickExeId":4,"data":[)") + obj + R"(],"cycleData":[)" + step + R"(,{"fadeTime":1}])"},
        {"a property without a numeric dpid",
         std::string(R"("oneClickExeId":4,"data":[)") + obj +
             R"(],"cycleData":[{"property":[{"dpid":22,"value":1},{"dpid":"22","value":1}]}])"},
    };
    // The cases share one gateway and the count is checked after each, so a failure names the case
    // that left something behind. The last two put a valid step or property before the faulty one,
    // which shows that a request is refused whole and not stored up to the fault.
    for (const auto& c : cases) {
        EXPECT_EQ(reply_to(std::string(R"({"cmd":"addOneClickExe","msgId":"b",)") + c.body + "}"),
                  ack("addOneClickExeRes", "b", false))
            << c.what;
        EXPECT_EQ(stored(), 0) << c.what;
        // Id 4 is also the one sent as text, so a "4" converted to a number would show up here.
        EXPECT_TRUE(read_unanswered(4)) << c.what;
    }
    EXPECT_EQ(reply_to(R"({"cmd":"getOneClickExe","msgId":"g"})"),
              "{\n\t\"cmd\":\t\"getOneClickExeRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t[]\n}");
}

}  // namespace
