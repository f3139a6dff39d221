// Report records of the single-bus program.
#include "mqttServer/mqtt_report.h"

#include <cstring>

#include "app/app.h"
#include "dali/frame_ring.h"

int mqttReportData(device_infor_class d, uint8_t dpid, const uint8_t* value, uint8_t len) {
    if (!entrySystemFlag.load()) return 0;
    uint8_t rec[128];
    if (len > sizeof rec - 7) len = sizeof rec - 7;
    rec[0] = static_cast<uint8_t>(d.mDevType >> 8);
    rec[1] = static_cast<uint8_t>(d.mDevType);
    rec[2] = static_cast<uint8_t>(d.channel >> 8);
    rec[3] = static_cast<uint8_t>(d.channel);
    rec[4] = static_cast<uint8_t>(d.mDevAddr >> 8);
    rec[5] = static_cast<uint8_t>(d.mDevAddr);
    rec[6] = dpid;
    if (value && len) std::memcpy(rec + 7, value, len);
    return mqttTxFrameWrite(rec, static_cast<uint16_t>(7 + len), 0);
}
