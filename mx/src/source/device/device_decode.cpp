// Reply decoder of the single-bus registry.
#include "device/device_decode.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/mcu_cmd.h"
#include "device/devParamerDb.h"
#include "device/device.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"
#include "platform/number.h"

namespace {

constexpr uint8_t DALI_MASK = 0xFF;
constexpr int GEAR_TEMP_OFFSET = 60;  // the alarm bank keeps temperatures as degrees C + 60

// The alarm reply's 25 data bytes, in bank order.
struct device_waring_t {
    uint8_t gearRunTime1, gearRunTime2, gearRunTime3, gearRunTime4;
    uint8_t gearStartNum1, gearStartNum2, gearStartNum3;
    uint8_t externVol1, externVol2;
    uint8_t energyHz, powerRate;
    uint8_t fault, faultNum;
    uint8_t lowVol, lowVolNum, overVol, overVolNum;
    uint8_t powerOver, powerOverNum, tempOver, tempOverNum;
    uint8_t hotShutdonw, hotShutdonwN;
    uint8_t gearTemp, currentRate;
};
// The reply bytes are copied straight over this struct, so it must hold single-byte fields only. A
// wider field could bring padding and shift every field behind it.
static_assert(sizeof(device_waring_t) == 25, "the alarm block is 25 bytes");

// Holds just the pointer, not a copy: the table passed to device_decode_model_set must stay valid
// as long as replies are decoded.
std::atomic<const device_decode_model_t*> g_model{nullptr};
const device_decode_model_t& model() {
    // With no table set, callers get one whose entries are all null, so they test the entry they
    // need and not the table as well.
    static const device_decode_model_t none{};
    const device_decode_model_t* m = g_model.load();
    return m ? *m : none;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Walks the circular list until it is back at the head, which is no device itself. The caller
// holds the registry lock, and the returned pointer is good only while it is held. With byAc the
// byte is compared as 2a+1, so byte 11 finds short address 5; without it, byte 5 does. The whole
// 16-bit address takes part, so a record with a nonzero high address byte does not match.
public_device_t* find_record(uint16_t channel, uint8_t addrByte, bool byAc) {
    public_device_t* head = public_device_mutex.public_device;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.channel != channel || !is_gear_type(r->mDeviceInfor.mDevType)) continue;
        const uint16_t a = r->mDeviceInfor.mDevAddr;
        if (byAc ? (a * 2 + 1 == addrByte) : (a == addrByte)) return r;
    }
    return nullptr;
}

void report(const device_infor_class& dev, uint8_t dpid, const uint8_t* v, uint8_t len) {
    mqttReportData(dev, dpid, v, len);
}
void report16(const device_infor_class& dev, uint8_t dpid, uint16_t v) {
    uint8_t b[2];
    put16(b, v);
    report(dev, dpid, b, 2);
}
// The value part is fixed at 1000 because the level travels on its own as data point 22; a dimmed
// lamp therefore still reports its colour at full value.
void report_hsv(const device_infor_class& dev, uint16_t h, uint16_t s) {
    uint8_t b[6];
    put16(b, h);
    put16(b + 2, s);
    put16(b + 4, 1000);
    report(dev, 24, b, 6);
}

// Percentage of an arc level in 0.1 % steps; false for MASK (no level).
bool tenths_of_arc(uint8_t arc, uint16_t* tenths, uint8_t* pct) {
    const int p = dali_percent_of_arc(arc);
    // Both outputs stay untouched on false, so a caller must not read them then. Otherwise the
    // tenths are a whole percentage times ten: 50 % gives 500, and no finer step occurs.
    if (p < 0) return false;
    *pct = static_cast<uint8_t>(p);
    *tenths = static_cast<uint16_t>(p * 10);
    return true;
}

// Mirek is a million divided by kelvin, so 250 gives 4000 K. Zero is answered with 1000 K to avoid
// a division by zero.
uint16_t kelvin_of_mirek(uint16_t mirek) { return mirek == 0 ? 1000 : static_cast<uint16_t>(1000000u / mirek); }

// x and y as 16-bit fractions, high byte first; false when they lie outside the colour triangle.
bool hsv_of_xy(uint16_t xv, uint16_t yv, uint16_t* h, uint16_t* s) {
    const double x = xv / 65535.0, y = yv / 65535.0;
    // A coordinate of 0xFFFF becomes exactly 1.0 and fails here, so a masked x or y never reaches
    // the conversion. The sum test keeps the third coordinate, 1 - x - y, above zero.
    if (!(x < 1 && y < 1 && x + y < 1)) return false;
    double R = 0, G = 0, B = 0;
    xyz_to_rgb(&R, &G, &B, x, y);
    LOG_DEBUG("R:%f,G:%f,B:%f", R, G, B);
    float fh = 0, fs = 0, fv = 0;
    rgb_to_hsv(&fh, &fs, &fv, static_cast<float>(R), static_cast<float>(G), static_cast<float>(B));
    *h = static_cast<uint16_t>(fh);
    *s = static_cast<uint16_t>(fs);
    return true;
}

// Shared by the RGB and the xy lamps. The current pair is stored on each call, but a report is
// queued only when hue or saturation differs from the pair reported last, so repeated polling of a
// steady lamp stays silent.
void hsv_changed(public_device_t* r, uint16_t h, uint16_t s) {
    device_iot_data_class& io = r->mDeviceIotData;
    io.h_value = h;
    io.s_value = s;
    LOG_DEBUG("h_value:%04X", h);
    LOG_DEBUG("s_value:%04X", s);
    if (h != io.h_valueOld || s != io.s_valueOld) {
        io.h_valueOld = h;
        io.s_valueOld = s;
        report_hsv(r->mDeviceInfor, h, s);
    }
}

// Works from the level to the colour: d[0] is the arc level for every type, and the device type
// decides what the bytes behind it mean. Current values go into the record first, then each is
// compared with its Old twin to decide on a report. The registry lock is held throughout.
void status_2101(public_device_t* r, const uint8_t* d, device_status_bak_t& out) {
    device_iot_data_class& io = r->mDeviceIotData;
    device_data_class& cd = r->mDeviceData;
    const device_infor_class& dev = r->mDeviceInfor;
    const uint16_t type = dev.mDevType;
    uint16_t tenths = 0;
    uint8_t pct = 0;
    // MASK: the lamp tells no level; its record stays as it was.
    if (!tenths_of_arc(d[0], &tenths, &pct)) {
        LOG_DEBUG("addr:%d level MASK", dev.mDevAddr);
        // A reply without a level still proves that the lamp answers, so it is marked online. The
        // result stays the zero record and the colour bytes are not looked at.
        device_mark_online_from_reply(r, MCU_CMD_STATUS);
        return;
    }
    // On/off is taken from the record, where the lamp state reply puts it; it is not derived from
    // the level in this reply.
    io.status = cd.status;
    io.bright_value = tenths;
    cd.dimmer = pct;
    // An off lamp keeps its last level: switched on alone it goes back there.
    if (cd.dimmer) cd.dimmerOnOff = cd.dimmer;
    io.v_value = io.bright_value;
    LOG_DEBUG("bright_value:%d", io.bright_value);
    LOG_DEBUG("devType:%04X", type);
    // Type 0x0100 gets no level report, though its level is stored in the record like the others.
    // For the rest, the Old value moves together with the report, so each change is queued once.
    if (type != 0x0100 && io.bright_value != io.bright_valueOld) {
        io.bright_valueOld = io.bright_value;
        report16(dev, 22, io.bright_value);
    }
    switch (type) {
        case 0x0102: {
            // High byte first: 00 FA is 250 mirek, stored and reported as 4000 K.
            const uint16_t mirek = be16(d + 1);
            // 0xFFFF (MASK) carries no colour temperature.
            if (mirek != 0xFFFF) {
                cd.ctValue = kelvin_of_mirek(mirek);
                io.cct_value = cd.ctValue;
                LOG_DEBUG("cct_value:%d", io.cct_value);
                if (io.cct_value != io.cct_valueOld) {
                    io.cct_valueOld = io.cct_value;
                    report16(dev, 23, io.cct_value);
                }
            }
            break;
        }
        // The three types share their first three colour bytes. 0x0105 adds white in d[4], and
        // 0x0106 adds amber in d[5] as well; for 0x0103 those bytes are ignored.
        case 0x0103: case 0x0105: case 0x0106: {
            cd.rValue = d[1];
            cd.gValue = d[2];
            cd.bValue = d[3];
            if (type != 0x0103) {
                cd.wValue = d[4];
                io.white = d[4];
            }
            if (type == 0x0106) {
                cd.amber = d[5];
                io.amber = d[5];
                LOG_DEBUG("rValue:%d,g:%d,b:%d,w:%d,amber:%d", d[1], d[2], d[3], d[4], d[5]);
            } else {
                LOG_DEBUG("rValue:%d,g:%d,b:%d", d[1], d[2], d[3]);
            }
            float h = 0, s = 0, v = 0;
            // The computed v is dropped: brightness comes from the arc level, and taking it from
            // the RGB bytes would give a second, conflicting value.
            rgb_to_hsv(&h, &s, &v, d[1], d[2], d[3]);
            hsv_changed(r, static_cast<uint16_t>(h), static_cast<uint16_t>(s));
            if (type != 0x0103 && io.white != io.whiteOld) {
                io.whiteOld = io.white;
                report(dev, 21, &io.white, 1);
            }
            if (type == 0x0106 && io.amber != io.amberOld) {
                io.amberOld = io.amber;
                report(dev, 27, &io.amber, 1);
            }
            break;
        }
        case 0x0104: {
            // x and y come as the colour value then QUERY CONTENT DTR0: high byte first, as in
            // the scene reply.
            cd.xValue = be16(d + 1);
            cd.yValue = be16(d + 3);
            uint16_t h = 0, s = 0;
            if (!hsv_of_xy(cd.xValue, cd.yValue, &h, &s)) return;
            hsv_changed(r, h, s);
            break;
        }
        default:
            break;
    }
    // The row is filled from the record after the colour step, so it carries the values just
    // decoded together with older ones this reply did not touch, such as the colour temperature of
    // an RGB lamp.
    iot_device_t e{};
    e.devType = type;
    e.channel = dev.channel;
    e.address = static_cast<uint8_t>(dev.mDevAddr);
    e.status = io.status;
    e.bright_value = io.bright_value;
    e.cct_value = cd.ctValue;
    e.h_value = io.h_value;
    e.s_value = io.s_value;
    e.white = io.white;
    e.amber = io.amber;
    update_device_data_bus(e);
    device_mark_online_from_reply(r, MCU_CMD_STATUS);
    // While the flag is nonzero the record is filled but the caller gets no status result. The
    // result carries the raw arc level, not the percentage.
    if (read_device_init_flag.load() == 0) {
        out.dpid = 20;
        out.bakType = STATUS_BAK;
        out.value[0] = d[0];
    }
}

void lamp_7091(public_device_t* r, const uint8_t* d, device_status_bak_t& out) {
    r->mDeviceData.status = d[0];
    // Only the current level is cleared. The dimmer fields and bright_valueOld keep their values,
    // so the last level is still known, and the next status reply is compared with the level
    // reported last.
    if (d[0] == 0) r->mDeviceIotData.bright_value = 0;
    device_mark_online_from_reply(r, MCU_CMD_LAMP_STATE);
    LOG_DEBUG("addr:%d value:%d", r->mDeviceInfor.mDevAddr, d[0]);
    if (read_device_init_flag.load() == 0) {
        out.dpid = 20;
        out.value[0] = d[0];
        // The first reply taken with the flag at zero gives IDLE_STATUS and sets updateFlag; later
        // ones give STATUS_BAK for as long as that flag stays set.
        out.bakType = r->updateFlag ? STATUS_BAK : IDLE_STATUS;
        r->updateFlag = 1;
    }
}

// Scale factor of a metering bank: a signed power of ten from -6 to 6.
bool scale_of(uint8_t b, double* factor) {
    // The byte is two's complement: 0xFD is -3 and gives a factor of 0.001, while 0x07 is out of
    // range and rejects the whole reading.
    const int n = static_cast<int8_t>(b);
    if (n < -6 || n > 6) return false;
    *factor = std::pow(10.0, n);
    return true;
}

// One decoder for two readings, told apart by parm: 0xCB0B is power, kept in the record and the
// database, and other values are an energy counter, turned into a difference for the result. d[0]
// is the scale and the value starts at d[1], high byte first.
void energy_7092(public_device_t* r, const uint8_t* d, uint16_t parm, device_status_bak_t& out) {
    // Set before any check, so the record counts as read even when the value turns out to be
    // unusable.
    r->paramerInit = 1;
    double factor = 1;
    if (!scale_of(d[0], &factor)) return;
    bool allFF = true;
    for (int i = 1; i <= 6; ++i) allFF = allFF && d[i] == 0xFF;
    if (allFF) return;
    device_iot_data_class& io = r->mDeviceIotData;
    if (parm == 0xCB0B) {
        // The power is a signed 32-bit value. Four 0xFF bytes followed by zeros pass the test
        // above, but become -1 here and are dropped by the negative branch below. The first byte
        // is widened to unsigned before the shift, so a set top bit cannot overflow an int.
        const int32_t raw = static_cast<int32_t>(static_cast<uint32_t>(d[1]) << 24 | d[2] << 16 | d[3] << 8 | d[4]);
        const double power = raw * factor;
        LOG_DEBUG("[%s] energyNew:%f,standbyParm:%04x", "update_device_status", power, parm);
        // The measured power is kept beside the lamp's rating: a dimmed or switched-off lamp's
        // reading must not replace the rating the energy estimates use. It goes to the bus
        // read's reply and to the row.
        device_paramer_t& p = r->device_paramer;
        if (power > 0) {
            r->meteredPower = static_cast<float>(power);
            // Only a standby power of exactly 0.5 is lowered: with a reading of 0.3 it becomes
            // 0.01, while any other stored value is kept.
            if (power < p.standbyPower && power < 1.0 && p.standbyPower == 0.5f) p.standbyPower = 0.01f;
        } else if (power == 0) {
            r->meteredPower = 0.01f;
            p.standbyPower = 0.01f;
        } else {
            return;
        }
        // The measured power replaces maxPower in this copy only, and the record keeps its rating.
        // The copy is made after the standby power was adjusted, so that change reaches the
        // database too.
        device_paramer_t row = p;
        row.maxPower = r->meteredPower;
        update_maxpower_paramer_db(r->mDeviceInfor, row);
        return;
    }
    // The switch covers the energy counter alone; power readings have been handled and returned by
    // now, whatever its setting.
    if (get_gateway_energy_gather_enable() != 1) return;
    io.energyNew = 0;
    uint64_t raw = 0;
    // Six bytes make a 48-bit counter, which needs the 64-bit variable; a double holds such a
    // value exactly before scaling.
    for (int i = 1; i <= 6; ++i) raw = raw << 8 | d[i];
    const double energy = static_cast<double>(raw) * factor;
    LOG_DEBUG("[%s] energyNew:%f,energyOld:%f", "update_device_status", energy, io.energyOld);
    if (!(energy > 0)) return;
    out.dpid = 30;
    r->energyFlag |= 0x01;
    // The first reading only sets the base and yields a difference of 0. A reading below the old
    // one, as after a counter restart, also yields 0, and the assignment at the end moves the base
    // down to it so that counting goes on from there.
    if (io.energyOld == 0)
        io.energyOld = energy;
    else if (energy > io.energyOld)
        io.energyNew = energy - io.energyOld;
    out.bakType = ENERGY_VALUE;
    out.mDeviceInfor = r->mDeviceInfor;
    const double whole = std::floor(io.energyNew);
    // A difference beyond 2^63 (48-bit readings scaled by up to 10^6) saturates.
    const auto energyInt = static_cast<uint64_t>(number_clamp(whole, 0, LLONG_MAX));
    const auto decimal = number_clamp_to<uint16_t>((io.energyNew - whole) * 1000.0);
    LOG_DEBUG("[%s] energyInt:%lld", "update_device_status", static_cast<long long>(energyInt));
    LOG_DEBUG("[%s]decimal:%d", "update_device_status", decimal);
    // The whole part takes eight bytes and is left out when zero, so the place of the thousandths
    // varies. From 120.0 to 121.25 the result is 1 in bytes 0..7 and 250 in bytes 8..9; a
    // difference of 0.25 puts 250 in bytes 0..1.
    int at = 0;
    if (energyInt != 0) {
        for (int i = 0; i < 8; ++i) out.value[i] = static_cast<uint8_t>(energyInt >> (8 * (7 - i)));
        at = 8;
    }
    put16(out.value + at, decimal);
    io.energyOld = energy;
}

void serial_70ff(public_device_t* r, const uint8_t* d) {
    char sn[17];
    // Each call writes two hex digits and a terminator, and the next call overwrites that
    // terminator. Eight bytes thus fill 16 characters and the last terminator lands in sn[16],
    // which is why 17 bytes are copied on.
    for (int i = 0; i < 8; ++i) snprintf(sn + 2 * i, 3, "%02X", d[i]);
    std::memcpy(r->mDeviceInfor.uniqueSn, sn, sizeof sn);
    std::memcpy(r->device_paramer.sn, sn, sizeof sn);
    // While searchFlag is 2 the serial number is kept in the record only and no database row is
    // written.
    if (bus_cmd_t.searchFlag.load() != 2) insert_dev_paramer_db(r->mDeviceInfor, r->device_paramer);
    r->mDeviceInfor.isUniqueId = 1;
    r->gearInitFlag = 1;
}

// The result is built up in a fixed layout: run time in value[3..6], the failure mark in [9], the
// failure count in [10] and the temperature in [21]. Each alarm adds its own bit, so one reply can
// carry several.
void alarms_35ff(public_device_t* r, const uint8_t* d, uint16_t len, device_status_bak_t& out) {
    // len is the data length given by the caller. The struct copy below reads 25 bytes, so
    // anything shorter is refused before the record is touched.
    if (get_gateway_energy_gather_enable() != 1 || len <= 24) return;
    r->alarmInfoFlag = 1;
    out.dpid = 31;
    out.mDeviceInfor = r->mDeviceInfor;
    device_waring_t w;
    std::memcpy(&w, d, sizeof w);
    const uint8_t hz = w.energyHz, fault = w.fault, faultNum = w.faultNum;
    const uint8_t raw = w.gearTemp;
    LOG_DEBUG("[%s] HZ:%d,fault:%d,gearTemp:%d", "update_device_status", hz, fault, raw);
    const device_paramer_t& p = r->device_paramer;
    // MASK is no reading.
    int temp = raw == DALI_MASK ? 0 : raw;
    if (temp > GEAR_TEMP_OFFSET) {
        temp -= GEAR_TEMP_OFFSET;
        LOG_DEBUG("[%s] gearTemp:%d,tempThreshold:%d", "update_device_status", temp, p.tempThreshold);
    }
    uint32_t bits = 0;
    const uint32_t seconds = static_cast<uint32_t>(w.gearRunTime1) << 24 | w.gearRunTime2 << 16 |
                             w.gearRunTime3 << 8 | w.gearRunTime4;
    // The threshold is in hours, the bank counts seconds.
    if (seconds != 0 && p.runningTimeThreshold <= seconds / 3600) {
        bits |= GEAR_RUNNING_TIME_T;
        std::memcpy(out.value + 3, d, 4);
    }
    if (fault == 1) {
        bits |= GEAR_FAILURE_T;
        out.value[9] = 9;
    }
    // 0 means no failure was counted and 255 is MASK, so neither is a count to report.
    if (faultNum >= 1 && faultNum <= 254) {
        bits |= GEAR_FAILURE_NUM_T;
        out.value[10] = faultNum;
    }
    // A threshold below 41 is not used and tempMax decides instead. There a temperature of 0,
    // which also stands for no reading, must be excluded by hand; in the other branch it cannot
    // reach 41 anyway.
    if (p.tempThreshold < 41 ? (temp != 0 && temp >= p.tempMax) : (temp >= p.tempThreshold))
        bits |= GEAR_TEMPERATRUE_T;
    out.value[21] = static_cast<uint8_t>(temp);
    out.waringType = bits;
    // The data point, device and temperature are filled in regardless; it is bakType that tells
    // the caller whether there is an alarm.
    if (bits) out.bakType = WARING_VALUE;
}

// Merges the reply into the stored parameters: zero level bytes and unusable colour temperatures
// leave the old value standing, so a partly empty reply does not wipe the configuration. The
// merged set is then written to the database as a whole.
void params_7003(public_device_t* r, const uint8_t* d) {
    device_paramer_t& p = r->device_paramer;
    const uint16_t type = r->mDeviceInfor.mDevType;
    // Zero powers get small defaults before the row is saved.
    if (p.standbyPower == 0) p.standbyPower = 0.01f;
    if (p.maxPower == 0) p.maxPower = 10.0f;
    LOG_DEBUG("devType:%04X", type);
    uint16_t t = 0;
    uint8_t pct = 0;
    // Levels in 0.1 % as the status replies convert them; the power-on and failure levels stay
    // arc levels, the form the configuration writes them in.
    if (d[0] && tenths_of_arc(d[0], &t, &pct)) p.maxBrightness = t;
    if (d[1] && tenths_of_arc(d[1], &t, &pct)) p.minBrightness = t;
    if (d[3]) p.powerStatus = d[3];
    // One byte holds both settings: 0x47 gives fade time 4 and fade rate 7.
    p.fadeTime = static_cast<uint8_t>(d[2] >> 4);
    p.fadeRate = static_cast<uint8_t>(d[2] & 0x0F);
    auto cct = [&](const uint8_t* q, uint16_t& field) {
        const uint16_t m = be16(q);
        // Zero would divide by zero and 0xFFFF is MASK; both keep the stored temperature.
        if (m != 0 && m != 0xFFFF) field = static_cast<uint16_t>(1000000u / m);
    };
    // The level for a system failure has no fixed place: it is d[4], d[6], d[9] or d[8] depending
    // on the type. A type not listed keeps its stored value.
    switch (type) {
        case 0x0100: case 0x0101:
            p.systemFailStatus = d[4];
            break;
        case 0x0102:
            p.systemFailStatus = d[6];
            cct(d + 4, p.powerCCT);
            cct(d + 7, p.systemFailCCT);
            cct(d + 9, p.phyCoolCCT);
            cct(d + 11, p.phyWarmCCT);
            cct(d + 13, p.coolCCT);
            cct(d + 15, p.warmCCT);
            LOG_DEBUG("cct_value:%d", p.coolCCT);
            break;
        case 0x0103: case 0x0105: case 0x0106:
            p.systemFailStatus = d[9];
            break;
        case 0x0104:
            p.systemFailStatus = d[8];
            break;
        default:
            break;
    }
    LOG_DEBUG("device_paramer sn:%s", p.sn);
    insert_dev_paramer_db(r->mDeviceInfor, p);
    r->paramerInit = 1;
}

// What the scene and group replies leave for the model check after the registry lock is let go.
struct membership_check_t {
    bool scene = false, group = false;
    uint8_t sceneNo = 0;
    uint16_t groups = 0;
    // A copy, not a pointer to the record: it is used after the lock is released, when the record
    // may have changed or gone.
    device_infor_class dev{};
};

// d[0] is the scene number and d[1] the level stored for it. The record's onBusGroupSceneFlag
// chooses between noting the membership in the parameters and having it checked against the
// lighting model later.
void scene_7004(public_device_t* r, const uint8_t* d, membership_check_t& chk) {
    r->sceneInitFlag = 1;
    LOG_DEBUG("scene level:%x", d[1]);
    const uint8_t scene = d[0] & 0x0F;
    // Scene 15 is the last of 0..15, so its reply ends the read, whether or not the lamp holds
    // that scene.
    if (d[0] == 15) r->daliGrpAndSceneFlag = 1;
    // MASK as a scene level means the lamp is not in the scene, so there is nothing to note or
    // check. onBusGroupSceneFlag stays set in that case.
    if (d[1] == DALI_MASK) return;
    if (r->onBusGroupSceneFlag) {
        r->onBusGroupSceneFlag = 0;
        // Scenes come one per reply, so each adds its bit to those already there: scene 3 adds
        // 0x0008.
        r->device_paramer.sceneId = static_cast<uint16_t>(r->device_paramer.sceneId | (1u << scene));
        LOG_DEBUG("device_paramer.sceneId:%04X,sceneId:%d", r->device_paramer.sceneId, scene);
        return;
    }
    chk.scene = true;
    chk.sceneNo = scene;
    chk.dev = r->mDeviceInfor;
}

void group_7005(public_device_t* r, const uint8_t* d, membership_check_t& chk) {
    r->groupInitFlag = 1;
    // Low byte first, unlike the other 16-bit values here: bytes 05 80 give 0x8005, which is
    // groups 0, 2 and 15.
    const uint16_t groups = static_cast<uint16_t>(d[0] | d[1] << 8);
    LOG_DEBUG("groupValue:%04X", groups);
    if (r->onBusGroupSceneFlag) {
        r->device_paramer.groupId = groups;
        r->onBusGroupSceneFlag = 0;
        LOG_DEBUG("device_paramer.groupId:%d", r->device_paramer.groupId);
        return;
    }
    r->device_paramer.groupId = 0;
    chk.group = true;
    chk.groups = groups;
    chk.dev = r->mDeviceInfor;
}

// Membership only is compared: the stored scene values went through lossy conversions, and a
// rounding difference must not remove a scene the lamp rightly holds.
void check_memberships(const membership_check_t& chk) {
    // Fetched once, so the lookup and the removal come from the same table even if another is set
    // meanwhile.
    const auto& m = model();
    const uint8_t sa = static_cast<uint8_t>(chk.dev.mDevAddr);
    if (chk.scene && m.scene_lists_device && m.delete_gear_scene) {
        LOG_DEBUG("scene id:%d", chk.sceneNo);
        if (m.scene_lists_device(chk.sceneNo, chk.dev) != 1) m.delete_gear_scene(chk.sceneNo, sa);
    }
    if (chk.group && m.group_lists_device && m.delete_group_frame)
        for (uint8_t g = 0; g < 16; ++g) {
            if (!(chk.groups & (1u << g))) continue;
            LOG_DEBUG("group id:%d", g);
            // The two removal calls take different address forms: the scene call gets the short
            // address, this one the address byte, so lamp 5 is passed as 11.
            if (m.group_lists_device(g, chk.dev) != 1) m.delete_group_frame(g, static_cast<uint8_t>(sa * 2 + 1));
        }
}

// The order of the tests matters. 0x0C also has bit 2 set, so it must be tested before the 0x06
// mask or it would give 2 instead of 3. Value 8 counts only when it stands alone: 0x0A gives 2
// through bit 1.
uint8_t occupancy_kind(uint8_t v) {
    if (v == 8) return 1;
    if (v & 1) return 2;
    if (v == 0x0C) return 3;
    if (v & 0x06) return 2;
    return 0;
}

// Filled under the registry lock and used after it is released, so that the ring write and the
// panel action need no record.
struct input_side_t {
    bool sensor = false;
    uint8_t sensorDpid = 0;
    bool panel = false;
    bool panelSkip = false;
    uint8_t key = 0, event = 0, position = 0;
    device_infor_class dev{};
};

// One DALI-2 input event; true when a record took it.
bool input_0103(const uint8_t* d, uint8_t addr, uint16_t instType, device_status_bak_t& out, input_side_t& side) {
    public_device_t* head = public_device_mutex.public_device;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        device_infor_class& dev = r->mDeviceInfor;
        // Only the low address byte is compared, because the high byte of an input device's
        // address may be nonzero.
        if (is_gear_type(dev.mDevType) || (dev.mDevAddr & 0xFF) != addr) continue;
        LOG_DEBUG("cur devType:%04X,addr :%d,instanceNo:%d,input instanceNo:%d", dev.mDevType, dev.mDevAddr,
                  dev.instanceNo, d[0]);
        if ((instType == 3 || instType == 31) && dev.mDevType == 0x0201 && dev.instanceNo == d[0]) {
            LOG_DEBUG("[%s]move sensor value[1]:%d,value[2]%d", "update_device_status", d[1], d[2]);
            const uint8_t kind = occupancy_kind(d[2]);
            LOG_DEBUG("move sensor addr:%04X,dpid:%d", dev.mDevAddr, kind);
            out.mDeviceInfor = dev;
            if (kind == 3) {
                out.dpid = 3;
                // A repeated event of kind 3 gives no new status result, but it is still handed to
                // the sensor ring below.
                if (r->mDeviceData.status != 3) {
                    r->mDeviceData.status = 3;
                    out.bakType = STATUS_BAK;
                }
            } else {
                r->mDeviceData.status = kind;
                out.dpid = kind;
                out.bakType = STATUS_BAK;
            }
            out.value[0] = 0;
            side.sensor = true;
            side.sensorDpid = kind;
            side.dev = dev;
            return true;
        }
        if (instType == 4 && dev.mDevType == 0x0202 &&
            (((dev.mDevAddr >> 8) != 0 && dev.instanceNo == d[0]) || (dev.mDevAddr >> 8) == 0)) {
            r->mDeviceIotData.bright_value = be16(d + 1);
            out.mDeviceInfor = dev;
            out.dpid = 4;
            out.bakType = STATUS_BAK;
            out.value[0] = d[1];
            out.value[1] = d[2];
            LOG_DEBUG("mDevType:%04X,addr:%d,bright_value:%d", dev.mDevType, dev.mDevAddr,
                      r->mDeviceIotData.bright_value);
            side.sensor = true;
            // The ring uses number 3 for a light level although the result uses data point 4.
            // Occupancy kind 3 has the same number, so a reader of the ring must look at the
            // device type too.
            side.sensorDpid = 3;
            side.dev = dev;
            return true;
        }
        if ((instType == 1 || instType == 2) && dev.mDevType >= 0x0300 && dev.mDevType <= 0x03FF) {
            // Instance 0xFF and type 0x0300 stand for the whole panel and accept events from every
            // instance; other records take only their own.
            if (dev.instanceNo != 0xFF && dev.instanceNo != d[0] && dev.mDevType != 0x0300) continue;
            out.mDeviceInfor = dev;
            out.bakType = STATUS_BAK;
            side.dev = dev;
            if (instType == 2) {
                out.dpid = 4;
                out.value[0] = 1;
                out.value[1] = d[2];
                side.key = 1;
                side.event = 4;
                side.position = d[2];
                side.panel = true;
                // An unchanged knob position is no new action (kept per knob).
                side.panelSkip = r->knobValue == d[2] + 1u;
                r->knobValue = static_cast<uint16_t>(d[2] + 1u);
                return true;
            }
            // Instances count from 0 and keys from 1, so instance 0 is key 1.
            side.key = static_cast<uint8_t>(d[0] + 1);
            out.value[0] = side.key;
            switch (d[2]) {
                case 0x02: out.dpid = 1; side.event = 1; break;
                case 0x09: out.dpid = 2; side.event = 2; break;
                case 0x05: out.dpid = 3; side.event = 3; break;
                // Handled as a long press for the panel action, but with an idle result, so it
                // produces no further status for the caller.
                case 0x0B: out.bakType = IDLE_STATUS; side.event = 2; break;
                case 0x0C: out.dpid = 5; side.event = 5; break;
                default: side.event = 0; break;
            }
            side.panel = side.event != 0;
            LOG_DEBUG("keyNo:%d,dpid:%d", side.key, out.dpid);
            return true;
        }
    }
    return false;
}

// While the engine cannot take events (a bus operation, start-up, a sensor command changing the
// rules) nothing is written, so the ring never fills with events that would only be dropped.
void sensor_ring_write(const input_side_t& side, const uint8_t* d) {
    if (mqttSearchBusFlag.load() || gDaliCmdFlagObj.onlineSearchDevice.load() || entry_system_flag.load() != 1 ||
        (mqtt_cmd_status_pending() & mqttSensorHandle))
        return;
    // The record is type, channel and address high byte first, then the data point, two value
    // bytes, a zero and the board serial number. The serial number has no terminator; the record
    // length marks its end, 26 bytes for a full 16 characters.
    uint8_t rec[64] = {0};
    put16(rec, side.dev.mDevType);
    put16(rec + 2, side.dev.channel);
    put16(rec + 4, side.dev.mDevAddr);
    rec[6] = side.sensorDpid;
    rec[7] = d[1];
    rec[8] = d[2];
    rec[9] = 0;
    // The bound keeps the read within 16 characters when the serial number fills them without a
    // terminator.
    const size_t snLen = strnlen(board_common_infor.boardSn, 16);
    std::memcpy(rec + 10, board_common_infor.boardSn, snLen);
    sensorFrameWrite(rec, static_cast<uint16_t>(10 + snLen));
}

}  // namespace

void device_decode_model_set(const device_decode_model_t* m) { g_model.store(m); }

device_status_bak_t update_device_status_n(uint32_t ca, const uint8_t* in, uint16_t size, uint16_t parm,
                                           uint16_t cmd) {
    if (!in) return device_status_bak_t{};
    uint8_t d[64] = {0};
    // The decoders read fixed offsets, up to d[24] for the alarms, without knowing the size. The
    // zeroed 64-byte buffer keeps those reads inside valid memory for any input length.
    std::memcpy(d, in, size < sizeof d ? size : sizeof d);
    return update_device_status(ca, d, parm, cmd);
}

// Finds the record and decodes under the registry lock, and leaves calls to the model, the ring
// and the panel until after it. A reply for an unknown device or command changes nothing and
// returns the zero record.
device_status_bak_t update_device_status(uint32_t ca, const uint8_t* d, uint16_t parm, uint16_t cmd) {
    device_status_bak_t out{};
    if (!d || !public_device_mutex.public_device) return out;
    // For example, 0x0001000B is channel 1 and address byte 11, which is short address 5 in the
    // replies that use the 2a+1 form.
    const uint8_t addr = static_cast<uint8_t>(ca & 0xFF);
    const uint16_t channel = static_cast<uint16_t>((ca >> 16) & 0xFF);
    membership_check_t chk;
    input_side_t side;
    bool input = false;
    device_lock_entry();
    switch (cmd) {
        case MCU_CMD_STATUS:
            if (public_device_t* r = find_record(channel, addr, true)) status_2101(r, d, out);
            break;
        case MCU_CMD_LAMP_STATE:
            if (public_device_t* r = find_record(channel, addr, true)) lamp_7091(r, d, out);
            break;
        case MCU_CMD_BANK_REPLY:
            if (public_device_t* r = find_record(channel, addr, true)) energy_7092(r, d, parm, out);
            break;
        case 0x70FF:
            if (public_device_t* r = find_record(channel, addr, true)) serial_70ff(r, d);
            break;
        case 0x35FF:
            if (public_device_t* r = find_record(channel, addr, true)) alarms_35ff(r, d, parm, out);
            break;
        case MCU_CMD_DEVICE_PARAMS:
            if (public_device_t* r = find_record(channel, addr, false)) params_7003(r, d);
            break;
        case MCU_CMD_SCENE_DATA:
            if (public_device_t* r = find_record(channel, addr, false)) scene_7004(r, d, chk);
            break;
        case MCU_CMD_GROUP_DATA:
            if (public_device_t* r = find_record(channel, addr, false)) group_7005(r, d, chk);
            break;
        case MCU_CMD_INPUT_EVENT:
            input = input_0103(d, addr, parm, out, side);
            break;
        default:
            break;
    }
    device_unlock_entry();
    // Runs for every command, but chk is filled only by the scene and group replies, so for the
    // others it does nothing. It must stay behind the unlock, because the model calls may take
    // time or locks of their own.
    check_memberships(chk);
    if (input && side.sensor) sensor_ring_write(side, d);
    if (input && side.panel && !side.panelSkip && model().panel_action)
        model().panel_action(side.dev, side.key, side.event, side.position);
    return out;
}
