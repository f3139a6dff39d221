// The test plan commands store a plan before its timings go to the gear: when the transmit queue
// refuses a frame the stored row goes back to what it was, and the plans in memory stay as they
// were; with the queue taking frames again the same request is taken.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "dali/frame_ring.h"
#include "emergency/emergency_cmd.h"
#include "platform/db.h"
#include "testutil/temp_root.h"

namespace {

// Sends JSON requests through the emergency command handler and compares three results: the reply
// text kept here, the frames waiting in the transmit ring and the plan rows in the database file.
// A plan is first accepted, then refused while the ring is blocked, then accepted again. Replies
// and ring settings are process-wide, so the fixture sets them up before each test and puts them
// back afterwards.
std::string g_reply;

// Copies by the given length, so the kept text does not depend on a terminator.
void keep_reply(int, const char* text, int len, int) { g_reply.assign(text, static_cast<size_t>(len)); }
void sn(char* out, size_t size) { std::snprintf(out, size, "GW1"); }

// Frames queued for the MCU since the last call.
int drained() {
    uint8_t f[256];
    uint16_t size = 0, cmdSum = 0;
    uint8_t type = 0;
    int n = 0;
    while (uartTxFrameRead(f, &size, &cmdSum, &type) == 1) ++n;
    return n;
}

class EmergencyPlanCmd : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override {
        root.mkdir("/DALI");
        saved_ = frame_ring_get_profile();
        frame_ring_profile ring{};
        ring.uart_slots = 64;
        ring.uart_payload = 128;
        ring.ota_blocks_tx = true;
        // Lets uartTxFrameSetOta(1) make the ring refuse frames, which is how the test provokes a
        // failed send.
        frame_ring_set_profile(ring);
        frame_init();
        emergency_platform_set({"/DALI/emergency.db", "emergency_db_init", nullptr});
        emergency_cmd_platform_set({0xA3, 0x3A, 1, true, true, nullptr, sn, nullptr});
        emergency_set_reply(keep_reply);
        public_emergency_clear(public_emergency);
        public_emergency_init(public_emergency);
        ASSERT_EQ(emergency_db_init(), 0);
        // The plans below name group 1, so it has to exist before any of them is sent.
        ASSERT_NE(run(R"({"cmd":"addEmergencyGroup","groupId":1,"name":"exit","data":[{"channel":0,"address":0}]})")
                      .find("\"ack\":\ttrue"),
                  std::string::npos)
            << g_reply;
        // Throws away what creating the group queued, so a later count covers the plan's frames
        // alone.
        drained();
    }
    void TearDown() override {
        uartTxFrameSetOta(0);
        emergency_set_reply(nullptr);
        public_emergency_clear(public_emergency);
        emergency_db_close();
        db_close_all();
        // The ring is initialised again after the old profile returns, so later tests start with
        // their usual slot sizes.
        frame_ring_set_profile(saved_);
        frame_init();
    }
    frame_ring_profile saved_{};
    std::string run(const std::string& request) {
        g_reply.clear();
        cJSON* root_json = cJSON_Parse(request.c_str());
        const cJSON* cmd = cJSON_GetObjectItem(root_json, "cmd");
        emergency_cmd_run(1, root_json, "m", 0, emergency_cmd_code(cmd->valuestring));
        cJSON_Delete(root_json);
        return g_reply;
    }
    static std::string plan(int id, const char* name) {
        return R"({"cmd":"setEmergencyTestPlan","data":[{"id":)" + std::to_string(id) + R"(,"name":")" + name +
               R"(","startTime":"2031-03-04 05:06","testMethod":"functionTest","testInterval":"Monthly","groupId":[1]}]})";
    }
    // Reads through a connection of its own, so it shows what is in the file and not what the
    // model holds in memory. Rows come out as "7=first;" in id order.
    std::string stored() {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open(root.path("/DALI/emergency.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "select id, name from tb_emergency_test_plan order by id", -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::to_string(sqlite3_column_int(st, 0)) + "=" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ";";
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
};

TEST_F(EmergencyPlanCmd, APlanWhoseTimingsTheQueueRefusesIsPutBack) {
    ASSERT_NE(run(plan(7, "first")).find("\"ack\":\ttrue"), std::string::npos) << g_reply;
    EXPECT_GT(drained(), 0);
    EXPECT_EQ(stored(), "7=first;");
    // Kept as text so the whole reply can be compared after the refusals.
    const std::string plans = run(R"({"cmd":"getEmergencyTestPlan"})");

    uartTxFrameSetOta(1);  // both transmit lanes refuse every frame
    EXPECT_NE(run(plan(7, "second")).find("\"ack\":\tfalse"), std::string::npos) << g_reply;
    // Plan 7 had a row to restore and plan 8 had none, so undoing the second means removing its
    // row.
    EXPECT_NE(run(plan(8, "new")).find("\"ack\":\tfalse"), std::string::npos) << g_reply;
    EXPECT_EQ(stored(), "7=first;");
    uartTxFrameSetOta(0);
    EXPECT_EQ(run(R"({"cmd":"getEmergencyTestPlan"})"), plans);

    // The same request as the refused one, showing that nothing left over from the failure blocks
    // it.
    EXPECT_NE(run(plan(7, "second")).find("\"ack\":\ttrue"), std::string::npos) << g_reply;
    EXPECT_GT(drained(), 0);
    EXPECT_EQ(stored(), "7=second;");
}

}  // namespace
