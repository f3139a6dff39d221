// Radio channel list, identify and the board peripheral tests over MQTT (see mqtt_peripheral_cmd.h).
#include "app/mqtt_peripheral_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "board/can.h"
#include "board/channel.h"
#include "board/lorawan.h"
#include "board/nfc.h"
#include "board/rs485.h"
#include "board/rtc.h"
#include "common/log.h"
#include "common/timer.h"
#include "device/device.h"
#include "device/device_report.h"
#include "platform/db.h"
#include "platform/command.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// Serves requests about the gateway's own hardware: the radio channel list, identify, and tests of
// RS485, CAN, LoRaWAN, the clock chip and the NFC tag. mqtt_is_peripheral_cmd tells which codes
// belong here, and mqtt_handle_peripheral_cmd wraps the request in a ctx_t and switches to one
// handler. Handlers check the JSON items, call the board or device module and answer through the
// shared reply helpers, which derive the reply name from the command code. Nothing is kept here
// between requests; identify only raises flags that live elsewhere.
enum peripheral_cmd_e {
    E_CMD_SET_RF_CHANNEL = 65,
    E_CMD_GET_RF_CHANNEL = 66,
    E_CMD_DELETE_RF_CHANNEL = 67,
    E_CMD_IDENTIFY_DEV = 68,
    E_CMD_RS485_TEST = 71,
    E_CMD_LORAWAN_READ_REG = 73,
    E_CMD_RTC_READ_ID = 76,
    E_CMD_SET_RTC_TIME = 77,
    E_CMD_READ_RTC_TIME = 78,
    E_CMD_READ_RTC_BAT_VOL = 79,
    E_CMD_CAN_SEND = 80,
    E_CMD_NFC_READ = 82,
    E_CMD_NFC_WRITE = 83,
};

// Pointers are borrowed from the caller for one command. msgid is never null, so msgIdJson is what
// shows whether the request had an id.
struct ctx_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    int type;
    int code;
};

std::string gw_sn() {
    // strnlen keeps the read inside the array even if the serial number fills it with no
    // terminating zero.
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// The code must be one that mqttCmdName knows, because it returns nullptr for others and a
// std::string cannot be built from that.
std::string reply_name(const ctx_t& c) { return std::string(mqttCmdName(c.code)) + "Res"; }

cjson_ptr reply_for(const ctx_t& c) {
    cjson_ptr r(cJSON_CreateObject());
    if (r) cJSON_AddStringToObject(r.get(), "cmd", reply_name(c).c_str());
    return r;
}

// The text is not freed here, since its sources differ: send releases cJSON text with cJSON_free,
// and cmd_get_rf_channel uses free.
void send_text(const ctx_t& c, char* out) {
    if (!out) return;
    sendMQTTdata(c.client, out, static_cast<int>(strlen(out)), c.type);
}

void send(const ctx_t& c, cJSON* r) {
    if (!r) return;
    char* out = cJSON_Print(r);
    send_text(c, out);
    cJSON_free(out);
}

// "cmd", "msgId" (if given), "gwSn", "ack" true.
void reply_sn_ack(const ctx_t& c, bool ok = true) {
    cjson_ptr r = reply_for(c);
    if (!r) return;
    // A request without an id gets a reply without "msgId", whereas reply_msgid writes the field
    // as empty text.
    if (c.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", gw_sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", ok ? 1 : 0);
    send(c, r.get());
}

// Every whole channel number 0-65535 of the "data" array; other items are skipped.
template <class F>
void for_each_channel(const ctx_t& c, F f) {
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    // When "data" is not an array f is never called, so the set and delete commands go on with an
    // empty list.
    if (!cJSON_IsArray(data)) return;
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, data) {
        long long v = 0;
        if (json_int_in(it, 0, 0xFFFF, &v)) f(static_cast<uint16_t>(v));
    }
}

// The radio channel list is stored: its rows are written first, the list changed after.
void cmd_set_rf_channel(const ctx_t& c) {
    std::vector<uint16_t> channels;
    for_each_channel(c, [&](uint16_t ch) { channels.push_back(ch); });
    // The last argument separates the two uses of channel_change: true here, false in
    // cmd_delete_rf_channel.
    const bool ok = channel_change(channels, true);
    show_board_channle();
    reply_sn_ack(c, ok);
}

void cmd_get_rf_channel(const ctx_t& c) {
    char* out = get_rf_channle(c.client, c.msgIdJson ? c.msgid : nullptr);
    send_text(c, out);
    free(out);
}

void cmd_delete_rf_channel(const ctx_t& c) {
    std::vector<uint16_t> channels;
    for_each_channel(c, [&](uint16_t ch) {
        LOG_DEBUG("channel:%d", ch);
        // The wired channels are the board's, not the list's to lose.
        if (ch > 4) channels.push_back(ch);
    });
    reply_sn_ack(c, channel_change(channels, false));
}

// Exactly four hexadecimal digits.
bool dev_type_of(const cJSON* it, uint16_t* out) {
    // The length is checked first, so the two-byte buffer always matches the four digits. "0501"
    // gives the bytes 05 and 01, joined high byte first into 0x0501.
    if (!cJSON_IsString(it) || !it->valuestring || strlen(it->valuestring) != 4) return false;
    uint8_t b[2];
    if (HexStrToByteSafe(it->valuestring, b, 4, 2) != 0) return false;
    *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

void cmd_identify_dev(const ctx_t& c) {
    const cJSON* sn = cJSON_GetObjectItem(c.root, "gwSn");
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    // A request whose serial number is not this gateway's gets no reply at all, not even a false
    // ack.
    if (!cJSON_IsString(sn) || !sn->valuestring || gw_sn() != sn->valuestring || !cJSON_IsObject(data)) return;
    uint16_t devType = 0;
    long long channel = 0, address = 0;
    // A request naming no device is treated like one for another gateway: nothing to blink.
    if (!dev_type_of(cJSON_GetObjectItem(data, "devType"), &devType) ||
        !json_int_in(cJSON_GetObjectItem(data, "channel"), 0, 0xFFFF, &channel) ||
        !json_int_in(cJSON_GetObjectItem(data, "address"), 0, 255, &address))
        return;
    // Type 0xFFFF stands for the gateway itself, except with address 255, which goes to
    // identifyDevice like any ordinary device.
    if (devType == 0xFFFF && address != 255) {
        if (board_common_infor.boardBusType == FOUR_BUS) {
            identifyGwFlag.store(1);
        }
        else {
            // The flag is stored before the wake-up, so that the woken timer already finds it set.
            identifyGwLedFlag.store(1);
            system_timer_wake();
        }
    } else {
        device_infor_class d{};
        d.mDevType = devType;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint8_t>(address);
        identifyDevice(d, 0);
    }
    reply_sn_ack(c);
}

// "cmd", "msgId" (text), then what add() puts in.
template <class F>
void reply_msgid(const ctx_t& c, F add) {
    cjson_ptr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    add(r.get());
    send(c, r.get());
}

// rtcReadId, readRtcTime, readRtcBatVol: "data" and "ack" true, or "ack" false alone.
void cmd_rtc_read(const ctx_t& c, int kind) {
    char text[64] = {};
    // The buffer starts zeroed, and a negative result leaves "data" out of the reply.
    const bool ok = handl_rtc_data(text, kind) >= 0;
    reply_msgid(c, [&](cJSON* r) {
        if (ok) cJSON_AddStringToObject(r, "data", text);
        cJSON_AddBoolToObject(r, "ack", ok);
    });
}

void cmd_set_rtc_time(const ctx_t& c) {
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    if (!cJSON_IsString(data) || !data->valuestring) return;
    struct tm local{};
    // Only text that parses as a date and time reaches the date command and the clock chip;
    // anything else is logged, cut to 32 characters.
    if (parse_datetime_ymdhms(data->valuestring, &local) == 0) {
        // The system clock through the command runner, the clock chip in UTC.
        if (plat_run({"date", "-s", data->valuestring}) != 0) LOG_INFO("settimeofday failed:%s", "date refused");
        struct rtc_time r{};
        // Fields are copied one for one in the struct tm convention, with years from 1900 and
        // months from 0, so March 2025 is 125 and 2.
        r.tm_year = local.tm_year;
        r.tm_mon = local.tm_mon;
        r.tm_mday = local.tm_mday;
        r.tm_hour = local.tm_hour;
        r.tm_min = local.tm_min;
        r.tm_sec = local.tm_sec;
        set_rtc_time(r);
    } else {
        LOG_INFO("invalid rtc time:%.32s", data->valuestring);
    }
    reply_msgid(c, [](cJSON* r) { cJSON_AddBoolToObject(r, "ack", 1); });
}

// A string of at most 128 hex digits, even in number, as bytes; false otherwise.
bool hex_bytes(const cJSON* it, std::vector<uint8_t>* out, size_t* digits) {
    *digits = 0;
    if (!cJSON_IsString(it) || !it->valuestring) return false;
    // Counting stops at 129, enough to see that the limit is passed, so a text of 200 digits is
    // reported as 129. The largest accepted text, 128 digits, gives 64 bytes.
    const size_t n = strnlen(it->valuestring, 129);
    *digits = n;
    if (n > 128 || n % 2 != 0) return false;
    out->assign(n / 2, 0);
    return HexStrToByteSafe(it->valuestring, out->data(), static_cast<int>(n), static_cast<int>(n / 2)) == 0;
}

void cmd_rs485_test(const ctx_t& c) {
    // The answer goes out before the data is looked at, so this ack confirms receipt and says
    // nothing about the write.
    reply_msgid(c, [](cJSON* r) { cJSON_AddBoolToObject(r, "ack", 1); });
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    if (!cJSON_IsString(data)) return;
    std::vector<uint8_t> bytes;
    size_t digits = 0;
    const bool ok = hex_bytes(data, &bytes, &digits);
    LOG_DEBUG("data:%.128s,len:%d", data->valuestring, static_cast<int>(digits));
    if (!ok) {
        LOG_INFO("[%s] invalid rs485 data,len:%d", "RS485Test", static_cast<int>(digits));
        return;
    }
    const cJSON* type = cJSON_GetObjectItem(c.root, "type");
    if (!cJSON_IsString(type) || !type->valuestring) return;
    // Only the exact text "485A" selects the first port; any other type text selects RS485B, and a
    // missing one has already returned.
    rs485_write(bytes.data(), static_cast<uint16_t>(bytes.size()), strcmp(type->valuestring, "485A") == 0 ? RS485A : RS485B);
}

void cmd_can_send(const ctx_t& c) {
    // As in cmd_rs485_test, the ack is sent before the data is checked.
    reply_msgid(c, [](cJSON* r) { cJSON_AddBoolToObject(r, "ack", 1); });
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    if (!cJSON_IsString(data)) return;
    std::vector<uint8_t> bytes;
    size_t digits = 0;
    if (!hex_bytes(data, &bytes, &digits)) {
        LOG_INFO("[%s] invalid can data,len:%d", "canSend", static_cast<int>(digits));
        return;
    }
    // A classic CAN frame carries at most 8 data bytes, so from 10 given bytes the first 8 are
    // sent.
    can_write(bytes.data(), static_cast<uint8_t>(bytes.size() > 8 ? 8 : bytes.size()));
}

// "ack" first, then "cmd" and "msgId" (text).
void cmd_lorawan_read_reg(const ctx_t& c) {
    // The register is read before the reply is built, and a negative result becomes a false ack.
    const bool ok = lorawan_read_reg() >= 0;
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    cJSON_AddStringToObject(r.get(), "cmd", reply_name(c).c_str());
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    send(c, r.get());
}

constexpr long long kNfcAddrMax = 0xFFFFFFFF;  // the tag module refuses what lies past its memory

void cmd_nfc_read(const ctx_t& c) {
    const cJSON* addrItem = cJSON_GetObjectItem(c.root, "nfcAddr");
    long long addr = 0, length = 0;
    uint8_t bytes[256];
    // The address may be left out and is then 0, but one that is present must be valid. The length
    // limit of 256 equals the size of the buffer above.
    const bool asked = (!addrItem || json_int_in(addrItem, 0, kNfcAddrMax, &addr)) &&
                       json_int_in(cJSON_GetObjectItem(c.root, "dataLength"), 1, 256, &length);
    // nfc_read_data is called only after both numbers passed, so length cannot exceed the buffer.
    const bool ok = asked && nfc_read_data(static_cast<uint32_t>(addr), bytes, static_cast<int>(length)) == 0;
    std::string hex;
    if (ok) {
        // Two digits for each byte, so a full read of 256 bytes gives 512 characters.
        hex = hex_digits(bytes, static_cast<size_t>(length));
        LOG_DEBUG("pbuff:%s", hex.c_str());
    }
    reply_msgid(c, [&](cJSON* r) {
        if (ok) cJSON_AddStringToObject(r, "data", hex.c_str());
        cJSON_AddBoolToObject(r, "ack", ok);
    });
}

void cmd_nfc_write(const ctx_t& c) {
    long long addr = 0, length = 0;
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    std::vector<uint8_t> bytes;
    size_t digits = 0;
    // Here the address is required, unlike in cmd_nfc_read. The limit of 64 bytes matches the 128
    // digits that hex_bytes accepts.
    bool ok = json_int_in(cJSON_GetObjectItem(c.root, "nfcAddr"), 0, kNfcAddrMax, &addr) &&
              json_int_in(cJSON_GetObjectItem(c.root, "dataLength"), 1, 64, &length) &&
              hex_bytes(data, &bytes, &digits);
    if (cJSON_IsString(data)) LOG_DEBUG("dataLen:%d,length:%d", static_cast<int>(digits), static_cast<int>(length));
    // The digits must match the stated length exactly: dataLength 4 needs 8 digits. This keeps the
    // write from reading past the end of bytes.
    ok = ok && digits == static_cast<size_t>(2 * length) &&
         nfc_write_data(static_cast<uint32_t>(addr), bytes.data(), static_cast<int>(length)) == 0;
    reply_msgid(c, [&](cJSON* r) { cJSON_AddBoolToObject(r, "ack", ok); });
}

}  // namespace

bool mqtt_is_peripheral_cmd(int code) {
    // Covers 65 to 68, 71, 73, 76 to 80, 82 and 83, the same codes as the switch in
    // mqtt_handle_peripheral_cmd. The two must change together, because a code accepted here
    // without a case there would get no reply.
    return (code >= E_CMD_SET_RF_CHANNEL && code <= E_CMD_IDENTIFY_DEV) || code == E_CMD_RS485_TEST ||
           code == E_CMD_LORAWAN_READ_REG || (code >= E_CMD_RTC_READ_ID && code <= E_CMD_CAN_SEND) ||
           code == E_CMD_NFC_READ || code == E_CMD_NFC_WRITE;
}

void mqtt_handle_peripheral_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                int cmdType) {
    // A null id becomes empty text, which the reply helpers can hand to cJSON without a test.
    const ctx_t c{ClientFd, root, msgIdJson, msgid ? msgid : "", type, cmdType};
    switch (cmdType) {
    case E_CMD_SET_RF_CHANNEL: cmd_set_rf_channel(c); break;
    case E_CMD_GET_RF_CHANNEL: cmd_get_rf_channel(c); break;
    case E_CMD_DELETE_RF_CHANNEL: cmd_delete_rf_channel(c); break;
    case E_CMD_IDENTIFY_DEV: cmd_identify_dev(c); break;
    case E_CMD_RS485_TEST: cmd_rs485_test(c); break;
    case E_CMD_CAN_SEND: cmd_can_send(c); break;
    case E_CMD_RTC_READ_ID: cmd_rtc_read(c, R_RTC_ID); break;
    case E_CMD_SET_RTC_TIME: cmd_set_rtc_time(c); break;
    case E_CMD_READ_RTC_TIME: cmd_rtc_read(c, R_RTC_DATE); break;
    case E_CMD_READ_RTC_BAT_VOL: cmd_rtc_read(c, R_RTC_BAT_VOL); break;
    case E_CMD_LORAWAN_READ_REG: cmd_lorawan_read_reg(c); break;
    case E_CMD_NFC_READ: cmd_nfc_read(c); break;
    case E_CMD_NFC_WRITE: cmd_nfc_write(c); break;
    default: break;
    }
}
