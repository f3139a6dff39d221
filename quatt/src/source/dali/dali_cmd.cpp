// DALI command layer: frame building and routing for MCU command frames, DALI-2 input-device
// builders, the process-wide command flags and the colour conversions.
#include "dali/dali_cmd.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "dali/dali_poll.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device_poll.h"
#include "mqttServer/mqtt_report.h"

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

const dali_cmd_ops_t real_ops = {real_write,        real_write_with_source,  real_tx_write,
                                 real_bank_start,   real_status_begin,       real_input_status_begin,
                                 real_bank_send_failed, real_poll_request_abort};

std::atomic<const dali_cmd_ops_t*> test_ops{nullptr};

// The entry of the test table when it has one, else the real function.
template <typename F>
F op(F dali_cmd_ops_t::*member) {
    const dali_cmd_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

// Header, code, length, payload, CRC over code..payload, 0D 13. Returns the frame length, or 0
// when the payload does not fit the buffer.
uint16_t build_frame(uint8_t* out, uint8_t h1, uint8_t h2, uint16_t cmd, const uint8_t* payload, uint16_t n) {
    if (n > DALI_FRAME_MAX_PAYLOAD) return 0;
    out[0] = h1;
    out[1] = h2;
    out[2] = static_cast<uint8_t>(cmd >> 8);
    out[3] = static_cast<uint8_t>(cmd);
    out[4] = static_cast<uint8_t>(n >> 8);
    out[5] = static_cast<uint8_t>(n);
    if (n) memcpy(out + 6, payload, n);
    uint16_t crc = Modbus_CRC16(out + 2, static_cast<size_t>(n) + 4);
    out[6 + n] = static_cast<uint8_t>(crc >> 8);
    out[7 + n] = static_cast<uint8_t>(crc);
    out[8 + n] = 0x0D;
    out[9 + n] = 0x13;
    return static_cast<uint16_t>(n + 10);
}

// Queues one 0x1F03 frame of a DALI-2 builder; the ring's result.
int queue_dali2_frame(const uint8_t* payload, uint16_t n, uint16_t cmdSum) {
    uint8_t frame[DALI_FRAME_BUFFER];
    uint16_t len = build_frame(frame, 0xA3, 0x3A, DALI_CMD_FORWARD_24, payload, n);
    LOG_DEBUG("cmdFlag:%d", DALI_SEND_QUEUED);
    int ret = op(&dali_cmd_ops_t::tx_write)(frame, len, cmdSum, DALI_SEND_QUEUED);
    if (ret != FRAME_RING_OK) {
        FLOG(HISTORY_TYPE_INFO, "DALI enqueue failed cmd:%04X channel:%u length:%u", DALI_CMD_FORWARD_24,
             static_cast<unsigned>(payload[1]), static_cast<unsigned>(len));
        mqtt_cmd_status_note_refused();  // a deferred MQTT reply then says "ack" false
    }
    return ret;
}

// 00 ch C1 30 value, then a3 a2 a1 twice (DTR0, then the configuration command twice).
int queue_dtr0_command(uint8_t channel, uint8_t value, uint8_t a, uint8_t b, uint8_t c, uint16_t cmdSum) {
    const uint8_t payload[11] = {0x00, channel, 0xC1, 0x30, value, a, b, c, a, b, c};
    return queue_dali2_frame(payload, sizeof payload, cmdSum);
}

}  // namespace

void dali_cmd_ops_set(const dali_cmd_ops_t* ops) { test_ops.store(ops); }

int dali_bus_cmd_send(DaliWriteFrame_t frame) {
    const uint8_t* p = frame.dataBuf;
    if (frame.cmdFlag == DALI_SEND_BACKGROUND && frame.cmd == DALI_CMD_BANK_READ && frame.dataLength == 7) {
        // The polling runtime reads the bank in small steps of its own.
        return op(&dali_cmd_ops_t::bank_start)(p[1], p[2], p[4], p[5], p[6]);
    }
    if (frame.dataLength > DALI_FRAME_MAX_PAYLOAD) {
        FLOG(HISTORY_TYPE_INFO, "DALI frame refused cmd:%04X payload:%u above %u", frame.cmd,
             static_cast<unsigned>(frame.dataLength), static_cast<unsigned>(DALI_FRAME_MAX_PAYLOAD));
        return -1;
    }
    uint8_t buf[DALI_FRAME_BUFFER];
    uint16_t len = build_frame(buf, frame.cmdHeader1, frame.cmdHeader2, frame.cmd, p, frame.dataLength);
    LOG_DEBUG("cmdFlag:%d", frame.cmdFlag);

    if (frame.cmdFlag == DALI_SEND_BACKGROUND) {
        if (frame.cmd == DALI_CMD_GEAR_QUERY && frame.dataLength == 4 && p[3] == 0x90) {
            op(&dali_cmd_ops_t::status_begin)(p[1], p[2], poll_monotonic_ms());
        } else if (frame.cmd == DALI_CMD_DEVICE_QUERY && frame.dataLength == 5 && p[3] == 0xFE && p[4] == 0x30) {
            op(&dali_cmd_ops_t::input_status_begin)(p[1], p[2], poll_monotonic_ms());
        }
        int ret = op(&dali_cmd_ops_t::write_with_source)(buf, len, DALI_CONTROL_SOURCE_POLL);
        if (ret != static_cast<int>(len)) {
            if (frame.cmd == DALI_CMD_BANK_STEP) op(&dali_cmd_ops_t::bank_send_failed)();
            op(&dali_cmd_ops_t::poll_request_abort)();
        }
        return ret;
    }
    if (frame.cmdFlag == DALI_SEND_DIRECT) return op(&dali_cmd_ops_t::write)(buf, len);

    int ret = op(&dali_cmd_ops_t::tx_write)(buf, len, frame.dataLength, frame.cmdFlag);
    if (ret != FRAME_RING_OK) {
        FLOG(HISTORY_TYPE_INFO, "DALI enqueue failed cmd:%04X channel:%u length:%u", frame.cmd,
             static_cast<unsigned>(p[1]), static_cast<unsigned>(len));
        mqtt_cmd_status_note_refused();
        return FRAME_RING_FAIL;
    }
    return 1;
}

int setSenosrPanelParamer(uint8_t cmd, uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value) {
    return queue_dtr0_command(channel, value, addr, instanceNo, cmd, 11);
}

int modify_dali2_event_source(uint8_t value, uint8_t addr, uint8_t instanceNo, uint8_t cmd, uint8_t channel) {
    return queue_dtr0_command(channel, value, addr, instanceNo, cmd, 11);
}

int set_onoff_dali2_event(uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value) {
    const uint8_t payload[8] = {0x00, channel, addr, instanceNo, value, addr, instanceNo, value};
    return queue_dali2_frame(payload, sizeof payload, 8);
}

int set_onoff_dali2_event_with_priority(uint16_t devType, uint8_t addr, uint8_t channel, uint8_t instanceNo,
                                        uint8_t value) {
    constexpr uint8_t SET_EVENT_PRIORITY = 0x61;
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
    uint8_t a = static_cast<uint8_t>(2 * addr + 1);
    return queue_dtr0_command(channel, value, a, 0xFF, cmd, 3);
}

int enable_dali2_event(uint8_t channel) {
    const uint8_t payload[8] = {0x00, channel, 0xFF, 0xFF, 0x62, 0xFF, 0xFF, 0x62};
    return queue_dali2_frame(payload, sizeof payload, 8);
}

void rgb_to_hsv(float* h, float* s, float* v, int R, int G, int B) {
    float r = R / 255.0f, g = G / 255.0f, b = B / 255.0f;
    float mx = std::fmax(r, std::fmax(g, b));
    float mn = std::fmin(r, std::fmin(g, b));
    float hh = 0.0f;
    float ss = mx == 0.0f ? 0.0f : 1.0f - mn / mx;
    if (mx != mn) {
        float d = mx - mn;
        if (r == mx) {
            hh = 60.0f * (g - b) / d;
            if (b > g) hh += 360.0f;
        } else if (g == mx) {
            hh = 120.0f + 60.0f * (b - r) / d;
        } else {
            hh = 240.0f + 60.0f * (r - g) / d;
        }
    }
    if (h) *h = hh;
    if (s) *s = ss * 1000.0f;
    if (v) *v = mx * 1000.0f;
}

void hsv_to_rgb(float h, float s, float v, float* R, float* G, float* B) {
    float r, g, b;
    if (h == 360.0f && s == 1000.0f && v == 990.0f) {
        // Full red at the top of the value scale the clients send as 990.
        r = 1.0f;
        g = 0.0f;
        b = 0.0f;
    } else {
        float sp = s / 1000.0f, vp = v / 1000.0f;
        if (sp == 0.0f) {
            r = g = b = vp;
        } else {
            float hh = h;
            if (!(hh >= 0.0f)) hh = 0.0f;
            if (hh >= 360.0f) hh = std::fmod(hh, 360.0f);
            int i = static_cast<int>(hh / 60.0f);
            if (i > 5) i = 5;
            float f = hh / 60.0f - static_cast<float>(i);
            float p = vp * (1.0f - sp);
            float q = vp * (1.0f - sp * f);
            float t = vp * (1.0f - sp * (1.0f - f));
            switch (i) {
                case 0: r = vp, g = t, b = p; break;
                case 1: r = q, g = vp, b = p; break;
                case 2: r = p, g = vp, b = t; break;
                case 3: r = p, g = q, b = vp; break;
                case 4: r = t, g = p, b = vp; break;
                default: r = vp, g = p, b = q; break;
            }
        }
    }
    r *= 255.0f;
    g *= 255.0f;
    b *= 255.0f;
    LOG_DEBUG("R-G-B: %f  %f  %f\n", r, g, b);
    if (R) *R = r;
    if (G) *G = g;
    if (B) *B = b;
}

void rgb_to_xyz(float* x, float* y, float* z, int r, int g, int b) {
    auto lin = [](int c) {
        double v = c / 255.0;
        v = v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
        return v * 100.0;
    };
    double R = lin(r), G = lin(g), B = lin(b);
    double X = 0.4124 * R + 0.3576 * G + 0.1805 * B;
    double Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
    double Z = 0.0193 * R + 0.1192 * G + 0.9505 * B;
    double S = X + Y + Z;
    float xo = 0.0f, yo = 0.0f, zo = 0.0f;
    if (S > 0.0) {
        xo = static_cast<float>(X / S);
        yo = static_cast<float>(Y / S);
        zo = static_cast<float>(Z / S);
    }
    if (x) *x = xo;
    if (y) *y = yo;
    if (z) *z = zo;
    LOG_DEBUG("%s----->  x  y : %f--%f\n", "rgb_to_xyz", xo, yo);
}

void xyz_to_rgb(float* R, float* G, float* B, float x, float y) {
    float z = 1.0f - x - y;
    float r = 1.577f * x - 0.5978f * y - 0.312f * z;
    float g = -0.5832f * x + 1.6152f * y + 0.1003f * z;
    float b = 0.0063f * x - 0.0174f * y + 1.2116f * z;
    LOG_DEBUG("xyz_to_rgb in x:%f y:%f z:%f", x, y, z);
    LOG_DEBUG("xyz_to_rgb components r:%f g:%f b:%f", r, g, b);
    // Out-of-gamut components are clamped, never mirrored into a different colour.
    auto scale = [](float c) {
        if (!(c > 0.0f)) return 0.0f;
        if (c > 1.0f) return 255.0f;
        return c * 255.0f;
    };
    float ro = scale(r), go = scale(g), bo = scale(b);
    LOG_DEBUG("xyz_to_rgb out R:%f G:%f B:%f", ro, go, bo);
    if (R) *R = ro;
    if (G) *G = go;
    if (B) *B = bo;
}
