// BACnet interface of the four-channel program.
#pragma once
#include <cstdint>

int bacnet_base_init();
void bacnetDbInit(int type);
// Marks the BACnet object model for a rebuild.
void bacnetRequestRefresh();
