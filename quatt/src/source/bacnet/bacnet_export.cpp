// The BACnet point list: every object a building-management system can see, one CSV row each,
// for engineering tools that import points. Written on request (MQTT exportBacnetData) and
// written again by the service thread whenever the object list changes while the file exists,
// so that the HTTP server's CSV route always serves the current list.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/log.h"
#include "platform/paths.h"

namespace {

// Builds the point list as CSV and keeps an existing copy current. An export reads the data mask
// once, fetches the group and scene texts, then writes the header, group fault rows, gateway rows
// for the main device and finally rows for the virtual devices. Row writers return their counts,
// which add up to the export's result, while -1 reports failure. Changes only set a shared flag;
// the poll later consumes it, exports to a temporary file and renames that over the old list.
const char kHeader[] =
    "networkNo,deviceInstance,deviceName,modelName,devType,channel,address,objectType,objectTypeName,objectInstance,"
    "objectName,presentValue,minValue,maxValue,reliability\n";

// Atomic, so marking a change needs no lock. Several marks before the next poll collapse into one
// export.
std::atomic<bool> exportDirty{false};
// Moves only when a poll gets past the flag and the one-second gap, so a change after a quiet
// spell is exported at the next poll.
uint64_t lastExportCheckMs = 0;

// The start of a main-device row up to its object type, and the rest up to the value columns.
void main_row(FILE* f, int channel, int address, uint16_t type, uint32_t instance, const char* name) {
    const DatabaseDevice& m = publicDatabase.mainDevice;
    fprintf(f, "0,%u,", m.instance);
    bacnet_csv_write_text(f, m.name);
    fputc(',', f);
    bacnet_csv_write_text(f, m.modelName);
    fprintf(f, ",0,%d,%d,%u,", channel, address, type);
    bacnet_csv_write_text(f, bacnet_object_type_name(type));
    fprintf(f, ",%u,", instance);
    bacnet_csv_write_text(f, name);
    // Eleven of the header's fifteen columns are now written. The caller must add value, minimum,
    // maximum and reliability, then the newline, or the following rows shift.
    fputc(',', f);
}

// The state is copied once, so all rows describe the same moment. Mask bit 2 adds the group rows
// and bit 4 the scene rows; with neither, only the instance base row is written and 1 is returned.
int gateway_rows(FILE* f, uint8_t mask, const std::string& groups, const std::string& scenes) {
    const bacnet_gateway_state_t s = bacnet_gateway_state();
    const bool g = mask & 2, sc = mask & 4;
    // The selected ids go into the address column as whole numbers, and appear again as the
    // present value of the select rows.
    const int sg = static_cast<int>(s.groupSelected), ss = static_cast<int>(s.sceneSelected);
    int rows = 0;
    auto row = [&](int ch, int addr, uint16_t type, uint32_t inst, const char* name) {
        main_row(f, ch, addr, type, inst, name);
        ++rows;
    };
    // Text has no range, so minimum and maximum stay empty: the three commas close the value and
    // skip both columns before reliability 0.
    auto text_row = [&](int addr, uint32_t inst, const char* name, const std::string& text) {
        row(0, addr, 40, inst, name);
        bacnet_csv_write_text(f, text.c_str());
        fputs(",,,0\n", f);
    };
    if (g) {
        row(0, sg, 2, 900000, "Group Select");
        fprintf(f, "%.3f,0.000,65535.000,0\n", static_cast<double>(s.groupSelected));
        row(0, sg, 5, 900001, "Group OnOff");
        fprintf(f, "%u,0.000,1.000,0\n", s.groupOnOff ? 1u : 0u);
        row(0, sg, 2, 900002, "Group Level");
        fprintf(f, "%.3f,0.000,1000.000,0\n", static_cast<double>(s.groupLevel));
        row(0, sg, 2, 900003, "Group Color Temperature");
        fprintf(f, "%.3f,0.000,10000.000,0\n", static_cast<double>(s.groupCct));
    }
    if (sc) {
        row(0, ss, 2, 900010, "Scene Select");
        fprintf(f, "%.3f,0.000,65535.000,0\n", static_cast<double>(s.sceneSelected));
        row(0, ss, 5, 900011, "Scene Execute");
        // The value is a constant 0 here, not read from the gateway state.
        fputs("0,0.000,1.000,0\n", f);
    }
    if (g) text_row(sg, 900020, "All Group List", groups);
    if (sc) text_row(ss, 900021, "All Scene List", scenes);
    // The instance base object is shown for every mask, so it is listed for every mask.
    row(-1, -1, 2, 900022, "BACnet Device Instance Base");
    fprintf(f, "%u,1.000,%u.000,0\n", board_common_infor.bacnetInstanceBase, BACNET_MAX_INSTANCE);
    // Writes seven rows per family: five numbered from first and two from pending. Groups thus
    // take 900023 to 900027 plus 900033 and 900034, scenes 900028 to 900032 plus 900035 and
    // 900036. A new row must not run into the other family's numbers.
    auto edit_rows = [&](const bacnet_edit_state_t& e, uint32_t first, const char* family, uint32_t pending) {
        const int id = static_cast<int>(e.id);
        const std::string p(family);
        row(0, id, 2, first, (p + " Edit ID").c_str());
        fprintf(f, "%u,0.000,65535.000,0\n", e.id);
        row(0, id, 2, first + 1, (p + " Edit Device Instance").c_str());
        fprintf(f, "%u,0.000,%u.000,0\n", e.device, BACNET_MAX_INSTANCE);
        row(0, id, 2, first + 2, (p + " Edit Action").c_str());
        fprintf(f, "%u,1.000,3.000,0\n", e.action);
        row(0, id, 40, first + 3, (p + " Edit Name").c_str());
        bacnet_csv_write_text(f, e.name);
        fputs(",,,0\n", f);
        row(0, id, 2, first + 4, (p + " Edit Result").c_str());
        fprintf(f, "%u,0.000,6.000,0\n", e.result);
        char list[64 * 8 + 8];
        bacnet_pending_text(e.pending, e.pendingCount, list, sizeof list - 1);
        row(0, id, 40, pending, (p + " Pending Devices").c_str());
        fprintf(f, "%s,,,0\n", list);
        row(0, id, 2, pending + 1, (p + " Batch Action").c_str());
        fprintf(f, "%u,0.000,3.000,0\n", e.batchAction);
    };
    if (g) edit_rows(s.group, 900023, "Group", 900033);
    if (sc) edit_rows(s.scene, 900028, "Scene", 900035);
    return rows;
}

int device_rows(FILE* f) {
    int rows = 0;
    // Held for the whole walk, file writes included, because the loops follow raw next pointers
    // through networks, devices and objects.
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        for (auto* d = n->BacnetDevice; d; d = d->next)
            for (auto* o = d->DeviceObjInstance; o; o = o->next) {
                fprintf(f, "%u,%u,", n->networkNo, d->instance);
                bacnet_csv_write_text(f, d->name);
                fputc(',', f);
                bacnet_csv_write_text(f, d->modelName);
                fprintf(f, ",%u,%u,%u,%u,", d->devType, d->channel, d->addr, o->Constants);
                bacnet_csv_write_text(f, bacnet_object_type_name(o->Constants));
                fprintf(f, ",%u,", o->instance);
                bacnet_csv_write_text(f, o->name);
                // CurrentLevel reads as the device's level, and is listed so.
                const float v = o->instance == OBJECT_INSTANCE_CurrentLevel ? d->presentValue : o->presentValue;
                fprintf(f, ",%.3f,%.3f,%.3f,%u\n", static_cast<double>(v), o->constans_min, o->constans_max,
                        o->reliability);
                ++rows;
            }
    return rows;
}

}  // namespace

// A number without a case still yields a usable name, so its row is written with "unknown".
const char* bacnet_object_type_name(uint32_t type) {
    switch (type) {
        case 0: return "analogInput";
        case 1: return "analogOutput";
        case 2: return "analogValue";
        case 3: return "binaryInput";
        case 4: return "binaryOutput";
        case 5: return "binaryValue";
        case 40: return "characterStringValue";
        case 8: return "device";
        case 13: return "multiStateInput";
        case 14: return "multiStateOutput";
        case 19: return "multiStateValue";
        case 56: return "networkPort";
        default: return "unknown";
    }
}

// Quotes the field and doubles quotes inside it, so commas or line breaks in a name stay in one
// column: Hall "A" becomes "Hall ""A""". Null is written as an empty quoted field.
void bacnet_csv_write_text(FILE* file, const char* text) {
    fputc('"', file);
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '"') fputc('"', file);
        fputc(*p, file);
    }
    fputc('"', file);
}

int export_bacnet_data_csv(const char* path) {
    const uint8_t mask = bacnet_get_data_back();
    if (!path || !*path) return -1;
    FILE* f = fopen(path, "w+");
    if (!f) {
        LOG_INFO("[%s]open csv failed:%s", __func__, path);
        return -1;
    }
    fputs(kHeader, f);
    std::string groups, scenes;
    if (mask & 2) {
        std::string text(4096, '\0');
        uint32_t n = 0;
        // The limit passed is one below the buffer size. If the call returns false the text stays
        // empty, and the list row is still written with an empty value.
        if (bacnet_get_compact_group_list(text.data(), &n, 4095)) groups.assign(text.c_str(), n);
    }
    if (mask & 4) {
        std::string text(4096, '\0');
        uint32_t n = 0;
        if (bacnet_get_compact_scene_list(text.data(), &n, 4095)) scenes.assign(text.c_str(), n);
    }
    int rows = 0;
    if (mask & 2) {
        // A negative result abandons the whole export, leaving a partly written file at the path;
        // the poll therefore exports to a temporary name.
        const int faults = bacnet_group_fault_export(f, mask);
        if (faults < 0) {
            fclose(f);
            LOG_INFO("BACnet group fault snapshot busy or export failed");
            return -1;
        }
        rows += faults;
    }
    rows += gateway_rows(f, mask, groups, scenes);
    if (mask & 1) rows += device_rows(f);
    // The error flag must be read before fclose ends the stream. fclose is checked too, since
    // flushing the last buffered rows can itself fail, for example on a full disk.
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        LOG_INFO("[%s]write csv failed:%s", __func__, path);
        return -1;
    }
    LOG_DEBUG("[%s]export count:%d,path:%s", __func__, rows, path);
    return rows;
}

std::string bacnet_export_file_name() {
    const char* ip = board_common_infor.ipAddr;
    // The length is bounded by the array, so an address filling it without a terminator is not
    // read past its end.
    std::string host(ip, strnlen(ip, sizeof board_common_infor.ipAddr));
    if (host.empty()) host = "unknown";
    if (host.size() > 63) host.resize(63);
    // Anything but letters, digits and dots becomes an underscore, so a slash cannot turn the name
    // into another directory.
    for (char& c : host)
        if (c != '.' && !isalnum(static_cast<unsigned char>(c))) c = '_';
    return host + "_bacnet.csv";
}

void bacnet_export_mark_dirty() { exportDirty.store(true); }

void bacnet_export_refresh_poll(uint64_t now_ms) {
    // With the last check at 5000, a change seen at 5200 waits until 6000; the flag stays set
    // meanwhile.
    if (!exportDirty.load() || now_ms - lastExportCheckMs < 1000) return;
    lastExportCheckMs = now_ms;
    // Cleared before exporting, so a change marked during the export survives and causes another
    // one.
    exportDirty.store(false);
    const std::string path = plat_path("/DALI/" + bacnet_export_file_name());
    // Without an existing file the mark is dropped; a list is never created here.
    if (access(path.c_str(), F_OK) != 0) return;
    // Written beside it and renamed, so the HTTP route never serves half a list.
    const std::string tmp = path + ".tmp";
    // A failed export skips the rename, so the previous list stays in place and only the temporary
    // file is removed.
    if (export_bacnet_data_csv(tmp.c_str()) < 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        exportDirty.store(true);  // a busy snapshot: tried again a second later
    }
}
