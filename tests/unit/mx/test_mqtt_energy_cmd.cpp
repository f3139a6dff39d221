// "getEnergy" through the real command chain and broker, against a real energy database: the
// stored year, month, day and hour values of each requested device, the day's hour list, the
// rules for absent members, and that reading creates nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "board/sda.h"
#include "dali/frame_ring.h"
#include "energy/energy.h"
#include "mqttServer/mqtt_server.h"
#include "platform/db.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"
#include "broker_support.h"

namespace {

const std::string kReply = reply_topic("SN0003");
const std::string kCmd = cmd_topic("SN0003");

std::string compact(const std::string& t) {
    std::string out;
    for (char c : t)
        if (c != '\t' && c != '\n') out += c;
    return out;
}

class EnergyCmd : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        board_common_infor = board_common_t{};
        board_common_infor.sda_status = SDA_NONE;
        std::strcpy(board_common_infor.boardSn, "SN0003");
        root.mkdir("/mnt");
        energy_init();
        ASSERT_NE(energySql, nullptr);
        ASSERT_EQ(mqtt_server_init(0, kReply.c_str(), static_cast<int>(kReply.size()), kCmd.c_str(), static_cast<int>(kCmd.size())), 0);
        c = std::make_unique<mxtest::Client>();
        exec("create table \"202401020005\"(year INT,month INT,day INT,hour INT,value double);"
             "insert into \"202401020005\" values(2024,0,0,0,812.4),(2024,5,0,0,96),(2024,5,7,24,12.346),"
             "(2024,5,7,9,12.5),(2024,5,7,8,1.25),(2024,5,7,8,3),(2024,5,6,8,4);");
    }
    void TearDown() override {
        c.reset();
        db_close_all();
    }
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(energySql, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
    int tables() {
        sql_stmt st(energySql, "select count(*) from sqlite_master;");
        return st && sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int(st.s, 0) : -1;
    }
    std::string ask(const std::string& data) {
        MqttMessageHandle(c->client, ("{\"cmd\":\"getEnergy\",\"msgId\":\"e7\",\"gwSn\":\"SN0003\"" + data + "}").c_str());
        return compact(c->next_publish());
    }
    TempRoot root;
    std::unique_ptr<mxtest::Client> c;
};

TEST_F(EnergyCmd, ReadsEachPeriodOfEachItemWithTwoDecimals) {
    EXPECT_EQ(ask(R"(,"data":[{"devType":"0102","channel":0,"address":5,)"
                  R"("condition":{"year":2024,"month":5,"day":7,"hour":[8,9,23]}}])"),
              R"({"cmd":"getEnergyRes","msgId":"e7","gwSn":"SN0003","data":[{"devType":"0102","channel":0,"address":5,)"
              R"("yearEnergy":{"time":2024,"value":"812.40"},"monthEnergy":{"time":5,"value":"96.00"},)"
              R"("dayEnergy":{"time":7,"value":"12.35"},"hourEnergy":[{"time":8,"value":"1.25"}, )"
              R"({"time":9,"value":"12.50"}, {"time":23,"value":"0.00"}]}]})");
}

// Six digits carry an instance after the type: the first four are the type.
TEST_F(EnergyCmd, ASixDigitDevTypeIsReadByItsFirstFourDigits) {
    EXPECT_EQ(ask(R"(,"data":[{"devType":"010203","channel":0,"address":5,"condition":{"year":2024}}])"),
              R"({"cmd":"getEnergyRes","msgId":"e7","gwSn":"SN0003","data":[{"devType":"0102","channel":0,"address":5,)"
              R"("yearEnergy":{"time":2024,"value":"812.40"}}]})");
}

TEST_F(EnergyCmd, EmptyHourListGivesTheDaysStoredHoursAsStored) {
    const std::string r = ask(R"(,"data":[{"devType":"0102","channel":0,"address":5,)"
                              R"("condition":{"year":2024,"month":5,"day":7,"hour":[]}}])");
    // Stored order, the repeated hour 8 once, the day row (hour 24) and other days left out.
    EXPECT_NE(r.find(R"("hourEnergy":[{"time":9,"value":"12.5"}, {"time":8,"value":"1.25"}]})"), std::string::npos)
        << r;
}

TEST_F(EnergyCmd, AbsentMembersAndMissingRowsCreateNothing) {
    const int before = tables();
    // The second item has no devType and keeps the first's; "month" without "year" reads year 0;
    // an item without a condition gets only its identity; an unknown device reads 0.00.
    EXPECT_EQ(ask(R"(,"data":[{"devType":"0102","channel":0,"address":5,"condition":{"month":5}},)"
                  R"({"address":6,"condition":{"year":2024,"hour":["x",3]}},{"devType":"0101"}])"),
              R"({"cmd":"getEnergyRes","msgId":"e7","gwSn":"SN0003","data":[)"
              R"({"devType":"0102","channel":0,"address":5,"monthEnergy":{"time":5,"value":"0.00"}}, )"
              R"({"devType":"0102","channel":0,"address":6,"yearEnergy":{"time":2024,"value":"0.00"},)"
              R"("hourEnergy":[{"time":3,"value":"0.00"}]}, )"
              R"({"devType":"0101","channel":0,"address":6}]})");
    MqttMessageHandle(c->client, R"({"cmd":"getEnergy","gwSn":"SN0003","data":{}})");
    EXPECT_EQ(compact(c->next_publish()), R"({"cmd":"getEnergyRes","msgId":"","gwSn":"SN0003","data":[]})");
    EXPECT_EQ(tables(), before);
}

}  // namespace
