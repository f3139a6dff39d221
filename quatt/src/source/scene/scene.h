// Scene model and database of the four-channel program.
#pragma once
#include <cstdint>

void scene_gloable_init();

// Stored values of one scene member.
struct scene_property {
    uint8_t dpid;
    uint8_t status;
    uint8_t dimmer;  // arc level stored in the gear
    uint16_t cctValue;
    uint16_t value;  // 0.1 %
    uint16_t white, amber;
    char hsv[16];
};

// One scene member (a group member has devType 0x0401 and the group id as address).
struct scene_device_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint32_t propType;
    scene_property property;
    scene_device_t* next;
};

// Scene id that holds DALI scene sceneId on the channel, else -1.
int findDaliScene(int channel, int sceneId);
// 1 member, 0 not a member (or no such scene), -1 no scene on the channel.
int find_device_from_scene(uint16_t channel, int sceneId, scene_device_t scene_device);
// REMOVE FROM SCENE n; type 1 broadcast, 2 group, 3 short address.
void delete_gear_scene(uint8_t n, uint8_t channel, uint8_t address, uint8_t type);
// The scene list reply (type 0 "getSceneRes" with msgId); formatted JSON the caller frees, or null.
char* getSceneList(const char* msgid, uint8_t type);
// REMOVE FROM SCENE sceneId to broadcast on every board channel (channel 0 without any).
void delete_scene_all_channel(int sceneId);

// One scene on one channel.
struct scene_t {
    uint8_t flag;
    uint8_t xyFlag;
    uint8_t deviceSum;
    uint16_t devType;
    int scene_id;
    char sceneName[64];
    scene_device_t* scene_device;
    scene_t* next;
};

// Adds or updates one scene member with its stored values; 0.
int insert_scene_device(uint16_t channel, scene_t scene, scene_device_t scene_device, scene_property property,
                        uint8_t type);
