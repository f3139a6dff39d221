// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "app/login.h"
#include "app/mqtt_handle.h"

void gloable_username_passwd_init() {}  // placeholder

void check_invalid_username_pwd_route() {}  // placeholder

void mqtt_cmd_status_route() {}  // placeholder

int mqttReportData(device_infor_class, uint8_t, uint8_t*, uint8_t) { return 0; }  // placeholder
