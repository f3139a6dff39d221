// Group model of the single-bus program: the logical view (groups, names, members, last
// commanded state) and the bus view (which of the 16 DALI groups each group owns, or that it is
// virtual) under one re-entrant lock; the allocation of DALI groups, the membership frames, the
// group report record, and group control (one DALI group frame, one broadcast, or member by
// member).
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "device/device_types.h"
#include "platform/db_change.h"
#include "platform/held_change.h"

struct sensor_t;
// Binds the sensor to every member of the group, so that a hand control of them reaches it.
void set_group_device_beyond_automate(const sensor_t* sensor, uint16_t group_id, uint16_t brightness, uint8_t type);

struct g_device_t {
    uint16_t deviceType;
    uint16_t address;
    uint16_t channel;
};

struct group_t {
    uint8_t deviceSum = 0;
    uint8_t groupType = 0;  // 1: holds every gear of the bus, driven by broadcast
    uint8_t xyFlag = 0;     // created from an XY gear: colour also sends the XY frame
    uint8_t enable = 0;
    uint16_t dpid = 0;
    uint8_t daliGrpId = 0;
    uint8_t brightness = 0;     // percent
    uint8_t brightnessOld = 0;  // last non-zero percent
    uint16_t cct = 0;           // kelvin
    uint8_t r = 0, g = 0, b = 0, w = 0, a = 0;
    int group_id = 0;
    char groupName[64] = {};
    std::vector<g_device_t> g_device;
};

struct channel_group_t {
    uint8_t flag = 0;
    uint16_t groupSum = 0;
    uint16_t channel = 0;
    std::list<group_t> group;
};

enum group_handle_e : uint8_t { ADD_DALI_GRP = 1, DELET_DALI_GRP = 2, ADD_DELETE_DALI_GRP = 3 };

constexpr uint8_t DALI_GROUP_VIRTUAL = 16;
constexpr uint8_t DALI_GROUP_ALL_GEAR = 255;

struct localGroup_t {
    uint8_t deviceSum = 0;
    uint8_t handleType = 0;
    uint8_t status = 0, brightness = 0, brightnessOld = 0;
    uint16_t cct = 0;
    uint8_t r = 0, g = 0, b = 0, w = 0, a = 0;
    uint8_t daliGroupId = DALI_GROUP_VIRTUAL;
    uint8_t daliGrpFlag = 0;
    uint16_t dpid = 0;
    int group_id = 0;
};

struct localChannelGroup_t {
    uint8_t flag = 0, groupType = 0;
    uint16_t channel = 0;
    uint16_t daliGrpValid = 0;
    std::list<localGroup_t> virtualGroup;  // sorted by deviceSum ascending, newest first among equals
    std::list<localGroup_t> DaliGroup;
};

struct group_public_t {
    uint8_t channelSum = 0;
    std::recursive_mutex mutex;  // group control re-enters it through the registry's status update
    std::list<channel_group_t> channel_group;
    std::list<localChannelGroup_t> localChannelGroup;
};
extern group_public_t group_public;

// One stored change of groups: from here to commit() the group lock and group.db's connection
// are held, the rows go into one db_change (the frames and reports wait for its commit) and the
// model is copied first; a change that is not committed puts the copy back. Changes nest.
struct group_model {
    struct saved_t {
        uint8_t channelSum = 0;
        std::list<channel_group_t> channels;
        std::list<localChannelGroup_t> tables;
        int owner[16] = {};
        uint8_t ownerSum[16] = {};
    };
    static std::recursive_mutex& mutex();
    static sqlite3* db();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t&) {}  // the kept lists go with the change
    static void not_stored();
};
using group_change = held_change<group_model>;

// Model.
void group_init();
int insert_group_device(channel_group_t channel_group, const group_t& group, g_device_t device, uint8_t type);
int insertLocalGroup(uint16_t channel, int groupId, uint8_t deviceSum, localGroup_t* request);
void initLocalGroup(uint16_t channel, uint8_t daliGid, int groupId, uint8_t deviceSum);
void initVirtualGroup();
int delete_channel_group(uint16_t channel, int groupId, localGroup_t* request);
void add_daliGrp_by_group_id(uint16_t channel, int groupId, uint8_t daliGrpId);
void broadcast2Group();
void delete_group_frame(uint8_t groupId, uint8_t type, uint8_t addr);
// Removes every device of the bus from that DALI group (broadcast REMOVE FROM GROUP).
void delete_group_all_channel(int group);
void send_group_dali_group(uint16_t groupId, uint8_t daliGid, uint8_t channel);
int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* deviceSum);
int findDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel);
void set_group_status_by_device(uint16_t group_id, uint8_t channel, uint16_t brightness);
group_t getGroupInfor(uint16_t channel, int groupId, uint8_t type);
int update_group_name(uint16_t channel, int groupId, const char* name);
void entry_lock_group();
void entry_unlock_group();
void show_group_device_list();
void show_local_group_list();
// The DALI group the group owns on the channel (0..15), or -1 (the caller holds the lock or not).
int group_dali_slot(uint16_t channel, int groupId);
// The registry's view of one group (its DALI group or 0xFF, name and members).
int group_find_local_group(uint16_t channel, uint8_t id, uint8_t* daliGroup, char* name, size_t nameSize,
                           device_infor_class* members, int maxMembers, int* memberCount);

// Membership batch (0x0903): flag nonzero appends len bytes counting cmdNo DALI frames; flag 0
// sends what was collected as one MCU frame.
void group_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmdNo, uint16_t cmd, uint8_t flag);
// The 8-byte ADD TO GROUP block of one member (twice, then both QUERY GROUPS).
void group_member_block(uint8_t address, uint8_t daliGroup, uint8_t out[8]);
// Packs and queues one single-bus MCU frame of DALI pairs: [count 2 bytes][pairs].
void group_send_pairs(uint16_t cmd, const uint8_t* pairs, uint16_t len, uint16_t count, uint16_t cmdSum,
                      uint8_t cmdType = 1);

// Control. inDataBuf: at least 25 bytes of the device control layout.
int group_device_control(uint16_t channel, uint16_t group_id, uint32_t dpid, const uint8_t* inDataBuf,
                         uint8_t inType);

// A group that is a member of a recalled scene: the member's address is the group id, its
// propType the mask and its stored target the values; 0.
struct scene_device_t;
int group_control_by_scene(int scene_Id, scene_device_t scene_device, uint8_t inType);

// Start-up.
void group_db_init();
void group_gloable_init();
// Tests: the model emptied and the database handle closed.
void group_reset_for_test();
