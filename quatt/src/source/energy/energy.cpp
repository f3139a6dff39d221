// Energy storage: per-device hour, day, month and year totals in energySql.db, and the gateway
// poll and energy-gather switches kept in the same file.
#include "energy/energy.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "device/device_poll.h"
#include "platform/db.h"

namespace {

constexpr const char* kDbPath = "/DALI/energySql.db";
sqlite3* energySql = nullptr;
// Both switches start enabled, and load_switch changes them only when it reads a row, so a
// database that cannot be opened leaves polling and gathering on.
std::atomic<uint8_t> gatewayPollEnable{1};
std::atomic<uint8_t> gatewayEnergyGatherEnable{1};
std::atomic<void (*)(const energy_store_call_t&)> energy_observer{nullptr};

// Upper limit of a stored total, indexed by period 1 to 4; index 0 is a filler. The limits build
// on the hourly one: 24 x 10000 = 240000 for a day, 31 days give 7440000 for a month and 366 days
// give 87840000 for a year.
constexpr double kBound[5] = {0, 10000, 240000, 7440000, 87840000};

bool period_ok(uint8_t p) { return p >= 1 && p <= 4; }
// The period test must come first, because it keeps p inside kBound; period 5 returns false before
// the array is read. NaN, infinity and negative totals are refused too.
bool value_ok(double v, uint8_t p) { return period_ok(p) && std::isfinite(v) && v >= 0 && v <= kBound[p]; }

// 1 read-only, 0 writable, -1 while the database is not open.
int readonly_state() { return energySql ? sqlite3_db_readonly(energySql, "main") : -1; }

void log_fail(const char* step, int ret, const std::string& table) {
    LOG_DEBUG("%s failed ret:%d ext:%d readonly:%d err:%s db:%s table:%s", step, ret,
              energySql ? sqlite3_extended_errcode(energySql) : -1, readonly_state(),
              energySql ? sqlite3_errmsg(energySql) : "energy db is not open", kDbPath, table.c_str());
}

// The row keys of a period.
void row_keys(const energy_t& e, uint8_t p, int k[4]) { energy_row_keys(p, e.year, e.month, e.day, e.hour, k); }

// The year is part of the name, so a device gets a separate table for each year. An empty name
// means there is no table to use, and callers treat it as a failure.
std::string table_of(const device_infor_class& d, int year) {
    return energy_table_name(year, d.mDevType, d.channel, d.mDevAddr);
}

int exec_plain(const char* step, const std::string& sql, const std::string& table) {
    if (!energySql) {
        log_fail(step, -1, table);
        return -1;
    }
    int rc = sqlite3_exec(energySql, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        log_fail(step, rc, table);
        return -1;
    }
    return 0;
}

// Creates the table and its unique key index when missing; 0 means both exist. write_row depends
// on the index, because without it "insert or ignore" would add a second row for the same key.
int ensure_table(const std::string& t) {
    if (t.empty()) return -1;
    const std::string q = "\"" + t + "\"";
    if (exec_plain("sqlite3_exec create energy table",
                   "create table if not exists " + q + " (year INT, month INT, day INT, hour INT, value double);",
                   t) != 0)
        return -1;
    const std::string idx = "create unique index if not exists \"" + t + "_ymdh_idx\" on " + q + " (year, month, day, hour);";
    // A unique index cannot be built over repeated keys, so a failure here leads to a cleanup and
    // a second try. If rows 3 and 9 share one key, max(rowid) keeps row 9 and row 3 is deleted.
    if (sqlite3_exec(energySql, idx.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
    // Rows of one key written twice before the index existed: keep the last written one.
    if (exec_plain("sqlite3_exec dedupe energy table",
                   "delete from " + q + " where rowid not in (select max(rowid) from " + q +
                       " group by year, month, day, hour);",
                   t) != 0)
        return -1;
    return exec_plain("sqlite3_exec create energy index", idx, t);
}

// Update first, then "insert or ignore". For an existing row the update sets the value and the
// unique index makes the insert do nothing; for a new key the update matches no row, which still
// counts as success, and the insert adds it. The bound values follow the question marks, so the
// value comes first in the update and last in the insert.
int write_row(const device_infor_class& d, const energy_t& e, uint8_t p) {
    const std::string t = table_of(d, e.year);
    if (ensure_table(t) != 0) return -1;
    int k[4] = {};
    row_keys(e, p, k);
    const std::string q = "\"" + t + "\"";
    sql_stmt up;
    int rc = sql_prepare(energySql, ("update " + q + " set value=? where year=? and month=? and day=? and hour=?;").c_str(),
                         {e.value, k[0], k[1], k[2], k[3]}, up);
    if (rc == SQLITE_OK) rc = sqlite3_step(up.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(energySql);
    if (rc != SQLITE_OK) {
        log_fail("sqlite3_exec update energy", rc, t);
        return -1;
    }
    sql_stmt in;
    rc = sql_prepare(energySql, ("insert or ignore into " + q + " (year, month, day, hour, value) values (?,?,?,?,?);").c_str(),
                     {k[0], k[1], k[2], k[3], e.value}, in);
    if (rc == SQLITE_OK) rc = sqlite3_step(in.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(energySql);
    if (rc != SQLITE_OK) {
        log_fail("sqlite3_exec insert energy", rc, t);
        return -1;
    }
    return 0;
}

void observe(char op, const device_infor_class& d, const energy_t& e, uint8_t flag) {
    // The pointer is loaded once, so a recorder removed from another thread between the test and
    // the call cannot turn it into a null call.
    if (auto o = energy_observer.load()) o(energy_store_call_t{op, d, e, flag});
}

// Remembers in which time slot a device's total of one period was last written. Entries are
// matched on type, channel, address and period, and are not released once used.
struct energy_write_cache_t {
    uint8_t used;
    uint16_t devType;
    uint8_t channel, addr, flag;
    long bucket;  // the time slot of the last write
};
energy_write_cache_t energyWriteCache[512];

// Slots are 900 seconds long, but the last three minutes of an hour form a slot of their own, so
// the closing total is written even if the quarter was already served. At minute 45, now =
// 1700001900 gives 1888891; at minute 58, now = 1700002680 gives 100000000 + 472222 = 100472222.
// The offset keeps the two kinds of number apart.
long time_slot(time_t now) {
    struct tm lt {};
    if (!localtime_r(&now, &lt)) return static_cast<long>(now / 900);
    if (lt.tm_min >= 57) return 100000000L + static_cast<long>(now / 3600);
    return static_cast<long>(now / 900);
}

int load_switch(const char* table, std::atomic<uint8_t>& sw) {
    sql_stmt st(energySql, (std::string("select enable from ") + table + " where id=1;").c_str());
    // A missing row or failed read leaves the switch as it was; a nonzero value counts as 1.
    if (st && sqlite3_step(st.s) == SQLITE_ROW) sw.store(sqlite3_column_int(st.s, 0) ? 1 : 0);
    return sw.load();
}

// The fixed id 1 keeps each switch table at a single row.
int store_switch(const char* table, uint8_t enable) {
    if (!energySql) return -1;
    int rc = exec_bound(energySql, __func__, __LINE__,
                        (std::string("INSERT OR REPLACE INTO ") + table + " (id, enable) VALUES (1, ?);").c_str(),
                        {enable ? 1 : 0});
    return rc == SQLITE_OK ? 0 : -1;
}

}  // namespace

sqlite3* energy_db() { return energySql; }

// Has to run before the other database functions; until it opens the file they return failure or
// empty results.
void energy_public_db_init() {
    if (db_open_once(&energySql, kDbPath, "energy_public_db_init") != 0) return;
    sqlite3_extended_result_codes(energySql, 1);
    // Waits up to 3000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(energySql, 3000);
    if (sqlite3_db_readonly(energySql, "main") == 1) LOG_DEBUG("energy db opened readonly db:%s", kDbPath);
    for (const char* t : {"gatewayEnergyGatherConfig", "gatewayPollConfig"}) {
        exec_plain("sqlite3_exec create switch table",
                   std::string("create table if not exists ") + t + " (id INTEGER PRIMARY KEY, enable INTEGER NOT NULL);", t);
        // "insert or ignore" seeds an enabled switch on the first start and leaves a stored choice
        // alone on later ones.
        exec_plain("sqlite3_exec insert switch row", std::string("insert or ignore into ") + t + " (id, enable) values (1, 1);", t);
    }
    // The log argument does the loading, so dropping this line would also drop the stored switch
    // value.
    LOG_INFO("gateway energy gather loaded enable:%u", load_switch("gatewayEnergyGatherConfig", gatewayEnergyGatherEnable));
    LOG_INFO("gateway poll loaded enable:%u", load_switch("gatewayPollConfig", gatewayPollEnable));
}

int get_gateway_poll() { return gatewayPollEnable.load() ? 1 : 0; }
int get_gateway_energy_gather() { return gatewayEnergyGatherEnable.load() ? 1 : 0; }

int set_gateway_poll(uint8_t enable) {
    // Storing comes first: when it fails, the running switch keeps its old value and still agrees
    // with the file.
    if (store_switch("gatewayPollConfig", enable) != 0) return -1;
    gatewayPollEnable.store(enable ? 1 : 0);
    LOG_INFO("gateway poll enable:%u", enable ? 1u : 0u);
    if (!enable) gateway_poll_request_abort();
    return 0;
}

int set_gateway_energy_gather(uint8_t enable) {
    if (store_switch("gatewayEnergyGatherConfig", enable) != 0) return -1;
    const uint8_t old = gatewayEnergyGatherEnable.exchange(enable ? 1 : 0);
    LOG_INFO("gateway energy gather enable:%u", enable ? 1u : 0u);
    // Gather state is reset only on a real change; setting the same value again leaves it running.
    if (old != (enable ? 1 : 0)) reset_device_energy_gather_runtime();
    return 0;
}

// Strict reading of one stored total: 0 with the value set, or -1 with the value at 0. The column
// is found by name, so its position does not matter.
int energy_read_value(sqlite3_stmt* st, uint8_t period, double* value) {
    if (value) *value = 0;
    if (!st || !value || !period_ok(period)) return -1;
    int col = -1;
    for (int i = 0; i < sqlite3_column_count(st); ++i)
        if (sqlite3_column_name(st, i) && strcmp(sqlite3_column_name(st, i), "value") == 0) col = i;
    if (col < 0 || sqlite3_column_type(st, col) == SQLITE_NULL) return -1;
    // SQLite turns a numeric cell into text here, so numbers and text pass the same check: "12.5 "
    // is accepted, "12.5x" is not.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    if (!text || !*text) return -1;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || errno == ERANGE) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0' || !value_ok(v, period)) return -1;
    *value = v;
    return 0;
}

// Returns 1 for a found total, 0 when the key has no row, and -1 for bad arguments, a database
// error or an unusable stored value. find_device_energy relies on the difference between 0 and -1.
// A table that does not exist fails in the prepare and gives -1.
int get_energy_device(device_infor_class d, energy_t e, double* value) {
    if (value) *value = 0;
    if (d.channel > 4 || !energySql || !period_ok(e.dateFlag) || !value) return -1;
    const std::string t = table_of(d, e.year);
    if (t.empty()) return -1;
    int k[4] = {};
    row_keys(e, e.dateFlag, k);
    sql_stmt st;
    if (sql_prepare(energySql, ("select * from \"" + t + "\" where year=? and month=? and day=? and hour=? limit 1;").c_str(),
                    {k[0], k[1], k[2], k[3]}, st) != SQLITE_OK)
        return -1;
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -1;
    if (energy_read_value(st.s, e.dateFlag, value) != 0) {
        LOG_INFO("discard stored energy dev:%04X channel:%d addr:%d period:%u", d.mDevType, d.channel, d.mDevAddr,
                 e.dateFlag);
        return -1;
    }
    return 1;
}

// Gives (hour, total) pairs in rising order. Hours without a row or with an unusable value are
// left out, so the list can be shorter than 24.
std::vector<std::pair<int, double>> energy_day_hours(device_infor_class d, int year, int month, int day) {
    std::vector<std::pair<int, double>> out;
    const std::string t = table_of(d, year);
    if (t.empty() || !energySql || d.channel >= 5) return out;
    sql_stmt st;
    if (sql_prepare(energySql,
                    ("select * from \"" + t + "\" where year=? and month=? and day=? and hour>=0 and hour<=23 order by hour;").c_str(),
                    {year, month, day}, st) != SQLITE_OK)
        return out;
    int last = -1;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const int hour = sqlite3_column_int(st.s, 3);
        // Reading does not call ensure_table, so an old table may still hold repeated hours.
        // Sorting puts them side by side, and comparing with the previous hour is enough to give
        // each out once.
        if (hour == last) continue;
        last = hour;
        double v = 0;
        if (energy_read_value(st.s, HOUR_DB_WRITE, &v) == 0) out.emplace_back(hour, v);
    }
    return out;
}

// Writes at once, without the slot cache, and accepts zero, unlike update_energy_db.
void insert_energy_db(device_infor_class d, energy_t e, uint8_t flag) {
    observe('i', d, e, flag);
    if (d.channel > 4 || !value_ok(e.value, flag)) {
        LOG_INFO("discard energy db value:%.3f period:%u", e.value, flag);
        return;
    }
    if (write_row(d, e, flag) != 0) LOG_DEBUG("insert_energy_db failed year:%d flag:%d", e.year, flag);
}

void update_energy_db(device_infor_class d, energy_t e, uint8_t flag) { update_energy_db(d, e, flag, time(nullptr)); }

// The given time only picks the write slot; the row is chosen by the date fields in e.
void update_energy_db(device_infor_class d, energy_t e, uint8_t flag, time_t now) {
    observe('u', d, e, flag);
    if (d.channel > 4 || !value_ok(e.value, flag)) return;
    // A zero reading must not overwrite the total already stored.
    if (e.value == 0) {
        LOG_DEBUG("skip energy db write zero dev:%04X channel:%d addr:%d flag:%d value:%.2f", d.mDevType, d.channel,
                  d.mDevAddr, flag, e.value);
        return;
    }
    // One write per row and slot spares the flash: the poll brings a new total every round.
    const long slot = time_slot(now);
    energy_write_cache_t* hit = nullptr;
    energy_write_cache_t* free_entry = nullptr;
    for (auto& c : energyWriteCache) {
        if (!c.used) {
            if (!free_entry) free_entry = &c;
            continue;
        }
        if (c.devType == d.mDevType && c.channel == d.channel && c.addr == d.mDevAddr && c.flag == flag) {
            hit = &c;
            break;
        }
    }
    if (hit && hit->bucket == slot) {
        LOG_DEBUG("skip energy db write dev:%04X channel:%d addr:%d flag:%d bucket:%ld", d.mDevType, d.channel,
                  d.mDevAddr, flag, slot);
        return;
    }
    if (!hit) {
        // With all 512 entries taken, entry 0 is reused. The device it belonged to then misses the
        // cache, which costs an extra write but loses none.
        hit = free_entry ? free_entry : &energyWriteCache[0];
        hit->used = 1;
        hit->devType = d.mDevType;
        hit->channel = static_cast<uint8_t>(d.channel);
        hit->addr = static_cast<uint8_t>(d.mDevAddr);
        hit->flag = flag;
    }
    hit->bucket = slot;
    if (write_row(d, e, flag) != 0) LOG_DEBUG("update_energy_db failed year:%d flag:%d value:%.2f", e.year, flag, e.value);
}

// Reads the current hour, day, month and year totals in local time, and creates missing rows with
// zero on the way. A failed read leaves that field at 0.
device_iot_data_class find_device_energy(device_infor_class d) {
    device_iot_data_class out{};
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    energy_t e{};
    e.year = static_cast<uint16_t>(lt.tm_year + 1900);
    e.month = static_cast<uint8_t>(lt.tm_mon + 1);
    e.day = static_cast<uint8_t>(lt.tm_mday);
    e.hour = static_cast<uint8_t>(lt.tm_hour);
    // The table must exist before the reads, otherwise each would return -1 and no zero rows would
    // be created.
    if (d.channel > 4 || !energySql || ensure_table(table_of(d, e.year)) != 0) return out;
    double* slots[5] = {nullptr, &out.energyWrite, &out.dayEnergy, &out.monthEnergy, &out.yearEnergy};
    for (uint8_t p = HOUR_DB_WRITE; p <= YEAR_DB_WRITE; ++p) {
        e.dateFlag = p;
        double v = 0;
        const int r = get_energy_device(d, e, &v);
        if (r == 1) {
            *slots[p] = v;
        } else if (r == 0) {
            energy_t z = e;
            z.value = 0;
            // Calls write_row directly because update_energy_db drops zeros. Only result 0 gets
            // here, so a row with an unusable value is not overwritten.
            write_row(d, z, p);
        }
    }
    return out;
}

device_iot_data_class device_energy_init(device_infor_class d) { return find_device_energy(d); }

void device_init_energy_db_init(device_infor_class d) {
    observe('y', d, energy_t{}, YEAR_DB_WRITE);
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    LOG_DEBUG("%s energy year:%d", __func__, lt.tm_year + 1900);
    // Called for its side effect, the table and zero rows of the current periods; the totals are
    // discarded.
    find_device_energy(d);
}

// One recorder at a time: a new one replaces the old, and null turns recording off. It is called
// before the range checks, so it also sees values that are then refused or skipped.
void energy_store_recorder_set(void (*recorder)(const energy_store_call_t&)) { energy_observer.store(recorder); }
