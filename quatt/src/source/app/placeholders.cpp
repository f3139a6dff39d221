// Stand-ins for app functions whose owners have not landed them yet.
#include "app/mqtt_handle.h"

int mqttReportData(device_infor_class, uint8_t, uint8_t*, uint8_t) { return 0; }  // placeholder
