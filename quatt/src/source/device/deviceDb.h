// Device databases of the four-channel program: /DALI/device.db (names, automation bindings,
// gear counts, fade-restore marks) and /DALI/devParamer.db (gear parameters, input-device
// serials, address-recovery records and journal, last search report pairs).
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "device/device.h"

extern sqlite3* devSql;      // device.db
extern sqlite3* paramerSql;  // devParamer.db

// device.db: open, create and upgrade (part of the device start-up).
void device_sql_init();
int find_device_name_sql(device_infor_class deviceInfor, char* name);
// Replaces the device's name row in one transaction; 0 once it is on disk, -1 when nothing changed.
int insert_devicedb(device_infor_class deviceInfor);
void del_device_name_db(device_infor_class deviceInfor);
void insert_device_sum(uint16_t channel, int sum);
int get_device_sum(uint16_t channel);
void sync_device_bind_automate_db(device_infor_class deviceInfor, bind_automate_t** list);
// Rewrites the stored bindings of a gear record from its in-memory list.
void rewrite_device_bind_automate_db(device_infor_class deviceInfor, const bind_automate_t* list);

// devParamer.db
void dev_paramer_db_init();
void insert_dev_paramer_db(device_infor_class deviceInfor, device_parame_t device_paramer);
void delete_dev_paramer_db(device_infor_class deviceInfor);
device_parame_t sync_device_paramer(device_infor_class deviceInfor, int* found);
int get_sn_from_db(uint16_t channel, uint16_t address, uint16_t devType, char* sn, size_t snSize);
void delete_recover_sn_db(device_infor_class deviceInfor);
int insert_recover_sn_db(device_infor_class deviceInfor);
void copy_recover_sn_from_db(uint16_t channel, uint16_t type);
void save_recover_transaction(uint16_t channel, uint16_t type, uint16_t address,
                              uint16_t targetAddress, const char* sn, uint8_t state);
void delete_recover_transaction(uint16_t channel, uint16_t type, const char* sn);
void insert_copy_addr_sn_db(device_infor_class deviceInfor, uint8_t type);
void delete_copy_addr_sn_db(device_infor_class deviceInfor, uint8_t type);
