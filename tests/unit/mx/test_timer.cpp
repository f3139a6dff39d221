// The poll route of the single-bus program while the bus is busy: each of the flags that mark a
// control, search, update or parameter read on the bus holds the poll off, restarts its cycle and
// is named in the pause line.
#include <gtest/gtest.h>

#include <string>

#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

// The log lines written since the last call.
std::string logged() {
    std::string all;
    uint8_t buf[512];
    uint16_t n = 0;
    uint8_t type = 0;
    while (logFrameRead(buf, &n, &type) == FRAME_RING_OK) all.append(reinterpret_cast<const char*>(buf), n).append("\n");
    return all;
}

TEST(PollRoute, EveryBusyFlagPausesThePollAndIsNamedInThePauseLine) {
    logFrameInit();
    TempRoot root;
    const struct {
        std::atomic<uint8_t>* flag;
        const char* shown;
    } cases[] = {
        {&gDaliCmdFlagObj.mqttContrlFlag, "mqtt:1"},       {&gDaliCmdFlagObj.uartFrameFlag, "uart:1"},
        {&gDaliCmdFlagObj.panelContrlFlag, "panel:1"},     {&gDaliCmdFlagObj.sensorContrlFlag, "sensor:1"},
        {&gDaliCmdFlagObj.deviceContrlFlag, "device:1"},   {&gDaliCmdFlagObj.deviceRfContrlFlag, "rf:1"},
        {&gDaliCmdFlagObj.getDeviceParamerFlag, "param:1"}, {&gDaliCmdFlagObj.onlineSearchDevice, "search:1"},
        {&gDaliCmdFlagObj.upgradeMcuFlag, "mcu:1"},        {&gDaliCmdFlagObj.keyResetFlag, "reset:1"},
    };
    for (const auto& c : cases) {
        dali_cmd_flags_clear();
        system_handle();  // idle: a paused poll resumes
        logged();
        c.flag->store(1);
        system_handle();
        EXPECT_EQ(gDaliCmdFlagObj.resetGetStatusFlag.load(), 1) << c.shown;
        const std::string lines = logged();
        const size_t at = lines.find("[POLL][PAUSE]");
        ASSERT_NE(at, std::string::npos) << c.shown;
        const std::string pause = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_NE(pause.find(c.shown), std::string::npos) << pause;
        EXPECT_EQ(pause.find(":1 "), pause.find(c.shown) + std::string(c.shown).size() - 2) << "only one flag set: " << pause;
    }
    dali_cmd_flags_clear();
    system_handle();
    EXPECT_NE(logged().find("[POLL][RESUME] reason:bus_idle warmup_ms:10000"), std::string::npos);
}

}  // namespace
