// Sensor database of the single-bus program. Every value is bound; the one connection is shared
// by the command threads, the UDP listener and the timer thread (SQLite in serialized mode).
#include "sensor/sensorDb.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_dispatch.h"
#include "device/device.h"
#include "device/device_config.h"
#include "platform/db.h"

// Stores sensors, their links, modes, events, conditions, outputs, parameters and daily trigger
// counts in SQLite, and rebuilds the running sensor model from those rows at start. The write
// functions turn a model struct into bound values and pass them to run or upsert, which use the
// shared handle sensorSql. sensor_db_init has to open that handle first, since the start-up path
// in sensor_gloable_init creates tables and loads rows but does not open the file. Loading goes
// the other way: sensor_device_db_init reads the sensor rows, puts one at a time into gSensor, and
// the load helpers query the child tables for it and call the model's insert functions.
sqlite3* sensorSql = nullptr;

namespace {

// Column order is part of the contract. Inserts here are positional (values(?,?,...)) and the
// loaders read select * by index, so moving or adding a column means changing both sides. "if not
// exists" also leaves a table already in the file with its old columns, so an edit here does not
// reshape an existing database.
const char* kTables[] = {
    "create table if not exists sensorTable (gwsn text,type int,channel int,address int,status char);",
    "create table if not exists linkSensorTable(gwsn text,type int,channel int,address int,sn text,linkType int,"
    "linkChannel int,linkAddr int);",
    "create table if not exists linkStatus(gwsn text,type int,channel int,address int,status char);",
    "create table if not exists sensorMode (gwsn text,channel int,address int,type char,timeValue int);",
    "create table if not exists tb_sensor_mode_Remainingtime(gwsn text,channel int,address int,timeValue int);",
    "create table if not exists dpidTable (gwsn text,type int,channel int,address int,dpid int,value1 int,"
    "value2 int);",
    "create table if not exists conditionTable (gwsn text,type int,channel int,address int,dpid int,devType int,"
    "devChannel int,devAddr int,devDpid int,   valueNum int,value1 int,value2 int,value3 int,value4 int,value5 int,"
    "value6 int,value7 int,value8 int);",
    "create table if not exists condIllumTable (gwsn text,channel int,address int,devSn text,devChannel int,"
    "devAddr int,value1 int,value2 int);",
    "create table if not exists outputTable   (gwsn text,type int,channel int,address int,dpid int,devType int,"
    "devChannel int,devAddr int,devDpid int,gwobjSn text, status char(1), dimmer int,white int,cct int,amber int,"
    "hsv text);",
    "create table if not exists msTriggerTable (type int,channel int,addr int,year int,month int,day int,"
    "value int);",
};
// Kept apart from kTables because sensor_db_init creates it right after opening, while the others
// wait for sensor_device_db_init. Rows carry no gwsn, so parameters are keyed by type, channel and
// address alone.
const char* kParamTable =
    "create table if not exists sensorParamer(type int,channel int,address int,enable char(1),occpyTime int,"
    "reportTime int,downTime int,coverage int,sensitivity int);";

// Views the model's byte serials as C text without copying. The pointer is good just as long as
// the struct it came from, and strcmp in own_gateway needs a terminating zero in it.
const char* sn(const uint8_t* s) { return reinterpret_cast<const char*>(s); }

// Logs the statement with its bound values filled in, which helps more than the question marks.
// The label is the log format and needs one %s.
void trace(const char* label, sqlite3_stmt* st, const char* sql) {
    // SQLite allocates the expanded text and returns null when it cannot, hence the fallback to
    // the raw sql. The caller has to release it with sqlite3_free, which accepts null.
    char* x = sqlite3_expanded_sql(st);
    LOG_DEBUG(label, x ? x : sql);
    sqlite3_free(x);
}

// One statement without rows; 0, or -1 logged with fail (a printf format taking the code).
int run(const char* sql, std::initializer_list<sql_arg> args, const char* fail = "sqlite3_exec failed:%d\n",
        const char* fn = nullptr, const char* label = "cmd:%s") {
    // A fresh statement is prepared for each call, so no bindings carry over from one write to the
    // next.
    sql_stmt st;
    int rc = sql_prepare(sensorSql, sql, args, st);
    if (rc == SQLITE_OK) {
        trace(label, st.s, sql);
        rc = sqlite3_step(st.s);
        // A row counts as success as well as completion. An update or delete that matches nothing
        // also ends in SQLITE_DONE, so 0 means the statement ran, not that a row changed.
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return 0;
    }
    // The format has to fit fn: with a name it takes %s and then %d, without one just %d. Passing
    // fn while leaving the default fail text would print the pointer as a number.
    if (fn) printf(fail, fn, rc);
    else printf(fail, rc);
    return -1;
}

// Select of the key, then update when a row exists or insert when none does.
// 0 written, 1 the select did not prepare, -1 a step or write failure.
int upsert(const char* select, std::initializer_list<sql_arg> key, const char* update,
           std::initializer_list<sql_arg> uargs, const char* insert, std::initializer_list<sql_arg> iargs,
           const char* fn = nullptr, const char* label = "cmd:%s") {
    // Stays in scope while run executes the update or insert below. SQLite allows a write on the
    // same connection while a read statement is still open.
    sql_stmt st;
    if (sql_prepare(sensorSql, select, key, st) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
        return 1;
    }
    // One step is enough, since only the existence of a row matters and its columns are not read.
    // The select key and the where clause of the update must therefore name the same row.
    const int rc = sqlite3_step(st.s);
    // Picks the format that matches whether fn is given, as run expects.
    const char* fail = fn ? "[%s]------>sqlite3_exec failed:%d\n" : "sqlite3_exec failed:%d\n";
    if (rc == SQLITE_ROW) return run(update, uargs, fail, fn, label);
    if (rc == SQLITE_DONE) return run(insert, iargs, fail, fn, label);
    fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(sensorSql));
    return -1;
}

// Rows of a query handed one by one to f; false when it did not prepare (logged).
template <typename F>
bool each_row(const char* sql, std::initializer_list<sql_arg> args, F f, const char* label = nullptr) {
    // The statement remains open while f runs, and f may start queries of its own on the same
    // connection. load_links and load_dpids rely on this for their nested calls.
    sql_stmt st;
    if (sql_prepare(sensorSql, sql, args, st) != SQLITE_OK) {
        fprintf(stderr, "SQL error: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
        return false;
    }
    if (label) trace(label, st.s, sql);
    while (sqlite3_step(st.s) == SQLITE_ROW) f(st.s);
    // True says that the query was prepared, not that it had rows. Stepping ends at the first
    // result other than a row.
    return true;
}

// Narrows to int for fields of int size or smaller. The uint32_t fields, such as condition values
// and proDpid, call sql_column_int directly instead.
int col(sqlite3_stmt* s, int c) { return static_cast<int>(sql_column_int(s, c)); }

}  // namespace

// May be called again: an open handle is kept and only the create statement is repeated. Failures
// are printed and not returned, so later calls find out through their own prepare errors.
void sensor_db_init() {
    if (!sensorSql && db_open_once(&sensorSql, "/sensor.db", "sensor_db_init") != 0)
        printf("sqlite3_open failed:%d\n", -1);
    // The handle is tested again because the open just above may have failed.
    if (sensorSql && sqlite3_exec(sensorSql, kParamTable, nullptr, nullptr, nullptr) != SQLITE_OK)
        printf("sqlite3_exec failed:%d\n", sqlite3_errcode(sensorSql));
}

// Closes by path rather than by handle, so the path has to stay equal to the one given in
// sensor_db_init.
void sensor_db_close_for_test() { db_close_file("/sensor.db"); }

// Writes the status of one sensor, keyed by gateway serial, type, channel and address. A second
// insert with the same key changes the status instead of adding a row. The result of upsert is
// dropped and 0 comes back in each case, so a failure shows up just in the log.
int Sensor_insert_db(sensor_t s) {
    upsert("select * from sensorTable where gwsn=? and type=? and channel=? and address=?;",
           {sn(s.gwSn), s.devType, s.channel, s.address},
           "update sensorTable set status=? where gwsn=? and type=? and channel=? and address=?;",
           {s.status, sn(s.gwSn), s.devType, s.channel, s.address}, "insert into sensorTable values(?,?,?,?,?);",
           {sn(s.gwSn), s.devType, s.channel, s.address, s.status}, "Sensor_insert_db");
    return 0;
}

// Has the same effect as Sensor_insert_db, including the insert when the row is absent. The
// difference is that failures are logged without a function name.
int Sensor_update_db(sensor_t s) {
    upsert("select * from sensorTable where gwsn=? and type=? and channel=? and address=?;",
           {sn(s.gwSn), s.devType, s.channel, s.address},
           "update sensorTable set status=? where gwsn=? and type=? and channel=? and address=?;",
           {s.status, sn(s.gwSn), s.devType, s.channel, s.address}, "insert into sensorTable values(?,?,?,?,?);",
           {sn(s.gwSn), s.devType, s.channel, s.address, s.status});
    return 0;
}

// Removes the sensorTable row alone. Events, conditions, outputs and modes have their own delete
// functions, or go together in clear_sensor_db_byGwsn.
int Sensor_delete_db(sensor_t s) {
    return run("delete from sensorTable where gwsn=? and type=? and channel=? and address=?;",
               {sn(s.gwSn), s.devType, s.channel, s.address});
}

// Looks the linked sensor up without its type. The type is stored when the row is first inserted
// and an update leaves it as it was.
int LinkSensor_update_db(link_sensor_t l) {
    upsert("select * from linkStatus where channel=? and address=? and gwsn=?;", {l.channel, l.address, sn(l.gwSn)},
           "update linkStatus set status=? where channel=? and address=? and gwsn=?;",
           {l.status, l.channel, l.address, sn(l.gwSn)}, "insert into linkStatus values(?,?,?,?,?);",
           {sn(l.gwSn), l.devType, l.channel, l.address, l.status});
    return 0;
}

// A link takes two rows: linkSensorTable says which sensor is linked to which, and linkStatus
// holds the status of the linked one under its own serial. load_links needs both to restore the
// link. The status row is not tried when the link row fails.
int Sensor_insert_link_db(sensor_t s, link_sensor_t l) {
    if (run("insert into linkSensorTable values(?,?,?,?,?,?,?,?);",
            {sn(s.gwSn), s.devType, s.channel, s.address, sn(l.gwSn), l.devType, l.channel, l.address}) != 0)
        return -1;
    return run("insert into linkStatus values(?,?,?,?,?);", {sn(l.gwSn), l.devType, l.channel, l.address, l.status});
}

// Undoes Sensor_insert_link_db in the same order, and stops with -1 if the link row cannot be
// deleted. The linked sensor's type is not part of the match.
int Sensor_delete_link_db(sensor_t s, link_sensor_t l) {
    if (run("delete from linkSensorTable where gwsn=? and type=? and channel=? and address=? and sn=? and "
            "linkChannel=? and linkAddr=?;",
            {sn(s.gwSn), s.devType, s.channel, s.address, sn(l.gwSn), l.channel, l.address}) != 0)
        return -1;
    return run("delete from linkStatus where gwsn=? and channel=? and address=?;", {sn(l.gwSn), l.channel, l.address});
}

// Passes the result of upsert through, so 1 (the select did not prepare) can come back besides 0
// and -1. The mode type is a char in the struct and is cast to int so that its number is stored,
// which sensor_device_db_init reads back with col.
int insert_sensor_mode_db(sensor_t s, sensor_mode_t m) {
    return upsert("select * from sensorMode where channel=? and address=? and gwsn=?;",
                  {s.channel, s.address, sn(s.gwSn)},
                  "update sensorMode set type=?,timeValue=? where channel=? and address=? and gwsn=?;",
                  {static_cast<int>(m.type), m.timeValue, s.channel, s.address, sn(s.gwSn)},
                  "insert into sensorMode values(?,?,?,?,?);",
                  {sn(s.gwSn), s.channel, s.address, static_cast<int>(m.type), m.timeValue});
}

int delete_sensor_mode_db(sensor_t s) {
    return run("delete from sensorMode where gwsn=? and channel=? and address=?;", {sn(s.gwSn), s.channel, s.address});
}

// Stores the two lux values of one event. The dpid is part of the key, so a sensor has a separate
// row for each event it uses.
int SensorDpid_insert_db(sensor_t s, sensorDpid_t d) {
    const int r = upsert(
        "select * from dpidTable where type=? and channel=? and address=? and gwsn=? and dpid=?;",
        {s.devType, s.channel, s.address, sn(s.gwSn), d.dpid},
        "update dpidTable set value1=?,value2=? where type=? and channel=? and address=? and gwsn=? and dpid=?;",
        {d.luxValue[0], d.luxValue[1], s.devType, s.channel, s.address, sn(s.gwSn), d.dpid},
        "insert into dpidTable values(?,?,?,?,?,?,?);",
        {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid, d.luxValue[0], d.luxValue[1]}, "SensorDpid_insert_db",
        "cmdBuf:%s");
    // The 1 of upsert is folded into 0, so callers see a negative result just for a failed step or
    // a failed write.
    return r == 1 ? 0 : r;
}

int SensorDpid_delete_db(sensor_t s, sensorDpid_t d) {
    return run("delete from dpidTable where gwsn=? and type=? and channel=? and address=? and dpid=?;",
               {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid});
}

// Appends one output row without looking for an existing one; changes to a stored output go
// through Sensor_update_output_db.
int Sensor_insert_output_db(sensor_t s, sensorDpid_t d, outObj_t o) {
    // The colour is bound as text, so the last byte is forced to zero to end it inside the array.
    // o is passed by value, so the caller's struct is untouched.
    o.colour[sizeof o.colour - 1] = 0;
    return run("insert into outputTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
               {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid, o.devType, o.channel, o.address, o.proDpid,
                sn(o.gwSn), o.status, o.brightness, o.white, o.cctValue, o.amber, sn(o.colour)});
}

// The owning gateway of the output is part of the key: the same device may be an output under
// two gateway entries, and updating one must leave the other.
int Sensor_update_output_db(sensor_t s, sensorDpid_t d, outObj_t o) {
    // Ends the text inside the array, as in the insert, because hsv is written from the same
    // field. The devDpid is among the values set and not in the key, so an output can switch to
    // another devDpid in place.
    o.colour[sizeof o.colour - 1] = 0;
    return run("update outputTable set devDpid=?,status=?,dimmer=?,white=?,cct=?,amber=?,hsv=? where gwsn=? and "
               "type=? and channel=? and address=? and dpid=? and devType=? and devChannel=? and devAddr=? and "
               "gwobjSn=?;",
               {o.proDpid, o.status, o.brightness, o.white, o.cctValue, o.amber, sn(o.colour), sn(s.gwSn), s.devType,
                s.channel, s.address, d.dpid, o.devType, o.channel, o.address, sn(o.gwSn)});
}

// With a null o the outputs of the whole event go; otherwise just the one matching device type,
// channel, address and owning gateway.
int Sensor_delete_output_db(sensor_t s, sensorDpid_t d, const outObj_t* o) {
    if (!o)
        return run("delete from outputTable where gwsn=? and type=? and channel=? and address=? and dpid=?;",
                   {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid});
    // o is const here, so the serial is copied into a zeroed local buffer of 17 bytes and bound
    // from there.
    char obj[17] = {};
    copy_sn(obj, o->gwSn);
    return run("delete from outputTable where gwsn=? and type=? and channel=? and address=? and dpid=? and "
               "devType=? and devChannel=? and devAddr=? and gwobjSn=?;",
               {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid, o->devType, o->channel, o->address, obj});
}

namespace {

// Time conditions are rows of conditionTable keyed like the model's conditions (the device the
// condition reads and its kind), so several conditions of one event survive a restart.
int delete_time_condition(const sensor_t& s, const sensorDpid_t& d, const runCondition_t* c) {
    // A null condition widens the delete to the whole event. Sensor_delete_condition_db uses that
    // for its all-conditions marker.
    if (!c)
        return run("delete from conditionTable where gwsn=? and type=? and channel=? and address=? and dpid=?;",
                   {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid});
    return run("delete from conditionTable where gwsn=? and type=? and channel=? and address=? and dpid=? and "
               "devType=? and devChannel=? and devAddr=? and devDpid=?;",
               {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid, c->devType, c->channel, c->address, c->dpid});
}

// Light conditions are keyed by the sensor's gateway, channel and address, plus the light sensor
// they read. Neither the sensor type nor the event dpid is in condIllumTable, so neither can
// narrow the delete.
int delete_light_condition(const sensor_t& s, const runCondition_t& c) {
    LOG_DEBUG("senosr:%s,addr:%d,condition:%s,addr:%d", sn(s.gwSn), s.address, sn(c.gwSn), c.address);
    // Address 0xFF is the marker for all light conditions of this sensor, so the light sensor's
    // own key is left out of the statement.
    if (c.address == 0xFF)
        return run("delete from condIllumTable where gwsn=? and channel=? and address=?;",
                   {sn(s.gwSn), s.channel, s.address});
    return run("delete from condIllumTable where gwsn=? and channel=? and address=? and devSn=? and devChannel=? "
               "and devAddr=?;",
               {sn(s.gwSn), s.channel, s.address, sn(c.gwSn), c.channel, c.address});
}

}  // namespace

// Chooses the table by condition kind: time conditions go to conditionTable, light conditions to
// condIllumTable. Another kind writes nothing and still returns 0.
int Sensor_insert_condition_db(sensor_t s, sensorDpid_t d, runCondition_t c) {
    // The serial is bound as text below, so it is ended inside its array; c is a copy.
    c.gwSn[sizeof c.gwSn - 1] = 0;
    if (c.devType == SENSOR_COND_TIME) {
        // Deleting the row with the same key first makes the insert a replacement, so saving a
        // condition twice leaves one row. If the delete fails nothing is inserted, which avoids a
        // duplicate.
        if (delete_time_condition(s, d, &c) != 0) return -1;
        // The count is capped before the loop because it indexes both c.value and v. The capped
        // count is also the one stored.
        if (c.valueNum > SENSOR_COND_VALUES) c.valueNum = SENSOR_COND_VALUES;
        // Zeroed so that unused value columns get a defined 0. With valueNum 2 and values 10 and
        // 20 the row holds 2, 10, 20 and then six zeros, and the loader reads back just the first
        // two.
        long long v[SENSOR_COND_VALUES] = {};
        for (int i = 0; i < c.valueNum; ++i) v[i] = c.value[i];
        return run("insert into conditionTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                   {sn(s.gwSn), s.devType, s.channel, s.address, d.dpid, c.devType, c.channel, c.address, c.dpid,
                    c.valueNum, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
    }
    if (c.devType == SENSOR_TYPE_LIGHT) {
        // Replaces in the same way as the time branch. The table has no count column: two values
        // are written whatever valueNum says, and load_light_conditions sets the count to 2 again.
        if (delete_light_condition(s, c) != 0) return -1;
        return run("insert into condIllumTable values(?,?,?,?,?,?,?,?);",
                   {sn(s.gwSn), s.channel, s.address, sn(c.gwSn), c.channel, c.address, c.value[0], c.value[1]});
    }
    return 0;
}

// Mirrors the choice of table in the insert. Kinds that are not stored return 0, since there is
// nothing to delete.
int Sensor_delete_condition_db(sensor_t s, sensorDpid_t d, runCondition_t c) {
    c.gwSn[sizeof c.gwSn - 1] = 0;
    if (c.devType == SENSOR_COND_TIME) return delete_time_condition(s, d, &c);
    if (c.devType == SENSOR_TYPE_LIGHT) {
        // The all-conditions marker also takes the event's time conditions, as the model does.
        if (c.address == 0xFF && delete_time_condition(s, d, nullptr) != 0) return -1;
        // Reached with the marker only after the time conditions are gone; a failure there returns
        // -1 and leaves the light rows in place.
        return delete_light_condition(s, c);
    }
    return 0;
}

void clear_sensor_db_byGwsn(const char* gwsn) {
    // Everything keyed by that gateway's sensors goes, so a sensor added again with the same key
    // does not get old conditions, links or modes back at the next start.
    static const char* kClear[] = {
        "delete from sensorTable where gwsn=?;",     "delete from dpidTable where gwsn=?;",
        "delete from outputTable where gwsn=?;",     "delete from conditionTable where gwsn=?;",
        "delete from condIllumTable where gwsn=?;",  "delete from linkSensorTable where gwsn=?;",
        "delete from sensorMode where gwsn=?;",      "delete from tb_sensor_mode_Remainingtime where gwsn=?;",
    };
    // The deletes are independent: a failed one is logged and the loop goes on to the next table.
    // A null serial is bound as an empty string.
    for (const char* sql : kClear)
        run(sql, {gwsn ? gwsn : ""}, "[%s]----sqlite3_exec failed:%d\n", "clear_sensor_db_byGwsn");
}

// Looks for the sensor among the gateway's own entries first and then among the linked ones. A
// result of 0 can mean a stored 0, no row in either table, or a query that did not prepare.
int getSensorDbStatus(sensor_t s) {
    int status = 0;
    bool found = false;
    // Keeps the first row's status and ignores later ones. One lambda serves both queries because
    // status is column 4 in sensorTable and in linkStatus alike.
    auto first = [&](sqlite3_stmt* st) {
        if (!found) status = col(st, 4);
        found = true;
    };
    {
        // The inner block ends the scope of this statement before the second query is prepared.
        sql_stmt st;
        if (sql_prepare(sensorSql, "select * from sensorTable where channel=? and address=? and type=? and gwsn=?;",
                        {s.channel, s.address, s.devType, sn(s.gwSn)}, st) != SQLITE_OK) {
            fprintf(stderr, "Can't open statement: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
            return 0;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW) first(st.s);
    }
    // Tests found and not the status, so a sensor stored with status 0 is not looked up again as a
    // linked one.
    if (found) return status;
    sql_stmt st;
    if (sql_prepare(sensorSql, "select * from linkStatus where type=? and channel=? and address=? and gwsn=?;",
                    {s.devType, s.channel, s.address, sn(s.gwSn)}, st) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(sensorSql));
        return 0;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) first(st.s);
    return status;
}

// Replaces the remaining time by delete and insert, so one row per sensor stays. Success is 1
// here, unlike the 0 of most functions around it, and -1 means the insert failed.
int insert_sensor_mode_remaintime(sensor_t s, int timeValue) {
    run("delete from tb_sensor_mode_Remainingtime where gwsn=? and channel=? and address=?;",
        {sn(s.gwSn), s.channel, s.address}, "[%s]sqlite3_exec failed:%d\n", "delete_sensor_mode_remaintime");
    if (run("insert into tb_sensor_mode_Remainingtime values(?,?,?,?);", {sn(s.gwSn), s.channel, s.address, timeValue},
            "[%s]sqlite3_exec failed:%d\n", "insert_sensor_mode_remaintime") != 0)
        return -1;
    return 1;
}

// Returns 0 even when no row exists, and then *timeValue keeps what the caller put there, so it
// should be set beforehand. A prepare failure returns the SQLite code. A null timeValue is
// accepted.
int getSensorRemainTime(sensor_t s, int* timeValue) {
    sql_stmt st;
    const int rc = sql_prepare(sensorSql, "select * from tb_sensor_mode_Remainingtime where channel=? and address=? and gwsn=?;",
                               {s.channel, s.address, sn(s.gwSn)}, st);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
        return rc;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW)
        if (timeValue) *timeValue = col(st.s, 3);
    return 0;
}

// Returns the count stored for one day, 0 when that day has no row and -1 when the query does not
// prepare. msTriggerTable has no gwsn column, so the gateway serial in s plays no part.
int get_sensor_trigger_value(sensor_t s, int year, uint8_t month, uint8_t day) {
    sql_stmt st;
    if (sql_prepare(sensorSql,
                    "select * from msTriggerTable where type=? and channel=? and addr=? and year=? and month=? and "
                    "day=?;",
                    {s.devType, s.channel, s.address, year, month, day}, st) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
        return -1;
    }
    int v = 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) v = col(st.s, 6);
    return v;
}

// Adds value to the day's count rather than overwriting it. The first call of a day with 2 inserts
// 2, and a later call with 3 reads 2 and stores 5.
void sensor_trigger_update_db(sensor_t s, int year, uint8_t month, uint8_t day, unsigned value) {
    // A day is keyed by its rows, not by the count they hold: a stored 0 is updated, not doubled.
    sql_stmt st;
    bool have = false;
    // count(*) yields one row even when nothing matches, so getting a row proves nothing and the
    // number in it has to be compared with 0.
    if (sql_prepare(sensorSql,
                    "select count(*) from msTriggerTable where type=? and channel=? and addr=? and year=? and "
                    "month=? and day=?;",
                    {s.devType, s.channel, s.address, year, month, day}, st) == SQLITE_OK &&
        sqlite3_step(st.s) == SQLITE_ROW)
        have = sql_column_int(st.s, 0) > 0;
    if (!have) {
        run("insert into msTriggerTable values(?,?,?,?,?,?,?);",
            {s.devType, s.channel, s.address, year, month, day, value});
        return;
    }
    // Read and write are two separate statements, and the sum is worked out here in between.
    const int stored = get_sensor_trigger_value(s, year, month, day);
    if (run("update msTriggerTable set value=? where type=? and channel=? and addr=? and year=? and month=? and "
            "day=?;",
            {static_cast<long long>(stored) + value, s.devType, s.channel, s.address, year, month, day},
            "update msTriggerTable failed:%d\n") != 0)
        return;
}

// Clears the old row first, so that one row per type, channel and address remains. Only the result
// of the insert is returned.
int sensor_insert_argv_sqlitedb(sensor_argv_t a) {
    run("delete from sensorParamer where type=? and channel=? and address=?;", {a.devType, a.channel, a.address});
    return run("insert into sensorParamer values(?,?,?,?,?,?,?,?,?);",
               {a.devType, a.channel, a.address, a.enableFlag, a.occpyTime, a.reportTime, a.downTime, a.coverage,
                a.sensitivity});
}

// Changes an existing row only. With no matching row nothing is written and the result is still 0,
// so a new sensor needs sensor_insert_argv_sqlitedb.
int sensor_update_argv_sqlitedb(sensor_argv_t a) {
    return run("update sensorParamer set enable=?,occpyTime=?,reportTime=?,downTime=?,coverage=?,sensitivity=? "
               "where type=? and channel=? and address=?;",
               {a.enableFlag, a.occpyTime, a.reportTime, a.downTime, a.coverage, a.sensitivity, a.devType, a.channel,
                a.address});
}

int sensor_delete_argv_sqlitedb(sensor_argv_t a) {
    return run("delete from sensorParamer where type=? and channel=? and address=?;",
               {a.devType, a.channel, a.address});
}

// Hands each stored parameter row to the model. It has to run after sensor_device_db_init, which
// enters default parameters for each sensor under the same type, channel and address; the stored
// values then follow the defaults.
void sensor_argv_db_load() {
    sql_stmt st;
    if (sql_prepare(sensorSql, "select * from sensorParamer;", {}, st) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        // Zeroed for each row, so no field carries over from the row before.
        sensor_argv_t a{};
        a.devType = static_cast<uint16_t>(col(st.s, 0));
        a.channel = static_cast<uint16_t>(col(st.s, 1));
        a.address = static_cast<uint16_t>(col(st.s, 2));
        a.enableFlag = static_cast<uint8_t>(col(st.s, 3));
        a.occpyTime = static_cast<int16_t>(col(st.s, 4));
        a.reportTime = static_cast<int16_t>(col(st.s, 5));
        a.downTime = static_cast<int16_t>(col(st.s, 6));
        a.coverage = static_cast<int16_t>(col(st.s, 7));
        a.sensitivity = static_cast<int16_t>(col(st.s, 8));
        insert_sensor_argv(a, 0);
    }
}

namespace {

// The sensor being loaded. sensor_device_db_init fills it before calling the load helpers, whose
// lambdas capture nothing and read it from here. Flags set on it while loading stay for the later
// calls of the same sensor and vanish when the next row is assigned.
sensor_t gSensor;
// The event being loaded, shared between load_dpids and its nested lambdas in the same way as
// gSensor.
sensorDpid_t sensorDpid;

// True when the serial is this board's own. It decides which sensors are entered as local devices
// and whether an output needs the multicast flag.
bool own_gateway(const char* gwsn) { return std::strcmp(gwsn, board_common_infor.boardSn) == 0; }

// Enters a sensor of this board in the device list with its stored status. The caller checks the
// gateway, so sensors of other gateways do not get here.
void register_sensor(const sensor_t& s) {
    device_infor_class d{};
    d.dt = 2;
    d.mDevType = s.devType;
    d.channel = s.channel;
    d.mDevAddr = s.address;
    // Addresses from 256 up carry the instance in their high byte: 517 is 0x0205 and gives 2.
    // Below 256 there is no such byte, so the type decides: 0 for an occupancy sensor and 1 for
    // the others.
    d.instanceNo = s.address >= 256 ? static_cast<uint8_t>(s.address >> 8) : (s.devType == SENSOR_TYPE_OCCUPY ? 0 : 1);
    copy_sn(d.devSn, s.gwSn);
    device_data_class data{};
    data.status = s.status;
    insert_device_db(d, device_paramer_t{}, data, 1);
}

// Joins the two link tables by hand: the outer query finds the sensors linked to gSensor, the
// inner one the status of each. A link without a linkStatus row is not restored.
void load_links() {
    each_row(
        "select * from linkSensorTable where gwsn=? and channel=? and address=?;",
        {sn(gSensor.gwSn), gSensor.channel, gSensor.address},
        [](sqlite3_stmt* r) {
            link_sensor_t l{};
            sql_column_text(r, 4, reinterpret_cast<char*>(l.gwSn), sizeof l.gwSn);
            l.devType = static_cast<uint16_t>(col(r, 5));
            l.channel = static_cast<uint16_t>(col(r, 6));
            l.address = static_cast<uint16_t>(col(r, 7));
            each_row("select * from linkStatus where gwsn=? and channel=? and address=?;",
                     {sn(l.gwSn), l.channel, l.address}, [&](sqlite3_stmt* st) {
                         // Works on a copy, so l stays as the outer row gave it while the inner
                         // rows are handled.
                         link_sensor_t one = l;
                         one.status = static_cast<uint8_t>(col(st, 4));
                         LOG_DEBUG("link_sensor gwSn:%s,channel:%d,addr:%d,status:%d", sn(one.gwSn), one.channel,
                                   one.address, one.status);
                         insert_sensor_link(gSensor, one, 0);
                     });
        },
        "cmdbuf:%s");
}

// Restores the stored events of gSensor and, below each, its time conditions and outputs. An event
// is inserted before its children, which are then attached by the same gSensor and sensorDpid.
void load_dpids() {
    each_row(
        "select * from dpidTable where gwsn=? and type=? and channel=? and address=?;",
        {sn(gSensor.gwSn), gSensor.devType, gSensor.channel, gSensor.address}, [](sqlite3_stmt* r) {
            // Reset for each row. The nested lambdas read this object, so it must not change until
            // both inner queries are finished.
            sensorDpid = sensorDpid_t{};
            sensorDpid.dpid = static_cast<uint8_t>(col(r, 4));
            sensorDpid.luxValue[0] = static_cast<uint16_t>(col(r, 5));
            sensorDpid.luxValue[1] = static_cast<uint16_t>(col(r, 6));
            // Set before insert_Sensor so that the struct passed on already carries the flag. A
            // first lux value of 0 leaves the flag as it is.
            if (sensorDpid.luxValue[0] != 0) gSensor.luxRunFlag = 1;
            insert_Sensor(gSensor, sensorDpid, 0);
            // Built after sensorDpid.dpid is known, because the values are taken at this moment.
            // The array behind the list lives as long as key itself, which covers both queries
            // below; returning or storing the list would leave it dangling.
            std::initializer_list<sql_arg> key = {sn(gSensor.gwSn), gSensor.devType, gSensor.channel,
                                                  gSensor.address, sensorDpid.dpid};
            each_row("select * from conditionTable where gwsn=? and type=? and channel=? and address=? and dpid=?;",
                     key, [](sqlite3_stmt* c) {
                         runCondition_t rc{};
                         // conditionTable has no column for the serial of the device the condition
                         // reads, so this board's serial is filled in.
                         copy_sn(rc.gwSn, reinterpret_cast<const uint8_t*>(board_common_infor.boardSn));
                         rc.devType = static_cast<uint16_t>(col(c, 5));
                         rc.channel = static_cast<uint16_t>(col(c, 6));
                         rc.address = static_cast<uint16_t>(col(c, 7));
                         rc.dpid = static_cast<uint8_t>(col(c, 8));
                         const int n = col(c, 9);
                         // The stored count is clamped before it indexes rc.value: -1 becomes 0,
                         // and a number above SENSOR_COND_VALUES becomes that limit. The check is
                         // made on the int, before the cast to uint8_t could turn 256 into 0.
                         rc.valueNum = static_cast<uint8_t>(n < 0 ? 0 : n > SENSOR_COND_VALUES ? SENSOR_COND_VALUES : n);
                         for (int i = 0; i < rc.valueNum; ++i) {
                             // Values start at column 10, right after valueNum. A count of 3 reads
                             // columns 10, 11 and 12.
                             rc.value[i] = static_cast<uint32_t>(sql_column_int(c, 10 + i));
                             LOG_DEBUG("dpid:%d,value:%d", rc.dpid, static_cast<int>(rc.value[i]));
                         }
                         insert_Sensor_condition(gSensor, sensorDpid, rc, 0);
                         if (rc.devType == SENSOR_TYPE_LIGHT) {
                             device_infor_class d{};
                             d.dt = 2;
                             d.mDevType = SENSOR_TYPE_LIGHT;
                             d.channel = rc.channel;
                             d.mDevAddr = rc.address;
                             insert_dalidata_to_device(d);
                             set_device_status_enable(d, 1);
                         }
                     });
            each_row("select * from outputTable where gwsn=? and type=? and channel=? and address=? and dpid=?;", key,
                     [](sqlite3_stmt* o) {
                         outObj_t out{};
                         out.devType = static_cast<uint16_t>(col(o, 5));
                         out.channel = static_cast<uint16_t>(col(o, 6));
                         out.address = static_cast<uint16_t>(col(o, 7));
                         out.proDpid = static_cast<uint32_t>(sql_column_int(o, 8));
                         sql_column_text(o, 9, reinterpret_cast<char*>(out.gwSn), sizeof out.gwSn);
                         out.status = static_cast<uint8_t>(col(o, 10));
                         out.brightness = static_cast<uint16_t>(col(o, 11));
                         out.white = static_cast<uint8_t>(col(o, 12));
                         out.cctValue = static_cast<uint16_t>(col(o, 13));
                         out.amber = static_cast<uint8_t>(col(o, 14));
                         sql_column_text(o, 15, reinterpret_cast<char*>(out.colour), sizeof out.colour);
                         // The flag is raised when the output or the sensor itself belongs to
                         // another gateway. It sits on gSensor, so one such output keeps it raised
                         // for the outputs that follow.
                         if (!own_gateway(sn(out.gwSn)) || !own_gateway(sn(gSensor.gwSn))) gSensor.sendMulicastFlag = 1;
                         insert_Sensor_obj(gSensor, sensorDpid, out, 0);
                     });
        });
}

// condIllumTable stores neither dpids nor a count, so the fixed ones are supplied here: the
// condition has dpid 3 and two values and is attached to event 2. That event exists by then,
// because sensor_device_db_init enters events 1 to 3 first.
void load_light_conditions() {
    each_row("select * from condIllumTable where gwsn=? and channel=? and address=?;",
             {sn(gSensor.gwSn), gSensor.channel, gSensor.address}, [](sqlite3_stmt* r) {
                 runCondition_t rc{};
                 rc.dpid = 3;
                 rc.valueNum = 2;
                 rc.devType = SENSOR_TYPE_LIGHT;
                 sql_column_text(r, 3, reinterpret_cast<char*>(rc.gwSn), sizeof rc.gwSn);
                 rc.channel = static_cast<uint16_t>(col(r, 4));
                 rc.address = static_cast<uint16_t>(col(r, 5));
                 rc.value[0] = static_cast<uint32_t>(sql_column_int(r, 6));
                 rc.value[1] = static_cast<uint32_t>(sql_column_int(r, 7));
                 // A local event is used instead of the shared sensorDpid, which still holds the
                 // last event handled before.
                 sensorDpid_t d{};
                 d.dpid = 2;
                 insert_Sensor_condition(gSensor, d, rc, 0);
             });
}

}  // namespace

// Creates the tables and then rebuilds the model sensor by sensor. A table that cannot be created
// is logged and the rest are still tried; loading stops early just when the sensor list itself
// cannot be queried.
void sensor_device_db_init() {
    for (const char* t : kTables)
        if (!sensorSql || sqlite3_exec(sensorSql, t, nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("sqlite3_exec failed:%d\n", sensorSql ? sqlite3_errcode(sensorSql) : -1);
    struct row_t {
        sensor_t s;
    };
    // The sensor rows are collected first, so the select on sensorTable is over before the loading
    // below runs its own queries and calls into the device and sensor modules.
    std::vector<row_t> rows;
    {
        sql_stmt st;
        if (sql_prepare(sensorSql, "select * from sensorTable;", {}, st) != SQLITE_OK) {
            fprintf(stderr, "Can't open statement: %s/n", sensorSql ? sqlite3_errmsg(sensorSql) : "no database");
            return;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            row_t r{};
            sql_column_text(st.s, 0, reinterpret_cast<char*>(r.s.gwSn), sizeof r.s.gwSn);
            r.s.devType = static_cast<uint16_t>(col(st.s, 1));
            r.s.channel = static_cast<uint16_t>(col(st.s, 2));
            r.s.address = static_cast<uint16_t>(col(st.s, 3));
            r.s.status = static_cast<uint8_t>(col(st.s, 4));
            rows.push_back(r);
        }
    }
    for (const row_t& r : rows) {
        // Has to come first in the loop, since the calls and helpers below take the current sensor
        // from gSensor.
        gSensor = r.s;
        LOG_DEBUG("sensor gwSn:%s,type:%04x,addr:%d,status:%d", sn(gSensor.gwSn), gSensor.devType, gSensor.address,
                  gSensor.status);
        if (own_gateway(sn(gSensor.gwSn))) register_sensor(gSensor);
        // Enters the three events with empty values whether or not dpidTable has rows for them.
        // load_dpids then goes over the stored ones and brings their lux values.
        for (uint8_t dp = 1; dp <= 3; ++dp) {
            sensorDpid = sensorDpid_t{};
            sensorDpid.dpid = dp;
            insert_Sensor(gSensor, sensorDpid, 0);
        }
        set_sensor_onoff(gSensor, 0);
        // Default parameters for a sensor that has no sensorParamer row. The enable flag and
        // occpyTime stay 0 from the initialiser.
        sensor_argv_t a{};
        a.devType = gSensor.devType;
        a.channel = gSensor.channel;
        a.address = gSensor.address;
        a.reportTime = 3;
        a.downTime = 3;
        a.coverage = 3;
        a.sensitivity = 10;
        insert_sensor_argv(a, 0);
        // Links are restored for occupancy sensors only; other types skip the query.
        if (gSensor.devType == SENSOR_TYPE_OCCUPY) load_links();
        each_row("select * from sensorMode where gwsn=? and channel=? and address=?;",
                 {sn(gSensor.gwSn), gSensor.channel, gSensor.address},
                 [](sqlite3_stmt* m) {
                     sensor_mode_t mode{};
                     mode.type = static_cast<char>(col(m, 3));
                     mode.timeValue = col(m, 4);
                     set_sensor_mode(gSensor, mode, 0);
                 },
                 "cmdbuf:%s");
        load_dpids();
        load_light_conditions();
    }
}

// The start-up order matters: sensor_init comes before rows are entered, sensors and defaults come
// before the stored parameters, and sensor_runStatusInit follows once both are loaded.
// sensor_db_init must have run earlier, as it opens the file and creates the parameter table read
// here.
void sensor_gloable_init() {
    sensor_init();
    sensor_device_db_init();
    sensor_argv_db_load();
    sensor_runStatusInit();
    show_sensor_list();
    LOG_DEBUG("sensor_device_init successed!\n");
}
