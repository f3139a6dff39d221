// Stand-ins for energy operations whose module has not landed yet.
#include <atomic>

#include "energy/energy.h"

namespace {
std::atomic<void (*)(const energy_store_call_t&)> energy_recorder{nullptr};  // placeholder

void record(char op, device_infor_class d, energy_t e, uint8_t flag) {  // placeholder
    if (auto r = energy_recorder.load()) r(energy_store_call_t{op, d, e, flag});
}
}  // namespace

device_iot_data_class device_energy_init(device_infor_class) { return {}; }  // placeholder

void energy_public_db_init() {}  // placeholder

int get_gateway_poll() { return 1; }  // placeholder

int set_gateway_poll(uint8_t) { return -1; }  // placeholder: nothing stores the switch yet

int set_gateway_energy_gather(uint8_t) { return -1; }  // placeholder

int get_gateway_energy_gather() { return 1; }  // placeholder

void insert_energy_db(device_infor_class d, energy_t e, uint8_t flag) { record('i', d, e, flag); }  // placeholder

void update_energy_db(device_infor_class d, energy_t e, uint8_t flag) { record('u', d, e, flag); }  // placeholder

void device_init_energy_db_init(device_infor_class d) { record('y', d, energy_t{}, YEAR_DB_WRITE); }  // placeholder

void energy_store_recorder_set(void (*recorder)(const energy_store_call_t&)) {  // placeholder
    energy_recorder.store(recorder);
}
