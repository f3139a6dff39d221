// Stand-ins for functions of this directory's modules that start-up and the main loop call;
// each goes when its module lands.
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"

mqtt_server_publict_t mqtt_server_public{};  // placeholder

int mqtt_server_init(int, const char*, uint8_t, const char*, uint8_t) { return 0; }  // placeholder

int mqtt_publish_with_qos(int, const char*, const char*, int) { return 0; }  // placeholder

void clear_client_nopwd() {}  // placeholder

int mqtts_server_init(int, const char*, uint8_t, const char*, uint8_t) { return 0; }  // placeholder

int mqtt_publish(const char*, const char*, int, int, int) { return -1; }  // placeholder

int mqtts_publish(const char*, const char*, uint32_t, uint8_t, uint8_t) { return 0; }  // placeholder

#include <cstring>

#include "app/app.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "mqttServer/mqtt_report.h"

// placeholder: the report record only, until the report module lands.
int mqttReportData(device_infor_class device_infor, uint8_t dpid, const uint8_t* dataBuf, uint8_t dataLen) {
    if (!entrySystemFlag || gDaliCmdFlagObj.onlineSearchDevice) return 0;
    uint8_t rec[FRAME_MQTT_PAYLOAD];
    if (dataLen > sizeof rec - 6 || (dataLen && !dataBuf)) return -1;
    rec[0] = static_cast<uint8_t>(device_infor.mDevType >> 8);
    rec[1] = static_cast<uint8_t>(device_infor.mDevType);
    rec[2] = static_cast<uint8_t>(device_infor.channel >> 8);
    rec[3] = static_cast<uint8_t>(device_infor.channel);
    rec[4] = static_cast<uint8_t>(device_infor.mDevAddr);
    rec[5] = dpid;
    if (dataLen) memcpy(rec + 6, dataBuf, dataLen);
    mqttTxFrameWrite(rec, static_cast<uint16_t>(6 + dataLen), 0);
    return 0;
}
