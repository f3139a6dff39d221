// Stand-ins for energy operations whose module has not landed yet.
#include "energy/energy.h"

device_iot_data_class device_energy_init(device_infor_class) { return {}; }  // placeholder

void energy_public_db_init() {}  // placeholder

int get_gateway_poll() { return 1; }  // placeholder

int set_gateway_poll(uint8_t) { return -1; }  // placeholder: nothing stores the switch yet

int set_gateway_energy_gather(uint8_t) { return -1; }  // placeholder

int get_gateway_energy_gather() { return 1; }  // placeholder
