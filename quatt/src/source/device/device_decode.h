// Reply and event decoding: every answer from a DALI bus or the radio module and every DALI-2
// input-device event is written into the device registry here (update_device_status, declared
// in device.h), with the status record that tells the caller what to report; plus the checked
// energy accumulation of the poll route.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "device/device.h"

// update_device_status reads fixed offsets of pInValue up to this many bytes; callers with a
// shorter payload go through update_device_status_checked.
constexpr size_t DEVICE_DECODE_INPUT_SIZE = 32;

// The same for a payload of length bytes: the payload is copied into a zero-filled buffer of
// DEVICE_DECODE_INPUT_SIZE bytes first, so a short reply never makes the decoder read past it.
device_status_bak_t update_device_status_checked(uint32_t channelAddr, const uint8_t* pInValue, size_t length,
                                                 uint8_t standbyParm, uint16_t cmd);

// 1 while a status read-back waits for its reply (set by the poll route), 2 once the reply was
// decoded (the result then carries the full status, bakType 6).
extern std::atomic<uint8_t> get_status_from_bus_flag;

// Adds delta (Wh) to all four totals when every bound holds; 1 done, 0 nothing changed.
int energy_accumulate_checked(double* hour, double* day, double* month, double* year, double delta);

// Percent 1..100 of an arc level by dimmer_curve; 0 for arc 0; -1 for 255 (MASK, no level).
int device_arc_to_percent(uint8_t arc);

// Test seam: the monotonic clock (milliseconds) of the energy-counter guard and the neighbours
// the follow-ups call. A null table or entry uses the real one.
struct panel_t;
struct panelKey_t;
struct pane_dpid_t;
struct scene_device_t;
struct scene_t;
struct scene_property;
struct channel_group_t;
struct group_t;
struct g_device_t;
struct device_decode_ops_t {
    uint64_t (*now_ms)();
    int (*presence_supported)(uint8_t channel);
    int (*find_dali_scene)(int channel, int sceneId);
    int (*find_device_from_scene)(uint16_t channel, int sceneId, const scene_device_t& member);
    void (*delete_gear_scene)(uint8_t n, uint8_t channel, uint8_t address, uint8_t type);
    int (*panel_action)(const panel_t& panel, const panelKey_t& key, const pane_dpid_t& ev, uint16_t udpValue,
                        uint8_t contrlType);
    int (*find_local_group)(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum);
    int (*insert_group_device)(const channel_group_t& ch, const group_t& group, const g_device_t& member,
                               uint8_t type);
    int (*insert_scene_device)(uint16_t channel, const scene_t& scene, const scene_device_t& member,
                               const scene_property& property, uint8_t type);
};
void device_decode_ops_set(const device_decode_ops_t* ops);
