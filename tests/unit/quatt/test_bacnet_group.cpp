// The main device's group and scene objects by visibility mask, the group fault merge, and the
// point-list CSV in its exact format, against a recording stand-in of the stack's object calls
// (which can read the objects back as the stack does),
// the real group model and a registry built by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "bacnet/bacnet.h"
#include "bacnet_test_support.h"
#include "board/board.h"
#include "dali/uart2.h"
#include "device_fixture.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"
#include "testutil/temp_root.h"

namespace {

std::set<std::pair<uint16_t, uint32_t>>& g_objects = fake_stack::objects;
uint32_t& g_refuse_add = fake_stack::refuse_add;

// The main device's name; it is written into the database in SetUp and is expected again, quoted,
// in each gateway row of the point list.
const char* const kName = "ZEL4:001A2B3C4D5E__192.0.2.10";

using bacnet_test::drop_model;

// The code under test keeps its state in globals, so the fixture empties them before a test and
// again after it. The helpers build the three inputs separately: virtual devices for BACnet,
// dimmers in the bus registry, and members in the group model. Nothing links them but channel and
// address, so a test must use the same address in each to make them one lamp.
class BacnetGatewayObjects : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        fake_stack::install(false);
        publicDatabase.mainDevice.instance = 1;
        snprintf(publicDatabase.mainDevice.name, sizeof publicDatabase.mainDevice.name, "%s", kName);
        snprintf(publicDatabase.mainDevice.modelName, sizeof publicDatabase.mainDevice.modelName, "gateway");
        // Comes back as the present value of 900022, which is why the mask test and the point
        // lists expect 1 there.
        board_common_infor.bacnetInstanceBase = 1;
        // The mask is a sum of bits: 1 for the virtual devices, 2 for groups, 4 for scenes; 7
        // shows them all.
        bacnetDataBack.store(7);
        bacnet_gateway_state_reset();
        bacnet_group_fault_reset();
        group_model_clear();
        scene_model_clear();
        devtest::registry_drop();
        drop_model();
    }
    // Runs even when an ASSERT leaves a test early, so a narrowed mask or a bus search still
    // marked as running does not reach the next test.
    void TearDown() override {
        group_model_clear();
        devtest::registry_drop();
        drop_model();
        bacnetDataBack.store(7);
        dali_search_bus_exclusive_set(0);
    }
    // A virtual device with some objects (type, instance, min, max, value, reliability).
    struct obj {
        // The BACnet object type, exported both as a number and as a name: 2 is analogValue, 3
        // binaryInput, 5 binaryValue.
        uint16_t type;
        uint32_t instance;
        double min, max;
        // Stored as the object's own present value; the export ignores it for CurrentLevel and
        // takes the level of the device instead.
        float value;
        uint32_t reliability;
        const char* name;
    };
    // Appends the device to its network, creating the network on first use, so devices and their
    // objects keep the order of the calls. Instances are not checked for duplicates. The returned
    // device stays linked in the list: a test may change its fields but must not delete it.
    BacnetDevice_t* add_device(uint16_t network, uint32_t instance, const char* name, uint16_t devType, uint16_t channel,
                               uint8_t addr, std::initializer_list<obj> objects = {}) {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        // Walks the address of each next pointer rather than the nodes, so an empty list and the
        // end of a list are handled by the same assignment.
        BacnetVirtualNetWork_t** link = &PublicBacnetBase.BacnetVirtualNetWork;
        while (*link && (*link)->networkNo != network) link = &(*link)->next;
        if (!*link) {
            *link = new BacnetVirtualNetWork_t{};
            (*link)->networkNo = (*link)->sourceNetworkNo = network;
        }
        BacnetDevice_t** dl = &(*link)->BacnetDevice;
        while (*dl) dl = &(*dl)->next;
        // The empty braces zero every field, including next, which is what ends the list once the
        // device is linked.
        auto* d = new BacnetDevice_t{};
        d->instance = instance;
        d->devType = devType;
        d->channel = channel;
        d->addr = addr;
        snprintf(d->name, sizeof d->name, "%s", name);
        // Fixed whatever devType is; the point list prints it as the modelName of the device rows.
        snprintf(d->modelName, sizeof d->modelName, "dimmer");
        // Points at the slot for the next object and moves on after each one, so the exported rows
        // follow the order of the initializer list.
        DeviceObjInstance_t** ol = &d->DeviceObjInstance;
        for (const auto& o : objects) {
            auto* x = new DeviceObjInstance_t{};
            x->Constants = o.type;
            x->instance = o.instance;
            x->constans_min = o.min;
            x->constans_max = o.max;
            x->presentValue = o.value;
            x->reliability = o.reliability;
            snprintf(x->name, sizeof x->name, "%s", o.name);
            *ol = x;
            ol = &x->next;
        }
        *dl = d;
        return d;
    }
    // A dimmer in the registry on channel 0.
    void add_gear(uint16_t addr, bool lamp, bool gear, bool online) {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        // The channel node is made by the first call and shared by the later ones, so all dimmers
        // land on the same channel.
        if (!public_bus_device.bus_channel) public_bus_device.bus_channel = new bus_channel_t{};
        auto* d = new channel_device_t{};
        d->mDeviceInfor.mDevType = DEV_TYPE_DIMMER;
        d->mDeviceInfor.mDevAddr = addr;
        d->lampFailure = lamp;
        d->gearFailure = gear;
        d->onoffline = online;
        // Inserted at the head, so the registry lists the dimmers in the reverse order of the
        // calls; tests find them by address, not by position.
        d->next = public_bus_device.bus_channel->channel_device;
        public_bus_device.bus_channel->channel_device = d;
    }
    // Goes through the real group model instead of linking nodes by hand. The zeroed
    // channel_group_t leaves the channel at 0, and calling again with the same group id adds
    // another member to that group.
    void add_member(int group, const char* name, uint16_t type, uint16_t addr) {
        channel_group_t c{};
        group_t g{};
        g.group_id = group;
        snprintf(g.groupName, sizeof g.groupName, "%s", name);
        insert_group_device(c, g, g_device_t{type, addr, 0, nullptr}, 0);
    }
    // Exports to a file under the temporary root and returns its whole text; rows receives the
    // export's return value, which is -1 on failure. If no file was written the text is empty, so
    // the comparison in the test fails rather than the read.
    std::string export_text(int* rows) {
        const std::string path = root.path("/DALI/test_bacnet.csv");
        *rows = export_bacnet_data_csv(path.c_str());
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempRoot root;
};

// Ends with the line break, so its size is also the offset of the first data row, which the fault
// row test relies on.
const std::string kHeader =
    "networkNo,deviceInstance,deviceName,modelName,devType,channel,address,objectType,objectTypeName,objectInstance,"
    "objectName,presentValue,minValue,maxValue,reliability\n";

// The counts add up per bit: mask 6 gives 1 + 12 + 10 = 23, mask 5 gives 1 + 10 = 11. Bit 1 adds
// nothing, since the virtual devices have objects of their own, so masks 2 and 3 both give 13.
TEST_F(BacnetGatewayObjects, ObjectsFollowTheVisibilityMask) {
    // The instance base always; 12 more with groups, 10 with scenes.
    const struct {
        uint8_t mask;
        size_t objects;
    } cases[] = {{1, 1}, {2, 13}, {3, 13}, {4, 11}, {5, 11}, {6, 23}, {7, 23}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mask));
        g_objects.clear();
        bacnet_gateway_state_reset();
        // The add call is given the mask, but the read calls further down are not, so the stored
        // value has to agree with it.
        bacnetDataBack.store(c.mask);
        bacnet_add_group_scene_objects(c.mask);
        EXPECT_EQ(g_objects.size(), c.objects);
        EXPECT_TRUE(g_objects.count({2, 900022}));
        EXPECT_EQ(g_objects.count({5, 900001}), (c.mask & 2) ? 1u : 0u);
        EXPECT_EQ(g_objects.count({40, 900035}), (c.mask & 4) ? 1u : 0u);
        EXPECT_FALSE(bacnet_gateway_objects_pending());
        // Reads follow the mask too.
        float v = -1;
        // Property 85 is Present_Value in BACnet. Group Select can be read only while the group
        // bit is set, although the call itself names no mask.
        EXPECT_EQ(bacnet_gateway_get_real(1, 2, 900000, 85, &v), (c.mask & 2) != 0);
        EXPECT_TRUE(bacnet_gateway_get_real(1, 2, 900022, 85, &v));
        EXPECT_EQ(v, 1.0f);
    }
    // From all to devices only and back.
    bacnetDataBack.store(1);
    // No reset before this call: the 23 objects of the last case are still there, so it has to
    // remove 22 of them and keep only the instance base.
    bacnet_add_group_scene_objects(1);
    EXPECT_EQ(g_objects, (std::set<std::pair<uint16_t, uint32_t>>{{2, 900022}}));
    bacnetDataBack.store(7);
    bacnet_add_group_scene_objects(7);
    EXPECT_EQ(g_objects.size(), 23u);
}

// One refused add must not stop the others: 23 objects less the refused one leaves 22, and the
// gateway remembers that something is still owed.
TEST_F(BacnetGatewayObjects, ARefusedObjectIsPendingAndAddedOnTheRetry) {
    g_refuse_add = 900010;
    bacnet_add_group_scene_objects(7);
    EXPECT_EQ(g_objects.size(), 22u);
    EXPECT_TRUE(bacnet_gateway_objects_pending());
    // The time is passed in, so the test needs no waiting. It fixes only that a retry is not due
    // at once and is due 5000 ms later, not the exact interval.
    EXPECT_FALSE(bacnet_gateway_objects_retry_due(bacnet_monotonic_ms()));
    EXPECT_TRUE(bacnet_gateway_objects_retry_due(bacnet_monotonic_ms() + 5000));
    g_refuse_add = 0;
    bacnet_add_group_scene_objects(7);
    EXPECT_EQ(g_objects.size(), 23u);
    EXPECT_FALSE(bacnet_gateway_objects_pending());
}

TEST_F(BacnetGatewayObjects, ValueRangesOfTheWritableObjects) {
    bacnet_add_group_scene_objects(7);
    // Gives the virtual device instance 1001 something to refer to, for the one write to 900024
    // that is taken.
    add_device(1, 1001, "dimmer_CH0_A00", DEV_TYPE_DIMMER, 0, 0);
    // Each limit is tried just outside: 65536 and -1 for an id, 4194303 where the point list gives
    // 4194302 as the maximum. Fractions such as 2.5 are refused as well, not rounded. 900027 holds
    // a result, so a write of 1 is refused although it lies within 0 to 6, and the error is not
    // the range error.
    const struct {
        uint32_t instance;
        float value;
        int result;  // 1 taken, 0 refused
        bool outOfRange;
    } cases[] = {
        {900000, 65535, 1, false},  {900000, 65536, 0, true},     {900000, -1, 0, true},
        {900023, 70000, 0, true},   {900024, 2.5f, 0, true},      {900024, 4194303, 0, true},
        {900024, 1001, 1, false},   {900025, 0, 0, true},         {900025, 4, 0, true},
        {900034, 5, 0, true},       {900002, 1000.5f, 0, true},   {900003, 10001, 0, true},
        {900022, 0, 0, true},       {900022, 1.5f, 0, true},      {900027, 1, 0, false},
    };
    for (const auto& c : cases) {
        // A value no case expects, so an error code left over from the case before cannot satisfy
        // the check.
        uint32_t code = 0xFFFFFFFF;
        EXPECT_EQ(bacnet_gateway_set_real(1, 2, c.instance, 85, c.value, &code), c.result) << c.instance << "=" << c.value;
        EXPECT_EQ(code == bacnetConstants.ERROR_VALUE_OUT_OF_RANGE, c.outOfRange) << c.instance << "=" << c.value;
    }
    // A write that was taken ends up in the edit state, where the later edit action finds the
    // chosen device.
    EXPECT_EQ(bacnet_gateway_state().group.device, 1001u);
    uint32_t code = 0;
    EXPECT_EQ(bacnet_gateway_set_binary(1, 5, 900001, 85, 2, &code), 0);
    EXPECT_EQ(code, bacnetConstants.ERROR_VALUE_OUT_OF_RANGE);
    // A name of 128 characters is refused as a whole, not cut to fit.
    EXPECT_EQ(bacnet_gateway_set_chars(1, 40, 900026, 85, std::string(128, 'x').c_str(), 128, &code), 0);
    // Objects of the virtual devices are not ours.
    EXPECT_EQ(bacnet_gateway_set_real(1001, 2, 1, 85, 5, &code), -1);

    // The batch list: 64 entries at most, an instance once, run refused when empty.
    for (uint32_t k = 0; k < 65; ++k) add_device(1, 2000 + k, "x", DEV_TYPE_DIMMER, 0, static_cast<uint8_t>(k));
    // Action 1 adds to the list; instances 2000 to 2063 take all 64 places.
    for (uint32_t k = 0; k < 64; ++k) EXPECT_TRUE(bacnet_pending_action(1, 2000 + k, false, &code)) << k;
    // Adding an instance that is already listed succeeds even with the list full, because it takes
    // no place.
    EXPECT_TRUE(bacnet_pending_action(1, 2000, false, &code));
    // Device 2064 does exist, so only the full list can be the reason for this refusal.
    EXPECT_FALSE(bacnet_pending_action(1, 2064, false, &code));
    EXPECT_FALSE(bacnet_pending_action(1, 999, false, &code));  // no such virtual device
    // Action 2 removes an entry and closes the gap: 2001 was at index 1, so 2002 moves there and
    // 63 remain.
    EXPECT_TRUE(bacnet_pending_action(2, 2001, false, &code));
    EXPECT_EQ(bacnet_gateway_state().group.pendingCount, 63u);
    EXPECT_EQ(bacnet_gateway_state().group.pending[1], 2002u);
    // Action 3 empties the list, so the run (action 4) and the removal of 2001 after it both find
    // nothing and are refused.
    EXPECT_TRUE(bacnet_pending_action(3, 0, false, &code));
    EXPECT_FALSE(bacnet_pending_action(4, 0, false, &code));
    EXPECT_FALSE(bacnet_pending_action(2, 2001, false, &code));
}

// The limit is a length in characters. An entry cut in the middle would give a wrong name, so
// whole entries are dropped and MORE stands in their place.
TEST_F(BacnetGatewayObjects, CompactListsAreCutWithMore) {
    char text[256];
    uint32_t n = 0;
    ASSERT_TRUE(bacnet_get_compact_group_list(text, &n, 100));
    EXPECT_STREQ(text, "NONE");
    // Not even NONE fits into 3 characters, and the call reports failure instead of giving a
    // shortened word.
    EXPECT_FALSE(bacnet_get_compact_group_list(text, &n, 3));
    const std::string forty(40, 'n');
    for (int id = 1; id <= 4; ++id) add_member(id, forty.c_str(), DEV_TYPE_DIMMER, static_cast<uint16_t>(id));
    add_member(1, forty.c_str(), DEV_TYPE_DIMMER, 9);  // a second member: the id is listed once
    ASSERT_TRUE(bacnet_get_compact_group_list(text, &n, 100));
    // An entry is 2 + 40 = 42 characters, so two with their separator take 85 and ;MORE brings it
    // to 90. A third entry would need 85 + 43 = 128, which is over 100. With a limit of 255 all
    // four fit: 4 * 42 + 3 = 171.
    EXPECT_EQ(std::string(text), "1|" + forty + ";2|" + forty + ";MORE");
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(n, strlen(text));
    ASSERT_TRUE(bacnet_get_compact_group_list(text, &n, 255));
    EXPECT_EQ(std::string(text), "1|" + forty + ";2|" + forty + ";3|" + forty + ";4|" + forty);
}

// A group edit the file cannot take (here a connection that may only read) is refused, and the
// groups, their names and the gear stay as they were.
TEST_F(BacnetGatewayObjects, GroupEditsTheFileCannotTakeAreRefusedAndChangeNothing) {
    // This test needs a real database behind the group model, since the refusals come from SQLite;
    // sqlGrp is the connection that is later made read-only.
    group_db_init();
    group_memory_init();
    add_device(1, 1001, "lamp 4", DEV_TYPE_DIMMER, 0, 4);
    add_device(1, 1002, "lamp 5", DEV_TYPE_DIMMER, 0, 5);
    uint32_t code = 0;
    // Writes an edit object as a BACnet client would; 1 means the write was taken and 0 that it
    // was refused.
    auto edit = [&](uint32_t object, float value) { return bacnet_gateway_set_real(1, 2, object, 85, value, &code); };
    auto members = [] {
        g_device_t out[4];
        return group_members_on_channel(0, 7, out, 4);
    };
    // Reads the first group of the first channel, which is enough as this test makes only one. The
    // string is built before the lock is released, so it does not depend on the model afterwards.
    auto name = [] {
        std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
        const group_t* g = group_public.channel_group ? group_public.channel_group->group : nullptr;
        return std::string(g ? g->groupName : "");
    };
    // The name, id and device writes only fill the edit state; the action written to 900025 then
    // works on them. The action therefore has to come last.
    ASSERT_EQ(bacnet_gateway_set_chars(1, 40, 900026, 85, "Hall", 4, &code), 1);
    ASSERT_EQ(edit(900023, 7), 1);
    ASSERT_EQ(edit(900024, 1001), 1);
    ASSERT_EQ(edit(900025, 1), 1);  // with room lamp 4 joins group 7
    ASSERT_EQ(members(), 1);
    // With query_only set, SQLite refuses every change on this connection but still answers reads,
    // so the edits get as far as the file and fail there.
    ASSERT_EQ(sqlite3_exec(sqlGrp, "pragma query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);

    // Choosing a device is still taken, because only the action itself has to change the file.
    ASSERT_EQ(edit(900024, 1002), 1);
    EXPECT_EQ(edit(900025, 1), 0);  // add
    // The failed add leaves 0 here, while the failed remove and delete below leave 5; a deletion
    // that was done leaves 1.
    EXPECT_EQ(bacnet_gateway_state().group.result, 0u);
    EXPECT_EQ(members(), 1);
    ASSERT_EQ(edit(900024, 1001), 1);
    EXPECT_EQ(edit(900025, 2), 0);  // remove
    EXPECT_EQ(bacnet_gateway_state().group.result, 5u);
    EXPECT_EQ(members(), 1);
    EXPECT_EQ(edit(900025, 3), 0);  // delete
    EXPECT_EQ(bacnet_gateway_state().group.result, 5u);
    EXPECT_EQ(members(), 1);
    EXPECT_EQ(bacnet_gateway_set_chars(1, 40, 900026, 85, "Late", 4, &code), 0);  // rename
    // The name is checked in two places, the group model and the edit state, because a refused
    // rename must change neither of them.
    EXPECT_EQ(name(), "Hall");
    EXPECT_EQ(std::string(bacnet_gateway_state().group.name), "Hall");

    // The file takes changes again: the same edits are done.
    ASSERT_EQ(sqlite3_exec(sqlGrp, "pragma query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Group 7 is still selected, so this write renames the existing group and does not just store
    // a name for a later add.
    EXPECT_EQ(bacnet_gateway_set_chars(1, 40, 900026, 85, "Late", 4, &code), 1);
    EXPECT_EQ(name(), "Late");
    EXPECT_EQ(edit(900025, 3), 1);
    EXPECT_EQ(bacnet_gateway_state().group.result, 1u);
    EXPECT_EQ(members(), 0);
    // The handle and the loaded flag are globals that outlive the fixture. Without this a later
    // test would meet a closed connection, or take the groups for already loaded.
    sqlite3_close(sqlGrp);
    sqlGrp = nullptr;
    group_memory_loaded = 0;
}

// The same for scene edits: a removal, a deletion and a rename the file cannot take are refused
// and leave the scene as it was.
TEST_F(BacnetGatewayObjects, SceneEditsTheFileCannotTakeAreRefusedAndChangeNothing) {
    scene_gloable_init();
    add_device(1, 1001, "lamp 4", DEV_TYPE_DIMMER, 0, 4);
    add_gear(4, false, false, true);
    uint32_t code = 0;
    auto edit = [&](uint32_t object, float value) { return bacnet_gateway_set_real(1, 2, object, 85, value, &code); };
    auto members = [] {
        scene_device_t out[4];
        return scene_members_on_channel(0, 9, out, 4);
    };
    ASSERT_EQ(bacnet_gateway_set_chars(1, 40, 900031, 85, "Evening", 7, &code), 1);
    ASSERT_EQ(edit(900028, 9), 1);
    ASSERT_EQ(edit(900029, 1001), 1);
    ASSERT_EQ(edit(900030, 1), 1);  // with room lamp 4 joins scene 9
    ASSERT_EQ(members(), 1);
    // The DALI scene number given to scene 9 on channel 0, kept so that the refused deletion can
    // be shown to leave the same number in place. The lookup gives -1 when there is none.
    const int dali = find_dali_scene_of_scene(0, 9);
    ASSERT_GE(dali, 0);
    ASSERT_EQ(sqlite3_exec(sceneSql, "pragma query_only = 1;", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(edit(900030, 2), 0);  // remove
    EXPECT_EQ(bacnet_gateway_state().scene.result, 5u);
    EXPECT_EQ(members(), 1);
    EXPECT_EQ(edit(900030, 3), 0);  // delete
    EXPECT_EQ(bacnet_gateway_state().scene.result, 5u);
    EXPECT_EQ(members(), 1);
    EXPECT_EQ(find_dali_scene_of_scene(0, 9), dali);
    EXPECT_EQ(bacnet_gateway_set_chars(1, 40, 900031, 85, "Late", 4, &code), 0);  // rename
    char* list = getSceneList("m", 0);
    // An ASSERT, because building a std::string from a null pointer is undefined.
    ASSERT_NE(list, nullptr);
    // Searched for with its quotes, so the whole name must match and not just a part of a longer
    // one.
    EXPECT_NE(std::string(list).find("\"Evening\""), std::string::npos) << list;
    // The caller owns the returned text and releases it with free.
    free(list);

    ASSERT_EQ(sqlite3_exec(sceneSql, "pragma query_only = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(edit(900030, 3), 1);
    EXPECT_EQ(members(), 0);
    // The deletion gives up the DALI scene number along with the members.
    EXPECT_EQ(find_dali_scene_of_scene(0, 9), -1);
    // TearDown clears only the group model, so the scenes are cleared here.
    scene_model_clear();
    sqlite3_close(sceneSql);
    sceneSql = nullptr;
}

// Digits, letters and dots stay; the colon, the percent sign and the slash each become one
// underscore, so fe80::1%e/.. gives fe80__1_e_.. and the result remains a single path component.
// An empty address gives unknown.
TEST(BacnetExport, FileNameFromTheGatewayAddress) {
    const struct {
        const char* ip;
        const char* name;
    } cases[] = {{"192.0.2.10", "192.0.2.10_bacnet.csv"}, {"", "unknown_bacnet.csv"},
                 {"fe80::1%e/..", "fe80__1_e_.._bacnet.csv"}};
    for (const auto& c : cases) {
        snprintf(board_common_infor.ipAddr, sizeof board_common_infor.ipAddr, "%s", c.ip);
        EXPECT_EQ(bacnet_export_file_name(), c.name) << c.ip;
    }
    // SetUp of the fixture does not set the address, so it is emptied here.
    board_common_infor.ipAddr[0] = 0;
}

// In the merged byte 0x01 means any fault, 0x02 lamp, 0x04 gear and 0x08 communication; a group
// gets the union of its members' faults. The reliability is a single number and so has to choose:
// communication (12) comes before gear (8), and gear before lamp (14).
TEST(BacnetGroupFaults, MergeAndReliability) {
    // With the defaults this makes a bare entry, which says that the group exists but names no
    // member. Type 0x101 is 257, the number the point list shows for a dimmer.
    auto group = [](uint16_t id, uint16_t type = 0, uint16_t addr = 0) {
        fault_group_t g{};
        g.id = id;
        g.type = type;
        g.address = addr;
        return g;
    };
    // Address 2 is listed twice on purpose, once with a gear and once with a lamp fault. Both
    // records count, which gives 0x01 + 0x02 + 0x04 = 0x07.
    const std::vector<fault_device_t> devices = {
        {0, 0, BACNET_GROUP_LAMP_FAILURE}, {0, 1, 0}, {0, 2, BACNET_GROUP_GEAR_FAILURE},
        {0, 3, BACNET_GROUP_COMMUNICATION_FAILURE}, {0, 2, BACNET_GROUP_LAMP_FAILURE}};
    const struct {
        std::vector<fault_group_t> entries;
        uint8_t faults;
        uint32_t reliability;
    } cases[] = {
        {{group(1), group(1, 0x101, 0), group(1, 0x101, 1)}, 0x03, 14},  // one lamp failed
        {{group(1), group(1, 0x101, 2)}, 0x07, 8},                       // gear failure before lamp
        {{group(1), group(1, 0x101, 0), group(1, 0x101, 3)}, 0x0B, 12},  // offline before all
        {{group(1), group(1, 0x101, 40)}, 0x09, 12},                     // not in the registry
        {{group(1), group(1, 0x201, 40)}, 0x00, 0},                      // a sensor only
        {{group(1)}, 0x00, 0},                                           // no members
    };
    for (const auto& c : cases) {
        auto out = fault_merge(c.entries, devices);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].faults, c.faults);
        EXPECT_EQ(fault_reliability(out[0].faults), c.reliability);
    }
    // One record per group id, in id order.
    auto out = fault_merge({group(9), group(2, 0x101, 0), group(9, 0x101, 1), group(2)}, devices);
    // The entries of group 9 are neither adjacent nor sorted, yet they become one record. Its only
    // member, address 1, has no fault, so the record stays at 0 but is still present.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 2);
    EXPECT_EQ(out[0].faults, 0x03);
    EXPECT_EQ(out[1].id, 9);
    EXPECT_EQ(out[1].faults, 0x00);
}

// Compares the whole file, so the row order and the number formats are fixed too. The rows do not
// follow the instance numbers: 900033 and 900034 stand with the group edit objects, ahead of
// 900028.
TEST_F(BacnetGatewayObjects, PointListOfAnEmptyGatewayHasTheGatewayRows) {
    int rows = 0;
    const std::string csv = export_text(&rows);
    EXPECT_EQ(kHeader.size(), 165u);
    // The columns common to the gateway rows: network 0, device instance 1, both names in quotes
    // and device type 0. Channel and address follow in each row, as they are -1 for the instance
    // base.
    const std::string m = std::string("0,1,\"") + kName + "\",\"gateway\",0,";
    // Formats differ by row and must stay so: the select and level values have three decimals, the
    // edit values are whole numbers, list texts are quoted, and the pending lists are bare. Text
    // objects leave minimum and maximum empty.
    const std::string want =
        kHeader +
        m + "0,0,2,\"analogValue\",900000,\"Group Select\",0.000,0.000,65535.000,0\n" +
        m + "0,0,5,\"binaryValue\",900001,\"Group OnOff\",0,0.000,1.000,0\n" +
        m + "0,0,2,\"analogValue\",900002,\"Group Level\",0.000,0.000,1000.000,0\n" +
        m + "0,0,2,\"analogValue\",900003,\"Group Color Temperature\",0.000,0.000,10000.000,0\n" +
        m + "0,0,2,\"analogValue\",900010,\"Scene Select\",0.000,0.000,65535.000,0\n" +
        m + "0,0,5,\"binaryValue\",900011,\"Scene Execute\",0,0.000,1.000,0\n" +
        m + "0,0,40,\"characterStringValue\",900020,\"All Group List\",\"NONE\",,,0\n" +
        m + "0,0,40,\"characterStringValue\",900021,\"All Scene List\",\"NONE\",,,0\n" +
        m + "-1,-1,2,\"analogValue\",900022,\"BACnet Device Instance Base\",1,1.000,4194302.000,0\n" +
        m + "0,0,2,\"analogValue\",900023,\"Group Edit ID\",0,0.000,65535.000,0\n" +
        m + "0,0,2,\"analogValue\",900024,\"Group Edit Device Instance\",0,0.000,4194302.000,0\n" +
        m + "0,0,2,\"analogValue\",900025,\"Group Edit Action\",0,1.000,3.000,0\n" +
        m + "0,0,40,\"characterStringValue\",900026,\"Group Edit Name\",\"\",,,0\n" +
        m + "0,0,2,\"analogValue\",900027,\"Group Edit Result\",0,0.000,6.000,0\n" +
        m + "0,0,40,\"characterStringValue\",900033,\"Group Pending Devices\",NONE,,,0\n" +
        m + "0,0,2,\"analogValue\",900034,\"Group Batch Action\",0,0.000,3.000,0\n" +
        m + "0,0,2,\"analogValue\",900028,\"Scene Edit ID\",0,0.000,65535.000,0\n" +
        m + "0,0,2,\"analogValue\",900029,\"Scene Edit Device Instance\",0,0.000,4194302.000,0\n" +
        m + "0,0,2,\"analogValue\",900030,\"Scene Edit Action\",0,1.000,3.000,0\n" +
        m + "0,0,40,\"characterStringValue\",900031,\"Scene Edit Name\",\"\",,,0\n" +
        m + "0,0,2,\"analogValue\",900032,\"Scene Edit Result\",0,0.000,6.000,0\n" +
        m + "0,0,40,\"characterStringValue\",900035,\"Scene Pending Devices\",NONE,,,0\n" +
        m + "0,0,2,\"analogValue\",900036,\"Scene Batch Action\",0,0.000,3.000,0\n";
    EXPECT_EQ(csv, want);
    // The returned count covers data rows only; the header is not included.
    EXPECT_EQ(rows, 23);
}

TEST_F(BacnetGatewayObjects, PointListWithDevicesOnlyQuotesNamesAndKeepsTheBaseRow) {
    bacnetDataBack.store(1);
    // The quotes in the name have to be doubled in the CSV, or the field would end early and shift
    // the columns after it.
    BacnetDevice_t* d = add_device(1, 2, "Hall \"A\"_A05", DEV_TYPE_DIMMER, 0, 5,
                                   {{5, 0, 0, 1, 1, 0, "OnOff"}, {2, 1, 0, 1000, 0, 0, "CurrentLevel"},
                                    {3, 53, 0, 1, 1, 14, "LampFailure"}});
    d->presentValue = 400;  // CurrentLevel reads the device's level
    // A device without objects gives no row at all, so it must be absent from the expected text.
    add_device(2, 3, "no objects", DEV_TYPE_DIMMER, 1, 0);
    int rows = 0;
    const std::string csv = export_text(&rows);
    // The quotes around A appear doubled inside the quoted field; 257 is DEV_TYPE_DIMMER as a
    // decimal number.
    const std::string dev = "1,2,\"Hall \"\"A\"\"_A05\",\"dimmer\",257,0,5,";
    EXPECT_EQ(csv, kHeader + "0,1,\"" + kName +
                       "\",\"gateway\",0,-1,-1,2,\"analogValue\",900022,\"BACnet Device Instance Base\",1,1.000,"
                       "4194302.000,0\n" +
                       dev + "5,\"binaryValue\",0,\"OnOff\",1.000,0.000,1.000,0\n" + dev +
                       "2,\"analogValue\",1,\"CurrentLevel\",400.000,0.000,1000.000,0\n" + dev +
                       "3,\"binaryInput\",53,\"LampFailure\",1.000,0.000,1.000,14\n");
    // One gateway row for the instance base and three object rows of the first device.
    EXPECT_EQ(rows, 4);
}

TEST_F(BacnetGatewayObjects, PointListWithGroupsHasFaultRowsListsAndPending) {
    add_gear(0, true, false, true);
    add_gear(1, false, false, true);
    add_member(3, "Desk", DEV_TYPE_DIMMER, 0);
    add_member(3, "Desk", DEV_TYPE_DIMMER, 1);
    add_member(4, "Spare", DEV_TYPE_DIMMER, 9);  // not in the registry
    add_device(1, 1001, "a", DEV_TYPE_DIMMER, 0, 0);
    add_device(1, 1002, "b", DEV_TYPE_DIMMER, 0, 1);
    uint32_t code = 0;
    ASSERT_TRUE(bacnet_pending_action(1, 1001, false, &code));
    ASSERT_TRUE(bacnet_pending_action(1, 1002, false, &code));
    int rows = 0;
    const std::string csv = export_text(&rows);
    // Two groups with four fault rows each, then the 23 gateway rows of the empty list.
    EXPECT_EQ(rows, 8 + 23);
    const std::string m = std::string("0,1,\"") + kName + "\",\"gateway\",0,0,";
    // A fault object's instance is 1000000 + 4 * group + kind, with kinds 0 to 3 for fault, lamp,
    // gear and communication: group 3 starts at 1000012, group 4 at 1000016. The address column
    // carries the group id. All rows of a group share its reliability, so Gear Failure of group 3
    // reads 0.000 and still shows 14.
    for (const std::string& row : {
             m + "3,3,\"binaryInput\",1000012,\"Group 3 Fault\",1.000,0.000,1.000,14\n",
             m + "3,3,\"binaryInput\",1000013,\"Group 3 Lamp Failure\",1.000,0.000,1.000,14\n",
             m + "3,3,\"binaryInput\",1000014,\"Group 3 Gear Failure\",0.000,0.000,1.000,14\n",
             m + "3,3,\"binaryInput\",1000015,\"Group 3 Communication Failure\",0.000,0.000,1.000,14\n",
             m + "4,3,\"binaryInput\",1000016,\"Group 4 Fault\",1.000,0.000,1.000,12\n",
             m + "4,3,\"binaryInput\",1000019,\"Group 4 Communication Failure\",1.000,0.000,1.000,12\n",
             std::string("\"All Group List\",\"3|Desk;4|Spare\",,,0\n"),
             std::string("\"Group Pending Devices\",1001;1002,,,0\n"),
         })
        EXPECT_NE(csv.find(row), std::string::npos) << row << csv;
    // The fault rows come first, right after the header.
    EXPECT_EQ(csv.find(m + "3,3,"), kHeader.size()) << csv;

    // A bus search: no snapshot, no list.
    dali_search_bus_exclusive_set(1);
    // The failure is -1 and not 0 rows, so a caller can tell it from an export that was written.
    // The same value stands for a path that cannot be opened and for a null path.
    EXPECT_EQ(export_bacnet_data_csv(root.path("/DALI/busy.csv").c_str()), -1);
    dali_search_bus_exclusive_set(0);
    EXPECT_EQ(export_bacnet_data_csv(root.path("/no/such/dir/x.csv").c_str()), -1);
    EXPECT_EQ(export_bacnet_data_csv(nullptr), -1);
}

TEST_F(BacnetGatewayObjects, FaultObjectsFollowTheGroupsAndTheMask) {
    add_gear(0, true, false, true);
    add_member(3, "Desk", DEV_TYPE_DIMMER, 0);
    bacnet_group_fault_poll(true);
    // Only the four fault objects of group 3; the gateway objects were not added in this test.
    EXPECT_EQ(g_objects.size(), 4u);
    // Neither output is expected to be 9, so the checks show that the read really filled both.
    uint32_t v = 9, r = 9;
    ASSERT_TRUE(bacnet_group_fault_read(1, 3, 1000013, &v, &r));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(r, 14u);
    char text[200];
    uint32_t n = 0;
    ASSERT_TRUE(bacnet_group_fault_text(1, 3, 1000013, true, text, &n, sizeof text));
    // The text is built from the returned length, so the length is checked together with the
    // content.
    EXPECT_EQ(std::string(text, n), "Group 3 (Desk): Lamp Failure");
    EXPECT_FALSE(bacnet_group_fault_read(1, 3, 1000016, &v, &r));  // group 4 does not exist
    // During a search the objects keep their values.
    dali_search_bus_exclusive_set(1);
    bacnet_group_fault_poll(true);
    EXPECT_TRUE(bacnet_group_fault_read(1, 3, 1000013, &v, &r));
    dali_search_bus_exclusive_set(0);
    // Groups hidden: the objects go.
    bacnetDataBack.store(5);
    // Mask 5 keeps devices and scenes but lacks the group bit, though the group itself is still in
    // the model.
    bacnet_group_fault_poll(true);
    EXPECT_TRUE(g_objects.empty());
    EXPECT_FALSE(bacnet_group_fault_read(1, 3, 1000013, &v, &r));
}

// Because the read-back happens inside the poll, an update sent while holding a lock that the read
// callback needs could stop the poll for good. Each poll therefore runs through returns_in_time.
TEST_F(BacnetGatewayObjects, FaultChangesAreToldOnceWhileTheStackReadsTheObjectsBack) {
    // A group of two dimmers; the stack reads every updated object back through the callbacks,
    // on the polling thread, as it does for a change-of-value subscriber.
    fake_stack::install(true);
    add_gear(0, false, false, true);
    add_gear(1, false, false, true);
    add_member(5, "Hall", DEV_TYPE_DIMMER, 0);
    add_member(5, "Hall", DEV_TYPE_DIMMER, 1);
    fake_stack::returns_in_time("the first fault poll", [] { bacnet_group_fault_poll(true); });
    ASSERT_EQ(g_objects.size(), 4u);
    // For group 5 these are 1000020 and 1000023.
    const uint32_t fault = 1000000 + 4 * 5, communication = fault + 3;
    // A member stops answering.
    {
        // The block ends before the poll, so the registry lock is free again when the poll needs
        // it.
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (auto* d = public_bus_device.bus_channel->channel_device; d; d = d->next)
            if (d->mDeviceInfor.mDevAddr == 1) d->onoffline = false;
    }
    // Drops what the first poll recorded, so the counts below belong to this change alone.
    fake_stack::updates.clear();
    fake_stack::read_values.clear();
    fake_stack::returns_in_time("the fault poll after a member went offline", [] { bacnet_group_fault_poll(true); });
    // Fault, Lamp Failure, Gear Failure, Communication Failure: the two whose value changed, and
    // the two whose fault flag changed with the reliability, each told once through Status_Flags
    // (which reaches every subscriber of the object).
    std::multiset<std::pair<uint32_t, uint32_t>> told;
    // A multiset, because the order of the updates does not matter but one sent twice has to show.
    for (const auto& u : fake_stack::updates) told.insert({u.instance, u.property});
    EXPECT_EQ(told, (std::multiset<std::pair<uint32_t, uint32_t>>{
                        {fault, 111}, {fault + 1, 111}, {fault + 2, 111}, {communication, 111}}));
    // The read-backs saw the new values: Fault and Communication Failure active.
    ASSERT_EQ(fake_stack::read_values.size(), 4u);
    uint32_t v = 9, r = 9;
    ASSERT_TRUE(bacnet_group_fault_read(1, 3, communication, &v, &r));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(r, 12u);
    // Another kind of fault on top: the reliability stays 12 and the fault flags set; only the
    // Lamp Failure object's value changes.
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (auto* d = public_bus_device.bus_channel->channel_device; d; d = d->next)
            if (d->mDeviceInfor.mDevAddr == 0) d->lampFailure = true;
    }
    fake_stack::updates.clear();
    fake_stack::returns_in_time("the fault poll after a lamp failed", [] { bacnet_group_fault_poll(true); });
    ASSERT_EQ(fake_stack::updates.size(), 1u);
    // Device 1, type 3 (binary input), instance 1000021, property 111, which is Status_Flags.
    EXPECT_EQ(fake_stack::updates[0], (fake_stack::update_t{1, 3, fault + 1, 111}));
    // The group goes: its objects are removed, under no lock the read-back could wait for.
    group_model_clear();
    fake_stack::returns_in_time("the fault poll after the group went", [] { bacnet_group_fault_poll(true); });
    EXPECT_TRUE(g_objects.empty());
}

}  // namespace
