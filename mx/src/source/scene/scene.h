// Scene model of the single-bus program (start-up loader).
#pragma once
#include <cstdint>

struct sensor_t;
// Binds the sensor to every member of the scene, so that a hand control of them reaches it.
void set_scene_device_beyond_automate(const sensor_t* sensor, uint16_t scene_id, uint16_t brightness, uint8_t type);

void scene_gloable_init();
// Removes that DALI scene from every device (broadcast REMOVE FROM SCENE per RF channel).
void delete_scene_all_channel(int scene);
// The "getSceneRes" text for the request (malloc'd; the caller frees it), null for none.
char* getSceneList(const char* msgid);
// Recalls a stored scene on the channel's lights (inType: the control origin); -1 when the
// channel has no scenes, else 0.
int scene_device_control(uint16_t channel, int scene_id, uint8_t inType);
