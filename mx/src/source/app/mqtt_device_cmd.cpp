// Device command family of the single-bus program (see mqtt_device_cmd.h).
#include "app/mqtt_device_cmd.h"
#include "app/mqtt_search_cmd.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/mqtt_device_read.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "device/devParamerDb.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_sql.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "panel/panel.h"
#include "platform/db_change.h"
#include "platform/model_change.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

// Only this value of mqttSearchBusFlag refuses writes, configuration, renames and deletions. The
// read commands are stricter: they refuse on any non-zero value.
constexpr uint8_t kSearchRunning = 1;

// A null object gives a null item, so lookups can be chained without a check: the cJSON type tests
// applied to the result are false for null.
cJSON* item(const cJSON* obj, const char* name) { return obj ? cJSON_GetObjectItem(obj, name) : nullptr; }

// The low 16 bits of a JSON number (numbers out of the int range count as missing).
bool take_u16(const cJSON* obj, const char* name, uint16_t* out) {
    const cJSON* it = item(obj, name);
    long long v = 0;
    // On failure *out keeps its value, and the callers rely on this to carry a value over from the
    // previous entry. A number within int but above 16 bits is cut: 70000 is stored as 4464.
    if (!json_int_in(it, INT_MIN, INT_MAX, &v)) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Only the first four characters are handed to the conversion, so a longer text may carry more
// after the type; write_dev reads two further digits there. As in take_u16, a missing or
// non-string member leaves *out as it was.
bool take_type(const cJSON* obj, uint16_t* out) {
    const cJSON* it = item(obj, "devType");
    if (!cJSON_IsString(it) || !it->valuestring) return false;
    *out = static_cast<uint16_t>(hexStrToInt(it->valuestring, 4));
    return true;
}

// A msgId that is not a string is passed on as null. The result goes out as 1 or 0.
void send_ack(int fd, const char* name, const cJSON* msgIdJson, bool ok = true) {
    mqtt_send_simple_ack(fd, name, cJSON_IsString(msgIdJson) ? msgIdJson->valuestring : nullptr, ok ? 1 : 0);
}

// ---- writeDev ----

struct write_state_t {
    // Byte layout as apply_property fills it: 0 on/off, 1-2 dimmer, 3-4 CCT, 5 W, 6 amber, 13-24
    // the colour as twelve characters. The two-byte values have their high byte first.
    uint8_t dataBuf[32];
    // One bit per BIT_DPID_ value, telling which parts of dataBuf count. Zero means that there is
    // nothing to carry out.
    uint32_t mask;
};

// High byte first whatever the byte order of the processor: 1000 (0x03E8) is written as 03 E8.
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A colour is twelve hexadecimal digits (hue, saturation, value); anything else is not a colour.
bool is_colour_text(const char* s) {
    // The length is tested first so that the loop cannot run past the end of a short text.
    // Characters after the twelfth are not looked at; apply_property copies just the first twelve.
    if (!s || std::strlen(s) < 12) return false;
    for (int i = 0; i < 12; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    return true;
}

// Passes a reported input on at once instead of collecting it in the write state: a sensor type
// becomes a frame for the sensor module, any other type a key event for the panel module. A value
// that is not a number counts as 0.
void input_event(const device_infor_class& d, uint8_t dpid, const cJSON* value, const char* gwSn) {
    const int v = cJSON_IsNumber(value) ? mqtt_json_number_value(value, 0) : 0;
    if (is_sensor_type(d.mDevType)) {
        // Layout: type 0-1, channel 2-3, address 4-5, dpid 6, value 7-8, a zero at 9, then the
        // gwSn text from 10. The 28 bytes hold the longest frame, which is 10 + 17 = 27.
        uint8_t frame[10 + 18] = {};
        put_be16(frame, d.mDevType);
        put_be16(frame + 2, d.channel);
        put_be16(frame + 4, d.mDevAddr);
        frame[6] = dpid;
        put_be16(frame + 7, static_cast<uint16_t>(v));
        frame[9] = 0;
        // The text is cut at 17 characters and travels without a terminator, so the frame length
        // alone tells where it ends: 12 characters give a frame of 22 bytes, a null gwSn one of
        // 10.
        const size_t n = gwSn ? strnlen(gwSn, 17) : 0;
        if (n) std::memcpy(frame + 10, gwSn, n);
        sensorFrameWrite(frame, static_cast<uint16_t>(10 + n));
        LOG_DEBUG("udp illum value:%d", 0);
        return;
    }
    panel_key_event(d, gwSn, static_cast<uint8_t>(v), dpid, 0, PANEL_CONTRL_BY_DEVICE);
}

// Adds one property to the block shared by the whole request. A value writes its bytes and sets
// its bit, so different dpids add up and a repeated one overwrites the earlier value; an input
// goes straight to input_event and leaves the block alone.
void apply_property(write_state_t& w, const device_infor_class& d, const cJSON* prop, const char* gwSn) {
    uint16_t raw = 0;
    if (!take_u16(prop, "dpid", &raw)) return;
    const uint8_t dpid = static_cast<uint8_t>(raw);
    if (dpid >= 33) return;
    const cJSON* value = item(prop, "value");
    const bool number = cJSON_IsNumber(value);
    const int n = number ? mqtt_json_number_value(value, 0) : 0;
    switch (dpid) {
        case 20:
            w.mask |= 1u << BIT_DPID_ONOFF;
            if (cJSON_IsBool(value)) w.dataBuf[0] = cJSON_IsTrue(value) ? 1 : 0;
            break;
        case 22:
            w.mask |= 1u << BIT_DPID_DIMMER;
            // The cast keeps the low 16 bits. A value of 1000 leaves 03 in byte 1 and E8 in byte
            // 2.
            if (number) put_be16(w.dataBuf + 1, static_cast<uint16_t>(n));
            break;
        case 23:
            w.mask |= 1u << BIT_DPID_CCT;
            if (number) put_be16(w.dataBuf + 3, static_cast<uint16_t>(n));
            break;
        case 21:
            w.mask |= 1u << BIT_DPID_W;
            if (number) w.dataBuf[5] = static_cast<uint8_t>(n);
            break;
        case 27:
            w.mask |= 1u << BIT_DPID_AMBER;
            if (number) w.dataBuf[6] = static_cast<uint8_t>(n);
            break;
        case 24:
            // A text that is not a colour is dropped rather than sent as whatever the block held.
            if (cJSON_IsString(value) && !is_colour_text(value->valuestring)) break;
            w.mask |= 1u << BIT_DPID_RGB;
            // Copied as characters, not converted to numbers, and without a terminator. They fill
            // bytes 13 to 24 of the 32.
            if (cJSON_IsString(value)) std::memcpy(w.dataBuf + 13, value->valuestring, 12);
            break;
        // The actions replace the whole mask: an action cancels the values collected before it.
        case 25: w.mask = 1u << BIT_DPID_UP; break;
        // Order within a request matters: dpid 22 followed by 26 leaves only BIT_DPID_DOWN, while
        // 26 followed by 22 leaves both bits set.
        case 26: w.mask = 1u << BIT_DPID_DOWN; break;
        case 28: w.mask = 1u << BIT_DPID_CCT_DOWN; break;
        case 29: w.mask = 1u << BIT_DPID_CCT_UP; break;
        case 31: w.mask = 1u << BIT_DPID_STEP_UP; break;
        case 32: w.mask = 1u << BIT_DPID_STEP_DOWN; break;
        // These dpids are inputs, not outputs: no mask bit is set, so an entry made only of them
        // adds nothing to what is sent to a lamp.
        case 1:
        case 2:
        case 3:
        case 5:
            input_event(d, dpid, value, gwSn);
            break;
        default:
            break;
    }
}

// Walks the entries in order, hands each lamp's values to device_frame_deal as part of a package,
// then closes the package and acknowledges. The acknowledgement is 1 for any request that passes
// the two refusals below, even one with an empty list.
void write_dev(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn) {
    if (mqtt_bus_search_running()) {
        sendSearchBusData(fd, msgid_g);
        return;
    }
    // A deferred acknowledgement still waits for the bus, so new frames are refused. The refusal
    // is the answer; no writeDevRes follows it.
    if (mqtt_bus_busy()) {
        sendBusBusyData(fd, msgid_g);
        return;
    }
    const cJSON* data = item(root, "data");
    const int size = cJSON_IsArray(data) ? cJSON_GetArraySize(data) : 0;
    LOG_DEBUG("arrySize:%d", size);
    // One block serves the whole request. With a lamp type given, address 4 with dpid 22 = 1000
    // followed by an entry holding only address 5 sends 1000 to both, since the mask is not
    // cleared between entries.
    write_state_t w{};
    // The last entry carried out; it names the device for the broadcast and for the end of the
    // package after the loop.
    device_infor_class last{};
    // Values carry from entry to entry; an entry before any type or address was given is skipped.
    bool have_type = false, have_addr = false;
    uint16_t type = 0, addr = 0, channel = 0;
    int handled = 0;
    for (int i = 0; i < size; ++i) {
        const cJSON* e = cJSON_GetArrayItem(data, i);
        // The address is read before the type because the type text may add an instance number to
        // the address's high byte.
        if (take_u16(e, "address", &addr)) have_addr = true;
        const cJSON* t = item(e, "devType");
        if (take_type(e, &type)) {
            have_type = true;
            const size_t len = std::strlen(t->valuestring);
            // Characters five and six of a longer type text are an instance number in hexadecimal.
            // With address 5, "010203" gives type 0x0102 and instance 3, so the address becomes
            // 0x0305.
            if (len > 4) {
                const int instance = hexStrToInt(t->valuestring + 4, 2);
                // Instances outside 1 to 32 are ignored and the address stays as it was given.
                if (instance >= 1 && instance <= 32) addr = static_cast<uint16_t>(addr | instance << 8);
            }
        }
        // Without a channel the entry uses the previous entry's, or 0 if none was given yet.
        take_u16(e, "channel", &channel);
        if (!have_type || !have_addr) continue;
        device_infor_class d{};
        d.mDevAddr = addr;
        d.mDevType = type;
        d.channel = channel;
        const cJSON* props = item(e, "property");
        // The properties are collected whatever the type is, because a broadcast entry needs its
        // values after the loop even where no package frame is sent for it here.
        if (cJSON_IsArray(props)) {
            const cJSON* p = nullptr;
            cJSON_ArrayForEach(p, props) apply_property(w, d, p, gwSn);
        }
        // An empty mask carries out nothing; passed on, the registry would resend the lamp's
        // recorded level (off at start-up) for an entry with no valid property.
        if (is_gear_type(type) && w.mask) device_frame_deal(d, w.dataBuf, w.mask, CONTRL_CMD_PACKAGE, 0);
        last = d;
        ++handled;
    }
    if (handled > 0) {
        // The broadcast goes out once, after all entries, and only if the last entry carried out
        // has type 0xFFFF. It carries the mask as the whole request left it.
        if (last.mDevType == 0xFFFF) device_frame_deal(last, w.dataBuf, w.mask, CONTRL_CMD_BROADCAST, 0);
        // Closes the package. The mask is 0 because this call carries no values, and it is made
        // even when no entry was a lamp. A request in which no entry was carried out skips it.
        device_frame_deal(last, w.dataBuf, 0, CONTRL_CMD_PACKAGE_END, 0);
        LOG_DEBUG("deal packageEnd");
    }
    send_ack(fd, "writeDevRes", msgIdJson);
}

// ---- setDevParam ----

void fill_paramer(const cJSON* p, device_paramer_t* r, uint32_t* mask) {
    // Only a JSON number counts. An absent or mistyped member leaves its field and its mask bit
    // alone, so the mask tells a given 0 from a value not given.
    auto num = [&](const char* key, double* out) {
        const cJSON* it = item(p, key);
        if (!cJSON_IsNumber(it)) return false;
        *out = it->valuedouble;
        return true;
    };
    // The conversion goes through long long because casting a double straight to a narrower type
    // is undefined when the value does not fit. The casts below then keep the low bits: a fadeTime
    // of 300 becomes 44. A value that number_to_int refuses becomes 0.
    auto as_int = [](double v) -> long long {
        long long n = 0;
        return number_to_int(v, LLONG_MIN, LLONG_MAX, &n) ? n : 0;
    };
    double v = 0;
    // The comma joins both assignments into one statement under the if, so a field and its bit are
    // set together or not at all.
    if (num("address", &v)) r->address = static_cast<uint8_t>(as_int(v)), *mask |= UPDATE_ADDR;
    if (num("fadeTime", &v)) r->fadeTime = static_cast<uint8_t>(as_int(v)), *mask |= UPDATE_FADE_TIME;
    if (num("fadeRate", &v)) r->fadeRate = static_cast<uint8_t>(as_int(v)), *mask |= UPDATE_FADE_RATE;
    if (num("powerStatus", &v)) {
        r->powerStatus = static_cast<uint8_t>(as_int(v));
        *mask |= UPDATE_POWER_STATE;
        LOG_DEBUG("powerStatus:%d", r->powerStatus);
    }
    if (num("systemFailureStatus", &v)) {
        r->systemFailStatus = static_cast<uint8_t>(as_int(v));
        *mask |= UPDATE_SYSTEMFAIL_STATE;
        LOG_DEBUG("systemFailStatus:%d", r->systemFailStatus);
    }
    if (num("maxBrightness", &v)) r->maxBrightness = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_MAX_BRIGHTNESS;
    if (num("minBrightness", &v)) r->minBrightness = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_MIN_BRIGHTNESS;
    if (num("cctCool", &v)) r->coolCCT = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_COOL_CCT;
    if (num("cctWarm", &v)) r->warmCCT = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_WARM_CCT;
    if (num("phyCctCool", &v)) r->phyCoolCCT = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_PHY_COOL_CCT;
    if (num("phyCctWarm", &v)) r->phyWarmCCT = static_cast<uint16_t>(as_int(v)), *mask |= UPDATE_PHY_WARM_CCT;
    // The power values are floats and take v directly, which keeps their fraction.
    if (num("maxPower", &v)) r->maxPower = static_cast<float>(v), *mask |= UPDATE_MAX_POWER;
    if (num("standbyPower", &v)) r->standbyPower = static_cast<float>(v), *mask |= UPDATE_STANDBY_POWER;
    if (num("cctStep", &v)) r->cctStep = static_cast<uint8_t>(as_int(v)), *mask |= UPDATE_CCT_STEP;
    if (num("drivingCurrent", &v)) {
        const long long c = as_int(v);
        // Both limits are included. A current outside them, such as 99, leaves its bit clear, and
        // the other parameters of the entry still apply.
        if (c >= 100 && c <= 5000) {
            r->drivingCurrent = static_cast<uint16_t>(c);
            *mask |= UPDATE_DRIVE_CURRENT;
        } else {
            LOG_DEBUG("drivingCurrent invalid:%d", static_cast<int>(c));
        }
    }
    if (num("waringRuntimeMax", &v)) {
        r->runningTimeMax = static_cast<uint32_t>(as_int(v));
        *mask |= UPDATE_WARING_RUNNING_TIME;
        LOG_DEBUG("runningTimeMax:%d", static_cast<int>(r->runningTimeMax));
    }
    if (num("runtimeThresholds", &v)) {
        r->runningTimeThreshold = static_cast<uint32_t>(as_int(v));
        *mask |= UPDATE_RUNTEIM_THRESHOLDS;
        LOG_DEBUG("runningTimeThreshold:%d", static_cast<int>(r->runningTimeThreshold));
    }
    if (num("waringTemperatureMax", &v)) {
        r->tempMax = static_cast<uint16_t>(as_int(v));
        *mask |= UPDATE_WARING_TEMPERTURE;
        LOG_DEBUG("tempMax:%d", r->tempMax);
    }
    if (num("tempThresholds", &v)) {
        r->tempThreshold = static_cast<uint16_t>(as_int(v));
        *mask |= UPDATE_TEMP_THRESHOLDS;
        LOG_DEBUG("tempThreshold:%d", r->tempThreshold);
    }
}

// Configures the devices entry by entry and normally does not answer here: on success it records a
// pending mqttCmdConfigDevice, and mqtt_bus_busy can refuse further writes while that waits.
void set_dev_param(int fd, cJSON* root, const char* msgid_g) {
    if (mqtt_bus_search_running()) {
        sendSearchBusData(fd, msgid_g);
        return;
    }
    if (mqtt_bus_busy()) {
        sendBusBusyData(fd, msgid_g);
        return;
    }
    const cJSON* data = item(root, "data");
    const cJSON* list = cJSON_IsArray(data) ? data : nullptr;
    const cJSON* e = nullptr;
    // Declared outside the loop so that an entry without a type, channel or address takes the
    // previous entry's.
    device_infor_class d{};
    bool have_type = false, have_addr = false, stored = true;
    cJSON_ArrayForEach(e, list) {
        if (take_type(e, &d.mDevType)) have_type = true;
        take_u16(e, "channel", &d.channel);
        if (take_u16(e, "address", &d.mDevAddr)) have_addr = true;
        // Without a type and an address nothing names a device: the entry is skipped.
        if (!have_type || !have_addr) continue;
        // A fresh record for each entry: unlike the device's identification, parameters do not
        // carry over to the next device.
        device_paramer_t rec{};
        const cJSON* p = item(e, "paramer");
        if (cJSON_IsObject(p)) {
            uint32_t mask = 0;
            fill_paramer(p, &rec, &mask);
            // A failure is remembered and the loop goes on, so the later entries are still
            // configured although the request is answered as failed.
            if (device_configure(d, rec, mask) != 0) stored = false;
        }
        // Made for each named device, also for one without a "paramer" object. The empty mask
        // marks no field as changed.
        device_configure(d, rec, 0);
    }
    // A record the files did not take is answered at once: nothing of it went to the bus.
    if (!stored) {
        // A local status is filled in so that the shared mqtt_cmd_status is not overwritten; only
        // its channel is read.
        mqtt_cmd_status_t who{};
        who.ClientFd = fd;
        who.channel = mqtt_cmd_status.channel;
        mqtt_copy_text(who.msgid, sizeof who.msgid, msgid_g);
        send_mqtt_bak_data(who, "setDevParamRes", 0, false);
        return;
    }
    // The answer follows once the bus has taken the frames.
    mqtt_cmd_status_store(mqttCmdConfigDevice, fd, msgid_g, mqtt_cmd_status.channel, 0);
}

// ---- setDevName ----

void set_dev_name(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn) {
    // Only a running search refuses a rename. A pending acknowledgement does not, unlike in
    // writeDev and setDevParam.
    if (mqtt_bus_search_running()) {
        sendSearchBusData(fd, msgid_g);
        return;
    }
    const cJSON* data = item(root, "data");
    const cJSON* list = cJSON_IsArray(data) ? data : nullptr;
    const cJSON* e = nullptr;
    uint16_t type = 0, addr = 0, channel = 0;
    bool ok = true;
    cJSON_ArrayForEach(e, list) {
        take_type(e, &type);
        take_u16(e, "address", &addr);
        take_u16(e, "channel", &channel);  // the single bus is channel 0 when none is given
        std::printf("deviceType:%04X\n", type);
        const cJSON* name = item(e, "name");
        // The type, address and channel were already taken above, so an entry without a name still
        // sets them for the next one: an entry with only type and address followed by one with
        // only a name renames that device.
        if (!cJSON_IsString(name) || !name->valuestring) continue;
        device_infor_class d{};
        d.mDevAddr = addr;
        d.mDevType = type;
        d.channel = channel;
        safe_str_copy(d.devSn, sizeof d.devSn, gwSn ? gwSn : "");
        safe_str_copy(d.devName, sizeof d.devName, name->valuestring);
        LOG_DEBUG("dev name :%s", d.devName);
        // A failed rename turns the answer to 0 but does not stop the others; names already stored
        // stay stored.
        if (!update_device_name(d)) ok = false;
    }
    send_ack(fd, "setDevNameRes", msgIdJson, ok);
}

// ---- delDev ----

// The rows of every device named go first, one change per file; the parameter file, from which
// a start brings a device back, goes last: when an earlier file fails the devices stay
// everywhere. The registry and the sensor model forget them only once every file has. A file
// that is not open holds no rows to delete.
bool delete_device_rows(const std::vector<device_infor_class>& all) {
    // Runs the statements inside one change of the file. Only the commit's result decides success;
    // the statements' own results are not looked at.
    auto in_change = [](sqlite3* db, const auto& statements) {
        if (!db) return true;
        db_change change(db);
        statements();
        return change.commit() == SQLITE_OK;
    };
    // The writers of the device files are serialised: no other statement joins their changes.
    auto in_device_change = [&](sqlite3* db, const auto& statements) {
        // Held until in_change has returned, so the commit falls under the lock too.
        std::lock_guard<std::recursive_mutex> writer(devsql::write_mutex());
        return in_change(db, statements);
    };
    // The && chain stops at the first file whose commit fails: paramerSql is reached only once
    // devSql and sensorSql have committed or turned out not to be open.
    return in_device_change(devSql, [&] {
               for (const auto& d : all) del_device_name_db(d);
           }) &&
           in_change(sensorSql, [&] {
               // No lock is taken for this file here: del_dev already holds its turn when it
               // calls.
               for (const auto& d : all) delete_sensor_rows(d.mDevType, d.channel, d.mDevAddr, board_common_infor.boardSn);
           }) &&
           in_device_change(paramerSql, [&] {
               for (const auto& d : all) delete_dev_paramer_db(d);
           });
}

// Works in two steps: the entries are first gathered into a list without any lock, then the whole
// list is deleted from the files and, after that, from memory.
void del_dev(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid_g) {
    if (mqtt_bus_search_running()) {
        sendSearchBusData(fd, msgid_g);
        return;
    }
    const cJSON* data = item(root, "data");
    const cJSON* list = cJSON_IsArray(data) ? data : nullptr;
    const cJSON* e = nullptr;
    uint16_t addr = 0, channel = 0;
    bool have_addr = false;
    std::vector<device_infor_class> all;
    cJSON_ArrayForEach(e, list) {
        take_u16(e, "channel", &channel);
        if (take_u16(e, "address", &addr)) have_addr = true;
        // A new device for each entry, so the type does not carry over: every entry must give its
        // own devType, while the address and the channel may come from an earlier one.
        device_infor_class d{};
        // A deletion names its device: an entry before any address was given deletes nothing.
        if (!have_addr || !take_type(e, &d.mDevType)) continue;
        d.mDevAddr = addr;
        d.channel = channel;
        all.push_back(d);
    }
    bool ok = true;
    {
        // The sensor file's turn first, before the device files' writer lock, as a sensor change
        // takes it: the sensor rows do not join another thread's open change there, and the sensor
        // model is not changed under that change's copy.
        std::lock_guard<std::recursive_mutex> turn(model_change_turn(sensorSql));
        // A list that names no device counts as success and opens no change.
        ok = all.empty() || delete_device_rows(all);
        // The models in memory follow the files: if a commit failed, the registry and the sensor
        // model keep all the devices and the answer is 0.
        if (ok) {
            for (const auto& d : all) {
                delete_public_device_database(d, 0);
                LOG_DEBUG("delete addr :%d", d.mDevAddr);
                delete_sensor_all(d.mDevType, d.channel, d.mDevAddr, board_common_infor.boardSn);
            }
        }
    }
    // Sent after the block above has ended, so the sensor file's turn is not held while the client
    // is written to.
    send_ack(fd, "delDevRes", msgIdJson, ok);
}

}  // namespace

bool mqtt_bus_search_running() { return mqttSearchBusFlag.load() == kSearchRunning; }

// Only the bits in MQTT_CMD_BUS_BUSY_MASK count; a pending acknowledgement with another bit does
// not hold up the bus commands.
bool mqtt_bus_busy() { return (mqtt_cmd_status_pending() & MQTT_CMD_BUS_BUSY_MASK) != 0; }

// Picks the handler by the exact command name. Each handler sees to its own answer or refusal, so
// the 1 returned tells only that the name was recognised.
uint8_t mqtt_handle_device_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               const char* cmd) {
    if (!cmd) return 0;
    if (std::strcmp(cmd, "searchDev") == 0) {
        // There is no search check here: the command reaches its handler even while the search
        // flag is set.
        mqtt_search_dev_cmd(ClientFd, root, msgIdJson, msgid_g, gwSn, cmd);
        return 1;
    }
    if (std::strcmp(cmd, "readDev") == 0 || std::strcmp(cmd, "getDevParam") == 0) {
        // A stop being processed still holds the search's state: the reads wait for its end.
        if (mqttSearchBusFlag.load() != 0) sendSearchBusData(ClientFd, msgid_g);
        else mqtt_handle_device_read_cmd(ClientFd, root, msgIdJson, msgid_g, gwSn, cmd);
        return 1;
    }
    if (std::strcmp(cmd, "writeDev") == 0) {
        write_dev(ClientFd, root, msgIdJson, msgid_g, gwSn);
        return 1;
    }
    if (std::strcmp(cmd, "setDevParam") == 0) {
        // msgIdJson is not passed on because this answer may be sent later, when the JSON tree can
        // be gone; the text msgid_g is stored instead.
        set_dev_param(ClientFd, root, msgid_g);
        return 1;
    }
    if (std::strcmp(cmd, "setDevName") == 0) {
        set_dev_name(ClientFd, root, msgIdJson, msgid_g, gwSn);
        return 1;
    }
    if (std::strcmp(cmd, "delDev") == 0) {
        del_dev(ClientFd, root, msgIdJson, msgid_g);
        return 1;
    }
    return 0;
}
