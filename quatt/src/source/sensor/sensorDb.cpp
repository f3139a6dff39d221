// Sensor database: schema, repair and upgrade of /DALI/sensor.db, the start-up load into the
// sensor model and the write-through statements. Every value is bound.
#include "sensor/sensorDb.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "device/deviceDb.h"
#include "platform/db.h"
#include "platform/db_savepoint.h"
#include "platform/text.h"

// Holds the single SQLite connection that the functions below share, and moves sensor settings
// between its tables and the in-memory model. sensor_device_db_init has to come first: it opens
// the connection, creates the tables, drops malformed link rows, adds absent columns and then
// replays the stored rows into the model through the insert_* calls. After that the write
// functions mirror single changes into the tables, mostly through run() for the statement and
// report() for the result. Writes that replace a row or touch several tables hold ConnLock and a
// db_savepoint, so they take effect together or not at all.
sqlite3* sensorSql = nullptr;

namespace {

int sensorTiggerValue = 0;

// Prepares and binds; the statement is traced as "cmd:%s".
int prepare(const char* sql, std::initializer_list<sql_arg> args, sql_stmt& st) {
    int rc = sql_prepare(sensorSql, sql, args, st);
    if (rc != SQLITE_OK) return rc;
    // SQLite allocates this string, with the bound values filled in, and returns null when it runs
    // out of memory or the text exceeds its length limit. The trace then falls back to the raw
    // statement, and sqlite3_free accepts the null.
    char* x = sqlite3_expanded_sql(st.s);
    LOG_DEBUG("cmd:%s", x ? x : sql);
    sqlite3_free(x);
    return SQLITE_OK;
}

// Steps the statement once, which completes an insert, update or delete. SQLITE_DONE and
// SQLITE_ROW both become SQLITE_OK, so callers can compare against a single success code. An
// update or delete that matches no row also counts as success.
int run(const char* sql, std::initializer_list<sql_arg> args) {
    sql_stmt st;
    int rc = prepare(sql, args, st);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st.s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Turns a SQLite code into the 0 or -1 that most write functions return. The line number is the
// caller's, so the message points at the write that failed.
int report(const char* fn, int line, int rc) {
    if (rc == SQLITE_OK) return 0;
    printf("[%s][%d]sqlite3_exec failed:%d\n", fn, line, rc);
    return -1;
}

// Statements of one write run back to back: no other thread's statement falls between them.
struct ConnLock {
    sqlite3_mutex* m;
    // This is the connection's own mutex, the one SQLite takes inside its calls. It is recursive,
    // so the thread holding it can go on running statements. SQLite returns null for a connection
    // that is not in serialized mode, and then the lock does nothing, as it does before the
    // database is open.
    ConnLock() : m(sensorSql ? sqlite3_db_mutex(sensorSql) : nullptr) {
        if (m) sqlite3_mutex_enter(m);
    }
    ~ConnLock() {
        if (m) sqlite3_mutex_leave(m);
    }
};

// A failed statement of a group rolls the whole group back; the SQLite code of the group.
int finish(db_savepoint& sp, int rc) {
    if (rc != SQLITE_OK) sp.fail();
    // commit() is called on both paths, because it also ends a savepoint that was marked failed on
    // the line above.
    int c = sp.commit();
    // The first statement error wins over the code of the commit. The commit code matters only
    // when the statements themselves succeeded, so a failed commit is still reported to the
    // caller.
    return rc != SQLITE_OK ? rc : c;
}

// The text of a column, at most max characters, into dst.
void column_text(sqlite3_stmt* s, int col, char* dst, size_t size) {
    const unsigned char* t = sqlite3_column_text(s, col);
    // A null column becomes an empty string. Longer text is cut to size - 1 characters and the
    // result is terminated in either case.
    snprintf(dst, size, "%s", t ? reinterpret_cast<const char*>(t) : "");
}

// SQLite converts on reading: null gives 0 and numeric text gives its number. The columns declared
// char, such as status, typeValue and enable, have text affinity, so a stored 1 is kept as '1' and
// comes back here as 1.
int col_int(sqlite3_stmt* s, int col) { return sqlite3_column_int(s, col); }

// These run at each initialisation and leave an existing table as it is, so a new column also
// needs a step in migrate(). No table has a unique key: where one row per identity is wanted, the
// write functions delete or update first. Several inserts use a bare values(...) list and depend
// on the column count and order given here. The two tables that migrate() extends are written with
// named columns instead.
const char* kSchema[] = {
    "create table if not exists tb_sensor(gwsn text, type int, channel int, address int, instanceNo int, status char);",
    "create table if not exists tb_link_sensor(gwsn text, type int, channel int, address int, instanceNo int, sn text, "
    "linkType int, linkChannel int, linkAddr int, linkInstance int);",
    "create table if not exists tb_linkStatus(gwsn text, type int, channel int, address int, instanceNo int, status "
    "char);",
    "create table if not exists tb_sensor_mode_time(gwsn text, type int, channel int, address int, instanceNo int, "
    "typeValue char, timeValue int);",
    "create table if not exists tb_sensor_mode_Remainingtime(gwsn text, channel int, address int, timeValue int, type "
    "int default 0, instanceNo int default 0);",
    "create table if not exists dpidTable(gwsn text, type int, channel int, address int, instanceNo int, dpid int, "
    "value1 int, value2 int);",
    "create table if not exists conditionTable(gwsn text, type int, channel int, address int, instanceNo int, dpid "
    "int, devType int, devChannel int, devAddr int, devDpid int, valueNum int, value1 int, value2 int, value3 int, "
    "value4 int, value5 int, value6 int, value7 int, value8 int);",
    "create table if not exists condIllumTable(gwsn text, channel int, address int, instanceNo int, devSn text, "
    "devChannel int, devAddr int, value1 int, value2 int, devInstanceNo int default 0);",
    "create table if not exists outputTable(gwsn text, type int, channel int, address int, instanceNo int, dpid int, "
    "devType int, devChannel int, devAddr int, devDpid int, gwobjSn text, status char(1), dimmer int, white int, cct "
    "int, amber int, hsv text);",
    "create table if not exists msTriggerTable(type int, channel int, addr int, year int, month int, day int, value "
    "int);",
    "create table if not exists tb_sensor_paramer(type int, channel int, address int, instanceNo int, instanceValue "
    "int, enable char(1), occpyTime int, reportTime int, downTime int, coverage int, sensitivity int, eventSource "
    "int, eventFilter int, sn text);",
};

// Brings existing tables up to the columns in kSchema; a freshly created table already has them
// and is skipped. Rows present before the change get 0 in the new columns, and other statements
// rely on that: getSensorRemainTime falls back to type 0 and instance 0, and the lux delete also
// matches devInstanceNo 0. A failed step is printed and the rest still run.
void migrate() {
    static const char* fn = "sensor_db_migrate_remainingtime_table";
    if (!sensor_db_column_exists("tb_sensor_mode_Remainingtime", "type")) {
        int rc = sqlite3_exec(sensorSql, "alter table tb_sensor_mode_Remainingtime add column type int default 0;",
                              nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) printf("[%s] alter type failed:%d\n", fn, rc);
    }
    if (!sensor_db_column_exists("tb_sensor_mode_Remainingtime", "instanceNo")) {
        int rc = sqlite3_exec(sensorSql,
                              "alter table tb_sensor_mode_Remainingtime add column instanceNo int default 0;",
                              nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) printf("[%s] alter instanceNo failed:%d\n", fn, rc);
    }
    // This must follow the two column checks, because the index names type and instanceNo and
    // cannot be created without them. It is not unique, so it speeds up lookups but does not
    // prevent duplicates.
    sqlite3_exec(sensorSql,
                 "create index if not exists idx_sensor_mode_remainingtime_key on "
                 "tb_sensor_mode_Remainingtime(gwsn, type, channel, address, instanceNo);",
                 nullptr, nullptr, nullptr);
    if (!sensor_db_column_exists("condIllumTable", "devInstanceNo")) {
        int rc = sqlite3_exec(sensorSql, "alter table condIllumTable add column devInstanceNo int default 0;", nullptr,
                              nullptr, nullptr);
        if (rc != SQLITE_OK) printf("[%s] alter devInstanceNo failed:%d\n", "sensor_db_migrate_cond_illum_table", rc);
    }
}

// SQL test of an identity whose columns are named by the arguments (fixed names, never input).
std::string invalid_identity_sql(const char* sn, const char* type, const char* ch, const char* addr,
                                 const char* inst) {
    // The outer parentheses keep the chain of "or" tests together, so repair_links can join two of
    // these conditions, or put one after "where", without changing their meaning.
    std::string s = "(";
    s += sn;
    // Null needs its own test: length(null)<>12 yields null rather than true, and a delete would
    // leave the row in place.
    s += " is null or length(";
    s += sn;
    s += ")<>12 or upper(";
    s += sn;
    // The pattern matches when at least one character is not a hex digit. Upper-casing first lets
    // lower-case digits through: '12ab34CD56EF' passes, while '12ab34CD56EG' is invalid because of
    // the G.
    s += ") glob '*[^0-9A-F]*' or ";
    s += type;
    s += " not in (513,514) or ";
    s += ch;
    s += " not between 0 and 3 or ";
    s += addr;
    s += " not between 0 and 63 or ";
    s += inst;
    s += " not between 0 and 31)";
    return s;
}

// Deletes link rows in which either end, the owning sensor or the linked one, has an invalid
// identity, and status rows with an invalid identity. It runs before load_model, so the model is
// not given these links.
void repair_links() {
    int removed = 0;
    std::string a = "delete from tb_link_sensor where " +
                    invalid_identity_sql("gwsn", "type", "channel", "address", "instanceNo") + " or " +
                    invalid_identity_sql("sn", "linkType", "linkChannel", "linkAddr", "linkInstance") + ";";
    // The count is read only after a successful delete. After a failure sqlite3_changes would
    // still hold the number from an earlier statement and inflate the total.
    if (sqlite3_exec(sensorSql, a.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) removed += sqlite3_changes(sensorSql);
    std::string b = "delete from tb_linkStatus where " +
                    invalid_identity_sql("gwsn", "type", "channel", "address", "instanceNo") + ";";
    if (sqlite3_exec(sensorSql, b.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) removed += sqlite3_changes(sensorSql);
    if (removed > 0) FLOG(HISTORY_TYPE_DEVCIE, "removed %d invalid sensor link database rows", removed);
}

std::string own_sn() {
    // strnlen stops after 16 bytes, so the board serial number may fill its field without a
    // terminator.
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16));
}

sensor_t loading{};  // the sensor being loaded; the row handlers below read it

// Reads the links owned by the sensor in `loading`, then looks up the status of each linked sensor
// in tb_linkStatus, which is keyed by the linked sensor and not by the owner.
void load_links() {
    sql_stmt st;
    int rc = prepare("select sn, linkType, linkChannel, linkAddr, linkInstance from tb_link_sensor where gwsn=? and "
                     "channel=? and address=? and instanceNo=?;",
                     {loading.gwSn, loading.channel, loading.address, loading.instanceNo}, st);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(sensorSql));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        link_sensor_t link{};
        column_text(st.s, 0, link.gwSn, sizeof link.gwSn);
        link.devType = static_cast<uint16_t>(col_int(st.s, 1));
        link.channel = static_cast<uint16_t>(col_int(st.s, 2));
        link.address = static_cast<uint16_t>(col_int(st.s, 3));
        link.instanceNo = static_cast<uint8_t>(col_int(st.s, 4));
        sql_stmt ls;
        if (prepare("select status from tb_linkStatus where gwsn=? and channel=? and address=? and instanceNo=?;",
                    {link.gwSn, link.channel, link.address, link.instanceNo}, ls) != SQLITE_OK) {
            fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(sensorSql));
            // A failed status lookup costs only this link; the remaining ones are still read.
            continue;
        }
        // The link reaches the model only from inside this loop, so a link row without a status
        // row is not loaded. Sensor_insert_link_db therefore writes both rows in one savepoint.
        while (sqlite3_step(ls.s) == SQLITE_ROW) {
            link.status = static_cast<uint8_t>(col_int(ls.s, 0));
            LOG_DEBUG("link_sensor gwSn:%s,channel:%d,addr:%d,status:%d", link.gwSn, link.channel, link.address,
                      link.status);
            insert_sensor_link(loading, link, 0);
        }
    }
}

// Loads one node of the sensor in `loading`: first the node with its two lux values, then its time
// conditions from conditionTable, then its outputs. The same node value goes along with each
// condition and output to say where it belongs. If the condition query fails, the outputs are
// still loaded.
void load_node(uint8_t dpid, uint16_t v1, uint16_t v2) {
    sensorDpid_t node{};
    node.dpid = dpid;
    node.luxValue[0] = v1;
    node.luxValue[1] = v2;
    insert_Sensor(loading, node, 0);
    const std::string me = own_sn();
    {
        sql_stmt st;
        if (prepare("select devType, devChannel, devAddr, devDpid, valueNum, value1, value2, value3, value4, value5, "
                    "value6, value7, value8 from conditionTable where gwsn=? and type=? and channel=? and address=? "
                    "and instanceNo=? and dpid=?;",
                    {loading.gwSn, loading.devType, loading.channel, loading.address, loading.instanceNo, dpid},
                    st) != SQLITE_OK) {
            fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                runCondition_t c{};
                // conditionTable has no column for the condition's own serial number, so the
                // board's serial number is filled in.
                snprintf(c.gwSn, sizeof c.gwSn, "%s", me.c_str());
                c.devType = static_cast<uint16_t>(col_int(st.s, 0));
                c.channel = static_cast<uint16_t>(col_int(st.s, 1));
                c.address = static_cast<uint16_t>(col_int(st.s, 2));
                c.dpid = static_cast<uint8_t>(col_int(st.s, 3));
                // The stored count is limited to 0..8 because the row has eight value columns,
                // starting at result column 5. A count of 3 reads columns 5, 6 and 7; a stored 12
                // is treated as 8 and -1 as 0. Without the limit a bad row would read past the
                // result columns and write past the eight values.
                int n = col_int(st.s, 4);
                if (n < 0) n = 0;
                if (n > 8) n = 8;
                c.valueNum = static_cast<uint8_t>(n);
                // Reading 64 bits lets an unsigned value above 2147483647 fit before it is
                // narrowed to uint32_t.
                for (int i = 0; i < n; ++i) c.value[i] = static_cast<uint32_t>(sqlite3_column_int64(st.s, 5 + i));
                insert_Sensor_condition(loading, node, c, 0);
            }
        }
    }
    sql_stmt st;
    if (prepare("select devType, devChannel, devAddr, devDpid, gwobjSn, status, dimmer, white, cct, amber, hsv from "
                "outputTable where gwsn=? and type=? and channel=? and address=? and instanceNo=? and dpid=?;",
                {loading.gwSn, loading.devType, loading.channel, loading.address, loading.instanceNo, dpid},
                st) != SQLITE_OK) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        outObj_t o{};
        o.devType = static_cast<uint16_t>(col_int(st.s, 0));
        o.channel = static_cast<uint16_t>(col_int(st.s, 1));
        o.address = static_cast<uint16_t>(col_int(st.s, 2));
        o.proDpid = static_cast<uint32_t>(sqlite3_column_int64(st.s, 3));
        column_text(st.s, 4, o.gwSn, sizeof o.gwSn);
        o.status = static_cast<uint8_t>(col_int(st.s, 5));
        o.brightness = static_cast<uint16_t>(col_int(st.s, 6));
        o.white = static_cast<uint8_t>(col_int(st.s, 7));
        o.cctValue = static_cast<uint16_t>(col_int(st.s, 8));
        o.amber = static_cast<uint8_t>(col_int(st.s, 9));
        column_text(st.s, 10, o.colour, sizeof o.colour);
        // Set when the output or the sensor itself belongs to a board other than this one. With
        // board A, a sensor on A and an output on A leave the flag alone, while an output on B
        // sets it. It has to precede the insert so that the call sees it, and it stays set for the
        // rest of this sensor's rows.
        if (me != o.gwSn || me != loading.gwSn) loading.sendMulicastFlag = 1;
        insert_Sensor_obj(loading, node, o, 0);
    }
}

// Rebuilds the model sensor by sensor: the sensor itself, its mode, its nodes with their
// conditions and outputs, its lux conditions and finally its links. The cursor over tb_sensor
// stays open while the inner queries run on the same connection. A failed inner query is printed
// and the next group is still tried.
void load_model() {
    sql_stmt top;
    if (sql_prepare(sensorSql, "select gwsn, type, channel, address, instanceNo, status from tb_sensor;", {}, top) !=
        SQLITE_OK) {
        fprintf(stderr, "[%d]tb_sensor Can't open statement: %s\n", __LINE__, sqlite3_errmsg(sensorSql));
        return;
    }
    while (sqlite3_step(top.s) == SQLITE_ROW) {
        // Clears what the previous row left behind. Without it a sendMulicastFlag set for one
        // sensor would carry over to the next.
        loading = sensor_t{};
        column_text(top.s, 0, loading.gwSn, sizeof loading.gwSn);
        loading.devType = static_cast<uint16_t>(col_int(top.s, 1));
        loading.channel = static_cast<uint16_t>(col_int(top.s, 2));
        loading.address = static_cast<uint16_t>(col_int(top.s, 3));
        loading.instanceNo = static_cast<uint8_t>(col_int(top.s, 4));
        loading.status = static_cast<uint8_t>(col_int(top.s, 5));
        LOG_DEBUG("sensor gwSn:%s,addr:%d", loading.gwSn, loading.address);
        // The sensor goes in first with an empty node. If the model refuses it, its dependent rows
        // are skipped, since there is nothing to attach them to.
        if (insert_Sensor(loading, sensorDpid_t{}, 0) != 0) continue;
        {
            sql_stmt st;
            if (prepare("select typeValue, timeValue from tb_sensor_mode_time where gwsn=? and type=? and channel=? "
                        "and address=? and instanceNo=?;",
                        {loading.gwSn, loading.devType, loading.channel, loading.address, loading.instanceNo},
                        st) != SQLITE_OK) {
                fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
            } else {
                while (sqlite3_step(st.s) == SQLITE_ROW) {
                    sensor_mode_t m{};
                    m.type = static_cast<char>(col_int(st.s, 0));
                    m.timeValue = col_int(st.s, 1);
                    // The table stores one time value, so the current and the old value start out
                    // equal after a load.
                    m.timeValueOld = m.timeValue;
                    LOG_DEBUG("sensor_mode:%d,value:%d", m.type, m.timeValue);
                    set_sensor_mode(loading, m, 0);
                }
            }
        }
        {
            sql_stmt st;
            if (prepare("select dpid, value1, value2 from dpidTable where gwsn=? and type=? and channel=? and "
                        "address=? and instanceNo=?;",
                        {loading.gwSn, loading.devType, loading.channel, loading.address, loading.instanceNo},
                        st) != SQLITE_OK) {
                fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
            } else {
                // Nodes reach the model in the order SQLite returns them, as the query has no
                // "order by". SensorDpid_insert_db updates rows in place for that reason.
                while (sqlite3_step(st.s) == SQLITE_ROW)
                    load_node(static_cast<uint8_t>(col_int(st.s, 0)), static_cast<uint16_t>(col_int(st.s, 1)),
                              static_cast<uint16_t>(col_int(st.s, 2)));
            }
        }
        {
            sql_stmt st;
            if (prepare("select devSn, devChannel, devAddr, value1, value2, devInstanceNo from condIllumTable where "
                        "gwsn=? and channel=? and address=? and instanceNo=?;",
                        {loading.gwSn, loading.channel, loading.address, loading.instanceNo}, st) != SQLITE_OK) {
                fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
            } else {
                while (sqlite3_step(st.s) == SQLITE_ROW) {
                    runCondition_t c{};
                    // Unlike a time condition, a lux condition has its device's serial number
                    // stored in the row, so it may refer to a sensor on another board.
                    column_text(st.s, 0, c.gwSn, sizeof c.gwSn);
                    c.devType = SENSOR_COND_LUX;
                    c.channel = static_cast<uint16_t>(col_int(st.s, 1));
                    c.address = static_cast<uint16_t>(col_int(st.s, 2));
                    c.value[0] = static_cast<uint32_t>(col_int(st.s, 3));
                    c.value[1] = static_cast<uint32_t>(col_int(st.s, 4));
                    c.instanceNo = static_cast<uint8_t>(col_int(st.s, 5));
                    // condIllumTable stores neither a node number, a condition dpid nor a value
                    // count. The loader supplies fixed ones: condition dpid 3 with two values,
                    // attached to node 2 of the sensor.
                    c.dpid = 3;
                    c.valueNum = 2;
                    sensorDpid_t node{};
                    node.dpid = 2;
                    insert_Sensor_condition(loading, node, c, 0);
                }
            }
        }
        load_links();
    }
}

// The five placeholders must be bound in exactly this order: serial number, type, channel,
// address, instance. In an update the "set" values come before them, and extra conditions such as
// dpid come after them.
const char* kIdentity = "gwsn=? and type=? and channel=? and address=? and instanceNo=?";

}  // namespace

// Goes through the rows of table_info, where result column 1 is the column name. The comparison is
// case-sensitive, so pass the spelling used in kSchema. The result is also 0 when the connection
// is not open, the table does not exist or the statement cannot be prepared, so 0 does not prove
// that the table exists without the column.
int sensor_db_column_exists(const char* table, const char* column) {
    if (!sensorSql || !table || !column) return 0;
    // The table names come from this module only.
    char sql[128];
    snprintf(sql, sizeof sql, "pragma table_info(%s);", table);
    sql_stmt st(sensorSql, sql);
    if (!st) return 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const unsigned char* n = sqlite3_column_text(st.s, 1);
        if (n && strcmp(reinterpret_cast<const char*>(n), column) == 0) return 1;
    }
    return 0;
}

void sensor_device_db_init() {
    // Any nonzero result ends the initialisation here, so the schema, repair and load steps run
    // only when db_open_once returns 0.
    if (db_open_once(&sensorSql, "/DALI/sensor.db", "sensor_device_db_init") != 0) return;
    // A table that cannot be created is printed and the loop goes on, so one failure does not keep
    // the other tables from being set up.
    for (const char* s : kSchema) {
        int rc = sqlite3_exec(sensorSql, s, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", __func__, __LINE__, rc);
    }
    repair_links();
    // This must come before load_model, whose lux query names devInstanceNo. On a table without
    // that column the query would fail to prepare and no lux conditions would be loaded.
    migrate();
    load_model();
}

// Turns each stored parameter row into a bus device entry through insert_bus_device_public. It
// uses the connection that sensor_device_db_init opens, so call it afterwards.
void sensor_pragamer_db_init() {
    sql_stmt st;
    int rc = sql_prepare(sensorSql,
                         "select type, channel, address, instanceNo, instanceValue, enable, occpyTime, reportTime, "
                         "downTime, coverage, sensitivity, eventSource, eventFilter from tb_sensor_paramer;",
                         {}, st);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "tb_sensor_paramer Can't open statement: %s\n,rc:%d", sqlite3_errmsg(sensorSql), rc);
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        device_infor_class info{};
        device_parame_t p{};
        device_data_class data{};
        info.mDevType = static_cast<uint16_t>(col_int(st.s, 0));
        info.channel = static_cast<uint16_t>(col_int(st.s, 1));
        info.mDevAddr = static_cast<uint16_t>(col_int(st.s, 2));
        info.instanceNo = static_cast<uint8_t>(col_int(st.s, 3));
        info.instanceValue = static_cast<uint8_t>(col_int(st.s, 4));
        // dt and mCode are not columns of the table; every entry loaded here gets the same fixed
        // pair.
        info.dt = 2;
        info.mCode = 254;
        p.enableStatus = static_cast<char>(col_int(st.s, 5));
        p.occpyTime = static_cast<int16_t>(col_int(st.s, 6));
        p.reportTime = static_cast<int16_t>(col_int(st.s, 7));
        p.downTime = static_cast<int16_t>(col_int(st.s, 8));
        p.coverage = static_cast<int16_t>(col_int(st.s, 9));
        p.sensitivity = static_cast<int16_t>(col_int(st.s, 10));
        p.eventSource = static_cast<char>(col_int(st.s, 11));
        p.eventFilter = static_cast<uint8_t>(col_int(st.s, 12));
        // The serial number is looked up by channel and address. The select above does not read
        // the table's own sn column, which sync_sensor_paramer uses instead.
        get_sn_from_db(info.channel, info.mDevAddr, 2, info.devSn, sizeof info.devSn);
        LOG_DEBUG("devSn:%s,instanceNo:%d", info.devSn, info.instanceNo);
        insert_bus_device_public(info, p, data, 0);
    }
}

// Stores the sensor by deleting any row with the same identity and inserting a new one, so a
// repeated call leaves one row. Invalid identities are logged and refused before the database is
// touched.
int Sensor_insert_db(sensor_t s) {
    if (!sensor_identity_valid(s.gwSn, s.devType, s.channel, s.address, s.instanceNo)) {
        FLOG(HISTORY_TYPE_DEVCIE, "reject invalid sensor database row:%.16s/%u/%u/%u/%u", s.gwSn, s.devType, s.channel,
             s.address, s.instanceNo);
        return -1;
    }
    // The lock is declared before the savepoint because C++ destroys locals in reverse order: the
    // savepoint is gone before the mutex is released. The other grouped writes keep the same
    // order.
    ConnLock lk;
    db_savepoint sp(sensorSql);
    std::string del = std::string("delete from tb_sensor where ") + kIdentity + ";";
    int rc = run(del.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo});
    if (rc == SQLITE_OK)
        rc = run("insert into tb_sensor values(?,?,?,?,?,?);",
                 {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, s.status});
    return report(__func__, __LINE__, finish(sp, rc));
}

// Changes only the status. When no row has this identity nothing is written and the result is
// still 0, so 0 does not show that the sensor is stored.
int Sensor_update_db(sensor_t s) {
    std::string q = std::string("update tb_sensor set status=? where ") + kIdentity + ";";
    return report(__func__, __LINE__, run(q.c_str(), {s.status, s.gwSn, s.devType, s.channel, s.address, s.instanceNo}));
}

int Sensor_delete_db(sensor_t s) {
    std::string q = std::string("delete from tb_sensor where ") + kIdentity + ";";
    return report(__func__, __LINE__, run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo}));
}

// Writes the link row, from owner s to linked sensor l, and the status row of l as one unit. Both
// identities must be valid. The loader needs both rows, so a failure of the second insert also
// takes back the first.
int Sensor_insert_link_db(sensor_t s, link_sensor_t l) {
    if (!sensor_identity_valid(s.gwSn, s.devType, s.channel, s.address, s.instanceNo) ||
        !sensor_identity_valid(l.gwSn, l.devType, l.channel, l.address, l.instanceNo)) {
        FLOG(HISTORY_TYPE_DEVCIE,
             "reject invalid sensor link source:%.16s/%u/%u/%u/%u target:%.16s/%u/%u/%u/%u", s.gwSn, s.devType,
             s.channel, s.address, s.instanceNo, l.gwSn, l.devType, l.channel, l.address, l.instanceNo);
        return -1;
    }
    ConnLock lk;
    db_savepoint sp(sensorSql);
    int rc = run("insert into tb_link_sensor values(?,?,?,?,?,?,?,?,?,?);",
                 {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, l.gwSn, l.devType, l.channel, l.address,
                  l.instanceNo});
    if (rc == SQLITE_OK)
        rc = run("insert into tb_linkStatus values(?,?,?,?,?,?);",
                 {l.gwSn, l.devType, l.channel, l.address, l.instanceNo, l.status});
    return report(__func__, __LINE__, finish(sp, rc));
}

// Removes the link first and the status row second. The order matters because the second delete
// checks that no link to that sensor is left, and would otherwise find the very link being
// removed. If owners A and B both link sensor X, removing A's link keeps the status of X, and
// removing B's link deletes it.
int Sensor_delete_link_db(sensor_t s, link_sensor_t l) {
    ConnLock lk;
    // A type or instance of 0 in l means "any", which is why each of them is bound twice. With
    // type 0 and instance 5, links of every type at instance 5 go; with instance 0 the links to
    // all instances go.
    std::string q = std::string("delete from tb_link_sensor where ") + kIdentity +
                    " and sn=? and linkChannel=? and linkAddr=? and (?=0 or linkType=?) and (?=0 or linkInstance=?);";
    int rc = run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, l.gwSn, l.channel, l.address,
                             l.devType, l.devType, l.instanceNo, l.instanceNo});
    // The status row is shared by every owner linking that sensor: it goes with the last link.
    if (rc == SQLITE_OK)
        rc = run("delete from tb_linkStatus where gwsn=? and channel=? and address=? and (?=0 or type=?) and (?=0 or "
                 "instanceNo=?) and not exists (select 1 from tb_link_sensor k where k.sn=tb_linkStatus.gwsn and "
                 "k.linkChannel=tb_linkStatus.channel and k.linkAddr=tb_linkStatus.address and "
                 "k.linkType=tb_linkStatus.type and k.linkInstance=tb_linkStatus.instanceNo);",
                 {l.gwSn, l.channel, l.address, l.devType, l.devType, l.instanceNo, l.instanceNo});
    return report(__func__, __LINE__, rc);
}

// Updates the status of a linked sensor, or inserts a row if there is none. The lock spans the
// count and the write: otherwise two threads could both find no row and both insert one.
int LinkSensor_update_db(link_sensor_t l) {
    ConnLock lk;
    sql_stmt st;
    if (prepare("select count(*) from tb_linkStatus where channel=? and address=? and instanceNo=? and gwsn=?;",
                {l.channel, l.address, l.instanceNo, l.gwSn}, st) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sqlite3_errmsg(sensorSql));
        return -1;
    }
    // A step that fails counts as "no row", so the code then goes on to the insert.
    const bool exists = sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_int(st.s, 0) > 0;
    int rc = exists ? run("update tb_linkStatus set status=? where channel=? and address=? and instanceNo=? and gwsn=?;",
                          {l.status, l.channel, l.address, l.instanceNo, l.gwSn})
                    : run("insert into tb_linkStatus values(?,?,?,?,?,?);",
                          {l.gwSn, l.devType, l.channel, l.address, l.instanceNo, l.status});
    if (rc != SQLITE_OK) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
        return -1;
    }
    return 0;
}

// Returns the stored status of s as a linked sensor, but only if at least one link points at it;
// with no link the result is 0 even if a status row exists. Failed queries before a status has
// been read give 0 too, so callers cannot tell these cases from a stored status of 0.
int getSensorDbStatus(sensor_t s) {
    int status = 0;
    sql_stmt st;
    if (prepare("select count(*) from tb_link_sensor where linkChannel=? and linkAddr=? and linkType=? and "
                "linkInstance=? and sn=?;",
                {s.channel, s.address, s.devType, s.instanceNo, s.gwSn}, st) != SQLITE_OK)
        return 0;
    int links = sqlite3_step(st.s) == SQLITE_ROW ? sqlite3_column_int(st.s, 0) : 0;
    for (int i = 0; i < links; ++i) {
        sql_stmt ls;
        if (prepare("select status from tb_linkStatus where channel=? and address=? and instanceNo=? and gwsn=?;",
                    {s.channel, s.address, s.instanceNo, s.gwSn}, ls) != SQLITE_OK)
            break;
        while (sqlite3_step(ls.s) == SQLITE_ROW) status = sqlite3_column_int(ls.s, 0);
    }
    return status;
}

namespace {
// Runs the statements in one savepoint (nested in a stored change when one is open); SQLITE_OK or
// the first failing code (rolled back).
int in_transaction(const std::vector<std::pair<std::string, std::vector<sql_arg>>>& steps, std::string* err) {
    db_savepoint sp(sensorSql);
    if (!sp.open()) {
        if (err) *err = sqlite3_errmsg(sensorSql);
        return SQLITE_ERROR;
    }
    int rc = SQLITE_OK;
    for (const auto& s : steps) {
        sql_stmt st;
        rc = sqlite3_prepare_v2(sensorSql, s.first.c_str(), -1, &st.s, nullptr);
        // Placeholders are numbered from 1 while the vector starts at 0, hence b = i + 1. The loop
        // condition includes rc, so binding stops at the first failure and its code is kept.
        for (size_t i = 0; rc == SQLITE_OK && i < s.second.size(); ++i) {
            const sql_arg& a = s.second[i];
            int b = static_cast<int>(i + 1);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the bind.
            rc = a.kind == sql_arg::TEXT ? sqlite3_bind_text(st.s, b, a.t, -1, SQLITE_TRANSIENT)
                                         : sqlite3_bind_int64(st.s, b, a.i);
        }
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st.s);
            // Only SQLITE_DONE counts as success here, whereas run() also accepts SQLITE_ROW.
            // Steps must therefore be statements that return no rows; a select that yields one
            // would roll the group back.
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        if (rc != SQLITE_OK) {
            // The message is copied before the rollback, because later calls on the connection
            // replace the text that sqlite3_errmsg returns.
            if (err) *err = sqlite3_errmsg(sensorSql);
            sp.fail();
            sp.commit();
            return rc;
        }
    }
    rc = sp.commit();
    if (rc != SQLITE_OK && err) *err = sqlite3_errmsg(sensorSql);
    return rc;
}
}  // namespace

// Removes the sensor from the link tables in both roles: links it owns, links that point at it,
// and its status row. Instance 0 stands for all instances: instance 4 clears only that one, while
// 0 clears the whole address. The three deletes share one savepoint, so a failure leaves all the
// rows in place.
int clear_sensor_identity_links_db(sensor_t s) {
    if (!sensor_identity_valid(s.gwSn, s.devType, s.channel, s.address, s.instanceNo)) return -1;
    if (!sensorSql) return -1;
    ConnLock lk;
    std::string err;
    int inst = s.instanceNo;
    int rc = in_transaction(
        {{"delete from tb_link_sensor where gwsn=? and type=? and channel=? and address=? and (?=0 or instanceNo=?);",
          {s.gwSn, s.devType, s.channel, s.address, inst, inst}},
         {"delete from tb_link_sensor where sn=? and linkType=? and linkChannel=? and linkAddr=? and (?=0 or "
          "linkInstance=?);",
          {s.gwSn, s.devType, s.channel, s.address, inst, inst}},
         {"delete from tb_linkStatus where gwsn=? and type=? and channel=? and address=? and (?=0 or instanceNo=?);",
          {s.gwSn, s.devType, s.channel, s.address, inst, inst}}},
        &err);
    if (rc != SQLITE_OK) {
        FLOG(HISTORY_TYPE_DEVCIE, "clear sensor identity links failed channel:%u,address:%u,error:%s", s.channel,
             s.address, err.c_str());
        return -1;
    }
    return 0;
}

int clear_sensor_channel_db(const char* gwsn, uint16_t channel) {
    // Only the serial number is being checked here. The remaining arguments are fixed values
    // inside the accepted ranges (0x0201 is 513), so the channel passed by the caller plays no
    // part in this test.
    if (!sensor_identity_valid(gwsn, 0x0201, 0, 0, 0)) return -1;
    if (!sensorSql) return -1;
    ConnLock lk;
    std::vector<std::pair<std::string, std::vector<sql_arg>>> steps;
    // The names are spliced into the statement because SQLite cannot bind a table name. A table
    // added to this list needs both a gwsn and a channel column; otherwise its step fails to
    // prepare and the whole clear is rolled back.
    for (const char* t : {"tb_sensor", "dpidTable", "conditionTable", "condIllumTable", "outputTable",
                          "tb_sensor_mode_time", "tb_sensor_mode_Remainingtime", "tb_link_sensor"})
        steps.push_back({std::string("delete from ") + t + " where gwsn=? and channel=?;", {gwsn, channel}});
    // The loop removed the links owned by sensors on this channel. This step removes the links
    // that point at them, which may be owned by sensors on other channels or boards.
    steps.push_back({"delete from tb_link_sensor where sn=? and linkChannel=?;", {gwsn, channel}});
    steps.push_back({"delete from tb_linkStatus where gwsn=? and channel=?;", {gwsn, channel}});
    // Parameter and trigger rows carry no serial number: they are this gateway's own devices.
    if (own_sn() == gwsn) {
        steps.push_back({"delete from tb_sensor_paramer where channel=?;", {channel}});
        steps.push_back({"delete from msTriggerTable where channel=?;", {channel}});
    }
    std::string err;
    if (in_transaction(steps, &err) != SQLITE_OK) {
        FLOG(HISTORY_TYPE_DEVCIE, "clear sensor channel database failed channel:%u,error:%s", channel, err.c_str());
        return -1;
    }
    return 0;
}

// Clears the sensor, node and output rows of one serial number and leaves the other tables as they
// are. The deletes are independent: a failure is printed, the next one still runs, and the result
// is 0 either way.
int clear_sensor_db_byGwsn(const char* gwsn) {
    for (const char* q : {"delete from tb_sensor where gwsn=?;", "delete from dpidTable where gwsn=?;",
                          "delete from outputTable where gwsn=?;"}) {
        int rc = run(q, {gwsn});
        if (rc != SQLITE_OK) printf("[%s]----sqlite3_exec failed:%d\n", __func__, rc);
    }
    return 0;
}

// Keeps one mode row per sensor by deleting and inserting in one savepoint. Success is 1 here, not
// 0 as in most of the write functions, and failure is -1.
int insert_sensor_mode_db(sensor_t s, sensor_mode_t m) {
    ConnLock lk;
    db_savepoint sp(sensorSql);
    std::string del = std::string("delete from tb_sensor_mode_time where ") + kIdentity + ";";
    int rc = run(del.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo});
    if (rc == SQLITE_OK)
        rc = run("insert into tb_sensor_mode_time values(?,?,?,?,?,?,?);",
                 {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, static_cast<int>(m.type), m.timeValue});
    return report(__func__, __LINE__, finish(sp, rc)) == 0 ? 1 : -1;
}

int delete_sensor_mode_db(sensor_t s) {
    std::string q = std::string("delete from tb_sensor_mode_time where ") + kIdentity + ";";
    return report(__func__, __LINE__, run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo}));
}

// Replaces the remaining time of one sensor instance and also removes the type 0, instance 0 row
// at the same address. Writing type 513, instance 2 deletes the old 513/2 row and the 0/0 row but
// keeps 513/3. From then on an instance without a row of its own no longer finds a fallback value
// in getSensorRemainTime. Returns 1 or -1.
int insert_sensor_mode_remaintime(sensor_t s, int seconds) {
    ConnLock lk;
    db_savepoint sp(sensorSql);
    int rc = run("delete from tb_sensor_mode_Remainingtime where gwsn=? and channel=? and address=? and ((type=? and "
                 "instanceNo=?) or (type=0 and instanceNo=0));",
                 {s.gwSn, s.channel, s.address, s.devType, s.instanceNo});
    if (rc == SQLITE_OK)
        rc = run("insert into tb_sensor_mode_Remainingtime(gwsn, channel, address, timeValue, type, instanceNo) "
                 "values(?,?,?,?,?,?);",
                 {s.gwSn, s.channel, s.address, seconds, s.devType, s.instanceNo});
    return report(__func__, __LINE__, finish(sp, rc)) == 0 ? 1 : -1;
}

// Looks for a row with the exact type and instance, then for one with type 0 and instance 0, the
// default values of those columns. Returns 0 when a value was found; out may be null if only that
// matters. Otherwise it returns a SQLite code, which is SQLITE_DONE when there is simply no row,
// and *out is left unchanged.
int getSensorRemainTime(sensor_t s, int* out) {
    {
        sql_stmt st;
        int rc = prepare("select timeValue from tb_sensor_mode_Remainingtime where channel=? and address=? and gwsn=? "
                         "and type=? and instanceNo=?;",
                         {s.channel, s.address, s.gwSn, s.devType, s.instanceNo}, st);
        if (rc == SQLITE_OK && sqlite3_step(st.s) == SQLITE_ROW) {
            if (out) *out = sqlite3_column_int(st.s, 0);
            return 0;
        }
    }
    sql_stmt st;
    int rc = prepare("select timeValue from tb_sensor_mode_Remainingtime where channel=? and address=? and gwsn=? and "
                     "type=0 and instanceNo=0;",
                     {s.channel, s.address, s.gwSn}, st);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        if (out) *out = sqlite3_column_int(st.s, 0);
        return 0;
    }
    return rc;
}

int SensorDpid_insert_db(sensor_t s, sensorDpid_t n) {
    // One row per node: a repeated command updates the row in place (keeping the node order).
    ConnLock lk;
    std::string q = std::string("update dpidTable set value1=?, value2=? where ") + kIdentity + " and dpid=?;";
    int rc = run(q.c_str(), {n.luxValue[0], n.luxValue[1], s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid});
    if (rc != SQLITE_OK) return report(__func__, __LINE__, rc);
    // SQLite counts the rows an update matched, even if the values stay the same, so repeating
    // identical values does not lead to an insert. The count belongs to the connection, which is
    // why the lock must cover both calls: another thread's write in between would change it.
    if (sqlite3_changes(sensorSql) > 0) return 0;
    return report(__func__, __LINE__,
                  run("insert into dpidTable values(?,?,?,?,?,?,?,?);",
                      {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid, n.luxValue[0], n.luxValue[1]}));
}

int SensorDpid_delete_db(sensor_t s, sensorDpid_t n) {
    std::string q = std::string("delete from dpidTable where ") + kIdentity + " and dpid=?;";
    return report(__func__, __LINE__,
                  run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid}));
}

// The 17 values follow the column order of outputTable. The node number and the sensor identity
// come first, then the output object, whose own serial number goes into gwobjSn.
int Sensor_insert_output_db(sensor_t s, sensorDpid_t n, outObj_t o) {
    return report(__func__, __LINE__,
                  run("insert into outputTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                      {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid, o.devType, o.channel, o.address,
                       static_cast<long long>(o.proDpid), o.gwSn, o.status, o.brightness, o.white, o.cctValue, o.amber,
                       o.colour}));
}

// Finds the output by sensor, node and the object's type, channel and address, then rewrites its
// dpid and light settings. The object's serial number is neither compared nor changed.
int Sensor_update_output_db(sensor_t s, sensorDpid_t n, outObj_t o) {
    std::string q = std::string("update outputTable set devDpid=?, status=?, dimmer=?, white=?, cct=?, amber=?, hsv=? "
                                "where ") +
                    kIdentity + " and dpid=? and devType=? and devChannel=? and devAddr=?;";
    return report(__func__, __LINE__,
                  run(q.c_str(), {static_cast<long long>(o.proDpid), o.status, o.brightness, o.white, o.cctValue,
                                  o.amber, o.colour, s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid,
                                  o.devType, o.channel, o.address}));
}

// With a null o all outputs of the node are deleted; otherwise only those with the object's type,
// channel and address.
int Sensor_delete_output_db(sensor_t s, sensorDpid_t n, const outObj_t* o) {
    if (!o) {
        std::string q = std::string("delete from outputTable where ") + kIdentity + " and dpid=?;";
        return report(__func__, __LINE__,
                      run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid}));
    }
    std::string q = std::string("delete from outputTable where ") + kIdentity +
                    " and dpid=? and devType=? and devChannel=? and devAddr=?;";
    return report(__func__, __LINE__,
                  run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid, o->devType,
                                  o->channel, o->address}));
}

// The condition type selects the table: time conditions are in conditionTable, lux conditions in
// condIllumTable. Other types have no table here and return 0 without touching the database. For a
// lux condition the node n is not used, because that table has no node column.
int Sensor_delete_condition_db(sensor_t s, sensorDpid_t n, runCondition_t c) {
    if (c.devType == SENSOR_COND_TIME) {
        // One row per condition: a node may hold several time conditions.
        std::string q = std::string("delete from conditionTable where ") + kIdentity +
                        " and dpid=? and devType=? and devChannel=? and devAddr=? and devDpid=?;";
        return report(__func__, __LINE__,
                      run(q.c_str(), {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid, c.devType,
                                      c.channel, c.address, c.dpid}));
    }
    if (c.devType == SENSOR_COND_LUX) {
        LOG_DEBUG("senosr:%s,addr:%d,condition:%s,addr:%d", s.gwSn, s.address, c.gwSn, c.address);
        // Rows with devInstanceNo 0 are matched as well, the value that migrate() gives existing
        // rows. Storing a condition for instance 3 thus replaces such a row instead of leaving
        // both behind.
        return report(__func__, __LINE__,
                      run("delete from condIllumTable where gwsn=? and channel=? and address=? and instanceNo=? and "
                          "devSn=? and devChannel=? and devAddr=? and (devInstanceNo=? or devInstanceNo=0);",
                          {s.gwSn, s.channel, s.address, s.instanceNo, c.gwSn, c.channel, c.address, c.instanceNo}));
    }
    return 0;
}

// Replaces a condition: Sensor_delete_condition_db removes the matching row inside the savepoint
// opened here, and the insert follows. If the insert fails, the rollback brings the old row back.
// Types other than time and lux are accepted with 0 and not stored.
int Sensor_insert_condition_db(sensor_t s, sensorDpid_t n, runCondition_t c) {
    if (c.devType == SENSOR_COND_TIME) {
        ConnLock lk;
        db_savepoint sp(sensorSql);
        if (Sensor_delete_condition_db(s, n, c) != 0) {
            sp.fail();
            return -1;
        }
        // All eight values are written whatever valueNum says, and load_node later reads only the
        // first valueNum of them. Widening to long long keeps unsigned values above 2147483647
        // positive in the table.
        long long v[8];
        for (int i = 0; i < 8; ++i) v[i] = c.value[i];
        int rc = run("insert into conditionTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                     {s.gwSn, s.devType, s.channel, s.address, s.instanceNo, n.dpid, c.devType, c.channel, c.address,
                      c.dpid, c.valueNum, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
        return report(__func__, __LINE__, finish(sp, rc));
    }
    if (c.devType == SENSOR_COND_LUX) {
        ConnLock lk;
        db_savepoint sp(sensorSql);
        if (Sensor_delete_condition_db(s, n, c) != 0) {
            sp.fail();
            return -1;
        }
        int rc = run("insert into condIllumTable(gwsn, channel, address, instanceNo, devSn, devChannel, devAddr, "
                     "value1, value2, devInstanceNo) values(?,?,?,?,?,?,?,?,?,?);",
                     {s.gwSn, s.channel, s.address, s.instanceNo, c.gwSn, c.channel, c.address,
                      static_cast<long long>(c.value[0]), static_cast<long long>(c.value[1]), c.instanceNo});
        return report(__func__, __LINE__, finish(sp, rc));
    }
    return 0;
}

int get_sensor_trigger_value(sensor_t s, int year, uint8_t month, uint8_t day) {
    // Resetting first makes a day without a row return 0. Otherwise the value found by the
    // previous call would be returned again.
    sensorTiggerValue = 0;
    sql_stmt st;
    int rc = prepare("select value from msTriggerTable where type=? and channel=? and addr=? and year=? and month=? "
                     "and day=?;",
                     {s.devType, s.channel, s.address, year, month, day}, st);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
        run("insert into msTriggerTable values(?,?,?,?,?,?,0);", {s.devType, s.channel, s.address, year, month, day});
        return 0;
    }
    if (sqlite3_step(st.s) == SQLITE_ROW) sensorTiggerValue = sqlite3_column_int(st.s, 0);
    return sensorTiggerValue;
}

// Copies the stored parameters of one sensor instance into out. It also returns 0 when no row
// matches, and out then keeps its contents, so callers should fill in defaults beforehand. A
// nonzero result is the SQLite code of a failed prepare.
int sync_sensor_paramer(sensor_t s, sensor_paramer_t* out) {
    sql_stmt st;
    int rc = prepare("select type, channel, address, enable, occpyTime, reportTime, downTime, coverage, sensitivity, "
                     "eventSource, eventFilter, sn from tb_sensor_paramer where type=? and channel=? and address=? and "
                     "instanceNo=?;",
                     {s.devType, s.channel, s.address, s.instanceNo}, st);
    if (rc != SQLITE_OK) return rc;
    if (out && sqlite3_step(st.s) == SQLITE_ROW) {
        out->devType = static_cast<uint16_t>(col_int(st.s, 0));
        out->channel = static_cast<uint16_t>(col_int(st.s, 1));
        out->address = static_cast<uint16_t>(col_int(st.s, 2));
        out->enableFlag = static_cast<uint8_t>(col_int(st.s, 3));
        out->occpyTime = static_cast<int16_t>(col_int(st.s, 4));
        out->reportTime = static_cast<int16_t>(col_int(st.s, 5));
        out->downTime = static_cast<int16_t>(col_int(st.s, 6));
        out->coverage = static_cast<int16_t>(col_int(st.s, 7));
        out->sensitivity = static_cast<int16_t>(col_int(st.s, 8));
        out->eventSource = static_cast<char>(col_int(st.s, 9));
        out->eventFilter = static_cast<uint8_t>(col_int(st.s, 10));
        column_text(st.s, 11, out->sn, sizeof out->sn);
    }
    return 0;
}

// Replaces the parameter row as one unit, so a failed insert keeps the earlier parameters. The key
// is type, channel, address and instance; the serial number is stored but not compared. There is
// no return value, so a failure shows up only in the printed message.
void sensor_insert_argv_sqlitedb(device_infor_class d, device_parame_t p) {
    ConnLock lk;
    db_savepoint sp(sensorSql);
    int rc = run("delete from tb_sensor_paramer where type=? and channel=? and address=? and instanceNo=?;",
                 {d.mDevType, d.channel, d.mDevAddr, d.instanceNo});
    if (rc == SQLITE_OK)
        rc = run("insert into tb_sensor_paramer values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                 {d.mDevType, d.channel, d.mDevAddr, d.instanceNo, d.instanceValue, static_cast<int>(p.enableStatus),
                  p.occpyTime, p.reportTime, p.downTime, p.coverage, p.sensitivity, static_cast<int>(p.eventSource),
                  p.eventFilter, d.devSn});
    report(__func__, __LINE__, finish(sp, rc));
}

int sensor_delete_argv_sqlitedb(device_infor_class d) {
    return report(__func__, __LINE__,
                  run("delete from tb_sensor_paramer where type=? and channel=? and address=? and instanceNo=?;",
                      {d.mDevType, d.channel, d.mDevAddr, d.instanceNo}));
}
