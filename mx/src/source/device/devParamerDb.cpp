// "/devParamer.db": gear parameters, colour-temperature steps, alarm thresholds, input-device
// serial numbers, address-recovery and snapshot rows; the start-up load that rebuilds the
// registry records from them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_config.h"
#include "device/device_sql.h"

// Turns SQLite rows into registry records at start-up and writes registry values back as rows
// afterwards. dev_paramer_db_init sets the shared handle, creates or upgrades the tables from one
// list and then runs four loads: the gear and input-device loads create records, while the
// threshold and step loads hand over values for a device named by type, channel and address. Later
// calls bind that same identity, or a serial number, into statements on the handle. Stores that
// replace a row delete first, insert second and commit only after the insert succeeded.
sqlite3* paramerSql = nullptr;

using devsql::Arg;

namespace {

// Receiver for the rows copy_recover_sn_from_db reads. While it is null those rows are read and
// logged but go nowhere.
void (*g_recover_sink)(const duplicate_addr_t&, uint8_t, uint8_t) = nullptr;

// One column as it enters the SQL text. Both strings are pasted unquoted into create and alter
// statements, so they have to be valid SQL fixed in this source, not values from outside.
struct column_t {
    const char* name;
    // Type with an optional default clause. When the column is added to an older table, a bare
    // type leaves NULL in the rows already there, while "int default 0" makes them read 0.
    const char* decl;
};

// Every column of each table, in table order; a file made before a column existed gets it
// added (with its default) at start-up.
const column_t kParamerColumns[] = {
    {"channel", "int"},         {"deviceType", "int"},    {"address", "int"},       {"fadeTime", "int"},
    {"fadeRate", "int"},        {"powerStatus", "int"},   {"systemFailStatus", "int"}, {"maxBrightness", "int"},
    {"minBrightness", "int"},   {"powerCCT", "int"},      {"systemFailCCT", "int"}, {"coolCCT", "int"},
    {"warmCCT", "int"},         {"phyCoolCCT", "int"},    {"phyWarmCCT", "int"},    {"standbyPower", "float"},
    {"maxPower", "float"},      {"powerHSV", "text"},     {"systemFailHSV", "text"}, {"runningTime", "int"},
    {"tempMax", "int"},         {"sn", "text"},           {"drivingCurrent", "int default 0"},
};

// Drives creation and upgrade alike. A new column needs its entry here and also its place in the
// select, read and insert code that carries the value.
struct table_t {
    const char* name;
    std::vector<column_t> columns;
    bool required;  // a failed creation ends the load
};

// The tables behind the gear, threshold and step loads are required. The serial-number, recovery
// and snapshot tables are not: if one can't be created the load still goes on, and statements on
// that table fail on their own later.
const table_t kTables[] = {
    {"devParamerTable", std::vector<column_t>(std::begin(kParamerColumns), std::end(kParamerColumns)), true},
    {"cctStepTable", {{"deviceType", "int"}, {"channel", "int"}, {"address", "int"}, {"cctStep", "int"}}, true},
    {"tb_threshold",
     {{"deviceType", "int"}, {"channel", "int"}, {"address", "int"}, {"tempThreshold", "int"},
      {"runtimeThreshold", "int"}},
     true},
    {"tb_dali2_sn", {{"channel", "int"}, {"deviceType", "int"}, {"address", "int"}, {"sn", "text"}}, false},
    {"tb_recover_sn", {{"channel", "int"}, {"address", "int"}, {"sn", "text"}}, false},
    {"tb_copy_gear_addr_sn", {{"channel", "int"}, {"address", "int"}, {"sn", "text"}}, false},
    {"tb_copy_device_addr_sn", {{"channel", "int"}, {"address", "int"}, {"sn", "text"}}, false},
};

// Creates the table, then adds the columns an older file lacks; false when creation failed.
bool create_and_upgrade(const table_t& t) {
    // For cctStepTable this builds "create table if not exists cctStepTable (deviceType
    // int,channel int,address int,cctStep int)". An existing table is left as it is by that
    // statement, which is why the column check below is needed.
    std::string sql = std::string("create table if not exists ") + t.name + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) sql += ",";
        sql += std::string(t.columns[i].name) + " " + t.columns[i].decl;
    }
    sql += ")";
    int rc = sqlite3_exec(paramerSql, sql.c_str(), nullptr, nullptr, nullptr);
    // A table that could not be created gets no column check; the caller decides from the required
    // flag whether that ends the load.
    if (rc != SQLITE_OK) {
        printf("sqlite3_exec failed:%d\n", rc);
        return false;
    }
    // On a table just created nothing is missing and the loop alters nothing. A failed alter is
    // logged but does not change the result, so true means the table exists, not that its columns
    // are complete.
    for (const column_t& c : t.columns) {
        if (sql_has_column(paramerSql, t.name, c.name)) continue;
        const std::string alter = std::string("alter table ") + t.name + " add column " + c.name + " " + c.decl;
        rc = sqlite3_exec(paramerSql, alter.c_str(), nullptr, nullptr, nullptr);
        LOG_INFO("[%s] %s.%s added:%d", "dev_paramer_db_init", t.name, c.name, rc);
    }
    return true;
}

void set_unique_sn(device_infor_class& d, const char* sn) {
    // A text shorter than 16 characters is not taken as a serial number: uniqueSn stays as the
    // caller zeroed it and isUniqueId stays 0, so has_sn is false for that device and lookups by
    // serial number skip it.
    if (std::strlen(sn) >= 16) {
        snprintf(d.uniqueSn, sizeof d.uniqueSn, "%s", sn);
        d.isUniqueId = 1;
    }
}

// The record with this identity exists already (a light-sensor twin and its own row).
bool record_exists(const device_infor_class& d) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return false;
    // The list is circular and head is a bare anchor, not a device, so the walk starts behind it
    // and ends on reaching it again. An empty list ends at once.
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        const public_device_t* r = device_of(n);
        if (r->mDeviceInfor.mDevType == d.mDevType && r->mDeviceInfor.channel == d.channel &&
            r->mDeviceInfor.mDevAddr == d.mDevAddr)
            return true;
    }
    return false;
}

// Zero means "not configured" for these fields, so a stored 0 cannot switch a limit off: tempMax 0
// becomes 90, tempMax 75 stays 75. The step is set to 10 unconditionally, because it lives in
// cctStepTable and is handed over by a later load.
void apply_defaults(device_paramer_t& p) {
    if (p.runningTimeThreshold == 0) p.runningTimeThreshold = 4320;
    if (p.tempThreshold == 0) p.tempThreshold = 40;
    if (p.runningTimeMax == 0) p.runningTimeMax = 8760;
    if (p.tempMax == 0) p.tempMax = 90;
    p.cctStep = 10;
}

// The parameter columns fadeTime .. drivingCurrent, in the order every query here selects them,
// from column first on.
constexpr const char* kParamerSelect =
    "fadeTime,fadeRate,powerStatus,systemFailStatus,maxBrightness,minBrightness,powerCCT,systemFailCCT,"
    "coolCCT,warmCCT,phyCoolCCT,phyWarmCCT,standbyPower,maxPower,powerHSV,systemFailHSV,runningTime,tempMax,"
    "sn,drivingCurrent";

// Reads by position, so the offsets have to follow kParamerSelect exactly. With first = 3 the fade
// time is column 3 and the driving current column 22; with first = 0 they are columns 0 and 19.
// Alarm thresholds and the colour-temperature step are not among these columns and keep what p
// held before. Integers are narrowed to the field's width, so a stored 300 in an 8-bit field would
// read as 44.
void read_paramer(sqlite3_stmt* s, int first, device_paramer_t& p) {
    auto i = [&](int k) { return sql_column_int(s, first + k); };
    p.fadeTime = static_cast<uint8_t>(i(0));
    p.fadeRate = static_cast<uint8_t>(i(1));
    p.powerStatus = static_cast<uint8_t>(i(2));
    p.systemFailStatus = static_cast<uint8_t>(i(3));
    p.maxBrightness = static_cast<uint16_t>(i(4));
    p.minBrightness = static_cast<uint16_t>(i(5));
    p.powerCCT = static_cast<uint16_t>(i(6));
    p.systemFailCCT = static_cast<uint16_t>(i(7));
    p.coolCCT = static_cast<uint16_t>(i(8));
    p.warmCCT = static_cast<uint16_t>(i(9));
    p.phyCoolCCT = static_cast<uint16_t>(i(10));
    p.phyWarmCCT = static_cast<uint16_t>(i(11));
    p.standbyPower = static_cast<float>(sql_column_real(s, first + 12));
    p.maxPower = static_cast<float>(sql_column_real(s, first + 13));
    // The text columns are copied with the size of their target, since a stored text may be longer
    // than the field.
    sql_column_text(s, first + 14, p.powerHSV, sizeof p.powerHSV);
    sql_column_text(s, first + 15, p.systemFailHSV, sizeof p.systemFailHSV);
    p.runningTimeMax = static_cast<uint32_t>(i(16));
    p.tempMax = static_cast<uint16_t>(i(17));
    sql_column_text(s, first + 18, p.sn, sizeof p.sn);
    p.drivingCurrent = static_cast<uint16_t>(i(19));
}

void load_gear_rows() {
    sql_stmt st;
    // Identity columns take positions 0 to 2, so the parameters start at 3. Row order matters too:
    // the oldest row comes first and wins when two rows name the same device.
    const std::string sql = std::string("select channel,deviceType,address,") + kParamerSelect +
                            " from devParamerTable order by rowid";
    if (devsql::prepare(paramerSql, sql.c_str(), {}, st) != SQLITE_OK) {
        printf("error : %s\n", sqlite3_errmsg(paramerSql));
        return;
    }
    int rows = 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        ++rows;
        sqlite3_stmt* s = st.s;
        // Both structures start from zero for each row, so a serial number or limit of the
        // previous device can't carry over.
        device_infor_class d{};
        device_paramer_t p{};
        d.dt = GEAR_TYPE_E;
        d.channel = static_cast<uint16_t>(sql_column_int(s, 0));
        d.mDevType = static_cast<uint16_t>(sql_column_int(s, 1));
        d.mDevAddr = static_cast<uint16_t>(sql_column_int(s, 2));
        // Keeps the low byte of the address only; the full 16 bits stay in mDevAddr.
        p.address = static_cast<uint8_t>(d.mDevAddr);
        read_paramer(s, 3, p);
        // The thresholds are still zero here because this table has no columns for them, so they
        // become 4320 and 40 until load_threshold_rows hands over the stored ones.
        apply_defaults(p);
        set_unique_sn(d, p.sn);
        LOG_DEBUG("sn:%s", p.sn);
        // Rows whose type is not a gear type are ignored, as are repeats of a device already in
        // the registry; device_paramer_database_init makes no such check itself and would add a
        // second record.
        if (!is_gear_type(d.mDevType) || record_exists(d)) continue;
        device_paramer_database_init(d, p);
    }
    LOG_DEBUG("ncolumn:%d,nrow:%d\n", 23, rows);
    if (rows == 0) LOG_DEBUG("devParamerTable no data");
}

void load_threshold_rows() {
    sql_stmt st;
    if (devsql::prepare(paramerSql,
                        "select deviceType,channel,address,tempThreshold,runtimeThreshold from tb_threshold "
                        "order by rowid",
                        {}, st) != SQLITE_OK)
        return;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        // These rows carry an identity and two thresholds and create no record here, which is why
        // the gear rows are loaded before them.
        device_infor_class d{};
        device_paramer_t p{};
        d.mDevType = static_cast<uint16_t>(sql_column_int(st.s, 0));
        d.channel = static_cast<uint16_t>(sql_column_int(st.s, 1));
        d.mDevAddr = static_cast<uint16_t>(sql_column_int(st.s, 2));
        p.tempThreshold = static_cast<uint16_t>(sql_column_int(st.s, 3));
        p.runningTimeThreshold = static_cast<uint32_t>(sql_column_int(st.s, 4));
        // Same rule as for gear rows: a stored 0 stands for the default. The two maximum values
        // have no column in this table and are passed as fixed numbers.
        if (p.tempThreshold == 0) p.tempThreshold = 40;
        if (p.runningTimeThreshold == 0) p.runningTimeThreshold = 4320;
        p.runningTimeMax = 8760;
        p.tempMax = 90;
        update_device_paramer(d, p);
        LOG_DEBUG("addr:%d,tempThreshold:%d,runningTimeThreshold:%d", d.mDevAddr, p.tempThreshold,
                  p.runningTimeThreshold);
    }
}

// One broadcast that gives every colour-temperature lamp the default step.
void queue_default_cct_step() {
    // The bytes are passed on as a ready payload; the buffer of 32 leaves room for the framing
    // that mcu_frame_pack puts around them.
    const uint8_t payload[] = {0x00, 0x00, 0xA3, 0x08, 0xC1, 0x08, 0xFF, 0xEF, 0xFF, 0xEF};
    uint8_t frame[32];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, MCU_CMD_FORWARD_16, payload, sizeof payload, frame, sizeof frame);
    // The frame is queued, not sent here, because this runs before the UART is started. The queue
    // therefore has to be initialised earlier, which device_registry_init does. If the queue
    // refuses the frame, that is logged and start-up continues.
    if (dali_send_queued(frame, static_cast<uint16_t>(n), 4) != FRAME_RING_OK)
        FLOG(HISTORY_TYPE_DEVICE, "[STARTUP][DEFAULT_CONFIG_QUEUE_FAIL] cmd:1F02");
}

void load_cct_step_rows() {
    sql_stmt st;
    if (devsql::prepare(paramerSql, "select deviceType,channel,address,cctStep from cctStepTable order by rowid", {},
                        st) != SQLITE_OK)
        return;
    int rows = 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        ++rows;
        device_infor_class d{};
        d.mDevType = static_cast<uint16_t>(sql_column_int(st.s, 0));
        d.channel = static_cast<uint16_t>(sql_column_int(st.s, 1));
        d.mDevAddr = static_cast<uint16_t>(sql_column_int(st.s, 2));
        // Replaces the step of 10 that the gear load gave the record. The value is narrowed to 8
        // bits.
        device_cct_step_init(d, static_cast<uint8_t>(sql_column_int(st.s, 3)));
    }
    LOG_DEBUG("ncolumn:%d,nrow:%d\n", 4, rows);
    // The broadcast goes out only when the table is empty. A single stored row is enough to
    // suppress it, even if other lamps have no row.
    if (rows == 0) {
        LOG_DEBUG("devParamerTable no data");
        queue_default_cct_step();
    }
}

void load_dali2_rows() {
    sql_stmt st;
    if (devsql::prepare(paramerSql, "select channel,deviceType,address,sn from tb_dali2_sn order by rowid", {}, st) !=
        SQLITE_OK) {
        printf("error : %s\n", sqlite3_errmsg(paramerSql));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        device_infor_class d{};
        // Set by hand because the record is described before device_paramer_database_init derives
        // the class again from the type code.
        d.dt = DEVICE_TYPE_E;
        d.channel = static_cast<uint16_t>(sql_column_int(st.s, 0));
        d.mDevType = static_cast<uint16_t>(sql_column_int(st.s, 1));
        d.mDevAddr = static_cast<uint16_t>(sql_column_int(st.s, 2));
        // The stored address packs two values: 0x0305 is instance 3 of the device at short address
        // 5. The packed form stays in mDevAddr, so two instances of one device are two different
        // identities.
        d.instanceValue = static_cast<uint8_t>(d.mDevAddr >> 8);  // one of several instances
        // Room for 16 characters and the terminator, matching the minimum length set_unique_sn
        // asks for.
        char sn[17] = {0};
        sql_column_text(st.s, 3, sn, sizeof sn);
        set_unique_sn(d, sn);
        LOG_DEBUG("addr:%d,devtype:%04X,sn:%s", d.mDevAddr, d.mDevType, sn);
        device_paramer_t p{};
        snprintf(p.sn, sizeof p.sn, "%s", sn);
        // A light-sensor record may exist already, created as the twin of a motion sensor row read
        // earlier; its own row then adds nothing.
        if (!record_exists(d)) device_paramer_database_init(d, p);
        if (d.mDevType == 0x0201) {
            // The motion sensor also carries a light-sensor instance.
            d.mDevType = 0x0202;
            // The twin shares channel, packed address and serial number with the motion sensor and
            // differs in type alone. The check covers the opposite order, where the light sensor's
            // own row came first.
            if (!record_exists(d)) device_paramer_database_init(d, p);
        }
    }
}

// Looks at the first byte only, so callers that go on to bind the text terminate it first.
bool has_sn(const device_infor_class& d) { return d.uniqueSn[0] != 0; }

}  // namespace

// Has to be called before copy_recover_sn_from_db for the rows to arrive. Passing null disconnects
// the receiver.
void device_db_set_recover_sink(void (*add)(const duplicate_addr_t&, uint8_t, uint8_t)) { g_recover_sink = add; }

void dev_paramer_db_init(uint8_t) {
    // A failed open is printed and not returned on; what ends the load in that case is a required
    // table that can't be created.
    if (db_open_once(&paramerSql, "/devParamer.db", "dev_paramer_db_init") != 0) printf("sqlite3_open failed:%d\n", -1);
    for (const table_t& t : kTables)
        if (!create_and_upgrade(t) && t.required) return;
    // Gear records have to be in the registry before the threshold and step loads, since those
    // create none. The input-device load is independent of the other three.
    load_gear_rows();
    load_threshold_rows();
    load_cct_step_rows();
    load_dali2_rows();
}

void delete_dev_paramer_db(device_infor_class d) {
    // insert_dev_paramer_db calls this from inside its own transaction, so the mutex has to be
    // recursive for a thread that already holds it.
    std::lock_guard<std::recursive_mutex> lock(devsql::write_mutex());
    // The structure is a copy, so terminating the array here can't alter the caller's record.
    // Without it a completely filled array would be read past its end when used as text.
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    // Type 0xFFFF stands for the whole of channel 0, gear and input devices both; rows of other
    // channels stay. The second delete is skipped when the first fails.
    if (d.mDevType == 0xFFFF) {
        if (devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__, "delete from devParamerTable where channel=0",
                         {}) == SQLITE_OK)
            devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__, "delete from tb_dali2_sn where channel=0", {});
        return;
    }
    // Rows of this device only: its channel, type and address, and (a device that moved keeps
    // its serial number) the rows that carry its serial number at another short address (the
    // instances of one input device share it); a device without one deletes no other device's row.
    if (is_input_type(d.mDevType)) {
        // The address compared is the packed one, so this removes one instance and leaves the
        // device's other instances in place.
        if (devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__,
                         "delete from tb_dali2_sn where channel=? and deviceType=? and address=?",
                         {Arg(d.channel), Arg(d.mDevType), Arg(d.mDevAddr)}) != SQLITE_OK)
            return;
        // Comparing the low byte protects sibling instances. For a device now at 0x0205, a row
        // with its serial number and type at 0x0105 has the same short address 5 and stays, while
        // one at 0x0207 belongs to the former short address 7 and goes.
        if (has_sn(d) && devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__,
                                      "delete from tb_dali2_sn where sn=? and deviceType=? and (address & 255)<>?",
                                      {Arg(d.uniqueSn), Arg(d.mDevType), Arg(d.mDevAddr & 0xFF)}) != SQLITE_OK)
            return;
    } else {
        // The type is left out on purpose of matching: whichever gear row occupies this channel
        // and address is removed, so a lamp replaced by one of another type does not leave two
        // rows there.
        if (devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__,
                         "delete from devParamerTable where channel=? and address=?",
                         {Arg(d.channel), Arg(d.mDevAddr)}) != SQLITE_OK)
            return;
        // Here a serial number may appear in one row only, so it is enough alone to find the row a
        // moved gear left at its old address.
        if (has_sn(d) && devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__,
                                      "delete from devParamerTable where sn=?", {Arg(d.uniqueSn)}) != SQLITE_OK)
            return;
    }
    // Reached only when the deletes above succeeded; an earlier failure returns with the
    // thresholds still stored.
    devsql::exec(paramerSql, "delete_dev_paramer_db", __LINE__,
                 "delete from tb_threshold where channel=? and deviceType=? and address=?",
                 {Arg(d.channel), Arg(d.mDevType), Arg(d.mDevAddr)});
}

void insert_dev_paramer_db(device_infor_class d, device_paramer_t p) {
    // The old rows go and the new ones come in one transaction: a crash or power loss in
    // between leaves the old rows, never none.
    devsql::Tx tx(paramerSql);
    // These arrays are bound as text below, so each needs a terminator. Both arguments are copies
    // and the caller's data stays unchanged.
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    p.powerHSV[sizeof p.powerHSV - 1] = 0;
    p.systemFailHSV[sizeof p.systemFailHSV - 1] = 0;
    // Runs inside the transaction opened above. Moving it in front would make the loss of the old
    // row permanent if the insert then failed.
    delete_dev_paramer_db(d);
    int rc;
    if (is_input_type(d.mDevType)) {
        // An input device stores identity and serial number alone; nothing from p is written for
        // it.
        rc = devsql::exec(paramerSql, "insert_dev_paramer_db", __LINE__,
                          "insert into tb_dali2_sn (channel,deviceType,address,sn) values(?,?,?,?)",
                          {Arg(d.channel), Arg(d.mDevType), Arg(d.mDevAddr), Arg(d.uniqueSn)});
    } else {
        // Rounds to two decimals, so 2.346 is stored as 2.35 and 0.004 as 0. A zero power is
        // replaced on the next load: a standby power stored as 0 comes back as 0.01.
        auto r2 = [](float v) { return std::round(static_cast<double>(v) * 100.0) / 100.0; };
        rc = devsql::exec(
            paramerSql, "insert_dev_paramer_db", __LINE__,
            "insert into devParamerTable (channel,deviceType,address,fadeTime,fadeRate,powerStatus,systemFailStatus,"
            "maxBrightness,minBrightness,powerCCT,systemFailCCT,coolCCT,warmCCT,phyCoolCCT,phyWarmCCT,standbyPower,"
            "maxPower,powerHSV,systemFailHSV,runningTime,tempMax,sn,drivingCurrent) "
            "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {Arg(d.channel), Arg(d.mDevType), Arg(d.mDevAddr), Arg(p.fadeTime), Arg(p.fadeRate), Arg(p.powerStatus),
             Arg(p.systemFailStatus), Arg(p.maxBrightness), Arg(p.minBrightness), Arg(p.powerCCT),
             Arg(p.systemFailCCT), Arg(p.coolCCT), Arg(p.warmCCT), Arg(p.phyCoolCCT), Arg(p.phyWarmCCT),
             Arg(r2(p.standbyPower)), Arg(r2(p.maxPower)), Arg(p.powerHSV), Arg(p.systemFailHSV),
             Arg(p.runningTimeMax), Arg(p.tempMax), Arg(d.uniqueSn), Arg(p.drivingCurrent)});
        // The thresholds get a row under the same type, channel and address, which is what
        // get_device_threshold_from_db joins on. The first error is kept in rc, so a good second
        // insert can't hide a failed first one.
        const int rc2 = devsql::exec(
            paramerSql, "insert_dev_paramer_db", __LINE__,
            "insert into tb_threshold (deviceType,channel,address,tempThreshold,runtimeThreshold) values(?,?,?,?,?)",
            {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr), Arg(p.tempThreshold), Arg(p.runningTimeThreshold)});
        if (rc == SQLITE_OK) rc = rc2;
    }
    // Parameter row and threshold row are committed together or not at all.
    if (rc == SQLITE_OK) tx.commit();
}

int get_device_paramer_from_db(device_infor_class d, device_paramer_t* out) {
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    // Returns 1 when a row was found, 0 when there is none or nothing to search by, and -1 when
    // the statement could not be prepared. On 0 and -1 the output is left untouched.
    if (!out || !has_sn(d)) return 0;
    sql_stmt st;
    const std::string sql = std::string("select ") + kParamerSelect + " from devParamerTable where sn=? order by rowid";
    if (devsql::prepare(paramerSql, sql.c_str(), {Arg(d.uniqueSn)}, st) != SQLITE_OK) {
        LOG_DEBUG("Can't open statement: %s/n", paramerSql ? sqlite3_errmsg(paramerSql) : "no database");
        return -1;
    }
    int found = 0;
    // Each row overwrites the one before, so with several rows for one serial number the newest
    // wins. The thresholds in out are not written here; they come from
    // get_device_threshold_from_db.
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        device_paramer_t& p = *out;
        read_paramer(st.s, 0, p);
        snprintf(p.sn, sizeof p.sn, "%s", d.uniqueSn);
        LOG_DEBUG("addr:%d,standbyPower:%.2f,maxPower:%.2f", d.mDevAddr, p.standbyPower, p.maxPower);
        found = 1;
    }
    return found;
}

int get_device_threshold_from_db(device_infor_class d, device_paramer_t* out) {
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    if (!out || !has_sn(d)) return 0;
    sql_stmt st;
    // tb_threshold has no serial number, so the parameter row found by serial number supplies the
    // channel, type and address. This works even if d carries a different address than the stored
    // one.
    if (devsql::prepare(paramerSql,
                        "select t.tempThreshold,t.runtimeThreshold from devParamerTable p join tb_threshold t on "
                        "t.channel=p.channel and t.deviceType=p.deviceType and t.address=p.address where p.sn=? "
                        "order by p.rowid,t.rowid",
                        {Arg(d.uniqueSn)}, st) != SQLITE_OK)
        return 0;
    // Takes the first match only. Unlike the parameter lookup, a failed statement and a missing
    // row both give 0 here.
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    out->tempThreshold = static_cast<uint16_t>(sql_column_int(st.s, 0));
    out->runningTimeThreshold = static_cast<uint32_t>(sql_column_int(st.s, 1));
    if (out->tempThreshold == 0) out->tempThreshold = 40;
    if (out->runningTimeThreshold == 0) out->runningTimeThreshold = 4320;
    return 1;
}

int get_gear_sn_from_db(uint16_t address, char* sn, uint8_t type) {
    if (!sn) return -1;
    sql_stmt st;
    // Type 0 searches the gear rows, anything else the input devices, where the address has to
    // include the instance byte. The channel is not part of the search.
    const char* sql = type == 0 ? "select sn from devParamerTable where address=? order by rowid"
                                : "select sn from tb_dali2_sn where address=? order by rowid";
    int rc = -1;
    if (devsql::prepare(paramerSql, sql, {Arg(address)}, st) == SQLITE_OK) {
        // Runs through all matches, so sn ends up holding the newest row's text. With no match sn
        // is not written and the result stays -1, the same as for a failed statement.
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            sql_column_text(st.s, 0, sn, 17);
            LOG_DEBUG("sn:%s", sn);
            rc = 1;
        }
    }
    LOG_DEBUG("[%s]---rc:%d", "get_gear_sn_from_db", rc);
    return rc;
}

void update_maxpower_paramer_db(device_infor_class d, device_paramer_t p) {
    // Changes an existing row and creates none: without a row for this identity nothing is stored.
    // The figures go in unrounded, unlike in insert_dev_paramer_db.
    devsql::exec(paramerSql, "update_maxpower_paramer_db", __LINE__,
                 "update devParamerTable set maxPower=?,standbyPower=? where deviceType=? and channel=? and address=?",
                 {Arg(static_cast<double>(p.maxPower)), Arg(static_cast<double>(p.standbyPower)), Arg(d.mDevType),
                  Arg(d.channel), Arg(d.mDevAddr)});
}

void update_cct_step_paramer_db(device_infor_class d, uint8_t cctStep) {
    // If the insert fails there is no commit, so the delete is not made permanent either.
    devsql::Tx tx(paramerSql);
    devsql::exec(paramerSql, "update_cct_step_paramer_db", __LINE__,
                 "delete from cctStepTable where deviceType=? and channel=? and address=?",
                 {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)});
    if (devsql::exec(paramerSql, "update_cct_step_paramer_db", __LINE__,
                     "insert into cctStepTable (deviceType,channel,address,cctStep) values(?,?,?,?)",
                     {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr), Arg(cctStep)}) == SQLITE_OK)
        tx.commit();
}

void delete_recover_sn_db(device_infor_class d) {
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    // Address 255 means the whole of channel 0. Otherwise the serial number decides, and a device
    // without one deletes nothing.
    if (d.mDevAddr == 255)
        devsql::exec(paramerSql, "delete_recover_sn_db", __LINE__, "delete from tb_recover_sn where channel=0", {});
    else if (has_sn(d))
        devsql::exec(paramerSql, "delete_recover_sn_db", __LINE__, "delete from tb_recover_sn where sn=?",
                     {Arg(d.uniqueSn)});
}

void insert_recover_sn_db(device_infor_class d) {
    devsql::Tx tx(paramerSql);
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    // Matches by serial number, not address, so a device that returns at another address replaces
    // its old row instead of gaining a second.
    delete_recover_sn_db(d);
    if (devsql::exec(paramerSql, "insert_recover_sn_db", __LINE__,
                     "insert into tb_recover_sn (channel,address,sn) values(?,?,?)",
                     {Arg(d.channel), Arg(d.mDevAddr), Arg(d.uniqueSn)}) == SQLITE_OK)
        tx.commit();
}

void copy_recover_sn_from_db() {
    sql_stmt st;
    const char* sql = "select channel,address,sn from tb_recover_sn order by rowid";
    LOG_DEBUG("cmd:%s", sql);
    if (devsql::prepare(paramerSql, sql, {}, st) != SQLITE_OK) {
        LOG_DEBUG("Can't open statement: %s/n", paramerSql ? sqlite3_errmsg(paramerSql) : "no database");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        duplicate_addr_t e{};
        e.address = static_cast<uint16_t>(sql_column_int(st.s, 1));
        sql_column_text(st.s, 2, e.sn, sizeof e.sn);
        // The entry is marked as carrying a serial number without looking at the text, so an empty
        // stored one is marked as well.
        e.isSnFlag = 1;
        snprintf(e.devType, sizeof e.devType, "%s", "dali");
        LOG_DEBUG("address:%d,sn:%s", e.address, e.sn);
        if (g_recover_sink) g_recover_sink(e, 1, 0);
    }
    LOG_DEBUG("[%s]---rc:%d", "copy_recover_sn_from_db", -1);
}

void delete_copy_addr_sn_db(device_infor_class d, uint8_t type) {
    // Type 1 selects the gear table and any other value the input-device table; the insert and the
    // lookup make the same choice and have to stay in step with it.
    const bool gear = type == 1;
    if (d.mDevAddr == 255)
        devsql::exec(paramerSql, "delete_copy_addr_sn_db", __LINE__,
                     gear ? "delete from tb_copy_gear_addr_sn where channel=0"
                          : "delete from tb_copy_device_addr_sn where channel=0",
                     {});
    else
        devsql::exec(paramerSql, "delete_copy_addr_sn_db", __LINE__,
                     gear ? "delete from tb_copy_gear_addr_sn where address=?"
                          : "delete from tb_copy_device_addr_sn where address=?",
                     {Arg(d.mDevAddr)});
}

void insert_copy_addr_sn_db(device_infor_class d, uint8_t type) {
    LOG_DEBUG("[%s]------addr:%d, type:%d", "insert_copy_addr_sn_db", d.mDevAddr, type);
    devsql::Tx tx(paramerSql);
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    // Clears the address first so that the table keeps one snapshot row for it.
    delete_copy_addr_sn_db(d, type);
    if (devsql::exec(paramerSql, "insert_copy_addr_sn_db", __LINE__,
                     type == 1 ? "insert into tb_copy_gear_addr_sn (channel,address,sn) values(?,?,?)"
                               : "insert into tb_copy_device_addr_sn (channel,address,sn) values(?,?,?)",
                     {Arg(d.channel), Arg(d.mDevAddr), Arg(d.uniqueSn)}) == SQLITE_OK)
        tx.commit();
}

int get_copy_add_sn_from_db(uint8_t type, uint16_t addr) {
    sql_stmt st;
    int rc = -1;
    // Tells only whether a snapshot row exists for the address: 1 if so, -1 if not or if the
    // statement failed. The serial number itself is not handed back.
    if (devsql::prepare(paramerSql,
                        type == 1 ? "select sn from tb_copy_gear_addr_sn where address=?"
                                  : "select sn from tb_copy_device_addr_sn where address=?",
                        {Arg(addr)}, st) != SQLITE_OK) {
        LOG_DEBUG("Can't open statement: %s/n", paramerSql ? sqlite3_errmsg(paramerSql) : "no database");
    } else if (sqlite3_step(st.s) == SQLITE_ROW) {
        rc = 1;
    }
    LOG_DEBUG("[%s]---rc:%d", "get_copy_add_sn_from_db", rc);
    return rc;
}

void device_db_close_for_test() {
    // Holding the write mutex keeps a delete that takes the same mutex from running between the
    // closing of the files and the clearing of the handles.
    std::lock_guard<std::recursive_mutex> lock(devsql::write_mutex());
    db_close_file("/devParamer.db");
    db_close_file("/device.db");
    paramerSql = nullptr;
    devSql = nullptr;
}

void rekey_cct_step_db(device_infor_class d, uint16_t newAddr) {
    // The device passed in must still carry its old address, since that is what finds the row.
    // Without such a row nothing changes.
    devsql::exec(paramerSql, "rekey_cct_step_db", __LINE__,
                 "update cctStepTable set address=? where deviceType=? and channel=? and address=?",
                 {Arg(newAddr), Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)});
}
