// Automation commands of the single-bus program through the real broker while the timer holds
// the rule list: the list comes back empty at once instead of waiting, and the changes that need
// the list answer false and change nothing.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "app/app_shared.h"
#include "app/mqtt_handle.h"
#include "automation/automation.h"
#include "board/board.h"
#include "broker_support.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/temp_root.h"

namespace {

TEST(AutomationCmd, ABusyRuleListAnswersAtOnceAndChangesNothing) {
    TempRoot root;
    logFrameInit();
    ASSERT_EQ(mxtest::serve_as("SN0004"), 0);
    automation_init();
    mxtest::Client c;
    MqttMessageHandle(c.client, R"({"cmd":"createAutomation","msgId":"c","autoMateId":2,"name":"r",
        "outputObj":[{"devType":"0501","address":1}]})");
    EXPECT_NE(c.next_publish().find("\"ack\":\ttrue"), std::string::npos);

    ASSERT_EQ(pthread_mutex_lock(&automation_public.mutex), 0);
    MqttMessageHandle(c.client, R"({"cmd":"getAutomate","msgId":"g"})");
    EXPECT_EQ(c.next_publish(), "{\n\t\"cmd\":\t\"getAutomateRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"SN0004\",\n\t\"data\":\t[]\n}");
    MqttMessageHandle(c.client, R"({"cmd":"delAutomateById","msgId":"d","autoMateId":2})");
    EXPECT_NE(c.next_publish().find("\"ack\":\tfalse"), std::string::npos);
    MqttMessageHandle(c.client, R"({"cmd":"setAutomateName","msgId":"n","autoMateId":2,"name":"x"})");
    EXPECT_NE(c.next_publish().find("\"ack\":\tfalse"), std::string::npos);
    ASSERT_EQ(pthread_mutex_unlock(&automation_public.mutex), 0);

    MqttMessageHandle(c.client, R"({"cmd":"getAutomate","msgId":"g"})");
    const std::string list = c.next_publish();
    EXPECT_NE(list.find("\"autoMateId\":\t2,\n\t\t\t\"name\":\t\"r\""), std::string::npos) << list;
    automation_reset();
}

}  // namespace
