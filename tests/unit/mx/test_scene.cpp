// Single-bus scene model, recall and database: the DALI scene number allocator (free numbers, a
// scene added again, a full bus demoting the smallest), removal with promotion and its frames,
// the arc level of a stored level on every path, the recall's frames and registry state, and the
// database round trip with its clean-up of stale rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bitset>
#include <set>
#include <string>

#include "dali/dali_level.h"
#include "device/device_control.h"
#include "device_support.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

namespace {

using namespace devtest;

scene_device_t member(uint16_t type, uint16_t addr, uint16_t level, uint16_t channel = 0, uint16_t kelvin = 0) {
    scene_device_t m;
    m.devType = type;
    m.address = addr;
    m.channel = channel;
    m.propType = 0x2 | (kelvin ? 0x8 : 0);
    m.property.value = level;
    m.property.dimmer = scene_arc_of_level(level);
    m.property.cctValue = kelvin;
    return m;
}

void safe_copy_hsv(scene_device_t& m) {
    std::snprintf(m.property.hsv, sizeof m.property.hsv, "%s", "007803E803E8");
    m.propType |= 0x2000;
}

class Scene : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        scene_reset_for_test();
        scene_db_close_for_test();
        scene_gloable_init();
        clear_sent();
    }
    void TearDown() override {
        scene_reset_for_test();
        scene_db_close_for_test();
        Fixture::TearDown();
    }
    // A scene of n members (type, addresses from first) as "addScene" makes it; the allocation.
    DaliVirtualScene_t make(int id, int n, int first = 0, bool device = true, uint16_t type = 0x0101,
                            uint16_t channel = 0) {
        DaliVirtualScene_t r;
        r.handleType = 0;
        if (device) insert_local_scene(0, id, static_cast<uint8_t>(n), &r);
        scene_t s;
        s.scene_id = id;
        s.deviceSum = static_cast<uint8_t>(n);
        s.devType = type;
        snprintf(s.sceneName, sizeof s.sceneName, "s%d", id);
        for (int i = 0; i < n; ++i) {
            scene_device_t m = member(type, static_cast<uint16_t>((first + i) % 64), 500, channel);
            insert_scene_device(0, s, m, m.property, 1);
        }
        return r;
    }
    int rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(sceneSql, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    void restart() {
        scene_reset_for_test();
        scene_db_close_for_test();
        scene_gloable_init();
        clear_sent();
    }
    // Flag bits, DALI entries and rows agree; no scene holds two numbers or is also virtual.
    void check_invariant() {
        std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
        const auto& lc = scene_public.localChannelScene.front();
        std::set<int> numbers, ids;
        for (const auto& e : lc.daliScene) {
            EXPECT_TRUE(numbers.insert(e.daliSceneId).second) << int(e.daliSceneId);
            EXPECT_TRUE(ids.insert(e.scene_id).second) << e.scene_id;
        }
        for (const auto& e : lc.virtualScene) EXPECT_TRUE(ids.insert(e.scene_id).second) << e.scene_id;
        EXPECT_EQ(std::bitset<16>(lc.daliSceneFlag).count(), lc.daliScene.size());
        EXPECT_EQ(rows("select count(*) from daliScene"), static_cast<int>(lc.daliScene.size()));
    }
    static std::vector<std::string> frames() {
        std::vector<std::string> out;
        for (auto& s : sent()) out.push_back(hex(Bytes(s.frame.begin(), s.frame.end() - 4)));
        return out;
    }
};

TEST(SceneArc, OneRuleForEveryLevel) {
    const struct {
        uint16_t level;
        uint8_t arc;
    } cases[] = {{0, 0}, {1, 0}, {4, 0}, {5, 0}, {15, dimmer_curve[1]}, {94, dimmer_curve[8]},
                 {500, dimmer_curve[49]}, {995, dimmer_curve[99]}, {1000, dimmer_curve[99]}, {65535, 254}};
    for (const auto& c : cases) EXPECT_EQ(scene_arc_of_level(c.level), c.arc) << c.level;
}

TEST_F(Scene, AllocatorTakesFreeNumbersKeepsAScenesNumberAndDemotesTheSmallest) {
    // Sixteen scenes of 2..17 members take 0..15; the same id added again keeps its number.
    for (int i = 0; i < 16; ++i) {
        const DaliVirtualScene_t r = make(100 + i, 2 + i, 2 * i);
        EXPECT_EQ(r.handleType, 1);
        EXPECT_EQ(r.daliSceneId, i);
    }
    EXPECT_EQ(make(105, 1, 60).daliSceneId, 5);
    check_invariant();
    clear_sent();
    // As many members as the smallest: stays virtual, nothing sent.
    EXPECT_EQ(make(200, 2, 40).handleType, 0);
    EXPECT_TRUE(sent().empty());
    // More members: takes scene 100's number 0 after removing it from all gear at once.
    const DaliVirtualScene_t r = make(201, 3, 50);
    EXPECT_EQ(r.handleType, 1);
    EXPECT_EQ(r.daliSceneId, 0);
    ASSERT_FALSE(sent().empty());
    EXPECT_FALSE(sent().front().queued);
    EXPECT_EQ(frames().front(), "A1 1A 08 01 00 06 00 02 FF 50 FF 50");
    EXPECT_EQ(findDaliScene(0, 0), 201);
    EXPECT_EQ(scene_dali_number(0, 100), -1);
    check_invariant();
    // Scene 100 and 200 have equal counts: both are listed as candidates.
    std::lock_guard<std::recursive_mutex> lock(scene_public.mutex);
    std::set<int> virt;
    for (const auto& e : scene_public.localChannelScene.front().virtualScene) virt.insert(e.scene_id);
    EXPECT_EQ(virt, (std::set<int>{100, 200}));
}

TEST_F(Scene, RemovalPromotesTheLargestVirtualSceneOnceWithItsStoreSequences) {
    make(1, 2, 0);                               // DALI 0
    make(2, 1, 10, false);                       // virtual, one member
    scene_t s;
    s.scene_id = 3;
    s.deviceSum = 4;
    const scene_device_t ms[] = {member(0x0401, 1, 500), member(0x0101, 20, 1000), member(0x0102, 21, 500, 0, 2700),
                                 member(0x0101, 22, 500, 5)};
    for (const auto& m : ms) {
        s.devType = m.devType;
        insert_scene_device(0, s, m, m.property, 1);
    }
    restart();  // scenes 2 and 3 are virtual now, 3 with the most members
    clear_sent();
    remove_scene_by_channel(0, 1);
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u) << ::testing::PrintToString(f);
    EXPECT_EQ(f[0], "A1 1A 08 01 00 06 00 02 FF 50 FF 50");
    // The dimmer (3 frames) and the colour-temperature gear (10 frames); the RF member and the
    // group store nothing.
    EXPECT_EQ(f[1],
              "A1 1A 08 03 00 1C 00 0D A3 FD 29 40 29 40 A5 00 A5 00 C3 01 A3 72 C1 08 2B E7 A3 E4 2B 40 2B 40 A1 00");
    EXPECT_EQ(sent()[1].cmd(), 0x0803);
    EXPECT_EQ(findDaliScene(0, 0), 3);
    EXPECT_EQ(rows("select sceneid from daliScene where daliSid=0"), 3);
    check_invariant();
    // Removing a virtual scene frees nothing; removing the promoted one promotes the next.
    clear_sent();
    remove_scene_by_channel(0, 3);
    EXPECT_EQ(findDaliScene(0, 0), 2);
    remove_scene_by_channel(0, 2);
    EXPECT_EQ(findDaliScene(0, 0), -1);
    check_invariant();
    EXPECT_EQ(rows("select count(*) from sceneTable"), 0);
}

TEST_F(Scene, RestartKeepsScenesNumbersLevelsAndIdsAboveTheLowByte) {
    make(44, 2, 0);
    make(300, 3, 10, false);
    scene_device_t m = member(0x0101, 40, 1000);
    scene_t s;
    s.scene_id = 300;
    s.deviceSum = 3;
    insert_scene_device(0, s, m, m.property, 1);
    m.property.value = 90;  // the same member again replaces its row
    insert_scene_device(0, s, m, m.property, 1);
    // A stale DALI row of a scene without members.
    sqlite3_exec(sceneSql, "insert into daliScene values(0,77,5,3);", nullptr, nullptr, nullptr);
    restart();
    EXPECT_EQ(scene_dali_number(0, 44), 0);
    EXPECT_EQ(scene_dali_number(0, 300), -1);
    EXPECT_EQ(findDaliScene(0, 5), -1);
    EXPECT_EQ(rows("select count(*) from daliScene"), 1);
    EXPECT_EQ(getDaliSceneDeviceSum(0, 300), 3);
    EXPECT_EQ(rows("select count(*) from sceneTable where id=300"), 4);
    EXPECT_EQ(rows("select dimmer from sceneTable where id=300 and address=40"), 90);
    // Deleting 300 leaves 44 alone.
    remove_scene_by_channel(0, 300);
    EXPECT_EQ(rows("select count(*) from sceneTable where id=44"), 2);
    EXPECT_EQ(rows("select count(*) from sceneTable where id=300"), 0);
    // A promotion after the restart stores the arc level the scene was added with.
    make(45, 1, 50, false);
    restart();
    remove_scene_by_channel(0, 44);
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], "A1 1A 08 03 00 08 00 03 A3 " + hex(Bytes{dimmer_curve[49]}) + " 65 40 65 40");
}

TEST_F(Scene, RecallSendsOneGoToSceneOrDrivesTheMembers) {
    EXPECT_EQ(scene_device_control(0, 1, 0), -1);  // no scenes at all
    add(0x0101, 0);
    add(0x0101, 1);
    make(1, 2, 0);  // DALI scene 0 at 50 %
    scene_t s;
    s.scene_id = 2;
    s.deviceSum = 1;
    scene_device_t on;
    on.devType = 0x0101;
    on.address = 1;
    on.propType = 0x1;
    on.property.status = 1;
    on.property.dimmer = 254;
    insert_scene_device(0, s, on, on.property, 1);
    clear_sent();
    EXPECT_EQ(scene_device_control(0, 1, 0), 0);
    ASSERT_EQ(frames().size(), 1u) << ::testing::PrintToString(frames());
    EXPECT_EQ(frames()[0], "A1 1A 06 01 00 04 00 01 FF 10");
    EXPECT_EQ(find(0x0101, 0)->mDeviceIotData.bright_value, 500);
    clear_sent();
    EXPECT_EQ(scene_device_control(0, 99, 0), 0);  // unknown id: nothing
    EXPECT_EQ(scene_device_control(3, 1, 0), 0);   // unknown channel: nothing
    EXPECT_TRUE(sent().empty());
    // A switch-only member of a virtual scene is switched on.
    EXPECT_EQ(scene_device_control(0, 2, 0), 0);
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ(sent().back().cmd(), 0x0603);
    // The registry's switch-on of gear 1 (GO TO LAST ACTIVE LEVEL), not an off.
    EXPECT_EQ(sent().back().pairs(), "03 0A");
}

TEST_F(Scene, StoreSequencesByTypeWithTheColourTemperatureFallback) {
    const struct {
        uint16_t type;
        int frames;  // 0: stores nothing
        const char* start;
    } cases[] = {
        {0x0100, 3, "A3 E4 07 43 07 43"},
        {0x0102, 10, "A5 00 A5 00 C3 03 A3 E8 C1 08 07 E7 A3 E4 07 43 07 43 A1 00"},  // 0 K: 1000 mirek
        {0x0104, 11, "C3 "},
        {0x0106, 16, "A5 00 A5 00 A3 "},
        {0x0401, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        clear_sent();
        scene_batch_t b;
        scene_device_t m = member(c.type, 3, 500);
        safe_copy_hsv(m);
        EXPECT_EQ(scene_store_sequence(b, m, 3, 1000), c.frames > 0);
        add_scene_data_package(b, nullptr, 0, 3, 0, 0);
        if (!c.frames) {
            EXPECT_TRUE(sent().empty());
            continue;
        }
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].count(), c.frames);
        EXPECT_EQ(sent()[0].pairs().rfind(c.start, 0), 0u) << sent()[0].pairs();
    }
}

// Full red converts to exactly 255, which DALI reads as MASK ("no change"): the scene stores 254.
TEST_F(Scene, FullColourIsStoredAs254) {
    scene_batch_t b;
    scene_device_t m = member(0x0106, 3, 500);
    std::snprintf(m.property.hsv, sizeof m.property.hsv, "%s", "016803E803E8");
    m.propType |= 0x2000;
    ASSERT_TRUE(scene_store_sequence(b, m, 3, 1000));
    add_scene_data_package(b, nullptr, 0, 3, 0, 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].pairs().rfind("A5 00 A5 00 A3 FE C3 00 C5 00", 0), 0u) << sent()[0].pairs();
}

TEST_F(Scene, RegistryCheckOfAReportedSceneAndItsRemovalFromOneLamp) {
    make(1, 2, 0);  // DALI scene 0: dimmers 0 and 1
    EXPECT_EQ(scene_lists_device(0, dev(0x0101, 1)), 1);
    EXPECT_EQ(scene_lists_device(0, dev(0x0101, 2)), 0);  // not a member
    EXPECT_EQ(scene_lists_device(1, dev(0x0101, 1)), 0);  // no scene holds number 1
    EXPECT_EQ(scene_lists_device(0, dev(0x0102, 1)), 0);  // another type at that address
    clear_sent();
    scene_remove_from_gear(4, 2);
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_EQ(frames()[0], "A1 1A 08 03 00 06 00 02 05 54 05 54");
    EXPECT_TRUE(sent()[0].queued);
}

TEST_F(Scene, DaliRowsAreOnePerNumberAndChannel) {
    EXPECT_EQ(insert_dali_scene_db(0, 5, 0, 2), 0);
    EXPECT_EQ(insert_dali_scene_db(0, 6, 0, 2), -1);  // the number is taken on the channel
    EXPECT_EQ(insert_dali_scene_db(1, 6, 0, 2), 0);   // another channel's gear hold their own
    EXPECT_EQ(rows("select count(*) from daliScene"), 2);
}

TEST_F(Scene, BatchNeverOutgrowsItsFrame) {
    scene_batch_t b;
    for (int i = 0; i < 200; ++i) scene_store_sequence(b, member(0x0102, static_cast<uint16_t>(i % 64), 500), 1, 1000);
    add_scene_data_package(b, nullptr, 0, 3, 0, 0);
    int count = 0;
    ASSERT_GT(sent().size(), 1u);
    for (const auto& s : sent()) {
        EXPECT_LE(s.frame.size(), 1500u);
        EXPECT_EQ(s.count() * 2 + 12u, s.frame.size());
        count += s.count();
    }
    EXPECT_EQ(count, 2000);
}

}  // namespace
