// Group model of the four-channel program: local groups, their members and DALI group use.
#pragma once
#include <cstdint>

#include "device/device.h"

// Fills a device's list of the local groups it belongs to.
void sync_group_db_device(beyond_group_t** head, device_infor_class device_infor);
// The caller holds the group lock; the first record of group_id gets the brightness.
void set_group_status_by_device_locked(uint16_t group_id, uint16_t brightness);
void group_db_init();
void group_memory_init();
// Re-sends the group assignments of a channel after a search found more gear; 0 or -1.
int broadcast2Group(uint16_t channel);
// The group list reply "getGroupRes" (formatted JSON, the caller frees it), or null.
char* getGroupDeviceList(const char* msgid);
// DALI group (0-15) that local group groupId holds on the channel, 255 when the group holds
// all gear of the channel, -1 when it holds none there.
int find_dali_group_of_group(uint16_t channel, int groupId);
// The local group id that holds DALI group daliGrpId on the channel (its entry's gearSum stored
// through gearSum), or -1.
int findLocalGrpByDaliGrp(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum);
// REMOVE FROM GROUP daliGroupId with the address byte (2a + 1, 0xFF broadcast) on the channel.
void delete_group_frame(uint8_t daliGroupId, uint8_t channel, uint8_t address);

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

// Adds one member to a group (only channel of the channel record is read); 0.
int insert_group_device(channel_group_t channel_group, group_t group, g_device_t device, uint8_t type);
