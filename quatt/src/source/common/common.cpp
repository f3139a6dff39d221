// Common services: the switch record and its file, process preparation and the file and
// date helpers.
#include "common/common.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/owners.h"

// Holds the process-wide switches and loads them from a JSON file, and gives the program its
// start-up and file helpers. A table of defaults drives the loading: it fills an empty file,
// supplies entries the file lacks and maps each key to its atomic field; until debug_init has run,
// all switches read 0. The directories must exist before debug_init can create its file, as
// writing a file does not create them. The file helpers take program paths and map them with
// plat_path themselves.
function_infor_class function_infor;
std::atomic<uint8_t> automation_search_hold{0};

// Switch 1 with hold 0 gives 1; switch 1 with hold 1 gives 0. As the hold is a variable of its
// own, a search never has to save and restore the switch.
int automation_time_enabled() {
    return function_infor.enable_automation_time.load() && !automation_search_hold.load() ? 1 : 0;
}

namespace {

// ---- switches -------------------------------------------------------------------------------

struct switch_item {
    // Written to the file as debugType and matched exactly, case included, when it is read.
    const char* key;
    std::atomic<uint8_t> function_infor_class::*field;  // null: kept in the file, sets nothing
    // Used twice: for entries written to the file, and for an entry there that has no number.
    int value;
};

// The default list, in the order the file is written.
const switch_item debug_default_items[] = {
    {"enableMqttInfor", &function_infor_class::enable_mqtt_infor, 0},
    {"enableMqttHandle", &function_infor_class::enable_mqtt_handle, 1},
    {"enableSystemTimer", &function_infor_class::enableSystemTimer, 1},
    {"enableRtc", &function_infor_class::enable_rtc_flag, 1},
    {"uart2Log", &function_infor_class::uart2_debug_falg, 0},
    {"uart7Log", &function_infor_class::uart7_debug_falg, 1},
    {"debugDaliGear", &function_infor_class::dali_gear_flag, 1},
    {"enableSearchSn", &function_infor_class::enable_device_sn_flag, 1},
    {"debugDaliDev", &function_infor_class::dali_device_flag, 1},
    {"enableRfUart", &function_infor_class::dali_rf_flag, 1},
    {"debugRhy", &function_infor_class::biorhy_debug_flag, 0},
    {"debugGroup", &function_infor_class::group_debug_flag, 1},
    {"dali2Enable", nullptr, 0},
    {"devStatusInit", &function_infor_class::dali_status_init_flag, 1},
    {"debugSystemTime", nullptr, 1},
    {"debugScene", &function_infor_class::scene_debug_flag, 0},
    {"enableGearSceneInit", &function_infor_class::enable_scene_init, 0},
    {"debugPanel", &function_infor_class::panel_debug_flag, 1},
    {"debugSensor", &function_infor_class::sensor_debug_flag, 1},
    {"enableAutomationTime", &function_infor_class::enable_automation_time, 1},
    {"enableUdpEncrypt", &function_infor_class::enable_udp_encrpyt, 1},
    {"enableSda", &function_infor_class::enable_sda_flag, 0},
    {"enableDebugReport", &function_infor_class::enable_report_flag, 0},
    {"enableMqtts", &function_infor_class::enable_mqtts_flag, 0},
    {"debugAutomation", &function_infor_class::automation_debug_flag, 0},
    {"debugTcp", &function_infor_class::tcp_debug_flag, 0},
    {"debugHttp", &function_infor_class::http_debug_flag, 0},
    {"debugUdp", &function_infor_class::udp_debug_flag, 0},
    {"debugOta", &function_infor_class::ota_debug_flag, 0},
    {"debugEnergy", &function_infor_class::energy_debug_flag, 0},
    {"debugBacnet", &function_infor_class::bacnet_debug_flag, 0},
    {"debugBoard", &function_infor_class::board_debug_flag, 0},
    {"debugCommon", &function_infor_class::common_debug_flag, 0},
    {"debugDali", &function_infor_class::dali_debug_flag, 0},
    {"debugMqttClient", &function_infor_class::mqtt_client_debug_flag, 0},
    {"debugQuickRun", &function_infor_class::quickrun_debug_flag, 0},
    {"debugEmergency", &function_infor_class::emergency_debug_flag, 0},
};

// The result points into the static table and stays valid for the whole run; null means the key is
// not in the list.
const switch_item* find_switch(const char* key) {
    for (const auto& item : debug_default_items)
        if (std::strcmp(item.key, key) == 0) return &item;
    return nullptr;
}

// Closes the file on every way out of the scope. Copying is deleted because two owners would close
// the same FILE twice.
struct file_owner {
    FILE* f;
    explicit file_owner(FILE* x) : f(x) {}
    ~file_owner() {
        if (f) fclose(f);
    }
    file_owner(const file_owner&) = delete;
    file_owner& operator=(const file_owner&) = delete;
};

// Whole file into *text; false when it cannot be opened.
bool read_whole(const std::string& path, std::string* text) {
    file_owner f(fopen(path.c_str(), "rb"));
    if (!f.f) return false;
    // debug_init reads into the same string twice; without this the second text would follow the
    // first.
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.f)) > 0) text->append(buf, n);
    return true;
}

bool write_json(const char* file, cJSON* root) {
    // cJSON_Print hands over an allocated string that must be freed. If it returns null, the file
    // on disk is left as it was.
    std::unique_ptr<char, decltype(&free)> text(cJSON_Print(root), &free);
    if (!text) return false;
    return write_text_file(file, text.get(), 0) == 0;
}

// The caller owns the object until it is added to an array, which then frees it with the rest.
cJSON* default_item(const switch_item& item) {
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddStringToObject(obj, "debugType", item.key);
    // This spelling is part of the file format: debug_init looks up the same key, and an entry
    // without it falls back to the default.
    cJSON_AddNumberToObject(obj, "deugValue", item.value);
    return obj;
}

// Two resolvers appended after the gateway's own; a setting of this build.
const char* const kFallbackNameServers[] = {"8.8.8.8", "114.114.114.114"};

}  // namespace

// Works in two steps: first the file is created or completed, then it is read again and applied,
// so the switches follow what is really on disk.
void debug_init() {
    const char* const file = "/DALI/EableDebug.json";
    // Only read_whole needs the mapped path; write_text_file maps its argument itself and must be
    // given the plain one.
    const std::string path = plat_path(file);
    std::string text;
    if (!read_whole(path, &text)) {
        append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "open %s is error", file);
        write_text_file(file, "", 0);
        text.clear();
    }
    // Covers a file just created above as well as one found with no content.
    if (text.empty()) {
        printf("%s---\n", "makeDebugData");
        cjson_ptr arr(cJSON_CreateArray());
        for (const auto& item : debug_default_items) cJSON_AddItemToArray(arr.get(), default_item(item));
        write_json(file, arr.get());
    } else {
        // Keys a newer build knows are appended with their defaults.
        cjson_ptr arr(cJSON_Parse(text.c_str()));
        // Text that is not a JSON array is left untouched on disk; the check after the second read
        // then ends the load with the switches unchanged.
        if (cJSON_IsArray(arr.get())) {
            bool appended = false;
            // Only absent keys are added. Present entries keep their value and place, and keys the
            // table does not know stay in the file.
            for (const auto& item : debug_default_items) {
                bool named = false;
                cJSON* obj = nullptr;
                cJSON_ArrayForEach(obj, arr.get()) {
                    cJSON* k = cJSON_GetObjectItemCaseSensitive(obj, "debugType");
                    if (cJSON_IsString(k) && std::strcmp(k->valuestring, item.key) == 0) {
                        named = true;
                        break;
                    }
                }
                if (!named) {
                    cJSON_AddItemToArray(arr.get(), default_item(item));
                    appended = true;
                }
            }
            // A file that already names every key is not rewritten at each start.
            if (appended) write_json(file, arr.get());
        }
    }

    if (!read_whole(path, &text)) return;
    append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "filesize %d \n", static_cast<int>(text.size()));
    if (text.empty()) return;
    cjson_ptr arr(cJSON_Parse(text.c_str()));
    if (!cJSON_IsArray(arr.get())) {
        printf("cJSON_Parse FILE is error!\n");
        return;
    }
    cJSON* obj = nullptr;
    cJSON_ArrayForEach(obj, arr.get()) {
        cJSON* k = cJSON_GetObjectItemCaseSensitive(obj, "debugType");
        if (!cJSON_IsString(k)) continue;
        const switch_item* item = find_switch(k->valuestring);
        // Skips keys outside the table and those without a field, such as dali2Enable. If a key
        // appears twice, the later entry wins.
        if (!item || !item->field) continue;
        cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, "deugValue");
        // An entry without a number keeps the switch's own default.
        int value = cJSON_IsNumber(v) ? v->valueint : item->value;
        // Only the lowest bit counts: 3 switches on, 2 switches off.
        uint8_t bit = static_cast<uint8_t>(value & 1);
        (function_infor.*(item->field)).store(bit);
        if (std::strcmp(item->key, "uart7Log") == 0)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "uart7_debug_falg:%d", bit);
        else if (std::strcmp(item->key, "debugDaliGear") == 0)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "dali_gear_flag:%d", bit);
        else if (std::strcmp(item->key, "debugDaliDev") == 0)
            append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, "dali_device_flag:%d", bit);
    }
}

void raise_fd_limit() {
    struct rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        printf("[raise_fd_limit] getrlimit failed:%s\n", strerror(errno));
        return;
    }
    if (rl.rlim_cur < 1024) {
        // A soft limit of 256 with a hard limit of 4096 becomes 1024; with a hard limit of 512 it
        // becomes 512, since the soft limit may not exceed the hard one. A soft limit already at
        // 1024 or more is kept.
        rl.rlim_cur = rl.rlim_max < 1024 ? rl.rlim_max : 1024;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            printf("[raise_fd_limit] setrlimit failed:%s\n", strerror(errno));
            return;
        }
    }
    printf("[raise_fd_limit] RLIMIT_NOFILE:%lu\n", static_cast<unsigned long>(rl.rlim_cur));
}

// The parent comes first in the list because mkdir creates one level at a time.
int ensure_dali_dir() {
    // The log directory too: without it every file log line is lost on a fresh board.
    for (const char* dir : {"/DALI", "/DALI/log"}) {
        std::string p = plat_path(dir);
        if (mkdir(p.c_str(), 0755) != 0) {
            // An existing entry is normal after the first start, but mkdir reports EEXIST for a
            // plain file too, so stat has to tell them apart.
            if (errno != EEXIST) {
                printf("[ensure_dali_dir] mkdir %s failed:%s\n", dir, strerror(errno));
                return -1;
            }
            struct stat st{};
            if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                printf("[ensure_dali_dir] %s exists but is not a directory\n", dir);
                return -1;
            }
        }
    }
    return 0;
}

int write_text_file(const char* path, const char* text, int append) {
    if (!path || !text) return -1;
    std::string real = plat_path(path);
    // With append 0 the old content goes, so an empty text leaves an empty file, which debug_init
    // relies on.
    FILE* f = fopen(real.c_str(), append ? "a" : "w");
    if (!f) return -1;
    size_t n = strlen(text);
    bool ok = n == 0 || fwrite(text, 1, n, f) == n;
    // Buffered data may reach the disk only at fclose, so a full disk can show up here after
    // fwrite has succeeded.
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}

// The gateway must not be null; write_ipv4_resolv_conf validates it before calling. Order matters,
// as the resolver asks the servers in the order listed.
std::string ipv4_resolv_conf_text(const char* gateway) {
    std::string text = "search lan\n";
    text += std::string("nameserver ") + gateway + "\n";
    for (const char* ns : kFallbackNameServers) text += std::string("nameserver ") + ns + "\n";
    return text;
}

int write_ipv4_resolv_conf(const char* gateway) {
    // A bad address is refused before any file is touched.
    if (!is_valid_ipv4_string(gateway)) return -1;
    const std::string text = ipv4_resolv_conf_text(gateway);
    // Written whole beside the target and renamed over it, so a crash never leaves it half done.
    const std::string target = plat_path("/resolv.conf");
    // The temporary file sits in the target's directory because rename replaces atomically only
    // within one file system.
    const std::string tmp = target + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // A short write counts as a failure, so a cut text never replaces the target.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data must be on disk before the rename; otherwise a power loss could leave the new name
    // on an incomplete file.
    if (fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        // On failure the old target stays in force and only the temporary file is removed.
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void make_msgid(char* buffer) {
    if (!buffer) return;
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm tm{};
    localtime_r(&t, &tm);
    // This part always takes 14 characters, such as "03-07 09:05:02", in local time.
    const size_t n = strftime(buffer, 32, "%m-%d %H:%M:%S", &tm);
    // Milliseconds are not padded: 7 ms gives ":7", 250 ms gives ":250". The longest text is 18
    // characters, well inside the 32 bytes the buffer must have.
    snprintf(buffer + n, 32 - n, ":%d", static_cast<int>(ts.tv_nsec / 1000000));
}
