// The cloud client's own log: its line form, the unknown levels it drops and the size cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib_mqtt.h"
#include "testutil/temp_root.h"

namespace {

TEST(MqttClientLog, LinesCarryLevelFileAndLineAndTheFileIsCutAtItsLimit) {
    TempRoot root;
    printf_mqtt_client_log("/src/dir/lib_mqtt.cpp", 42, MQTT_LOG_URGENT, "code %d", 5);
    printf_mqtt_client_log("x.cpp", 1, 3, "dropped");
    printf_mqtt_client_log("x.cpp", 1, -1, "dropped");
    const std::string first = root.read("/mqttClient.log");
    EXPECT_NE(first.find("][URGENT][lib_mqtt.cpp][42] :code 5\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("dropped"), std::string::npos);
    EXPECT_EQ(first.front(), '[');

    const std::string long_text(300, 'x');
    size_t largest = 0, line = 0;
    for (int i = 0; i < 800; ++i) {
        printf_mqtt_client_log("x.cpp", 7, MQTT_LOG_INFO, "%s", long_text.c_str());
        const size_t now = root.read("/mqttClient.log").size();
        largest = std::max(largest, now);
        if (i == 0) line = now - first.size();
    }
    EXPECT_LE(largest, 102400 + line);
    EXPECT_GT(largest, 100000u);  // it does grow up to the limit before the cut
}

}  // namespace
