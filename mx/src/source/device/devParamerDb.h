// "/devParamer.db" of the single-bus program: gear parameters, colour-temperature steps, alarm
// thresholds, input-device serial numbers, address-recovery and snapshot rows, and the start-up
// load that rebuilds the registry records from them. Opened once and kept open; every value is
// bound as a statement parameter, and each store replaces its device's rows in one transaction.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "device/device_types.h"

extern sqlite3* paramerSql;

// Opens, creates, upgrades and loads (rebuilds the registry records).
void dev_paramer_db_init(uint8_t type);
void insert_dev_paramer_db(device_infor_class device_infor, device_paramer_t device_paramer);
void delete_dev_paramer_db(device_infor_class device_infor);
int get_device_paramer_from_db(device_infor_class device_infor, device_paramer_t* device_paramer);
// The alarm thresholds stored beside the device's parameter row (found by serial number, at the
// address it was stored with) into tempThreshold and runningTimeThreshold: 1 when found, else 0.
int get_device_threshold_from_db(device_infor_class device_infor, device_paramer_t* device_paramer);
int get_gear_sn_from_db(uint16_t address, char* sn, uint8_t type);  // sn: at least 17 bytes
void update_maxpower_paramer_db(device_infor_class device_infor, device_paramer_t device_paramer);
void update_cct_step_paramer_db(device_infor_class device_infor, uint8_t cctStep);
// The device's colour-temperature step row follows it to a new short address.
void rekey_cct_step_db(device_infor_class device_infor, uint16_t newAddr);
void insert_recover_sn_db(device_infor_class device_infor);
void delete_recover_sn_db(device_infor_class device_infor);
void copy_recover_sn_from_db();
void insert_copy_addr_sn_db(device_infor_class device_infor, uint8_t type);
void delete_copy_addr_sn_db(device_infor_class device_infor, uint8_t type);
int get_copy_add_sn_from_db(uint8_t type, uint16_t addr);

// Where copy_recover_sn_from_db puts what it reads (the duplicate and recover lists install it).
void device_db_set_recover_sink(void (*add)(const duplicate_addr_t& entry, uint8_t type, uint8_t flag));

