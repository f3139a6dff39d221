// Scene model of the single-bus program: per-channel scenes with their members and stored
// targets, and beside them the allocation of the sixteen DALI scene numbers a channel's gear can
// store (a scene holding one is a DALI scene recalled with one GO TO SCENE; the others are
// virtual and recalled member by member). The database side is scene/sceneDb.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "device/device_types.h"
#include "platform/db_change.h"
#include "platform/held_change.h"

struct sensor_t;

enum scene_flag_e : uint8_t { ADD_FLAG_SCENE = 1, UPDATE_FLAG_SCENE = 2 };

constexpr uint8_t DALI_SCENE_VIRTUAL = 16;
constexpr uint16_t SCENE_DEVTYPE_ALL = 0xFFFF;    // broadcast member, or "every row" in the database
constexpr uint16_t SCENE_DEVTYPE_GROUP = 0x0401;  // the member's address is a group id

// Stored target of one member.
struct scene_property {
    uint8_t dpid = 0;
    uint8_t status = 0;  // on/off target (1 on)
    uint8_t dimmer = 0;  // arc level written into the gear's scene register
    uint16_t cctValue = 0;  // kelvin
    uint16_t value = 0;     // per mille
    uint16_t white = 0;
    uint16_t amber = 0;
    char hsv[16] = {};  // twelve hex digits: hue, saturation, value
};

struct scene_device_t {
    uint16_t devType = 0;
    uint16_t channel = 0;
    uint16_t address = 0;
    uint32_t propType = 0;  // dpid_bit_e mask of the stored properties
    scene_property property;
};

struct scene_t {
    uint8_t flag = 0;
    uint8_t xyFlag = 0;
    uint8_t deviceSum = 0;
    uint16_t devType = 0;
    int scene_id = 0;
    char sceneName[64] = {};
    std::list<scene_device_t> scene_device;
};

struct channelScene_t {
    uint16_t sceneNum = 0;
    uint16_t channel = 0;
    std::list<scene_t> scene;
};

// One entry of a DALI or virtual list, and the allocator's result record.
struct DaliVirtualScene_t {
    uint8_t flag = 0;
    uint8_t deviceSum = 0;
    uint8_t handleType = 0;  // result: 1 when the scene got (or holds) a DALI scene number
    uint8_t daliSceneId = DALI_SCENE_VIRTUAL;
    int scene_id = 0;
};

struct localChannelScene_t {
    uint8_t sceneType = 0;
    uint16_t daliSceneFlag = 0;  // bit n: DALI scene n is taken
    uint16_t channel = 0;
    std::list<DaliVirtualScene_t> daliScene;     // deviceSum ascending, newer first among equals
    std::list<DaliVirtualScene_t> virtualScene;  // deviceSum ascending, one entry per scene
};

struct scene_public_t {
    uint8_t channelSum = 0;
    uint8_t flag = 0;
    std::recursive_mutex mutex;  // a stored change holds it across the model calls it makes
    std::list<channelScene_t> channelScene;
    std::list<localChannelScene_t> localChannelScene;
};
extern scene_public_t scene_public;

// One stored change of scenes: from here to commit() the scene lock and scene.db's connection
// are held, the rows go into one db_change (the frames, the ones written straight to the MCU as
// well, wait for its commit) and the model is copied first; a change that is not committed puts
// the copy back. Changes nest.
struct scene_model {
    struct saved_t {
        uint8_t channelSum = 0;
        std::list<channelScene_t> channels;
        std::list<localChannelScene_t> tables;
    };
    static std::recursive_mutex& mutex();
    static sqlite3* db();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t&) {}  // the kept lists go with the change
    static void not_stored();
};
using scene_change = held_change<scene_model>;

void scene_init();
// Start-up: opens the scene database and rebuilds the model from it (scene/sceneDb.cpp).
void scene_gloable_init();
void entry_lock_scene();
void entry_unlock_scene();

// Adds or replaces one member (same devType, channel and address); type 1 writes it through.
int insert_scene_device(uint16_t channel, scene_t scene, scene_device_t scene_device, scene_property property,
                        uint8_t type);
// DALI scene number for a scene of deviceSum members (result: handleType 1 and the number).
int insert_local_scene(uint16_t channel, int sceneId, uint8_t deviceSum, DaliVirtualScene_t* result);
// Removes the scene, frees its number and programs the largest virtual scene into it; -1.
int remove_scene_by_channel(uint16_t channel, int sceneId);
void update_scene_name(uint16_t channel, int sceneId, const char* name);
// "getSceneRes" and "readSceneRes" texts (malloc'd; the caller frees them).
char* getSceneList(const char* msgid);
char* getSceneDevice(uint16_t channel, int sceneId, const char* msgid);
// Scene id holding DALI scene number n on the channel, or -1.
int findDaliScene(uint16_t channel, int daliSceneId);
// DALI scene number the scene holds on the channel, or -1.
int scene_dali_number(uint16_t channel, int sceneId);
// The registry's check of a scene a lamp reports: 1 when the scene holding DALI scene n on the
// lamp's channel lists the lamp, else 0.
int scene_lists_device(uint8_t daliScene, const device_infor_class& dev);
// The registry's removal of a stale scene from one lamp: REMOVE FROM SCENE to its short address
// only, never to the whole bus.
void scene_remove_from_gear(uint8_t daliScene, uint8_t shortAddr);
// 1 member, 0 not (or no such scene), -1 no scenes on the channel.
int find_device_from_scene(uint16_t channel, int sceneId, scene_device_t scene_device);
// type 1: binds the sensor (its identity and gateway serial, with the brightness) to the device
// record of every member of the scene on the sensor's channel, so that a hand control of them
// reaches it.
void set_scene_device_beyond_automate(const sensor_t* sensor, uint16_t sceneId, uint16_t brightness, uint8_t type);
// Removes DALI scene n from every device (broadcast REMOVE FROM SCENE per RF channel entry).
void delete_scene_all_channel(int scene);
// Start-up rebuild (no lock: runs before the other threads).
void daliSceneInit(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum);
void virtualSceneInit();
int getDaliSceneDeviceSum(uint16_t channel, int sceneId);
void show_scene_device_list();
void show_dali_scene_list();
void show_virtual_scene_list();

// The member's stored target in the 32-byte device control layout (byte 0 from the on/off
// target when the member has one, else from its level).
void scene_member_buffer(const scene_device_t& member, uint8_t* buf);

// Recall: -1 when no channel has scenes or the channel's list is empty, else 0.
int scene_device_control(uint16_t channel, int sceneId, uint8_t inType);

// Arc level of a level in per mille, the one rule of every scene path: the table entry of the
// rounded percentage minus one (0 below 0.5 %).
uint8_t scene_arc_of_level(uint16_t value);
// Arc level of a stored member: a switch-only member 254 when on, 0 when off; else its level's.
uint8_t scene_arc_of_member(uint32_t propType, uint8_t status, uint16_t value);

// A batch of DALI forward frames going out as one A1 1A 08 t frame. Each build owns its batch,
// so two builds (a command's and a promotion's) never mix.
struct scene_batch_t {
    uint8_t data[1500 - 12] = {};
    uint16_t len = 0;
    uint16_t count = 0;
};
// flag 1 appends len bytes counting frameCount frames (sending first what would not fit) and
// returns the new data length; flag 0 sends what was collected (type 2 on the ring) and returns 0.
uint16_t add_scene_data_package(scene_batch_t& batch, const uint8_t* data, uint16_t len, uint8_t type,
                                uint8_t frameCount, uint8_t flag);
// Appends the frames storing the member's target as DALI scene n in its gear (short address
// member.address); zeroMirek is the mirek used for a colour temperature of 0. False when the
// type stores nothing.
bool scene_store_sequence(scene_batch_t& batch, const scene_device_t& member, uint8_t n, uint16_t zeroMirek);
// RF members: the scene stored in the node by its own command; false when the type has none.
bool scene_store_rf(const scene_device_t& member, int sceneId);

// Tests: the model emptied.
void scene_reset_for_test();
