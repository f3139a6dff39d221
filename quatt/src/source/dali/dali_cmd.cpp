// DALI command layer: frame building and routing for MCU command frames, DALI-2 input-device
// builders, the process-wide command flags and the colour conversions.
#include "dali/dali_cmd.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "dali/colour.h"
#include "dali/dali_poll.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "dali/uart2.h"
#include "device/device_poll.h"
#include "mqttServer/mqtt_report.h"

// Wraps command payloads in MCU frames and sends them by one of three routes: straight to the
// UART, through the transmit ring, or as background polling. dali_bus_cmd_send picks the route
// from cmdFlag, while the DALI-2 builders assemble a fixed payload and go to the ring through
// queue_dali2_frame. Outgoing link, ring and polling calls are looked up with op(), so a table set
// by dali_cmd_ops_set can replace them one by one. The colour functions stand apart and only adapt
// the shared conversions to float outputs. The flag object defined here is the single instance
// behind the extern in the header.
dali_cmd_flag_class gDaliCmdFlagObj;

namespace {

int real_write(const uint8_t* frame, uint16_t size) { return uart_dali_write(frame, size); }
int real_write_with_source(const uint8_t* frame, uint16_t size, uint8_t source) {
    return uart_dali_write_with_source(frame, size, source);
}
int real_tx_write(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType) {
    return uartTxFrameWrite(frame, size, cmdSum, cmdType);
}
int real_bank_start(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, uint8_t length) {
    return poll_bank_start(channel, addr, bank, offset, length);
}
void real_status_begin(uint8_t channel, uint8_t addr, uint64_t now) { poll_status_begin(channel, addr, now); }
void real_input_status_begin(uint8_t channel, uint8_t addr, uint64_t now) {
    poll_input_status_begin(channel, addr, now);
}
void real_bank_send_failed() { poll_bank_send_failed(); }
void real_poll_request_abort() { gateway_poll_request_abort(); }

// The entries are positional and must follow the member order of dali_cmd_ops_t. status_begin and
// input_status_begin share one signature, as do bank_send_failed and poll_request_abort, so
// swapping either pair would still compile.
const dali_cmd_ops_t real_ops = {real_write,        real_write_with_source,  real_tx_write,
                                 real_bank_start,   real_status_begin,       real_input_status_begin,
                                 real_bank_send_failed, real_poll_request_abort};

std::atomic<const dali_cmd_ops_t*> test_ops{nullptr};

// The entry of the test table when it has one, else the real function.
template <typename F>
F op(F dali_cmd_ops_t::*member) {
    // The pointer is loaded once, so the null checks and the fetch see the same table even if
    // another thread swaps it meanwhile.
    const dali_cmd_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

// Header, code, length, payload, CRC over code..payload, 0D 13. Returns the frame length, or 0
// when the payload does not fit the buffer.
uint16_t build_frame(uint8_t* out, uint8_t h1, uint8_t h2, uint16_t cmd, const uint8_t* payload, uint16_t n) {
    // 118 payload bytes plus 10 bytes of framing fill the 128-byte buffer exactly, so this limit
    // and the buffer size have to change together.
    if (n > DALI_FRAME_MAX_PAYLOAD) return 0;
    return static_cast<uint16_t>(mcu_frame_pack(h1, h2, cmd, payload, n, out, DALI_FRAME_BUFFER));
}
// Queues one 0x1F03 frame of a DALI-2 builder; the ring's result.
int queue_dali2_frame(const uint8_t* payload, uint16_t n, uint16_t cmdSum) {
    // The builders pass 8 or 11 payload bytes, so the size limit in build_frame is not reached
    // here. cmdSum goes to the ring as given and is not derived from n.
    uint8_t frame[DALI_FRAME_BUFFER];
    uint16_t len = build_frame(frame, 0xA3, 0x3A, MCU_CMD_FORWARD_24, payload, n);
    LOG_DEBUG("cmdFlag:%d", DALI_SEND_QUEUED);
    int ret = op(&dali_cmd_ops_t::tx_write)(frame, len, cmdSum, DALI_SEND_QUEUED);
    if (ret != FRAME_RING_OK) {
        FLOG(HISTORY_TYPE_INFO, "DALI enqueue failed cmd:%04X channel:%u length:%u", MCU_CMD_FORWARD_24,
             static_cast<unsigned>(payload[1]), static_cast<unsigned>(len));
        mqtt_cmd_status_note_refused();  // a deferred MQTT reply then says "ack" false
    }
    return ret;
}

// 00 ch C1 30 value, then a3 a2 a1 twice (DTR0, then the configuration command twice).
int queue_dtr0_command(uint8_t channel, uint8_t value, uint8_t a, uint8_t b, uint8_t c, uint16_t cmdSum) {
    // DTR0 is loaded first because the configuration command takes its value from there, and DALI
    // acts on such a command only when it arrives twice in a row. Channel 1, value 3 and command
    // 05 02 61 give 00 01 C1 30 03 05 02 61 05 02 61.
    const uint8_t payload[11] = {0x00, channel, 0xC1, 0x30, value, a, b, c, a, b, c};
    return queue_dali2_frame(payload, sizeof payload, cmdSum);
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use; null brings the real functions
// back.
void dali_cmd_ops_set(const dali_cmd_ops_t* ops) { test_ops.store(ops); }

int dali_pairs_send(uint16_t cmd, uint16_t channel, const uint8_t* pairs, uint16_t len, uint8_t cmdFlag) {
    DaliWriteFrame_t w{};
    w.cmdFlag = cmdFlag;
    w.cmdHeader1 = 0xA3;
    w.cmdHeader2 = 0x3A;
    w.cmd = cmd;
    // The channel is cut to its low byte. dataBuf is larger than a frame can carry, so a payload
    // that fits here but exceeds 118 bytes is refused later by dali_bus_cmd_send, also with -1.
    const size_t n = mcu_pairs_payload(static_cast<uint8_t>(channel), pairs, len, w.dataBuf, sizeof w.dataBuf);
    if (!n) return -1;
    w.dataLength = static_cast<uint16_t>(n);
    return dali_bus_cmd_send(w);
}

int dali_bus_cmd_send(DaliWriteFrame_t frame) {
    const uint8_t* p = frame.dataBuf;
    // This route returns before a frame is built: only channel, address, bank, offset and length
    // are handed over, and p[3] is skipped. A bank read with another flag or length goes out as an
    // ordinary frame.
    if (frame.cmdFlag == DALI_SEND_BACKGROUND && frame.cmd == MCU_CMD_BANK_READ && frame.dataLength == 7) {
        // The polling runtime reads the bank in small steps of its own.
        return op(&dali_cmd_ops_t::bank_start)(p[1], p[2], p[4], p[5], p[6]);
    }
    // Checked before build_frame, whose 0 for an oversized payload would otherwise be passed on as
    // a frame length.
    if (frame.dataLength > DALI_FRAME_MAX_PAYLOAD) {
        FLOG(HISTORY_TYPE_INFO, "DALI frame refused cmd:%04X payload:%u above %u", frame.cmd,
             static_cast<unsigned>(frame.dataLength), static_cast<unsigned>(DALI_FRAME_MAX_PAYLOAD));
        return -1;
    }
    uint8_t buf[DALI_FRAME_BUFFER];
    uint16_t len = build_frame(buf, frame.cmdHeader1, frame.cmdHeader2, frame.cmd, p, frame.dataLength);
    LOG_DEBUG("cmdFlag:%d", frame.cmdFlag);

    if (frame.cmdFlag == DALI_SEND_BACKGROUND) {
        // The status query is registered with the poller before the bytes are written, so an
        // answer that comes back quickly finds it already open. 0x90 is DALI QUERY STATUS; FE 30
        // below is its input-device counterpart.
        if (frame.cmd == MCU_CMD_GEAR_QUERY && frame.dataLength == 4 && p[3] == 0x90) {
            op(&dali_cmd_ops_t::status_begin)(p[1], p[2], poll_monotonic_ms());
        } else if (frame.cmd == MCU_CMD_DEVICE_QUERY && frame.dataLength == 5 && p[3] == 0xFE && p[4] == 0x30) {
            op(&dali_cmd_ops_t::input_status_begin)(p[1], p[2], poll_monotonic_ms());
        }
        int ret = op(&dali_cmd_ops_t::write_with_source)(buf, len, DALI_CONTROL_SOURCE_POLL);
        // Anything but a complete write counts as a failure, including 0. A failed bank step is
        // reported first, then the current poll request is aborted, and the caller still gets the
        // raw write result.
        if (ret != static_cast<int>(len)) {
            if (frame.cmd == MCU_CMD_BANK_STEP) op(&dali_cmd_ops_t::bank_send_failed)();
            op(&dali_cmd_ops_t::poll_request_abort)();
        }
        return ret;
    }
    if (frame.cmdFlag == DALI_SEND_DIRECT) return op(&dali_cmd_ops_t::write)(buf, len);

    // Every flag other than 0 and 0xFE ends up here and becomes the cmdType of the ring entry,
    // with the payload length as its cmdSum.
    int ret = op(&dali_cmd_ops_t::tx_write)(buf, len, frame.dataLength, frame.cmdFlag);
    if (ret != FRAME_RING_OK) {
        FLOG(HISTORY_TYPE_INFO, "DALI enqueue failed cmd:%04X channel:%u length:%u", frame.cmd,
             static_cast<unsigned>(p[1]), static_cast<unsigned>(len));
        mqtt_cmd_status_note_refused();
        return FRAME_RING_FAIL;
    }
    return 1;
}

// The argument order differs from modify_dali2_event_source although both build the same payload.
// All arguments are uint8_t, so the compiler will not notice a mix-up.
int setSenosrPanelParamer(uint8_t cmd, uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value) {
    return queue_dtr0_command(channel, value, addr, instanceNo, cmd, 11);
}

int modify_dali2_event_source(uint8_t value, uint8_t addr, uint8_t instanceNo, uint8_t cmd, uint8_t channel) {
    return queue_dtr0_command(channel, value, addr, instanceNo, cmd, 11);
}

int set_onoff_dali2_event(uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value) {
    // value is the opcode itself, not a boolean: address byte 05, instance 2 and 0x62 on channel 1
    // give 00 01 05 02 62 05 02 62.
    const uint8_t payload[8] = {0x00, channel, addr, instanceNo, value, addr, instanceNo, value};
    return queue_dali2_frame(payload, sizeof payload, 8);
}

int set_onoff_dali2_event_with_priority(uint16_t devType, uint8_t addr, uint8_t channel, uint8_t instanceNo,
                                        uint8_t value) {
    constexpr uint8_t SET_EVENT_PRIORITY = 0x61;
    // The priority frame is queued ahead of the enable or disable frame. Types 0x0300 and 0x0301
    // to 0x0308 replace the caller's instance number with C2 or C1 for the priority only; types
    // not listed get no priority frame. The return value is that of the second frame.
    switch (devType) {
        case 0x0201:
            setSenosrPanelParamer(SET_EVENT_PRIORITY, addr, channel, instanceNo, 3);
            break;
        case 0x0202:
            setSenosrPanelParamer(SET_EVENT_PRIORITY, addr, channel, instanceNo, 5);
            break;
        case 0x0300:
            setSenosrPanelParamer(SET_EVENT_PRIORITY, addr, channel, 0xC2, 2);
            break;
        case 0x0301:
        case 0x0302:
        case 0x0304:
        case 0x0306:
        case 0x0308:
            setSenosrPanelParamer(SET_EVENT_PRIORITY, addr, channel, 0xC1, 2);
            break;
        default:
            break;
    }
    return set_onoff_dali2_event(addr, channel, instanceNo, value);
}

int setDali2PanelTime(uint8_t cmd, uint8_t channel, uint8_t addr, uint8_t value) {
    // Turns a short address into the DALI command address byte, so 5 becomes 0x0B. The other
    // builders expect that byte ready-made.
    uint8_t a = static_cast<uint8_t>(2 * addr + 1);
    return queue_dtr0_command(channel, value, a, 0xFF, cmd, 3);
}

int enable_dali2_event(uint8_t channel) {
    const uint8_t payload[8] = {0x00, channel, 0xFF, 0xFF, 0x62, 0xFF, 0xFF, 0x62};
    return queue_dali2_frame(payload, sizeof payload, 8);
}

// The conversions themselves are shared with the single-bus program (dali/colour.h).
void rgb_to_hsv(float* h, float* s, float* v, int R, int G, int B) {
    colour_hsv_out(colour_rgb_to_hsv(R, G, B), h, s, v);
}

void hsv_to_rgb(float h, float s, float v, float* R, float* G, float* B) {
    const colour_rgb c = colour_hsv_to_rgb(h, s, v);
    LOG_DEBUG("R-G-B: %f  %f  %f\n", static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b));
    colour_rgb_out(c, R, G, B);
}

void rgb_to_xyz(float* x, float* y, float* z, int r, int g, int b) {
    const colour_xy c = colour_rgb_to_xy(r, g, b);
    // The log line below uses these copies rather than the output pointers, which may be null.
    const float xo = static_cast<float>(c.x), yo = static_cast<float>(c.y);
    if (x) *x = xo;
    if (y) *y = yo;
    if (z) *z = static_cast<float>(c.z);
    LOG_DEBUG("%s----->  x  y : %f--%f\n", "rgb_to_xyz", xo, yo);
}

void xyz_to_rgb(float* R, float* G, float* B, float x, float y) {
    // z is not an input; it follows from x + y + z = 1, so 0.3 and 0.3 give 0.4, and it is only
    // logged.
    LOG_DEBUG("xyz_to_rgb in x:%f y:%f z:%f", x, y, 1.0f - x - y);
    // Out-of-gamut components are clamped, never mirrored into a different colour.
    const colour_rgb c = colour_xy_to_rgb(x, y, COLOUR_GAMUT_CLAMP);
    LOG_DEBUG("xyz_to_rgb out R:%f G:%f B:%f", c.r, c.g, c.b);
    if (R) *R = static_cast<float>(c.r);
    if (G) *G = static_cast<float>(c.g);
    if (B) *B = static_cast<float>(c.b);
}
