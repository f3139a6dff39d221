// Ring sizes and trace texts of the single-bus program: no MQTT lane, no transmit blocking, no
// control sources, no RF-UDP or device-status rings.
#include "common/shared_setup.h"

#include "common/log.h"
#include "encrypt/encrypt.h"
#include "ota/ota_core.h"

// Builds by value the profile that sizes the shared frame rings and words their traces, and passes
// it on in mx_shared_setup together with the log sinks of the encrypt and ota modules. A size or
// text changed here takes effect through that one call.
frame_ring_profile mx_ring_profile() {
    // The braces clear what has no default of its own, so a field left out below, such as a
    // payload size for the RF-UDP ring with its zero slots, does not hold a random value.
    frame_ring_profile p{};
    p.uart_slots = 512;
    p.uart_payload = FRAME_UART_PAYLOAD;
    p.rf_slots = 512;
    p.rf_payload = FRAME_RF_PAYLOAD;
    p.rfudp_slots = 0;
    p.mqtt_slots = 1024;
    p.mqtt_payload = FRAME_MQTT_PAYLOAD;
    p.sensor_slots = 512;
    p.sensor_payload = FRAME_SENSOR_PAYLOAD;
    p.device_bus_slots = 512;
    p.device_bus_payload = FRAME_DEVICE_BUS_PAYLOAD;
    p.device_status_slots = 0;
    p.device_status_payload = FRAME_DEVICE_STATUS_PAYLOAD;
    p.log_slots = 256;
    p.log_payload = FRAME_LOG_PAYLOAD;
    p.mqtt_lane = false;
    p.ota_blocks_tx = false;
    p.log = append_history;
    // Shared by five of the full-ring texts. It has no conversions, so it needs no function name
    // or line number; the texts that print an index set the last field to true.
    const frame_ring_text no_area = {"no area to write\n", nullptr, 0, false};
    p.rx_full = no_area;
    p.tx_full = no_area;
    p.tx_write_debug = {"pframe flag:%d", nullptr, 0, false};
    p.tx_write = {"[%s][%d]--->SIZE:%d", "uartTxFrameWrite", 353, false};
    p.tx_read_debug = {" cmdSum:%d", nullptr, 0, false};
    p.tx_read = {"[%s][%d]--->read size:%d", "uartTxFrameRead", 383, false};
    p.rf_rx_full = no_area;
    p.rf_tx_full = no_area;
    p.rfudp_full = no_area;
    p.mqtt_full = {"MQTT no area to write,index:%d\n", nullptr, 0, true};
    p.sensor_full = {"sensor frame no area to write,index:%d\n", nullptr, 0, true};
    p.device_bus_full = {"device bus frame no area to write,index:%d\n", nullptr, 0, true};
    p.device_status_full = {"[%s]no area to write", "deviceStatusFrameWrite", 0, false};
    p.log_full = {"[%s]no area to write", "logFrameWrite", 0, false};
    return p;
}

void mx_shared_setup() {
    frame_ring_set_profile(mx_ring_profile());
    encrypt_set_log(printf_log, HISTORY_TYPE_SYSTEM);
    ota_exit_flush_set(log_flush);
}
