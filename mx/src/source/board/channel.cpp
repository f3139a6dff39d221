// RF channel table and RF frame output of the single-bus program.
#include "board/channel.h"

#include <cjson/cJSON.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/text.h"

// Keeps the list of RF channels in memory beside a one-column SQLite table, and writes RF frames
// to a serial descriptor. At start the stored rows are loaded behind channel 0; later changes
// touch both list and table, while readers work on copies. A frame goes through controlRfCmd,
// which builds the bytes, switches the module when the channel differs from the last one and
// writes to the port. The list and the port each have their own mutex, and no function here holds
// both. rf_channel_gloabl_init has to run before the functions that change rows, because it opens
// the database handle they use.
sqlite3* rfChannelSql = nullptr;

namespace {

// The list is changed by the MQTT handlers and read by the UDP thread, the control paths and
// the scene code: every access holds the mutex, and readers get copies.
struct rf_channel_public_t {
    std::mutex mutex;
    uint16_t channelNum = 0;  // count of insertions
    std::vector<rf_channel_t> rf_channel;
};
rf_channel_public_t rf_channel_public;

// Guards the descriptor, the last destination and the entry code together, since one switch uses
// all three.
std::mutex g_rf_port_mutex;
int g_rf_fd = -1;
// Channel the module was last switched to. It starts at 0, so a first frame for channel 0 goes out
// without a switch.
uint16_t g_last_destination = 0;
std::string g_entry_code;

constexpr auto kSwitchPause = std::chrono::milliseconds(50);

// Linear search; the caller holds the list mutex.
bool list_has(uint16_t channel) {
    return std::any_of(rf_channel_public.rf_channel.begin(), rf_channel_public.rf_channel.end(),
                       [&](const rf_channel_t& c) { return c.channel == channel; });
}

// Appends under the caller's lock; false when already listed.
bool list_append(uint16_t channel) {
    if (list_has(channel)) return false;
    rf_channel_public.rf_channel.push_back({channel, 0});
    ++rf_channel_public.channelNum;
    return true;
}

// Takes the list mutex itself, so it must not be called with that mutex held. Callers can then log
// or build JSON from the copy without blocking writers.
std::vector<rf_channel_t> list_copy() {
    std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
    return rf_channel_public.rf_channel;
}

// Writes without the byte trace: the entry line carries the entry code.
bool write_quiet(const std::string& text) {
    size_t done = 0;
    // A write may take only part of the text, so the loop continues behind the bytes already
    // accepted. An interrupted call is repeated; any other error, or a write of 0 bytes, ends it
    // with false.
    while (done < text.size()) {
        ssize_t n = write(g_rf_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Switches the module's destination: entry line, destination, exit, one step every 50 ms.
bool switch_destination(uint16_t channel) {
    if (g_entry_code.empty()) {
        LOG_INFO("rf entry code not set, destination %u unchanged", channel);
        return false;
    }
    bool ok = write_quiet("###" + g_entry_code + "\r\n");
    std::this_thread::sleep_for(kSwitchPause);
    set_rf_dest_addr(channel);
    std::this_thread::sleep_for(kSwitchPause);
    const char exit_line[] = "AT+EXIT\r\n";
    rfUartWrite(reinterpret_cast<const uint8_t*>(exit_line), sizeof exit_line - 1);
    for (int i = 0; i < 19; ++i) std::this_thread::sleep_for(kSwitchPause);
    return ok;
}

}  // namespace

void rf_channel_gloabl_init() {
    {
        std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
        rf_channel_public.rf_channel.clear();
        rf_channel_public.channelNum = 0;
    }
    // Rows are collected here first, so the list mutex is not held during database access.
    std::vector<uint16_t> stored;
    if (db_open_once(&rfChannelSql, "/rfChannel.db", "rf_channel_gloabl_init") != 0) {
        printf("sqlite3_open failed:%d\n", -1);
    } else {
        char* err = nullptr;
        int rc = sqlite3_exec(rfChannelSql, "create table if not exists rfchanneltable(rfAddr int)", nullptr, nullptr,
                              &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
        sql_stmt st;
        if (sqlite3_prepare_v2(rfChannelSql, "select rfAddr from rfchanneltable", -1, &st.s, nullptr) != SQLITE_OK) {
            printf("error : %s\n", sqlite3_errmsg(rfChannelSql));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                int v = sqlite3_column_int(st.s, 0);
                // The range check comes before the cast, which would otherwise wrap: a stored
                // 65537 would turn into channel 1.
                if (v >= 0 && v <= 0xFFFF) stored.push_back(static_cast<uint16_t>(v));
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
        // Channel 0 is listed first even when the database could not be opened. list_append then
        // skips stored duplicates and a stored 0.
        list_append(0);
        LOG_INFO("ncolumn :%d\n", 1);
        for (uint16_t c : stored) {
            LOG_INFO("rf addr:%d", c);
            list_append(c);
        }
    }
    // Called after the block above has released the mutex, because it locks the list again through
    // list_copy.
    show_rf_channle();
}

// Only type 1 also stores a row; with another type the channel lasts until the list is next
// initialised. A channel already listed returns early, so no second row is written for it.
void rf_channel_insert(uint16_t channel, uint8_t type) {
    {
        std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
        if (!list_append(channel)) return;
    }
    if (type == 1) {
        const char* sql = "insert into rfchanneltable(rfAddr) values(?)";
        LOG_INFO("cmd:%s", sql);
        exec_bound(rfChannelSql, "rf_channel", __LINE__, sql, {channel});
    }
}

// A channel that is not listed returns before the table is touched.
void rf_channel_delete(uint16_t channel) {
    {
        std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
        auto& list = rf_channel_public.rf_channel;
        if (list.empty()) {
            printf("[%s]-->list is null\n", "delete_rf_channel");
            return;
        }
        auto it = std::find_if(list.begin(), list.end(), [&](const rf_channel_t& c) { return c.channel == channel; });
        if (it == list.end()) {
            FLOG(HISTORY_TYPE_INFO, "no rf channel deleted!\n");
            LOG_INFO("no rf channel deleted!\n");
            return;
        }
        list.erase(it);
    }
    exec_bound(rfChannelSql, "rf_channel", __LINE__, "delete from rfchanneltable where rfAddr = ?", {channel});
}

bool rf_channel_change(const std::vector<uint16_t>& channels, bool add) {
    // Only the MQTT handler changes the list: it is read again after the commit.
    std::vector<uint16_t> todo;
    {
        std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
        // Keeps only channels whose state really changes, each once. With 0 and 7 listed, adding
        // 7, 9, 9 leaves just 9, and removing 7, 9 leaves just 7.
        for (uint16_t ch : channels)
            if (list_has(ch) != add && std::find(todo.begin(), todo.end(), ch) == todo.end()) todo.push_back(ch);
    }
    if (todo.empty()) return true;
    db_change change(rfChannelSql);
    if (!change.open()) return false;
    for (uint16_t ch : todo) {
        const char* sql = add ? "insert into rfchanneltable(rfAddr) values(?)" : "delete from rfchanneltable where rfAddr = ?";
        LOG_INFO("cmd:%s", sql);
        exec_bound(rfChannelSql, "rf_channel", __LINE__, sql, {ch});
    }
    if (change.commit() != SQLITE_OK) return false;
    std::lock_guard<std::mutex> lock(rf_channel_public.mutex);
    auto& list = rf_channel_public.rf_channel;
    for (uint16_t ch : todo)
        if (add)
            list_append(ch);
        else
            list.erase(std::remove_if(list.begin(), list.end(), [&](const rf_channel_t& c) { return c.channel == ch; }),
                       list.end());
    return true;
}

void show_rf_channle() {
    auto list = list_copy();
    if (list.empty()) LOG_INFO("rf_channel no data");
    for (const auto& c : list) LOG_INFO("rf channel:%d", c.channel);
}

char* get_rf_channle(int, const char* msgId) {
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", "getRfChannelRes");
    if (msgId) cJSON_AddStringToObject(root, "msgId", msgId);
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    for (const auto& c : list_copy()) {
        LOG_INFO("rf channel:%d", c.channel);
        // Channels 0 to 4 are left out of the answer: a list of 0, 4, 5, 9 is reported as 5, 9.
        if (c.channel > 4) cJSON_AddItemToArray(data, cJSON_CreateNumber(c.channel));
    }
    char* out = cJSON_Print(root);
    // Frees the whole tree including the array; the printed text is a separate allocation and
    // stays valid for the caller.
    cJSON_Delete(root);
    return out;
}

int get_board_channel_all(uint16_t* buffer) {
    if (!buffer) return 0;
    int n = 0;
    for (const auto& c : list_copy()) {
        // Stops at 255 entries so that a longer list cannot run past the caller's buffer.
        if (n >= static_cast<int>(RF_CHANNEL_MAX)) break;
        LOG_INFO("rf channel:%d", c.channel);
        buffer[n++] = c.channel;
    }
    return n;
}

// Command 0x0601 for address 5 with values 01 02 gives A5 06 05 01 01 02 FF FF FF FF. A len above
// 6 is cut to 6, the room left after the four header bytes; value must hold at least the bytes
// copied.
void rf_frame_build(uint8_t out[RF_FRAME_LEN], uint16_t cmd, uint8_t addr, const uint8_t* value, uint8_t len) {
    std::memset(out, 0xFF, RF_FRAME_LEN);
    out[0] = 0xA5;
    out[1] = static_cast<uint8_t>(cmd >> 8);
    out[2] = addr;
    out[3] = static_cast<uint8_t>(cmd & 0xFF);
    if (value) std::memcpy(out + 4, value, std::min<size_t>(len, 6));
}

int controlRfCmd(_rf_frame_t frame, const uint8_t* value, uint8_t len) {
    uint8_t bytes[RF_FRAME_LEN];
    rf_frame_build(bytes, frame.cmd, frame.addr, value, len);
    // Held across switch and write, so no other sender can change the destination between the two.
    std::lock_guard<std::mutex> lock(g_rf_port_mutex);
    if (g_rf_fd < 0) {
        // No RF port in this program: say so instead of pretending the frame went out.
        LOG_INFO("rf port not open, frame to channel %u addr %u dropped", frame.channel, frame.addr);
        return -1;
    }
    if (frame.timeout != 0) {
        LOG_INFO("rf frame queue not served, frame to channel %u dropped", frame.channel);
        return -1;
    }
    if (frame.channel != g_last_destination) {
        if (!switch_destination(frame.channel)) return -1;
        // Recorded only after a successful switch, so a failed one is tried again with the next
        // frame.
        g_last_destination = frame.channel;
    }
    int n = rfUartWrite(bytes, sizeof bytes);
    return n > 0 ? n : -1;
}

// Takes no lock: switch_destination calls it with the port mutex already held, and locking again
// would deadlock. Channel 26 is sent as 0x1a; the longest line has 19 characters and fits the
// buffer.
void set_rf_dest_addr(uint16_t destination) {
    char line[32];
    int n = snprintf(line, sizeof line, "AT+DstAddr=0x%x\r\n", destination);
    rfUartWrite(reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n));
}

// Makes a single write and reports either the full size or 0. After a short or failed write on an
// open port, output still waiting in the terminal driver is discarded.
int rfUartWrite(const uint8_t* bytes, size_t size) {
    if (!bytes) return 0;
    printf("[%s][%d]rf send:%s\n", "rfUartWrite", __LINE__, hex_text(bytes, size).c_str());
    ssize_t n = g_rf_fd >= 0 ? write(g_rf_fd, bytes, size) : -1;
    LOG_INFO("rf send len:%d", static_cast<int>(n));
    if (n != static_cast<ssize_t>(size)) {
        printf("uart write overflow!\n");
        if (g_rf_fd >= 0) tcflush(g_rf_fd, TCOFLUSH);
        return 0;
    }
    return static_cast<int>(n);
}

// A null code clears the stored one, after which switch_destination refuses to switch.
void rf_set_entry_code(const char* code) {
    std::lock_guard<std::mutex> lock(g_rf_port_mutex);
    g_entry_code = code ? code : "";
}

// The previous descriptor is not closed here. Resetting the last destination makes the next frame
// for a nonzero channel switch the module again, as the new port may be set differently.
void rf_uart_attach(int fd) {
    std::lock_guard<std::mutex> lock(g_rf_port_mutex);
    g_rf_fd = fd;
    g_last_destination = 0;
}
