// Energy storage (see energy.h). Table names are built from numbers only; every value of a
// statement is bound.
#include "energy/energy.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "board/board.h"
#include "board/sda.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/paths.h"
#include "platform/text.h"

// Connection shared by the energy functions, null until sqlite_energy_init has picked the path,
// moved an older file if needed and opened the database. After that update_energy_db writes one
// value per period, find_energy_local reads it back and repairs it, and monitor_energy_db_at trims
// old rows. The helpers below answer SQLITE_MISUSE while it is null.
sqlite3* energySql = nullptr;
char energyDbPath[256] = "/mnt/energySql.db";

namespace {

constexpr const char* kMntPath = "/mnt/energySql.db";
constexpr long long kMntLimit = 3145728;     // 3 MiB
constexpr long long kCardLimit = 524288000;  // 500 MiB
// Compared with the free space of the file system, whereas the two limits above are compared with
// the size of the database file.
constexpr unsigned long long kLowFree = 3145728;

// Carried from one period's read-back to the next inside find_device_energy.
double dayValue = 0;
// Both carries are shared by all devices, so they only mean something when the day, month and year
// of one device are read in that order without another device in between.
double monValue = 0;

// The block size is widened before the multiplication, so a large disk does not overflow where
// long has 32 bits. f_bavail counts the blocks an unprivileged process may use, without the
// reserved ones. On failure out is left untouched.
int statvfs_reader(const char* dir, energy_disk_t* out) {
    struct statvfs v {};
    if (statvfs(plat_path(dir).c_str(), &v) != 0) return -1;
    out->total = static_cast<unsigned long long>(v.f_frsize) * v.f_blocks;
    out->free = static_cast<unsigned long long>(v.f_frsize) * v.f_bavail;
    return 0;
}
// Atomic, so the reader can be replaced while another thread is in the middle of a cleanup check.
std::atomic<int (*)(const char*, energy_disk_t*)> disk_reader{statvfs_reader};

// An empty name stays empty instead of becoming a pair of quotes, so callers can test for it. The
// quotes are needed because SQL does not accept a bare name that starts with a digit.
std::string quoted_table(const device_infor_class& d, int year) {
    const std::string t = energy_table_name(year, d.mDevType, d.channel, d.mDevAddr);
    return t.empty() ? t : "\"" + t + "\"";
}

// The table has no unique key. One row per period is kept by the callers, which look for the row
// before they insert it.
int create_table(const std::string& q) {
    if (q.empty()) return SQLITE_MISUSE;
    const std::string sql = "create table if not exists " + q + "(year INT,month INT,day INT,hour INT,value double);";
    return energySql ? sqlite3_exec(energySql, sql.c_str(), nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

const char* db_message() { return energySql ? sqlite3_errmsg(energySql) : "energy db is not open"; }

// Prepares "<head> from <table> where <keys>" with the period's keys bound first.
int prepare_keyed(const std::string& sql, const int k[4], sql_stmt& st) {
    // The keys take the first four placeholders, in the order of kWhereKeys. A statement with
    // another placeholder ahead of them, such as the update below, has to bind its own list.
    if (!energySql) return SQLITE_MISUSE;
    return sql_prepare(energySql, sql.c_str(), {k[0], k[1], k[2], k[3]}, st);
}

const char* kWhereKeys = " where year=? and month=? and day=? and hour=?";

// The expanded text is allocated by SQLite and must go back through sqlite3_free, which accepts
// null. A null statement, left by a failed prepare, logs an empty command.
void log_statement(sqlite3_stmt* s) {
    char* text = s ? sqlite3_expanded_sql(s) : nullptr;
    LOG_DEBUG("cmd:%s", text ? text : "");
    sqlite3_free(text);
}

// Picks out the energy tables during cleanup. It also keeps quotes out of names that are pasted
// into the delete statement.
bool is_hex_name(const char* n) {
    if (!n || !*n) return false;
    for (; *n; ++n)
        if (!((*n >= '0' && *n <= '9') || (*n >= 'A' && *n <= 'F') || (*n >= 'a' && *n <= 'f'))) return false;
    return true;
}

// Moves a file to another place, across file systems by copy and delete when a rename cannot.
bool move_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    // EXDEV means that the two paths lie on different file systems, the one case where copying can
    // help; other errors end the move with the source untouched.
    if (errno != EXDEV) return false;
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!in || !out) return false;
        out << in.rdbuf();
        // Flushed before the state is tested, so that a write error such as a full card shows up
        // while the source still exists.
        out.flush();
        if (!out) {
            out.close();
            // A partial copy must not stay: the next start would take it for the card's own
            // history and keep it in place of the full file.
            std::remove(to.c_str());
            return false;
        }
    }
    return std::remove(from.c_str()) == 0;
}

bool local_time(time_t now, struct tm* t) { return localtime_r(&now, t) != nullptr; }

}  // namespace

// Passing null puts the statvfs reader back.
void energy_disk_reader_set(int (*reader)(const char* dir, energy_disk_t* out)) {
    disk_reader.store(reader ? reader : statvfs_reader);
}

int get_energy_db_path(char* path, size_t pathLen) {
    if (!path || pathLen == 0) return -1;
    char mount[256];
    // The test of mount[0] also protects the index n - 1 below, which would lie before the array
    // for an empty string.
    if (board_common_infor.sda_status == SDA_SUCCESS && get_sda_mount_path(mount, sizeof mount) == 1 && mount[0]) {
        const size_t n = std::strlen(mount);
        // A mount of "/card" and one of "/card/" both give "/card/energySql.db".
        snprintf(path, pathLen, "%s%s", mount, mount[n - 1] == '/' ? "energySql.db" : "/energySql.db");
    } else {
        snprintf(path, pathLen, "%s", kMntPath);
    }
    return 0;
}

// The order matters: the path is chosen first, then the old file is moved, and only then is the
// database opened, so no open connection has its file moved away. A failed move is only logged and
// the open goes ahead on the card path.
int sqlite_energy_init() {
    get_energy_db_path(energyDbPath, sizeof energyDbPath);
    if (std::strcmp(energyDbPath, kMntPath) != 0) {
        const std::string from = plat_path(kMntPath), to = plat_path(energyDbPath);
        struct stat st {};
        if (stat(from.c_str(), &st) == 0) {
            // A file already on the card holds the longer history: it is not overwritten.
            if (stat(to.c_str(), &st) == 0)
                LOG_INFO("energy db on the card kept, %s left in place", kMntPath);
            else if (!move_file(from, to))
                LOG_INFO("move energy db to %s failed:%d", energyDbPath, errno);
        }
    }
    LOG_INFO("energy db:%s", energyDbPath);
    const int rc = db_open_once(&energySql, energyDbPath, "energy");
    if (rc != 0) printf("sqlite3_open failed:%d\n", rc);
    return rc;
}

void energy_init() { sqlite_energy_init(); }

// Stores one period's value by looking for its row first, then updating or inserting. Errors are
// only logged, so the caller does not learn of a lost write.
void update_energy_db(device_infor_class device, energy_t energy, uint8_t flag) {
    int k[4];
    if (!energy_row_keys(flag, energy.year, energy.month, energy.day, energy.hour, k)) return;
    const std::string q = quoted_table(device, energy.year);
    if (q.empty()) return;
    // Only the hourly write creates the table. The other periods rely on it being there; without
    // it the prepare below fails and the value is dropped.
    if (flag == HOUR_DB_WRITE) {
        const int rc = create_table(q);
        if (rc != SQLITE_OK) LOG_DEBUG("sqlite3_exec failed:%d\n", rc);
    }
    sql_stmt sel;
    if (prepare_keyed("select value from " + q + kWhereKeys + ";", k, sel) != SQLITE_OK) {
        LOG_DEBUG("Failed to prepare statement: %s", db_message());
        return;
    }
    const int step = sqlite3_step(sel.s);
    // Kept to two decimals: 12.3456 becomes 1234.56, rounds to 1235 and is stored as 12.35.
    const double value = std::round(energy.value * 100.0) / 100.0;
    sql_stmt w;
    int rc = SQLITE_OK;
    // The step result alone decides: a row means update, a clean end means insert. After any other
    // result it is unknown whether the row exists, so nothing is written.
    if (step == SQLITE_ROW) {
        // The new value is bound first because its placeholder stands before the keys in the
        // statement.
        rc = sql_prepare(energySql, ("update " + q + " set value=?" + kWhereKeys + ";").c_str(),
                         {value, k[0], k[1], k[2], k[3]}, w);
    } else if (step == SQLITE_DONE) {
        rc = sql_prepare(energySql, ("insert into " + q + "(year,month,day,hour,value) values(?,?,?,?,?);").c_str(),
                         {k[0], k[1], k[2], k[3], value}, w);
    } else {
        return;
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(w.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(energySql);
    if (rc != SQLITE_OK) LOG_DEBUG("[%s][%d]sqlite3_exec failed:%d", "update_energy_db", __LINE__, rc);
    log_statement(w.s);
}

// Reads one period's value and keeps the totals consistent: a day is not negative, a month not
// below the day read before it, a year not below the month. A missing row is added with 0, so this
// read also writes.
double find_energy_local(device_infor_class device, energy_t inEnergy) {
    const uint8_t period = inEnergy.dateFlag;
    int k[4];
    if (!energy_row_keys(period, inEnergy.year, inEnergy.month, inEnergy.day, inEnergy.hour, k)) return 0;
    const std::string q = quoted_table(device, inEnergy.year);
    // Created here too, so the first read of a new device or year finds a table. An empty name
    // comes back as SQLITE_MISUSE and ends the call.
    const int crc = create_table(q);
    if (crc != SQLITE_OK) {
        LOG_DEBUG("[%s]sqlite3_exec failed:%d\n", "get_device_energy", crc);
        return 0;
    }
    double result = 0;
    // Tells a stored 0 from a missing row, since both give the result 0.
    bool found = false;
    // Corrections are collected and written after the loop, so the table is not changed while the
    // select is still stepping through it.
    std::vector<energy_t> repairs;
    {
        sql_stmt sel;
        if (prepare_keyed("select value from " + q + kWhereKeys + ";", k, sel) != SQLITE_OK) {
            LOG_DEBUG("Failed to prepare statement: %s\n", db_message());
        } else {
            while (sqlite3_step(sel.s) == SQLITE_ROW) {
                found = true;
                double v = sql_column_real(sel.s, 0);
                energy_t fix = inEnergy;
                switch (period) {
                    case HOUR_DB_WRITE:
                        break;
                    case DAY_DB_WRITE:
                        if (v < 0) {
                            v = 0;
                            fix.value = 0;
                            repairs.push_back(fix);
                        }
                        dayValue = v;
                        break;
                    case MON_DB_WRITE:
                        monValue = v;
                        // With a day of 3.2 and a stored month of 2.5, the month becomes 3.2, and
                        // that corrected figure is what the year is checked against.
                        if (v < dayValue) {
                            v = monValue = dayValue;
                            fix.value = v;
                            repairs.push_back(fix);
                        }
                        break;
                    default:
                        // The same rule one level up: a month of 40 lifts a stored year of 38 to
                        // 40.
                        if (v < monValue) {
                            v = monValue;
                            fix.value = v;
                            repairs.push_back(fix);
                        }
                        break;
                }
                result = v;
            }
        }
    }
    for (const energy_t& fix : repairs) update_energy_db(device, fix, period);
    if (found) return result;
    sql_stmt ins;
    int rc = sql_prepare(energySql, ("insert into " + q + "(year,month,day,hour,value) values(?,?,?,?,0);").c_str(),
                         {k[0], k[1], k[2], k[3]}, ins);
    if (rc == SQLITE_OK) rc = sqlite3_step(ins.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(energySql);
    if (rc != SQLITE_OK) LOG_DEBUG("sqlite3_exec failed:%d\n", rc);
    // A new period starts its carry at 0, so the next level is not raised by a figure left from an
    // earlier read.
    if (period == DAY_DB_WRITE) dayValue = 0;
    if (period == MON_DB_WRITE) monValue = 0;
    return 0;
}

// All four periods are derived from one time, so an hour or a day that ends during the reads
// cannot mix their keys.
device_iot_data_class find_device_energy_at(device_infor_class device, time_t now) {
    device_iot_data_class out{};
    struct tm t {};
    if (!local_time(now, &t)) return out;
    energy_t e{};
    // struct tm counts years from 1900 and months from 0.
    e.year = static_cast<uint16_t>(t.tm_year + 1900);
    e.month = static_cast<uint8_t>(t.tm_mon + 1);
    e.day = static_cast<uint8_t>(t.tm_mday);
    e.hour = static_cast<uint8_t>(t.tm_hour);
    // Indexed by p - 1, so the period codes must run from 1 to 4 as hour, day, month, year. The
    // ascending loop also gives find_energy_local the order its carried values need.
    double* into[4] = {&out.energyWrite, &out.dayEnergy, &out.monthEnergy, &out.yearEnergy};
    for (uint8_t p = HOUR_DB_WRITE; p <= YEAR_DB_WRITE; ++p) {
        e.dateFlag = p;
        *into[p - 1] = find_energy_local(device, e);
    }
    return out;
}

device_iot_data_class find_device_energy(device_infor_class device) {
    return find_device_energy_at(device, time(nullptr));
}

// Because the read adds what is missing, this also leaves the device with a table and zero rows
// for the current periods.
device_iot_data_class device_energy_init(device_infor_class device) { return find_device_energy(device); }

// The return value is a found flag, 1.0 or 0.0, and the energy itself goes out through
// energyValue. That is left untouched when there is no row or an error, so the caller should
// preset it. Unlike find_energy_local, this creates nothing.
double get_energy_device(device_infor_class device, energy_t energy, double* energyValue) {
    int k[4];
    if (!energy_row_keys(energy.dateFlag, energy.year, energy.month, energy.day, energy.hour, k)) return 0.0;
    const std::string q = quoted_table(device, energy.year);
    if (q.empty() || !energySql) return 0.0;
    sql_stmt sel;
    if (prepare_keyed("select value from " + q + kWhereKeys + ";", k, sel) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", db_message());
        return 0.0;
    }
    const int step = sqlite3_step(sel.s);
    if (step == SQLITE_ROW) {
        if (energyValue) *energyValue = sql_column_real(sel.s, 0);
        return 1.0;
    }
    if (step != SQLITE_DONE) fprintf(stderr, "SQL error: %s\n", db_message());
    return 0.0;
}

std::vector<std::pair<int, std::string>> energy_day_hours(device_infor_class device, int year, int month, int day) {
    std::vector<std::pair<int, std::string>> out;
    const std::string t = energy_table_name(year, device.mDevType, device.channel, device.mDevAddr);
    LOG_DEBUG("tableBuf:%s", t.c_str());
    if (t.empty() || !energySql) return out;
    sql_stmt st;
    if (sql_prepare(energySql,
                    ("select hour,value from \"" + t + "\" where year=? and month=? and day=? and hour>=0 and hour<=23;")
                        .c_str(),
                    {year, month, day}, st) != SQLITE_OK)
        return out;
    // No selected hour can be -1, so the first row is always taken. After that a row is skipped
    // when it repeats the hour just before it.
    int last = -1;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const int hour = static_cast<int>(sql_column_int(st.s, 0));
        // Read as text, so the caller gets the number as SQLite prints it; a null value becomes an
        // empty string.
        const unsigned char* v = sqlite3_column_text(st.s, 1);
        if (hour == last) continue;
        last = hour;
        out.emplace_back(hour, v ? reinterpret_cast<const char*>(v) : "");
    }
    return out;
}

// Measures the file and its disk, and when either passes its limit deletes old rows and compacts
// the database. With neither passed it ends after the log line.
void monitor_energy_db_at(time_t now) {
    if (!energyDbPath[0]) get_energy_db_path(energyDbPath, sizeof energyDbPath);
    const std::string path = energyDbPath;
    struct stat st {};
    if (stat(plat_path(path).c_str(), &st) != 0) {
        perror("stat failed");
        return;
    }
    const long long size = static_cast<long long>(st.st_size);
    const long long limit = path == kMntPath ? kMntLimit : kCardLimit;
    unsigned long long freeBytes = 0, used = 0;
    // Stays false when the disk cannot be read, which leaves the decision to the file size alone.
    bool low = false;
    const size_t slash = path.rfind('/');
    energy_disk_t disk{};
    // "/mnt/energySql.db" gives "/mnt"; a file directly under the root gives "/" instead of an
    // empty name.
    if (slash != std::string::npos &&
        disk_reader.load()(slash == 0 ? "/" : path.substr(0, slash).c_str(), &disk) == 0) {
        freeBytes = disk.free;
        // Whole percent, rounded down: with 1000 bytes in total and 50 free it is 95, which counts
        // as low. A total of 0 gives 0 instead of a division by zero.
        used = disk.total ? (disk.total - disk.free) * 100 / disk.total : 0;
        low = freeBytes <= kLowFree || used >= 95;
    }
    LOG_DEBUG("energy db:%s,size:%lld,max:%lld,free:%llu,used:%llu%%", path.c_str(), size, limit, freeBytes, used);
    if (!low && size <= limit) return;
    LOG_DEBUG("energy cleanup start,size:%lld,free:%llu,used:%llu%%", size, freeBytes, used);
    struct tm t {};
    if (!energySql || !local_time(now, &t)) return;
    const int year = t.tm_year + 1900, month = t.tm_mon + 1;
    // The names are gathered before the deletes, so the listing is finished by the time tables
    // change and vacuum runs, which SQLite refuses while a statement is active.
    std::vector<std::string> tables;
    {
        sql_stmt list;
        if (sql_prepare(energySql, "select name from sqlite_master where type='table';", {}, list) != SQLITE_OK) {
            LOG_DEBUG("select energy tables failed:%s", db_message());
            return;
        }
        while (sqlite3_step(list.s) == SQLITE_ROW) {
            const unsigned char* n = sqlite3_column_text(list.s, 0);
            if (n && is_hex_name(reinterpret_cast<const char*>(n))) tables.emplace_back(reinterpret_cast<const char*>(n));
        }
    }
    // One transaction spares a commit per table. In May 2024 the rows of April 2024 go, while
    // those of May and the 2024 row with month, day and hour 0 stay.
    sqlite3_exec(energySql, "begin transaction;", nullptr, nullptr, nullptr);
    int ret = 0;
    for (const std::string& name : tables) {
        // The current month's rows stay, and so does the running year total: dropping it would
        // lose the year's energy before this month on the next read-back.
        const int rc = exec_bound(energySql, "monitor_energy_db", __LINE__,
                                  ("delete from \"" + name +
                                   "\" where (year!=? or month!=?) and not (year=? and month=0 and day=0 and hour=0);")
                                      .c_str(),
                                  {year, month, year});
        // A failing table is noted and the loop goes on, so the others are still trimmed and
        // committed.
        if (rc != SQLITE_OK) {
            LOG_DEBUG("cleanup energy table failed:%s,ret:%d", name.c_str(), rc);
            ret = -1;
        }
    }
    sqlite3_exec(energySql, "commit;", nullptr, nullptr, nullptr);
    // Must follow the commit, as vacuum cannot run inside a transaction. Deleting only frees pages
    // within the file; this rebuild is what makes the file smaller.
    const int vrc = sqlite3_exec(energySql, "vacuum;", nullptr, nullptr, nullptr);
    if (vrc != SQLITE_OK) {
        LOG_DEBUG("vacuum energy db failed:%d", vrc);
        LOG_DEBUG("cleanup energy db keep %04d-%02d,ret:%d", year, month, -1);
        return;
    }
    LOG_DEBUG("cleanup energy db keep %04d-%02d,ret:%d", year, month, ret);
    // Measured again only to log the new size; whether it is now under the limit is left to the
    // next call.
    if (ret == 0 && stat(plat_path(path).c_str(), &st) == 0)
        LOG_DEBUG("energy cleanup finished,size:%lld", static_cast<long long>(st.st_size));
}

void monitor_energy_db() { monitor_energy_db_at(time(nullptr)); }
