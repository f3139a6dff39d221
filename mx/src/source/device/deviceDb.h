// "/device.db" of the single-bus program: device names and the automation bindings that target
// devices. Opened once and kept open; every value is bound as a statement parameter. The
// parameter file is devParamerDb.h.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "device/device_types.h"

extern sqlite3* devSql;

// Opens the file and creates its tables; 0, or -1 when it cannot be opened.
int device_db_open();
int find_device_name_sql(device_infor_class device_infor, char* name, int flag);  // name: 128 bytes
void del_device_name_db(device_infor_class device_infor);
// Replaces the device's name row; 0 once it is on disk, -1 when the write failed (the old row stays).
int insert_devicedb(device_infor_class device_infor);
void insert_device_bind_automate_db(device_infor_class device_infor, bind_automate_t bind_automate);
void delete_device_bind_automate_db(device_infor_class device_infor);
void sync_device_bind_automate_db(device_infor_class device_infor, bind_automate_t** list);
// The device's name and binding rows follow it to a new short address.
void rekey_device_db(device_infor_class device_infor, uint16_t newAddr);

// Closes both device files (tests that reopen them as at a restart).
void device_db_close_for_test();
