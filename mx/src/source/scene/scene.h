// Scene model of the single-bus program (start-up loader).
#pragma once

void scene_gloable_init();
// Removes that DALI scene from every device (broadcast REMOVE FROM SCENE per RF channel).
void delete_scene_all_channel(int scene);
// The "getSceneRes" text for the request (malloc'd; the caller frees it), null for none.
char* getSceneList(const char* msgid);
