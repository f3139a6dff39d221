// Group model of the four-channel program: local groups, their members per channel, the 16 DALI
// groups of each channel that back them (virtual groups beyond), the membership frames to the
// gear, group control, the look-ups other engines use and the group replies. The database
// side is group/groupDb.h.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "device/device.h"
#include "platform/db_change.h"
#include "platform/held_change.h"

struct sensor_t;

// One group member: device type, short address, channel.
struct g_device_t {
    uint16_t deviceType;
    uint16_t address;
    uint16_t channel;
    g_device_t* next;
};

// One group on one channel.
struct group_t {
    uint8_t gearSum;
    uint8_t groupType;  // 1: holds all gear of its channel
    uint8_t xyFlag;
    uint8_t enable;
    uint16_t dpid;
    uint8_t brightness, brightnessOld;
    uint16_t cct;
    uint8_t r, g, b, w, a;
    uint8_t daliGrpId;
    int group_id;
    char groupName[64];
    g_device_t* g_device;
    group_t* next;
};

// The groups of one channel.
struct channel_group_t {
    uint8_t flag;
    uint16_t groupSum;
    uint16_t channel;
    group_t* group;
    channel_group_t* next;
};

// An entry of a channel's DALI or virtual list, and the allocation result record.
struct localGroup_t {
    uint8_t gearSum;
    uint8_t handleType;  // result: 0 virtual, 1 a free DALI group, 3 taken over from a smaller group
    uint8_t status;
    uint8_t brightness, brightnessOld;
    uint16_t cct;
    uint8_t r, g, b, w, a;
    uint8_t daliGroupId;  // 0-15; 16 virtual; 255 virtual holding all gear of the channel
    uint8_t daliGrpFlag;  // request: the caller prescribes daliGroupId
    uint16_t dpid;
    int group_id;
    localGroup_t* next;
};

constexpr uint8_t LOCAL_GROUP_HANDLE_VIRTUAL = 0;
constexpr uint8_t LOCAL_GROUP_HANDLE_NEW = 1;
constexpr uint8_t LOCAL_GROUP_HANDLE_REPLACE = 3;
constexpr uint8_t DALI_GROUP_VIRTUAL = 16;
constexpr uint8_t DALI_GROUP_ALL_GEAR = 255;

// The DALI group table of one channel.
struct localChannelGroup_t {
    uint8_t flag;
    uint8_t groupType;
    uint16_t channel;
    uint16_t daliGrpValid;       // bit g: DALI group g is assigned
    localGroup_t* virtualGroup;  // ascending gearSum
    localGroup_t* DaliGroup;     // ascending gearSum; the head gives its group up first
    localChannelGroup_t* next;
};

struct group_public_t {
    uint8_t channelSum;
    std::recursive_mutex mutex;
    channel_group_t* channel_group;
    localChannelGroup_t* localChannelGroup;
};
extern group_public_t group_public;

void entry_lock_group();
void entry_unlock_group();

// One stored change of groups: from here to commit() the group lock and group.db's connection
// are held, the rows go into one db_change (the frames and reports wait for its commit) and the
// model is copied first; a change that is not committed puts the copy back. Changes nest.
struct group_model {
    struct saved_t {
        uint8_t channelSum = 0;
        channel_group_t* channel_group = nullptr;
        localChannelGroup_t* localChannelGroup = nullptr;
    };
    static std::recursive_mutex& mutex();
    static sqlite3* db();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t& s);
    static void not_stored();
};
using group_change = held_change<group_model>;

// ---- model set-up ----
void group_init();
// Load-time builders (no lock taken).
void initLocalGroup(uint16_t channel, uint8_t daliGid, int groupId, uint8_t gearSum);
void initVirtualGroup();
// Frees every group, member and DALI entry (a factory reset or a test's restart).
void group_model_clear();

// ---- membership ----
// Adds one member (only channel of the channel record is read); 0. type != 0 counts the
// addition in groupSum.
int insert_group_device(channel_group_t channel_group, group_t group, g_device_t device, uint8_t type);
// DALI group allocation for a group of gearSum members on the channel; 0. The caller prepares
// result (daliGroupId 16, handleType 0, daliGrpFlag 0 unless it prescribes a group). A group
// that already holds a DALI group on the channel keeps it (handleType 1 with that group).
int insertLocalGroup(uint16_t channel, int groupId, uint8_t gearSum, localGroup_t* result);
// BACnet member addition, stored first; 0, or -1 when the file did not take it (nothing changed).
int configure_group_member(uint16_t groupId, const char* name, g_device_t device);
// 0, or -1 when no member list holds the member or the file did not take the removal (then
// nothing changed).
int remove_group_device(uint16_t groupId, g_device_t device);
int delete_channel_group(int groupId);
// The whole group gone (rows, model, the gear's DALI group with its hand-over) in one change;
// 0, or -1 when the file did not take it (nothing changed).
int delete_group_stored(int groupId);
// Renames the group on every channel, stored first; 0, or -1 when the file did not take it.
int rename_group_stored(int groupId, const char* name);
// Removes the device from every group that holds it (remove_group_device for each); the count.
int remove_member_from_all_groups(g_device_t device);
// A gear moved to a new short address: its memberships (model and group.db) follow it; the
// number of memberships moved.
int group_move_member_address(uint16_t channel, uint16_t deviceType, uint16_t from, uint16_t to);
int update_group_name(uint16_t groupId, const char* name);
// ADD TO GROUP daliGrpId to every member of the group on the channel; 0.
int add_daliGrp_by_group_id(uint16_t channel, int groupId, uint8_t daliGrpId);
// REMOVE FROM GROUP daliGroupId with the address byte (2a + 1, 0xFF broadcast) on the channel.
void delete_group_frame(uint8_t daliGroupId, uint8_t channel, uint8_t address);
// ADD TO GROUP daliGroupId to one short address on the channel; the queue result (1 queued).
int add_group_frame(uint8_t daliGroupId, uint8_t channel, uint8_t address);
// Re-allocates the groups that held all gear of a channel after a search found more; 0 or -1.
int broadcast2Group(uint16_t channel);
// Queues the "daliGroupReport" record for every channel where the group holds a DALI group.
void send_group_dali_group(uint16_t groupId);

// ---- look-ups ----
// Group id holding DALI group daliGrpId on the channel (its entry's gearSum through gearSum), or -1.
int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum);
// DALI group (0-15) the group holds on the channel, 255 when it holds all gear of the channel
// there, -1 when neither.
int find_dali_group_of_group(uint16_t channel, int groupId);
// 1 when the device is a member of the group on that channel, else -1.
int findDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel);
// The same with a single try of the lock: -2 when it is busy.
int tryFindDeviceFromGroup(g_device_t device, uint16_t groupId, uint16_t channel);
void set_group_device_beyond_automate(const sensor_t* sensor, uint16_t group_id, uint16_t brightness, uint8_t type);
// Members of the group on a channel (copied under the lock); at most max, the count found.
int group_members_on_channel(uint16_t channel, int groupId, g_device_t* out, int max);

// ---- replies (formatted JSON; the caller frees the text with free()) ----
char* getGroupDeviceList(const char* msgid);
// Builds "readGroupRes" and sends it to the client over transport type; 0, -1 out of memory.
int readGroupDevice(uint16_t channel, int groupId, int client, const char* msgid, uint8_t type);
void show_group_device_list();
void show_local_group_list();

// ---- group control ----
// One control request for a group: 1 handled on a channel, 0 sensor priority took every
// property, -1 no such group. dataBuf holds 32 bytes (it may be written, [1..4]).
int group_device_control(uint16_t group_id, uint32_t dpid, uint8_t* dataBuf, uint8_t inType);
void group_send_dt8_xy_actual_colour(uint16_t channel, uint8_t address, uint8_t xh, uint8_t xl, uint8_t yh,
                                     uint8_t yl);
void group_send_dt8_rgbwaf_actual_colour(uint16_t channel, uint8_t address, uint8_t r, uint8_t g, uint8_t b,
                                         uint8_t w, uint8_t amber, int brightness);
uint8_t group_restore_brightness(group_t* group);
// Level estimate of a group in percent (sensor engine).
int getGroupStatus(int groupId);
// The caller holds the group lock; the first record of group_id gets the brightness.
void set_group_status_by_device_locked(uint16_t group_id, uint16_t brightness);

// Level in tenths of a percent to percent, rounded half up, at most 100.
uint8_t group_level_percent(uint16_t level);
// A colour text (12 hex digits: hue, saturation, value; a value of 03E8 is read as 990) as RGB
// levels and chromaticity coordinates times 65535.
void group_colour_of_text(const char* text, uint8_t* r, uint8_t* g, uint8_t* b, uint16_t* X, uint16_t* Y);
