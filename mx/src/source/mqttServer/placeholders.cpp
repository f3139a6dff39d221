// Stand-ins for the status reports until they land.
#include "mqttServer/mqtt_report.h"

void mqtt_report_onoffline(device_infor_class, uint8_t) {}  // placeholder
