// Stand-ins for the report functions until they land.
#include "device/device_types.h"
#include "mqttServer/mqtt_server.h"

void mqtt_report_onoffline(device_infor_class, uint8_t) {}  // placeholder
