// Board channel list of the four-channel program (see channel.h).
#include "board/channel.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/model_change.h"

// Opened by channel_gloabl_init. It is also the key the writers below pass to model_change_turn,
// so they take turns on the same file.
sqlite3* channelSql = nullptr;

namespace {

struct boardChannel_t {
    uint16_t channel;
    uint8_t cmdFlag;
};

// Changed by the command threads (under the file's turn), read by the UDP thread and the reset:
// every access holds the mutex, readers take copies.
struct boardChannelPublic_t {
    std::mutex mutex;
    uint16_t channelSum = 0;  // raised by every insertion
    std::vector<boardChannel_t> boardChannel;
};
boardChannelPublic_t boardChannelPublic;

// Appends under the caller's lock; false when already listed or out of memory.
bool list_append(uint16_t channel) {
    // Walks the whole list before appending, which keeps each channel number in it once. The
    // removal code relies on that, and stored duplicates are dropped here at load time.
    auto& list = boardChannelPublic.boardChannel;
    if (std::any_of(list.begin(), list.end(), [&](const boardChannel_t& c) { return c.channel == channel; }))
        return false;
    try {
        list.push_back({channel, 0});
    } catch (const std::bad_alloc&) {
        LOG_DEBUG("[%s],malloc error!", "add_channel_public");
        return false;
    }
    ++boardChannelPublic.channelSum;
    return true;
}

// Readers work on this copy, so logging and JSON building do not hold up a writer waiting for the
// mutex.
std::vector<boardChannel_t> list_copy() {
    std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
    return boardChannelPublic.boardChannel;
}

}  // namespace

// Rebuilds the list in two locked steps with the database read between them, so the mutex is not
// held during file access. The wired channels go in first and therefore lead the list. With four
// buses and stored rows 12, 12 and 3 the result is 0, 1, 2, 3, 12: the second 12 and the stored 3
// are already listed.
void channel_gloabl_init() {
    {
        std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
        boardChannelPublic.boardChannel.clear();
        boardChannelPublic.channelSum = 0;
        list_append(0);
        if (board_common_infor.boardBusType == FOUR_BUS)
            for (uint16_t c = 1; c <= 3; ++c) list_append(c);
    }
    std::vector<uint16_t> stored;
    // If the database cannot be opened, stored stays empty and the gateway goes on with its wired
    // channels alone.
    if (db_open_once(&channelSql, "/DALI/channel.db", "channel_db_init") == 0) {
        char* err = nullptr;
        int rc = sqlite3_exec(channelSql, "create table if not exists channeltable(channel int)", nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", "channel_db_init", __LINE__, rc);
        // Ordering by rowid brings the stored channels back in the order of their rows, which is
        // the order get_board_channel_all hands out.
        sql_stmt st(channelSql, "select channel from channeltable order by rowid");
        if (!st) {
            printf("[%s][%d] error : %s\n", "channel_db_init", __LINE__, sqlite3_errmsg(channelSql));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                long long v = sql_column_int(st.s, 0);
                // A value outside 16 bits is skipped, since the cast would turn it into another
                // channel: 65536 would become 0.
                if (v >= 0 && v <= 0xFFFF) stored.push_back(static_cast<uint16_t>(v));
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
        for (uint16_t c : stored) list_append(c);
    }
    show_board_channle();
}

// A channel already listed returns early, so no second row is written for it. With a type other
// than 1 the channel lives in memory only and is gone after the next channel_gloabl_init.
void channel_insert(uint16_t channel, uint8_t type) {
    // The turn is taken before the list mutex here and in the two functions below. Taking them the
    // other way round in a new writer could deadlock.
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(channelSql));  // as channel_change
    {
        std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
        if (!list_append(channel)) return;
    }
    if (type == 1)
        exec_bound(channelSql, "insert_channel_db", __LINE__, "insert into channeltable(channel) values(?)",
                   {static_cast<int>(channel)});
}

// First reduces the request to the channels that really change, then writes their rows, then edits
// the list. With 0 and 5 listed, adding 5, 6, 6 leaves only 6 to do, and removing 7 leaves nothing
// and returns true without touching the database.
bool channel_change(const std::vector<uint16_t>& channels, bool add) {
    // Both brokers' command threads change the list: the file's turn is held from reading the list
    // to changing it after the commit, so the change does not join another thread's open one and
    // the list and the rows do not part.
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(channelSql));
    std::vector<uint16_t> todo;
    {
        std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
        const auto& list = boardChannelPublic.boardChannel;
        for (uint16_t ch : channels) {
            const bool listed =
                std::any_of(list.begin(), list.end(), [&](const boardChannel_t& c) { return c.channel == ch; });
            // listed != add picks unlisted channels when adding and listed ones when removing; the
            // find drops repeats within the request, which would otherwise give two rows.
            if (listed != add && std::find(todo.begin(), todo.end(), ch) == todo.end()) todo.push_back(ch);
        }
    }
    if (todo.empty()) return true;
    db_change change(channelSql);
    if (!change.open()) return false;
    for (uint16_t ch : todo)
        if (add)
            exec_bound(channelSql, "insert_channel_db", __LINE__, "insert into channeltable(channel) values(?)",
                       {static_cast<int>(ch)});
        else
            exec_bound(channelSql, "delete_channel_db", __LINE__, "delete from channeltable where channel = ?",
                       {static_cast<int>(ch)});
    // The list has not been touched yet, so returning here leaves it as it was.
    if (change.commit() != SQLITE_OK) return false;
    std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
    auto& list = boardChannelPublic.boardChannel;
    for (uint16_t ch : todo)
        if (add)
            list_append(ch);
        else
            list.erase(std::remove_if(list.begin(), list.end(), [&](const boardChannel_t& c) { return c.channel == ch; }),
                       list.end());
    return true;
}

// Returns 0 in every case, so the result does not tell whether the channel was listed. The row is
// deleted only when the channel was found in the list.
int delete_channel_public(uint16_t channel) {
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(channelSql));  // as channel_change
    {
        std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
        auto& list = boardChannelPublic.boardChannel;
        if (list.empty()) {
            printf("[%s]-->list is null\n", "delete_channel");
            return 0;
        }
        auto it = std::find_if(list.begin(), list.end(), [&](const boardChannel_t& c) { return c.channel == channel; });
        if (it == list.end()) {
            LOG_INFO("no rf channel deleted!\n");
            return 0;
        }
        // Removing one entry is enough, because list_append lets no duplicate in.
        list.erase(it);
    }
    // Runs after the mutex is released but still within the turn: readers are not held up by the
    // file write, and other writers wait.
    exec_bound(channelSql, "delete_channel_db", __LINE__, "delete from channeltable where channel = ?",
               {static_cast<int>(channel)});
    return 0;
}

// buff needs room for BOARD_CHANNEL_MAX entries, since no size is passed in. A null buff gives 0,
// and channels beyond the limit are left out without notice.
int get_board_channel_all(uint16_t* buff) {
    if (!buff) return 0;
    int n = 0;
    for (const auto& c : list_copy()) {
        if (n >= BOARD_CHANNEL_MAX) break;
        buff[n++] = c.channel;
    }
    return n;
}

bool channel_is_radio(uint16_t channel) {
    // Numbers up to 4 are answered without the lock and are not radio even when listed.
    if (channel <= 4) return false;
    std::lock_guard<std::mutex> lock(boardChannelPublic.mutex);
    const auto& list = boardChannelPublic.boardChannel;
    return std::any_of(list.begin(), list.end(), [&](const boardChannel_t& c) { return c.channel == channel; });
}

char* get_rf_channle(int, const char* msgId) {
    cJSON* root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddStringToObject(root, "cmd", "getRfChannelRes");
    // The field is left out altogether when the request carried no msgId.
    if (msgId) cJSON_AddStringToObject(root, "msgId", msgId);
    // The length is bounded by the array, so a serial number that fills boardSn without a
    // terminator is not read past its end.
    const std::string sn(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    cJSON_AddStringToObject(root, "gwSn", sn.c_str());
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    for (const auto& c : list_copy()) {
        LOG_DEBUG("channel:%d", c.channel);
        // The wired channels are in the same list and are filtered out here; with no radio channel
        // the reply carries an empty array.
        if (c.channel > 4 && data) cJSON_AddItemToArray(data, cJSON_CreateNumber(c.channel));
    }
    char* out = cJSON_Print(root);
    cJSON_Delete(root);
    return out;
}

void show_board_channle() {
    auto list = list_copy();
    if (list.empty()) LOG_DEBUG("channel no data");
    for (const auto& c : list) LOG_DEBUG(" channel:%d", c.channel);
}
