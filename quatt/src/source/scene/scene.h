// Scene model of the four-channel program: scenes per channel backed by the 16 DALI scenes the
// gear stores (virtual scenes beyond), their members with stored values, recall, deletion with
// the hand-over of a freed DALI scene, the scene frames, the scene replies and the member edits
// the BACnet interface calls. The database side is scene/sceneDb.h.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/db_change.h"
#include "platform/held_change.h"

struct sensor_t;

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

// An entry of a channel's DALI or virtual scene list, and the allocation result.
struct DaliVirtualScene_t {
    uint8_t flag;
    uint8_t deviceSum;
    uint8_t handleType;   // result: 1 a DALI scene was assigned (or kept, with flag 1)
    uint8_t daliSceneId;  // 0-15; 16 in a virtual entry
    int scene_id;
    DaliVirtualScene_t* next;
};
constexpr uint8_t DALI_SCENE_VIRTUAL = 0x10;

struct ChannelScene_t {
    uint8_t sceneType;
    uint16_t daliSceneFlag;  // bit n: DALI scene n is assigned
    uint16_t channel;
    uint16_t sceneSum;
    DaliVirtualScene_t* daliScene;     // ascending deviceSum
    DaliVirtualScene_t* virtualScene;  // ascending deviceSum
    scene_t* scene;
    ChannelScene_t* next;
};

struct scene_public_t {
    uint8_t channelSum;
    uint8_t flag;
    std::recursive_mutex mutex;  // a stored change holds it across the model calls it makes
    ChannelScene_t* ChannelScene;
};
extern scene_public_t scene_public;

void entry_lock_scene();
void entry_unlock_scene();

// One stored change of scenes: from here to commit() the scene lock and scene.db's connection
// are held, the rows go into one db_change (the frames wait for its commit) and the model is
// copied first; a change that is not committed puts the copy back. Changes nest.
struct scene_model {
    struct saved_t {
        uint8_t channelSum = 0;
        ChannelScene_t* channels = nullptr;
    };
    static std::recursive_mutex& mutex();
    static sqlite3* db();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t& s);
    static void not_stored();
};
using scene_change = held_change<scene_model>;
void scene_init();
// Frees every scene (a test's restart).
void scene_model_clear();

// Adds or updates one scene member with its stored values; type != 0 persists the change; 0.
int insert_scene_device(uint16_t channel, scene_t scene, scene_device_t scene_device, scene_property property,
                        uint8_t type);
// DALI scene allocation for a scene of deviceSum members; 0. A scene that holds a DALI scene on
// the channel keeps it (handleType 1, flag 1).
int insert_local_scene(uint16_t channel, int sceneId, uint8_t deviceSum, DaliVirtualScene_t* result);
// Recall: 0 when recalled on a channel, -1 when the scene exists nowhere.
int scene_device_control(int scene_id, uint8_t inType);
int remove_scene_by_channel(int scene_id);
// The scene gone everywhere (rows, model, the gear's DALI scene with its hand-over) in one
// change; 0, or -1 when the file did not take it (nothing changed).
int remove_scene_stored(int scene_id);
// REMOVE FROM SCENE sceneId to broadcast on every board channel (channel 0 without any).
void delete_scene_all_channel(int sceneId);
// GO TO SCENE n to the member's address (0xFFFF broadcast, 0x0401 a DALI group, else a device).
void contrl_gear_scene(uint8_t n, scene_device_t scene_device);
// REMOVE FROM SCENE n; type 1 broadcast, 2 group, 3 short address.
void delete_gear_scene(uint8_t n, uint8_t channel, uint8_t address, uint8_t type);
// Stores a member's values as DALI scene n in its gear (radio nodes by their command); 1 sent,
// 0 nothing for that type, -1 refused.
int scene_program_member(uint16_t channel, const scene_device_t& member, uint8_t n, int sceneId);
int update_scene_name(uint16_t channel, int scene_id, const char* name);

// Scene id that holds DALI scene sceneId on the channel, else -1.
int findDaliScene(int channel, int sceneId);
// 1 member, 0 not a member (or no such scene), -1 no scene on the channel.
int find_device_from_scene(uint16_t channel, int sceneId, scene_device_t scene_device);
void set_scene_device_beyond_automate(const sensor_t* sensor, uint16_t scene_id, uint16_t brightness, uint8_t type);
// DALI scene (0-15) the scene holds on the channel, or -1.
int find_dali_scene_of_scene(uint16_t channel, int sceneId);

// Load-time builders (no lock).
void daliSceneInit(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum);
void virtualSceneInit();
void show_scene_device_list();
void show_dali_scene_list();
void show_virtual_scene_list();

// ---- replies (formatted JSON the caller frees with free()) ----
// Type 0 "getSceneRes" with msgId, else "getScenesRes".
char* getSceneList(const char* msgid, uint8_t type);
char* getSceneDevice(uint16_t channel, int scene_id, const char* msgid);

// ---- member edits (each stored first: -1 when the file did not take it, nothing changed) ----
// Adds or updates a member from the device's current output; 0, -1 when the output could not
// be read.
int configure_scene_member_from_current(int scene_id, const char* name, scene_device_t member);
int remove_scene_device_member(int scene_id, scene_device_t member);
// Removes the device from every scene of its channel that holds it; the count.
int remove_member_from_all_scenes(scene_device_t member);
// A gear moved to a new short address: its scene memberships (model and scene.db) follow it;
// the number of memberships moved.
int scene_move_member_address(uint16_t channel, uint16_t devType, uint16_t from, uint16_t to);
// Members of the scene's record on the channel (copied under the lock); at most max, the count.
int scene_members_on_channel(uint16_t channel, int sceneId, scene_device_t* out, int max);
// 0, or -1 when the file did not take the name (nothing changed).
int update_scene_name_all_channels(int scene_id, const char* name);

// Arc level of a stored level (0.1 %) at load: the table entry of value / 10, 0 below 1 %.
uint8_t scene_load_level(uint16_t value);
