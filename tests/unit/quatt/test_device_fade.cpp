// Temporary fade times and their restore: the frames, the pending marks in the record and in
// tb_fade_restore_pending, and the marks surviving a restart of the device side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "device/device_control.h"
#include "device/device_fade.h"
#include "device_fixture.h"
#include "group/group.h"

using namespace devtest;

namespace {

std::vector<std::string> g_frames;

int cap_write(const uint8_t* f, uint16_t size) {
    std::string s;
    char b[4];
    for (uint16_t i = 7; i + 4 < size; ++i) {  // channel, then the pairs
        snprintf(b, sizeof b, "%02X ", f[i]);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    g_frames.push_back(s);
    return size;
}
int cap_write_src(const uint8_t* f, uint16_t size, uint8_t) { return cap_write(f, size); }

using Strings = std::vector<std::string>;

class Fade : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        static dali_cmd_ops_t ops{};
        ops.write = cap_write;
        ops.write_with_source = cap_write_src;
        dali_cmd_ops_set(&ops);
        start();
    }
    void TearDown() override {
        dali_cmd_ops_set(nullptr);
        DeviceSide::TearDown();
    }
    // The gear a start-up registers: fade times 0 (no fade), 7 and 0 on channel 1.
    void start() {
        start_device_side();
        const uint8_t fades[3] = {0, 7, 0};
        for (uint16_t a = 0; a < 3; ++a) {
            device_parame_t p{};
            p.fadeTime = fades[a];
            insert_bus_device_public(gear(DEV_TYPE_DIMMER, 1, a), p, device_data_class{}, 2);
        }
        g_frames.clear();
    }
    Strings take() {
        Strings s;
        s.swap(g_frames);
        return s;
    }
    void restart() {
        registry_drop();
        db_close();
        start();
    }
    long long rows() { return query_int(devdb(), "select count(*) from tb_fade_restore_pending"); }
};

device_infor_class target(uint16_t type, uint16_t channel, uint16_t addr) {
    device_infor_class d{};
    d.mDevType = type;
    d.channel = channel;
    d.mDevAddr = addr;
    return d;
}

constexpr uint32_t ON = 1u << BIT_DPID_ONOFF;

TEST_F(Fade, TemporaryFadeMarksAndAManualControlRestoresOnce) {
    EXPECT_EQ(device_send_temporary_fade_time(target(DEV_TYPE_DIMMER, 1, 1), 3, 47), -1);
    EXPECT_EQ(take(), Strings{});
    EXPECT_EQ(rows(), 0);

    ASSERT_EQ(device_send_temporary_fade_time(target(DEV_TYPE_DIMMER, 1, 1), 0x25, DALI_SET_EXTENDED_FADE_TIME), 0);
    EXPECT_EQ(take(), Strings{"01 A3 25 03 30 03 30"});
    EXPECT_EQ(find(1, DEV_TYPE_DIMMER, 1)->fadeRestorePending, 1);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_fade_restore_pending where channel=1 and address=1"), 1);

    // Colour-only masks, the sensor engine and one-click runs leave the fade as it is.
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 1), 1u << BIT_DPID_W, CONTRL_BY_OBJCT_IDLE);
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 1), ON, CONTRL_BY_OBJCT_SENSOR);
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 1), ON, CONTRL_QUICK);
    EXPECT_EQ(take(), Strings{});
    EXPECT_EQ(rows(), 1);

    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 1), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 07 03 2E 03 2E", "01 A3 00 03 30 03 30"}));
    EXPECT_EQ(rows(), 0);
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 1), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), Strings{});
}

// The marks are rows written at once: a process that ends without any shut-down leaves them,
// and the first manual control after the next start restores the device, with fade time 0
// (no fade) written back as 0.
TEST_F(Fade, MarksSurviveARestart) {
    ASSERT_EQ(device_send_temporary_fade_time(target(DEV_TYPE_DIMMER, 1, 0), 9, DALI_SET_FADE_TIME), 0);
    take();
    restart();
    EXPECT_EQ(find(1, DEV_TYPE_DIMMER, 0)->fadeRestorePending, 0);
    EXPECT_EQ(rows(), 1);
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 0), ON, CONTRL_BY_OBJCT_PANEL_LONG);
    EXPECT_EQ(take(), (Strings{"01 A3 00 01 2E 01 2E", "01 A3 00 01 30 01 30"}));
    EXPECT_EQ(rows(), 0);
}

// A manual control that finds nothing pending learns that the table is empty; a mark made
// afterwards, and a row in a file opened again, are still found.
TEST_F(Fade, NothingPendingIsLearntAndForgottenByAMarkOrAReopenedFile) {
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 0), ON, CONTRL_BY_OBJCT_IDLE);
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 2), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), Strings{});
    ASSERT_EQ(device_send_temporary_fade_time(target(DEV_TYPE_DIMMER, 1, 2), 5, DALI_SET_FADE_TIME), 0);
    take();
    find(1, DEV_TYPE_DIMMER, 2)->fadeRestorePending = 0;  // only the table knows now
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 2), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 00 05 2E 05 2E", "01 A3 00 05 30 05 30"}));
    EXPECT_EQ(rows(), 0);

    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 0), ON, CONTRL_BY_OBJCT_IDLE);  // empty again
    registry_drop();
    db_close();
    exec_file(devdb(), "insert into tb_fade_restore_pending (channel,address) values (1,0);");
    start();
    device_prepare_manual_fade_time(target(DEV_TYPE_DIMMER, 1, 0), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 00 01 2E 01 2E", "01 A3 00 01 30 01 30"}));
    EXPECT_EQ(rows(), 0);
}

// A channel-wide restore gives each device its own fade time back when they differ, and one
// broadcast when they are all the same.
TEST_F(Fade, ChannelRestoreKeepsEachDevicesOwnFade) {
    ASSERT_EQ(device_send_temporary_fade_time(target(DEV_TYPE_CHANNEL_ALL, 1, 255), 12, DALI_SET_FADE_TIME), 0);
    EXPECT_EQ(take(), Strings{"01 A3 0C FF 2E FF 2E"});
    EXPECT_EQ(rows(), 3);
    device_prepare_manual_fade_time(target(DEV_TYPE_CHANNEL_ALL, 1, 255), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 00 01 2E 01 2E", "01 A3 00 01 30 01 30", "01 A3 07 03 2E 03 2E",
                               "01 A3 00 03 30 03 30", "01 A3 00 05 2E 05 2E", "01 A3 00 05 30 05 30"}));
    EXPECT_EQ(rows(), 0);

    find(1, DEV_TYPE_DIMMER, 1)->device_paramer.fadeTime = 0;
    device_mark_fade_restore_pending(DEV_TYPE_CHANNEL_ALT, 1, 0);
    device_prepare_manual_fade_time(target(DEV_TYPE_CHANNEL_ALT, 1, 255), ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 00 FF 2E FF 2E", "01 A3 00 FF 30 FF 30"}));
}

// A local group that is DALI group 3 on channel 1, has a member of its own on channel 2 (no
// DALI group there) and holds all gear of channel 3: the temporary fade goes once to the DALI
// group, to the member's own address and as a broadcast. A manual group control restores only
// through the DALI group (each member its own fade when they differ); the other members stay
// pending, also across a restart.
TEST_F(Fade, LocalGroupFadeAndRestore) {
    group_model_clear();
    device_parame_t five{};
    five.fadeTime = 5;
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 2, 4), five, device_data_class{}, 2);
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 3, 0), five, device_data_class{}, 2);
    auto build = [] {
        group_t g{};
        g.group_id = 9;
        for (auto [ch, a] : {std::pair<uint16_t, uint16_t>{1, 0}, {1, 1}, {2, 4}, {3, 0}}) {
            channel_group_t c{};
            c.channel = ch;
            insert_group_device(c, g, g_device_t{DEV_TYPE_DIMMER, a, ch, nullptr}, 1);
        }
        std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
        for (channel_group_t* c = group_public.channel_group; c; c = c->next)
            if (c->channel == 3) c->group->groupType = 1;
        initLocalGroup(1, 3, 9, 2);
    };
    build();
    take();
    device_infor_class grp = target(DEV_TYPE_LOCAL_GROUP, 0, 9);
    EXPECT_EQ(device_send_temporary_fade_time(grp, 10, 47), -1);
    EXPECT_EQ(take(), Strings{});
    ASSERT_EQ(device_send_temporary_fade_time(grp, 10, DALI_SET_FADE_TIME), 0);
    EXPECT_EQ(take(), (Strings{"01 A3 0A 87 2E 87 2E", "02 A3 0A 09 2E 09 2E", "03 A3 0A FF 2E FF 2E"}));
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(find(2, DEV_TYPE_DIMMER, 4)->fadeRestorePending, 1);

    // A one-click origin restores nothing; a manual one restores channel 1 only.
    device_prepare_manual_fade_time(grp, ON, CONTRL_QUICK);
    EXPECT_EQ(take(), Strings{});
    device_prepare_manual_fade_time(grp, ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), (Strings{"01 A3 00 01 2E 01 2E", "01 A3 00 01 30 01 30", "01 A3 07 03 2E 03 2E",
                               "01 A3 00 03 30 03 30"}));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_fade_restore_pending where channel=1"), 0);
    device_prepare_manual_fade_time(grp, ON, CONTRL_BY_OBJCT_IDLE);
    EXPECT_EQ(take(), Strings{});

    // Marked again and restarted: the marks come back from the table, and members with the same
    // fade time are restored with one frame to the DALI group.
    ASSERT_EQ(device_send_temporary_fade_time(grp, 0x25, DALI_SET_EXTENDED_FADE_TIME), 0);
    take();
    restart();
    group_model_clear();
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 2, 4), five, device_data_class{}, 2);
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 3, 0), five, device_data_class{}, 2);
    find(1, DEV_TYPE_DIMMER, 1)->device_paramer.fadeTime = 0;
    build();
    take();
    EXPECT_EQ(rows(), 4);
    device_prepare_manual_fade_time(grp, ON, CONTRL_BY_OBJCT_PANEL_LONG_START);
    EXPECT_EQ(take(), (Strings{"01 A3 00 87 2E 87 2E", "01 A3 00 87 30 87 30"}));
    EXPECT_EQ(rows(), 2);
    group_model_clear();
}

}  // namespace
