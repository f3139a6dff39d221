// Switch files, hex helpers and small helpers of the single-bus program.
#include "common/common.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "platform/paths.h"

// Loads on/off switches from two JSON files into the global function_infor, and copies whole files
// with the same read and write helpers. Two tables tie each item name to its default and to the
// atomic it sets. load_switch_file writes one table's defaults into a missing or empty file, then
// reads the file back and stores the values it finds. Every switch starts at 0, so a table default
// of 1 has no effect until debug_init has run.
function_infor_class function_infor;

namespace {

// One table row. debugType must match the file's text exactly, case included; logName only appears
// in the trace line.
struct switch_item {
    const char* debugType;  // item name in the file
    uint8_t deflt;
    std::atomic<uint8_t>* target;  // none: written with the defaults, never read
    const char* logName;
};

const std::vector<switch_item>& debug_items() {
    static const std::vector<switch_item> items = {
        {"enableMqttInfor", 0, &function_infor.enable_mqtt_infor, "enable_mqtt_infor"},
        {"enableSystemTimer", 1, &function_infor.enableSystemTimer, "enableSystemTimer"},
        {"uartLog", 0, &function_infor.uart_debug_falg, "uart_debug_falg"},
        {"debugDaliGear", 1, &function_infor.dali_gear_flag, "dali_gear_flag"},
        {"enableSearchSn", 1, &function_infor.enable_device_sn_flag, "enable_device_sn_flag"},
        {"debugDaliDev", 1, &function_infor.dali_device_flag, "dali_device_flag"},
        {"enableRfUart", 0, &function_infor.dali_rf_flag, "dali_rf_flag"},
        {"debugRhy", 0, &function_infor.biorhy_debug_flag, "biorhy_debug_flag"},
        {"debugGroup", 1, &function_infor.group_debug_flag, "group_debug_flag"},
        {"dali2Enable", 0, nullptr, "dali2Enable"},
        {"devStatusInit", 1, &function_infor.dali_status_init_flag, "dali_status_init_flag"},
        {"debugSystemTime", 1, &function_infor.system_time_debug_flag, "system_time_debug_flag"},
        {"debugScene", 0, &function_infor.scene_debug_flag, "scene_debug_flag"},
        {"enableGearSceneInit", 0, &function_infor.enable_scene_init, "enable_scene_init"},
        {"debugPanel", 0, &function_infor.panel_debug_flag, "panel_debug_flag"},
        {"debugSensor", 0, &function_infor.sensor_debug_flag, "sensor_debug_flag"},
        {"enableAutomationTime", 1, &function_infor.enable_automation_time, "enable_automation_time"},
        {"enableUdpEncrypt", 1, &function_infor.enable_udp_encrpyt, "enable_udp_encrpyt"},
        {"enableSda", 1, &function_infor.enable_sda_flag, "enable_sda_flag"},
        {"enableDebugReport", 0, &function_infor.enable_report_flag, "enable_report_flag"},
    };
    return items;
}

// Kept apart from debug_items because a load searches a single table: a UDP name placed in the
// other file matches nothing and is ignored.
const std::vector<switch_item>& udp_items() {
    static const std::vector<switch_item> items = {
        {"enableUdpSensor", 0, &function_infor.enable_udp_sensor_flag, "enable_udp_sensor_flag"},
        {"enableUdpPanel", 0, &function_infor.enable_udp_panel_flag, "enable_udp_panel_flag"},
        {"enableMqttContrl", 0, &function_infor.enable_mqtt_contrl_flag, "enable_mqtt_contrl_flag"},
    };
    return items;
}

// Frees the whole cJSON tree on every way out of a scope. Copying is deleted so that no tree is
// freed twice, and a null tree from a failed parse is accepted.
struct json_owner {
    cJSON* json = nullptr;
    explicit json_owner(cJSON* j) : json(j) {}
    json_owner(const json_owner&) = delete;
    json_owner& operator=(const json_owner&) = delete;
    ~json_owner() { cJSON_Delete(json); }
};

// An empty file counts as read: the result is true with empty text, and only a failed open returns
// false.
bool read_whole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

bool write_whole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out);
}

// Append mode creates a missing file but leaves the content of an existing one alone.
void touch(const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app); }

// One switch file: defaults when missing or empty, then the items it holds.
void load_switch_file(const char* file, const std::vector<switch_item>& items, bool udp) {
    std::string path = plat_path(file);
    struct stat st{};
    // Stays true when stat fails; only a file with a size above zero clears it.
    bool missing_or_empty = true;
    if (stat(path.c_str(), &st) != 0) {
        LOG_INFO("open %s is error", file);
        touch(path);
    } else {
        LOG_INFO("filesize %d \n", static_cast<int>(st.st_size));
        missing_or_empty = st.st_size == 0;
    }
    if (missing_or_empty) {
        json_owner arr(cJSON_CreateArray());
        for (const auto& it : items) {
            cJSON* obj = cJSON_CreateObject();
            cJSON_AddStringToObject(obj, "debugType", it.debugType);
            cJSON_AddNumberToObject(obj, "deugValue", it.deflt);
            // The array owns obj from here on, so freeing arr frees the items too.
            cJSON_AddItemToArray(arr.json, obj);
        }
        // The printed text is a separate allocation that arr does not own, hence the cJSON_free
        // below.
        char* out = cJSON_Print(arr.json);
        if (out) {
            if (udp)
                printf("%s---> out is %s\n", "makeDebugUdpData", out);
            else
                printf("%s--->devSidRoot out is %s\n", "makeDebugData", out);
            write_whole(path, out);
            cJSON_free(out);
        }
    }
    // Defaults just written are read back here, so they reach the switches by the same path as
    // stored values.
    std::string text;
    if (!read_whole(path, &text)) {
        LOG_INFO("open %s is error", file);
        touch(path);
        return;
    }
    if (udp)
        LOG_INFO("[%s]---buf:%s", "debug_data_udp_init", text.c_str());
    else
        LOG_INFO("buf:%s", text.c_str());
    json_owner root(cJSON_Parse(text.c_str()));
    // Text that is not a JSON array leaves the file and all switches untouched; the table defaults
    // are not applied in its place.
    if (!root.json || !cJSON_IsArray(root.json)) {
        LOG_INFO("cJSON_Parse FILE is error!\n");
        return;
    }
    if (!udp) LOG_INFO("arrySize:%d", cJSON_GetArraySize(root.json));
    // Lives outside the loop so that it carries over: after an entry with deugValue 1, an entry
    // without one also stores 1, while a first entry without one stores 0. Only the lowest bit
    // counts, so 3 gives 1 and 2 gives 0.
    uint8_t value = 0;
    const cJSON* el = nullptr;
    cJSON_ArrayForEach(el, root.json) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(el, "deugValue");
        // A missing value keeps the one before it, as the stored files expect.
        // valueint is clamped by cJSON: a number past the integer range is no undefined cast.
        if (cJSON_IsNumber(v)) value = static_cast<uint8_t>(v->valueint & 1);
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(el, "debugType");
        // A nameless entry sets no switch, but its number has already replaced value and can carry
        // into the next entry.
        if (!cJSON_IsString(name) || !name->valuestring) continue;
        for (const auto& it : items) {
            // Rows without a target, such as dali2Enable, are passed over. A name repeated in the
            // file is stored each time, so its last entry wins; a switch the file does not name
            // keeps its current value.
            if (!it.target || std::strcmp(it.debugType, name->valuestring) != 0) continue;
            it.target->store(value);
            LOG_INFO("%s:%d", it.logName, value);
        }
    }
}

}  // namespace

void debug_init() {
    load_switch_file("/usr/enableDebug.json", debug_items(), false);
    load_switch_file("/usr/udpDebug.json", udp_items(), true);
}

// The source is read completely before the target is opened, so an unreadable source leaves the
// target as it was. The whole content is held in memory meanwhile.
int copy_file(const std::string& from, const std::string& to) {
    std::string text;
    if (!read_whole(from, &text)) return -1;
    return write_whole(to, text) ? 0 : -1;
}
