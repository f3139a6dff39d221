// Network state, time zone, RTC and the factory-reset step of the single-bus program.
#include "board/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/key_led.h"
#include "board/sda.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "group/group.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/db_savepoint.h"
#include "platform/paths.h"
#include "platform/rtc.h"
#include "platform/test_knobs.h"
#include "scene/scene.h"
#include "udp/multicast.h"
#include "platform/text.h"
#include "device/reset_steps.h"

namespace {
// Every interface query below goes to this one bridge, so the MAC, address, mask and broadcast
// address kept in board_common_infor all describe the same interface.
constexpr const char* kIfName = "br-lan";
constexpr const char* kRtcPath = "/dev/rtc0";
// A TZ value counts hours west of Greenwich as positive, so this text means eight hours ahead of
// UTC. The display text for the same zone is therefore "UTC+08:00", as get_system_timezone stores
// it.
constexpr const char* kDefaultTz = "UTC-08:00\n";

// Owns a datagram socket that serves only as a handle for the interface ioctls, and closes it on
// every return path. A failed socket() leaves fd negative, so check it before use. Do not copy a
// Sock: both copies would close the same descriptor.
struct Sock {
    int fd;
    Sock() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Sock() {
        if (fd >= 0) close(fd);
    }
};

// Runs one address ioctl and writes the result as dotted text. Address, netmask and broadcast
// requests can share it because ifreq keeps all three in one union, so ifr_addr reads whichever
// was asked for. raw receives the address in network byte order. When the ioctl fails, out and raw
// stay untouched.
bool read_if_addr(int fd, unsigned long request, char* out, size_t size, uint32_t* raw = nullptr) {
    struct ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", kIfName);
    if (ioctl(fd, request, &ifr) != 0) return false;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    if (raw) *raw = sin->sin_addr.s_addr;
    return inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(size)) != nullptr;
}

// On false the caller's string keeps its old value. An existing but empty file gives true with
// empty text, which is why get_system_timezone tests for emptiness as well.
bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(plat_path(path), std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(plat_path(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushing here makes a failed write, such as on a full disk, show in the result. Left to the
    // destructor, the error would be lost.
    return static_cast<bool>(out.flush());
}

void sleep_us(long us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Gives 0 for a missing database, a failed query and a missing row alike, so a caller cannot tell
// these from a stored 0.
int read_network_count() {
    const char* sql = "select number from tb_network where id = 1";
    LOG_INFO("cmd:%s", sql);
    if (!gwSql) return 0;
    int number = 0;
    {
        sql_stmt st;
        if (sqlite3_prepare_v2(gwSql, sql, -1, &st.s, nullptr) != SQLITE_OK) {
            std::printf("Failed to prepare statement: %s\n", sqlite3_errmsg(gwSql));
            return 0;
        }
        int rc = sqlite3_step(st.s);
        if (rc == SQLITE_ROW) {
            number = sqlite3_column_int(st.s, 0);
        } else if (rc != SQLITE_DONE) {
            LOG_INFO("Execution failed: %s\n", sqlite3_errmsg(gwSql));
        }
    }
    LOG_INFO("number:%d\n", number);
    return number;
}

// Cleared when a reset ends so that a later one runs in full.
reset_state_t g_reset;
}  // namespace

int network_address_usable(uint32_t host) {
    uint32_t first = host >> 24;
    if (first == 0 || first == 127) return 0;
    // 0xA9FE is 169.254, the link-local range a host gives itself when no DHCP server answers, so
    // such an address counts as none.
    if ((host >> 16) == 0xA9FE) return 0;
    if (first >= 224 && first <= 239) return 0;
    if (host == 0xFFFFFFFFu) return 0;
    return 1;
}

int network_static_gateway(const char* ip, char* out, size_t size) {
    if (!ip || !out || size == 0) return -1;
    const char* dot = std::strrchr(ip, '.');
    if (!dot) return -1;
    size_t prefix = static_cast<size_t>(dot - ip) + 1;
    if (prefix + 2 > size) return -1;
    std::memcpy(out, ip, prefix);
    out[prefix] = '1';
    out[prefix + 1] = '\0';
    return 0;
}

int timezone_label_valid(const char* text, size_t len) {
    // Every form the time-zone command writes ("UTC-8", "UTC+5:30", "UTC-08:00", a POSIX rule or
    // a ":Area/City" name) is taken; refused is only what cannot be a TZ value at all: empty,
    // longer than the command's 63 characters, or with characters no zone uses (blanks, control
    // characters, shell or quoting characters).
    if (!text || len == 0 || len > 63) return 0;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // '<' opens a quoted POSIX zone name and ':' a zone file name. A leading digit or sign is
    // refused, so "+8" fails while "<+08>-8" passes.
    if (!letter(text[0]) && text[0] != '<' && text[0] != ':') return 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (letter(c) || (c >= '0' && c <= '9')) continue;
        // strchr also matches the terminating zero of its own set, so a NUL byte inside the text
        // needs the second test. It can occur, because len comes from the size of a file's content
        // and not from strlen.
        if (!std::strchr("+-:,./<>_", c) || c == '\0') return 0;
    }
    return 1;
}

// Returns 0 only with an address to work with, and -1 without a socket, without an address, or
// with an unusable one in DHCP mode. The MAC and the serial number made from it are filled in
// before the address is read, so they are set even when the network is not up yet.
int get_local_network() {
    Sock s;
    if (s.fd < 0) return -1;
    auto& b = board_common_infor;

    struct ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", kIfName);
    if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) == 0) {
        std::memcpy(b.mac, ifr.ifr_hwaddr.sa_data, 6);
        std::snprintf(b.boardMacStr, sizeof b.boardMacStr, "%02X:%02X:%02X:%02X:%02X:%02X", b.mac[0], b.mac[1],
                      b.mac[2], b.mac[3], b.mac[4], b.mac[5]);
        LOG_INFO("boardMacStr :%s", b.boardMacStr);
        std::snprintf(b.boardSn, sizeof b.boardSn, "%02X%02X%02X%02X%02X%02X", b.mac[0], b.mac[1], b.mac[2], b.mac[3],
                      b.mac[4], b.mac[5]);
        LOG_INFO("board id :%s", b.boardSn);
    }

    uint32_t raw = 0;
    char ip[16] = {};
    if (!read_if_addr(s.fd, SIOCGIFADDR, ip, sizeof ip, &raw)) {
        // Readers of ipAddr must not go on seeing an address that the interface has lost.
        b.ipAddr[0] = '\0';
        return -1;
    }
    b.local_ip = raw;
    safe_str_copy(b.ipAddr, sizeof b.ipAddr, ip);
    LOG_INFO("local ip:%s", b.ipAddr);
    LOG_INFO("local ip:%s,dhcpType:%s", b.ipAddr, b.dhcpType);
    LOG_INFO("dhcpType:%s", b.dhcpType);

    // Any mode other than "dhcp", an empty one included, is handled as static, where the default
    // route has to be added here. The result of the command is ignored, so a route that already
    // exists does not fail the call.
    if (std::strcmp(b.dhcpType, "dhcp") != 0) {
        char gw[16];
        if (network_static_gateway(b.ipAddr, gw, sizeof gw) == 0 && is_valid_ipv4_string(gw)) {
            LOG_INFO("default gw addr:%s", gw);
            plat_run({"route", "add", "default", "gw", gw});
        }
    } else if (!network_address_usable(ntohl(raw))) {
        // The address is already stored, but -1 makes board_comm_init wait and try again until
        // DHCP delivers a proper one.
        return -1;
    }

    if (read_if_addr(s.fd, SIOCGIFNETMASK, b.netmask, sizeof b.netmask)) std::printf("netmask: %s \n", b.netmask);
    if (read_if_addr(s.fd, SIOCGIFBRDADDR, b.broadcastAddr, sizeof b.broadcastAddr))
        std::printf("broadcastAddr: %s \n", b.broadcastAddr);
    return 0;
}

// get_local_network writes boardSn from the MAC on each call, so load_gateway_sn_from_db has to
// come after it, the same order as in board_comm_init.
int board_network_refresh() {
    int r = get_local_network();
    if (r == 0) load_gateway_sn_from_db();
    return r;
}

// Deletes and inserts inside one savepoint, so the table keeps a single row for id 1 and the
// change is committed only when both statements worked.
void update_network_count(int number) {
    if (!gwSql) return;
    db_savepoint sp(gwSql);
    int rc = sqlite3_exec(gwSql, "delete from tb_network where id = 1", nullptr, nullptr, nullptr);
    {
        sql_stmt st;
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(gwSql, "insert into tb_network(id, number) values(1, ?)", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int(st.s, 1, number);
            // A finished statement reports SQLITE_DONE, not SQLITE_OK. Mapping it here lets the
            // checks below compare against one success value.
            rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(gwSql);
        }
    }
    if (rc == SQLITE_OK) rc = sp.commit();
    if (rc != SQLITE_OK) std::printf("sqlite3_exec failed:%d\n", rc);
}

void board_comm_init() {
    std::error_code ec;
    // The copy is made only while none exists, so later changes to the network file do not
    // overwrite it.
    if (!std::filesystem::exists(plat_path("/etc/config/DHCPNetwork"), ec)) {
        LOG_INFO("[board_comm_init]---No DHCPNetwork file\n");
        std::filesystem::copy_file(plat_path("/etc/config/network"), plat_path("/etc/config/DHCPNetwork"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }

    // Each failed attempt waits half the delay, turns the LED off, waits the other half and turns
    // it on. With a delay of 2,000,000 us the LED changes once a second. After ten failed attempts
    // start-up goes on without an address.
    long half = plat_net_retry_sleep_us() / 2;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (get_local_network() == 0) break;
        sleep_us(half);
        contrl_led_status(0);
        sleep_us(half);
        contrl_led_status(1);
        if (attempt == 10) {
            int number = read_network_count();
            LOG_INFO("don't get ip addr,number:%d!", number);
            if (number < 3) {
                update_network_count(number + 1);
                LOG_INFO("network init failed count:%d, reboot disabled", number + 1);
                FLOG(HISTORY_TYPE_INFO, "network init failed count:%d, reboot disabled", number + 1);
            }
        }
    }

    update_network_count(0);
    get_system_timezone();
    load_gateway_sn_from_db();

    // std::thread throws when the system cannot create a thread. Catching that lets start-up
    // finish without the card check.
    try {
        std::thread(system_sda_check_route).detach();
    } catch (...) {
        std::printf("%s --->Create pthread thread_board_id Error\n", "board_comm_init");
    }
}

// Returns 1 when a zone has reached /etc/TZ. A missing, empty or refused /tzConfig, and also a
// failed write of its zone, fall through to the default. Only when the default cannot be written
// either is the result 0, and timeZone then keeps its old value.
int get_system_timezone() {
    time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    LOG_INFO("%d-%d-%d %d:%d\n", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);

    auto& b = board_common_infor;
    std::string text;
    if (read_file("/tzConfig", &text) && !text.empty()) {
        LOG_INFO("len:%d", static_cast<int>(text.size()));
        std::string label = text;
        // The validity check does not allow a newline, so one trailing newline is dropped for the
        // check and the display. The OS file still gets the original text with it.
        if (!label.empty() && label.back() == '\n') label.pop_back();
        // Only what can be a zone reaches the OS file; anything else falls back to the default.
        if (timezone_label_valid(label.c_str(), label.size())) {
            if (write_file("/etc/TZ", text)) {
                LOG_INFO("system timeZone:%s", text.c_str());
                // The file keeps the OS sign convention; a displayed UTC offset has the other sign.
                if (label.size() > 3 && (label[3] == '+' || label[3] == '-')) label[3] = label[3] == '+' ? '-' : '+';
                // For example "UTC-5:30" in the file is shown as "UTC+5:30". A label without a
                // sign at index 3, such as ":Asia/Tokyo", is shown unchanged.
                safe_str_copy(b.timeZone, sizeof b.timeZone, label.c_str());
                LOG_INFO("board_common_infor timeZone:%s", b.timeZone);
                return 1;
            }
        } else {
            LOG_INFO("invalid time zone in %s, default used", "/tzConfig");
            FLOG(HISTORY_TYPE_INFO, "invalid time zone in %s, default used", "/tzConfig");
        }
    }
    if (!write_file("/etc/TZ", kDefaultTz)) {
        LOG_INFO("open file %s is erro", "/etc/TZ");
        return 0;
    }
    safe_str_copy(b.timeZone, sizeof b.timeZone, "UTC+08:00");
    LOG_INFO("board_common_infor timeZone:%s", b.timeZone);
    return 1;
}

void Sync_rtc_time_system() {
    struct rtc_time tm{};
    if (plat_rtc_read(kRtcPath, &tm) != 0) {
        std::printf("open %s is error\n", kRtcPath);
        return;
    }
    int year = tm.tm_year + 1900;
    std::printf("get rtc time: %d-%02d-%02d,%02d:%02d:%02d\n", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
    FLOG(HISTORY_TYPE_SYSTEM, "sync system time: %d-%02d-%02d,%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
         tm.tm_hour, tm.tm_min, tm.tm_sec);
    // tm_year counts from 1900, so 2024 arrives as 124. A clock outside this range has probably
    // never been set, and the system time is then left alone.
    if (year < 2024 || year > 2060) return;
    // Months run from 0 to 11, days from 1, and second 60 is let through for a leap second.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
        tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
        return;
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    // date reads the text as local time, so the RTC is taken to hold local time, not UTC. The date
    // and time travel as one argument, so the space between them needs no quoting.
    plat_run({"date", "-s", when});
}

// Expects the rtc_time conventions, with the year counted from 1900 and the month from 0, and does
// no range check. The clock is read back afterwards so that the log shows what it really holds.
void set_rtc_time(struct rtc_time tm) {
    if (plat_rtc_set(kRtcPath, &tm) != 0) {
        std::printf("open %s is error\n", kRtcPath);
        return;
    }
    std::printf("set time: %d-%d-%d %d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
    FLOG(HISTORY_TYPE_SYSTEM, "set rtc time: %d-%02d-%02d,%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    struct rtc_time back{};
    if (plat_rtc_read(kRtcPath, &back) != 0) {
        std::printf("get rtc time error");
        return;
    }
    std::printf("get rtc time: %d-%02d-%02d,%02d:%02d:%02d\n", back.tm_year + 1900, back.tm_mon + 1, back.tm_mday,
                back.tm_hour, back.tm_min, back.tm_sec);
    FLOG(HISTORY_TYPE_SYSTEM, "get rtc time: %d-%02d-%02d,%02d:%02d:%02d", back.tm_year + 1900, back.tm_mon + 1,
         back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec);
}

// Each call does one small step, so the caller has to keep calling until it returns 1. Groups 0 to
// 15 go first, each followed by a five-call pause. Once the bus is idle and another pause is over,
// scenes 0 to 15 follow.
int reset_gateway_loop() {
    auto& r = g_reset;
    // Read once per call, so that all branches of a step decide on the same value.
    bool busy = gDaliCmdFlagObj.uartFrameFlag.load() != 0;
    int done = 0;
    switch (r.step) {
        case RESET_DELETE_GROUP:
            if (r.groupId < 16) {
                LOG_INFO("delete gid:%d", r.groupId);
                delete_group_all_channel(r.groupId);
                contrl_led_status(1);
                // Moves on before the pause, so the return to RESET_DELETE_GROUP takes the next
                // group. At 16 that step only waits for the bus to become idle.
                ++r.groupId;
                r.step = RESET_GROUP_PAUSE;
            } else if (!busy) {
                r.step = RESET_BEFORE_SCENES;
            } else {
                contrl_led_status(0);
            }
            break;
        case RESET_GROUP_PAUSE:
            contrl_led_status(0);
            if (++r.tick >= 5) {
                // The pause steps share tick, so each one clears it on leaving. A leftover count
                // would shorten the next pause.
                r.tick = 0;
                r.step = RESET_DELETE_GROUP;
            }
            break;
        case RESET_BEFORE_SCENES:
            contrl_led_status(0);
            if (++r.tick >= 5) {
                r.tick = 0;
                r.step = RESET_DELETE_SCENE;
            }
            break;
        case RESET_DELETE_SCENE:
            if (r.sceneId < 16) {
                LOG_INFO("[%s]delete sid:%d", "reset_gateway_loop", r.sceneId);
                delete_scene_all_channel(r.sceneId);
                contrl_led_status(1);
                ++r.sceneId;
                r.step = RESET_SCENE_PAUSE;
            } else if (!busy) {
                // Only idle calls count, and a busy one in between does not restart the count. At
                // one call every 100 ms, 50 of them make at least 5 seconds after the last scene.
                if (++r.delay >= 50) {
                    contrl_led_status(1);
                    done = 1;
                }
            } else {
                contrl_led_status(0);
            }
            break;
        case RESET_SCENE_PAUSE:
            contrl_led_status(0);
            if (busy) {
                r.tick = 0;
                r.step = RESET_DELETE_SCENE;
            } else if (++r.tick >= 10) {
                r.tick = 0;
                r.step = RESET_DELETE_SCENE;
            }
            break;
        default:
            // A step value outside the known ones ends the reset, so the caller is not left
            // waiting.
            done = 1;
            break;
    }
    // A finished reset starts from the beginning next time instead of reporting done at once.
    if (done) r = reset_state_t{};
    return done;
}

// The printed text is an allocation of its own, so the tree can be deleted before sending, while
// the text must live until the send returns and then go to cJSON_free. If either allocation fails,
// nothing is sent.
void makeFrameGwResetUdp() {
    cJSON* root = cJSON_CreateObject();
    if (!root) return;
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(root, "cmd", "resetGateway");
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), 1900, 1);
    cJSON_free(text);
}
