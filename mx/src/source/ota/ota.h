// Update job of the single-bus program (what the runtime calls).
#pragma once

struct ota_t {
    int mqttClientFd;
    char fileName[128];
    char version[32];
    char msgid[64];
};
extern ota_t ota_g;

void pipe_ota_init();
