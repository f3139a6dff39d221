// Ring sizes and trace texts of the four-channel program.
#include "common/shared_setup.h"

#include "common/common.h"
#include "common/log.h"
#include "encrypt/encrypt.h"
#include "ota/ota_core.h"
#include "dali/uart2.h"

namespace {
// Adapts the one-argument resolver to the argument-free hook of the profile: UNKNOWN stands for a
// writer that named no source.
uint8_t resolve_source() { return dali_control_source_resolve(DALI_CONTROL_SOURCE_UNKNOWN); }
// Refusal text shared by most rings. The name is kept as a pointer, so pass string literals, as
// the calls below do.
frame_ring_text full(const char* name) { return {"[%s]no area to write", name, 0, false}; }
}  // namespace

frame_ring_profile quatt_ring_profile() {
    // Value-initialised, so a field that is not assigned below keeps its default instead of
    // holding garbage.
    frame_ring_profile p{};
    p.uart_slots = 512;
    p.uart_payload = FRAME_UART_PAYLOAD;
    p.rf_slots = 512;
    p.rf_payload = FRAME_RF_PAYLOAD;
    p.rfudp_slots = 512;
    p.mqtt_slots = 4096;
    p.mqtt_payload = FRAME_MQTT_PAYLOAD;
    p.sensor_slots = 2048;
    p.sensor_payload = FRAME_SENSOR_PAYLOAD;
    p.device_bus_slots = 512;
    p.device_bus_payload = FRAME_DEVICE_BUS_PAYLOAD;
    p.device_status_slots = 1024;
    p.device_status_payload = FRAME_DEVICE_STATUS_PAYLOAD;
    p.log_slots = 512;
    p.log_payload = FRAME_LOG_PAYLOAD;
    p.mqtt_lane = true;
    p.ota_blocks_tx = true;
    p.resolve_source = resolve_source;
    p.source_name = dali_control_source_name;
    // The address is passed, not the value at start-up, so switching the trace on or off later
    // needs no new profile.
    p.uart_debug_switch = &function_infor.uart2_debug_falg;
    p.log = append_history;
    p.rx_bad_size = {"[%s] invalid frame size:%u", "uartRxFrameWrite", 0, false};
    p.rx_bad_queued = {"[%s] invalid queued frame size:%u", "uartRxFrameRead", 0, false};
    p.rx_full = {"[%s]  no area to write", "uartRxFrameWrite", 0, false};
    p.tx_full = full("uartTxFrameWriteWithSource");
    p.tx_write_debug = {"pframe flag:%d,source:%s", nullptr, 0, false};
    // The number belongs to the trace text and is a constant, not __LINE__, so editing this file
    // does not change it.
    p.tx_write = {"[%s][%d]--->SIZE:%d,source:%s", "uartTxFrameWriteWithSource", 218, false};
    p.tx_read_debug = {" cmdSum:%d,source:%s", nullptr, 0, false};
    p.tx_read = {"[%s][%d]--->read size:%d,source:%s", "uartTxFrameReadWithSource", 263, false};
    p.rf_rx_full = full("rfUartRxFrameWrite");
    p.rf_tx_full = full("rfUartTxFrameWrite");
    p.rfudp_full = {"no area to write\n", nullptr, 0, false};
    p.mqtt_full = full("mqttTxFrameWrite");
    p.sensor_full = full("sensorFrameWrite");
    p.device_bus_full = full("deviceBusFrameWrite");
    p.device_status_full = full("deviceStatusFrameWrite");
    p.log_full = {};  // the log ring refuses silently
    return p;
}

void quatt_shared_setup() {
    frame_ring_set_profile(quatt_ring_profile());
    encrypt_set_log(printf_log, HISTORY_TYPE_SYSTEM);
    // Lines queued by printf_log wait in the log ring for the writer thread; an exit without this
    // flush could lose them.
    ota_exit_flush_set(log_flush);
}
