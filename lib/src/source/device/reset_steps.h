// Steps of the DALI group and scene clean-up both programs run after a factory reset; each
// program paces them (pauses, indicator LED) in its own reset loop.
#pragma once

enum reset_step_e {
    RESET_DELETE_GROUP = 0,   // delete the next of the 16 groups on every channel
    RESET_GROUP_PAUSE = 1,    // pause after a group
    RESET_BEFORE_SCENES = 2,  // the groups are gone: pause before the scenes
    RESET_DELETE_SCENE = 3,   // delete the next of the 16 scenes, then wait for a quiet link
    RESET_SCENE_PAUSE = 4,    // pause after a scene
};

// Where one clean-up run stands. Cleared when a run finishes, so every reset does the whole work.
struct reset_state_t {
    int step = RESET_DELETE_GROUP;
    int groupId = 0;  // next group to delete
    int sceneId = 0;  // next scene to delete
    int tick = 0;     // ticks of the current pause
    int delay = 0;    // ticks of quiet link after the last scene
};
