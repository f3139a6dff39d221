// Entry points of the modules this program takes from the four-channel tree (emergency tests,
// one-touch sequences, automation, the UDP protocol) that main and the loop call.
#pragma once
#include "emergency/emergency.h"
#include "udp/udp.h"

void quickRun_gloable_init();
void automation_init();
