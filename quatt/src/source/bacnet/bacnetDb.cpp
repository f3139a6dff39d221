// The BACnet database /DALI/bacnet.db: names given over BACnet, the instance base, the
// visibility mask, the network-port settings and the virtual networks' numbers; and the
// instance-base change, applied on the service thread.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/db_savepoint.h"
#include "platform/model_change.h"
#include "platform/text.h"

// Keeps the BACnet settings that outlive a restart in SQLite and loads them into the globals and
// the model. bacnet_database_init opens the file, creates the tables and loads them, so it has to
// come before the look-ups and savers, several of which give up while bacnetSql is null. The
// instance maps loaded there let bacnet_take_device_instance return a DALI device's earlier
// number. A new base comes in through update_bacnet_start_instance, waits in a one-place mailbox
// for the service thread, and there changes the rows, the stack and the model in that order.
sqlite3* bacnetSql = nullptr;
// Starts at 7, which is 1 + 2 + 4 (devices, groups and scenes), and stays there unless a valid row
// replaces it.
std::atomic<uint8_t> bacnetDataBack{7};
// The lowest number tried for a new virtual device. It starts one above the instance base, because
// the base itself is the main device's number.
uint32_t baseDeviceInstance = 2;

namespace {

// One request goes IDLE, PENDING, RUNNING, DONE and back to IDLE. The caller sets PENDING and the
// final IDLE; the service thread sets RUNNING and DONE.
enum bacnet_base_state_e { BACNET_BASE_IDLE = 0, BACNET_BASE_PENDING = 1, BACNET_BASE_RUNNING = 2, BACNET_BASE_DONE = 3 };

// Guards the request state, value, mask and result below. It is not held while the base change
// itself runs.
std::mutex bacnetBaseRequestMutex;
std::condition_variable bacnetBaseRequestCondition;
bacnet_base_state_e bacnetBaseRequestState = BACNET_BASE_IDLE;
uint32_t bacnetBaseRequestValue = 0;
uint8_t bacnetBaseRequestMask = 0;
bool bacnetBaseRequestResult = false;

int exec(const char* sql) { return sqlite3_exec(bacnetSql, sql, nullptr, nullptr, nullptr); }

// The instance each DALI device (channel, short address, device type) had, as stored in
// tb_bacnet_device_instance, and the instances so claimed; under the model lock.
std::map<uint64_t, uint32_t> storedInstance;
// Also keeps numbers of devices that are absent now, so a new device does not take the number of
// one that may come back.
std::set<uint32_t> claimedInstance;

// Packs the three 16-bit parts side by side so that different devices cannot share a key. Channel
// 1, address 5, type 6 gives (1 << 32) + (5 << 16) + 6 = 4295294982.
uint64_t device_key(uint16_t channel, uint16_t address, uint16_t devType) {
    return (uint64_t{channel} << 32) | (uint64_t{address} << 16) | devType;
}

// Rebuilds both maps from the table, so the table has to exist first and the caller has to hold
// the model lock.
void load_device_instances() {
    storedInstance.clear();
    claimedInstance.clear();
    sql_stmt st(bacnetSql, "select channel, address, dev_type, instance from tb_bacnet_device_instance");
    if (!st) return;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const long long inst = sql_column_int(st.s, 3);
        // The range test comes first, so only a valid number is claimed. When two rows hold the
        // same instance, the first one read keeps it and the other is skipped; that device then
        // counts as new in bacnet_take_device_instance.
        if (inst < 1 || inst > BACNET_MAX_INSTANCE || !claimedInstance.insert(static_cast<uint32_t>(inst)).second) continue;
        storedInstance[device_key(static_cast<uint16_t>(sql_column_int(st.s, 0)), static_cast<uint16_t>(sql_column_int(st.s, 1)),
                                  static_cast<uint16_t>(sql_column_int(st.s, 2)))] = static_cast<uint32_t>(inst);
    }
}

// The table's primary key is channel, address and type, so a second store for the same device
// replaces its row.
bool store_device_instance(uint16_t channel, uint16_t address, uint16_t devType, uint32_t instance) {
    if (!bacnetSql) return false;
    return exec_bound(bacnetSql, __func__, __LINE__,
                      "insert or replace into tb_bacnet_device_instance (channel, address, dev_type, instance) "
                      "values (?, ?, ?, ?)",
                      {static_cast<unsigned>(channel), static_cast<unsigned>(address), static_cast<unsigned>(devType),
                       instance}) == SQLITE_OK;
}

std::string dotted(const uint8_t a[4]) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

// Leaves out untouched when the text is null or not an IPv4 address, so the caller's earlier
// value, such as the default, stands. The four bytes are in network order, first octet first.
void parse_dotted(const unsigned char* text, uint8_t out[4]) {
    in_addr a{};
    if (text && inet_pton(AF_INET, reinterpret_cast<const char*>(text), &a) == 1) memcpy(out, &a.s_addr, 4);
}

// One copy of the network-port settings: the pending one or the applied one.
struct settings_view {
    // The members are references and pointers into publicDatabase.networkPort, so writing through
    // a view changes the live settings, even when the view itself is const.
    uint32_t& ipMode;
    uint8_t& hostType;
    uint8_t* address;
    char* hostName;
    uint16_t& port;
    uint16_t& lifetime;
};
// The pending and the applied host name are both 150 bytes, so one limit serves either view.
constexpr size_t kHostNameRoom = sizeof(DatabaseNetworkPort::fdBbmdHostName);

settings_view pending_settings() {
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    return {p.ipMode, p.fdBbmdHostType, p.fdBbmdAddress, p.fdBbmdHostName, p.fdBbmdPort, p.fdSubscriptionLifetime};
}
settings_view applied_settings() {
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    return {p.appliedIpMode,         p.appliedFdBbmdHostType, p.appliedFdBbmdAddress,
            p.appliedFdBbmdHostName, p.appliedFdBbmdPort,     p.appliedFdSubscriptionLifetime};
}

// Row 0 of the configuration table (pending, with its changes flag) or of the active table.
bool save_settings(const char* table, bool pending) {
    // The two tables differ only in the changes_pending column, so one statement text is built for
    // both and that column is added for the pending copy.
    if (!bacnetSql) return false;
    const settings_view v = pending ? pending_settings() : applied_settings();
    char sql[256];
    snprintf(sql, sizeof sql,
             "insert or replace into %s (id, ip_mode, host_type, host_ip, host_name, fd_port, lifetime%s) "
             "values (0, ?, ?, ?, ?, ?, ?%s)",
             table, pending ? ", changes_pending" : "", pending ? ", ?" : "");
    const std::string ip = dotted(v.address);
    sql_stmt st;
    if (sql_prepare(bacnetSql, sql,
                    {static_cast<unsigned>(v.ipMode), static_cast<unsigned>(v.hostType), ip.c_str(), v.hostName,
                     static_cast<unsigned>(v.port), static_cast<unsigned>(v.lifetime)},
                    st) != SQLITE_OK)
        return false;
    // The changes flag belongs to the network port and not to the view, so it is bound separately,
    // as parameter 7 after the six shared values.
    if (pending && sqlite3_bind_int(st.s, 7, publicDatabase.networkPort.changesPending ? 1 : 0) != SQLITE_OK) return false;
    return sqlite3_step(st.s) == SQLITE_DONE;
}

// Reads row 0 of a settings table into v; false when there is none.
bool load_settings(const char* table, const settings_view& v, bool pending) {
    char sql[200];
    snprintf(sql, sizeof sql, "select ip_mode, host_type, host_ip, host_name, fd_port, lifetime%s from %s where id = 0",
             pending ? ", changes_pending" : "", table);
    sql_stmt st(bacnetSql, sql);
    // Returns before v is touched, so a missing row leaves the defaults set earlier in place.
    if (!st || sqlite3_step(st.s) != SQLITE_ROW) return false;
    v.ipMode = static_cast<uint32_t>(sql_column_int(st.s, 0));
    v.hostType = static_cast<uint8_t>(sql_column_int(st.s, 1));
    parse_dotted(sqlite3_column_text(st.s, 2), v.address);
    safe_str_copy(v.hostName, kHostNameRoom, reinterpret_cast<const char*>(sqlite3_column_text(st.s, 3)));
    v.port = static_cast<uint16_t>(sql_column_int(st.s, 4));
    v.lifetime = static_cast<uint16_t>(sql_column_int(st.s, 5));
    // Column 6 is selected only for the pending table.
    if (pending) publicDatabase.networkPort.changesPending = sql_column_int(st.s, 6) != 0;
    return true;
}

// The defaults go in first, so whatever the tables lack keeps a usable value. With no active row
// yet, the pending settings become the applied ones and are stored, and the next start finds a
// row.
void bacnet_load_network_config() {
    bacnet_network_config_defaults();
    load_settings("tb_bacnet_network_config", pending_settings(), true);
    if (!load_settings("tb_bacnet_network_active", applied_settings(), false)) {
        bacnet_copy_pending_network_config();
        bacnet_save_active_network_config();
    }
}

}  // namespace

// Sets the pending copy and then copies it, so both copies start equal and no change is pending.
void bacnet_network_config_defaults() {
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    p.ipMode = 0;
    p.changesPending = false;
    p.fdBbmdHostType = bacnetConstants.HOST_TYPE_IP_ADDRESS;
    memset(p.fdBbmdAddress, 0, 4);
    p.fdBbmdHostName[0] = 0;
    p.BACnetIPUDPPort = 47808;
    p.fdBbmdPort = 47808;
    p.fdSubscriptionLifetime = 3600;
    bacnet_copy_pending_network_config();
}

// Leaves changesPending alone and writes nothing to disk; a caller that wants either has to do it
// itself.
void bacnet_copy_pending_network_config() {
    const settings_view from = pending_settings(), to = applied_settings();
    to.ipMode = from.ipMode;
    to.hostType = from.hostType;
    memcpy(to.address, from.address, 4);
    safe_str_copy(to.hostName, kHostNameRoom, from.hostName);
    to.port = from.port;
    to.lifetime = from.lifetime;
}

bool bacnet_save_network_config() { return save_settings("tb_bacnet_network_config", true); }
bool bacnet_save_active_network_config() { return save_settings("tb_bacnet_network_active", false); }

void bacnet_database_init() {
    // Without a database the program still gets a base of 1, and virtual devices are numbered from
    // 2.
    if (db_open_once(&bacnetSql, "/DALI/bacnet.db", "bacnet_database_init") != 0) {
        board_common_infor.bacnetInstanceBase = 1;
        baseDeviceInstance = 2;
        return;
    }
    int rc = exec("create table if not exists tb_devname (instance int, name text)");
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", __func__, __LINE__, rc);
    rc = exec("create table if not exists tb_bacnet_baseaddr (id int, number int)");
    if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
    rc = exec("create table if not exists tb_bacnet_data_back (id integer primary key, mask integer not null)");
    if (rc != SQLITE_OK) {
        LOG_INFO("create tb_bacnet_data_back failed:%d", rc);
    } else {
        sql_stmt st(bacnetSql, "select mask from tb_bacnet_data_back where id = 0");
        if (st && sqlite3_step(st.s) == SQLITE_ROW) {
            const long long m = sql_column_int(st.s, 0);
            // A stored mask outside 1..7 is ignored and the starting value stays.
            if (m >= 1 && m <= 7) bacnetDataBack.store(static_cast<uint8_t>(m));
        }
    }
    rc = exec("create table if not exists tb_bacnet_network_config (id integer primary key, ip_mode int, host_type int, "
              "host_ip text, host_name text, fd_port int, lifetime int, changes_pending int)");
    if (rc != SQLITE_OK) LOG_INFO("create tb_bacnet_network_config failed:%d", rc);
    rc = exec("create table if not exists tb_bacnet_network_active (id integer primary key, ip_mode int, host_type int, "
              "host_ip text, host_name text, fd_port int, lifetime int)");
    if (rc != SQLITE_OK) LOG_INFO("create tb_bacnet_network_active failed:%d", rc);
    rc = exec("create table if not exists tb_bacnet_virtual_network (port_instance integer primary key, network_number "
              "int, pending_network_number int, changes_pending int)");
    if (rc != SQLITE_OK) LOG_INFO("create tb_bacnet_virtual_network failed:%d", rc);
    rc = exec("create table if not exists tb_bacnet_device_instance (channel int, address int, dev_type int, instance "
              "int, primary key (channel, address, dev_type))");
    if (rc != SQLITE_OK) LOG_INFO("create tb_bacnet_device_instance failed:%d", rc);
    {
        // The two instance maps are covered by the model lock, even during start-up.
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        load_device_instances();
    }
    // Stands when the table has no row, as on a first start.
    long long base = 1;
    {
        sql_stmt st(bacnetSql, "select number from tb_bacnet_baseaddr");
        if (!st) {
            LOG_INFO("error : %s\n", sqlite3_errmsg(bacnetSql));
            board_common_infor.bacnetInstanceBase = 1;
            baseDeviceInstance = 2;
            return;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW) base = sql_column_int(st.s, 0);
    }
    // A stored base outside 1..BACNET_MAX_INSTANCE falls back to 1.
    if (base < 1 || base > BACNET_MAX_INSTANCE) base = 1;
    board_common_infor.bacnetInstanceBase = static_cast<uint32_t>(base);
    LOG_INFO("bacnetInstanceBas:%d", static_cast<int>(base));
    // With a base of 100 the main device has 100 and the search for new virtual devices starts at
    // 101.
    baseDeviceInstance = static_cast<uint32_t>(base) + 1;
    bacnet_load_network_config();
}

uint8_t bacnet_get_data_back() { return bacnetDataBack.load(); }

namespace {
bool store_data_back(uint8_t mask) {
    return exec_bound(bacnetSql, "bacnet_set_data_back", __LINE__,
                      "insert or replace into tb_bacnet_data_back (id, mask) values (0, ?)",
                      {static_cast<unsigned>(mask)}) == SQLITE_OK;
}
}  // namespace

// Refuses 0, since at least one kind has to be visible; in the base change 0 means that the mask
// stays as it is.
bool bacnet_set_data_back(uint8_t mask) {
    if (mask == 0 || mask > 7 || !bacnetSql) return false;
    // The file's turn, as the base change on the service thread takes it: neither joins the other.
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(bacnetSql));
    db_change change(bacnetSql);
    if (!store_data_back(mask)) change.fail();
    const int rc = change.commit();
    if (rc != SQLITE_OK) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "BACnet visibility save failed mask:%u sqlite:%s", mask, sqlite3_errmsg(bacnetSql));
        return false;
    }
    // Memory takes the mask only after the commit, so a failed save leaves the running value equal
    // to the stored one. The refresh comes after the store so that the rebuild sees the new mask.
    bacnetDataBack.store(mask);
    bacnetRequestRefresh();
    return true;
}

void add_bacnet_baseaddr_db(uint32_t value) {
    if (!bacnetSql) return;
    // The table has no primary key, so an insert alone would add a second row next to the old one;
    // the delete keeps a single row with id 0.
    int rc = exec("delete from tb_bacnet_baseaddr where id = 0");
    if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
    char sql[96];
    snprintf(sql, sizeof sql, "insert into tb_bacnet_baseaddr (id, number) values (0, %u)", value);
    rc = exec(sql);
    if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
}

// tb_devname has no key either, so the old row is deleted before the insert. A savepoint joins the
// two steps because this also runs inside the open change of bacnet_apply_start_instance. A null
// name is stored as empty text.
bool insert_bacnet_instance_db(uint32_t instance, const char* name) {
    if (!bacnetSql) return false;
    db_savepoint sp(bacnetSql);
    if (!sp.open() ||
        exec_bound(bacnetSql, __func__, __LINE__, "delete from tb_devname where instance = ?", {instance}) != SQLITE_OK ||
        exec_bound(bacnetSql, __func__, __LINE__, "insert into tb_devname (instance, name) values (?, ?)",
                   {instance, name ? name : ""}) != SQLITE_OK)
        sp.fail();
    return sp.open() && sp.commit() == SQLITE_OK;
}

// When several rows match, the last one read wins. On 255 the name buffer is left as the caller
// had it, so the caller should set it beforehand.
int get_bacnet_instance_db(uint32_t instance, char* name) {
    sql_stmt st;
    if (!bacnetSql || sql_prepare(bacnetSql, "select name from tb_devname where instance = ?", {instance}, st) != SQLITE_OK) {
        fprintf(stderr, "tb_devname Can't open statement: %s\n", bacnetSql ? sqlite3_errmsg(bacnetSql) : "no database");
        return 255;
    }
    int found = 255;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st.s, 0);
        safe_str_copy(name, BACNET_NAME_ROOM, t ? reinterpret_cast<const char*>(t) : "");
        found = 1;
    }
    return found;
}

// The stored number is reused only if it is neither the main device's nor in use in the model;
// otherwise the search below picks another and replaces the record.
uint32_t bacnet_take_device_instance(uint16_t channel, uint16_t address, uint16_t devType) {
    const uint32_t main = board_common_infor.bacnetInstanceBase;
    const auto it = storedInstance.find(device_key(channel, address, devType));
    if (it != storedInstance.end() && it->second != main && !bacnet_model_device(it->second)) return it->second;
    // A device new to this installation takes the next instance no device has or had.
    uint32_t instance = baseDeviceInstance;
    while (instance == main || claimedInstance.count(instance) || bacnet_model_device(instance)) ++instance;
    // Later searches start past this number. With main 1, a start of 2 and 2 and 3 claimed, the
    // device gets 4 and the next search starts at 5.
    baseDeviceInstance = instance + 1;
    // The device's former number is released before its new one is recorded, so that one device
    // holds one claim.
    if (it != storedInstance.end()) claimedInstance.erase(it->second);
    storedInstance[device_key(channel, address, devType)] = instance;
    claimedInstance.insert(instance);
    store_device_instance(channel, address, devType, instance);
    return instance;
}

// Fills in the defaults first, so that a missing database or row leaves a complete network with no
// change pending.
void bacnet_virtual_network_config_load(BacnetVirtualNetWork_t* n, uint16_t def) {
    n->networkNo = def;
    n->pendingNetworkNo = def;
    n->sourceNetworkNo = def;
    // The port instance comes from the default number and not from the current one, so the row is
    // still found after the network is renumbered. A default of 1 gives 20000.
    n->networkPortInstance = static_cast<uint32_t>(def) + 19999;
    n->changesPending = false;
    sql_stmt st;
    if (!bacnetSql || sql_prepare(bacnetSql,
                                  "select network_number, pending_network_number, changes_pending from "
                                  "tb_bacnet_virtual_network where port_instance = ?",
                                  {n->networkPortInstance}, st) != SQLITE_OK)
        return;
    if (sqlite3_step(st.s) != SQLITE_ROW) return;
    const long long num = sql_column_int(st.s, 0);
    const long long pend = sql_column_int(st.s, 1);
    // Network number 0 is not a usable network and 65535 is the BACnet broadcast number, so
    // neither is accepted from the table.
    n->networkNo = (num == 0 || num > 65534) ? def : static_cast<uint16_t>(num);
    // Falls back to the network number just settled, so networkNo has to be set first.
    n->pendingNetworkNo = (pend == 0 || pend > 65534) ? n->networkNo : static_cast<uint16_t>(pend);
    n->changesPending = sql_column_int(st.s, 2) != 0;
}

bool bacnet_virtual_network_config_save(const BacnetVirtualNetWork_t* n) {
    if (!bacnetSql) return false;
    return exec_bound(bacnetSql, __func__, __LINE__,
                      "insert or replace into tb_bacnet_virtual_network (port_instance, network_number, "
                      "pending_network_number, changes_pending) values (?, ?, ?, ?)",
                      {n->networkPortInstance, static_cast<unsigned>(n->networkNo),
                       static_cast<unsigned>(n->pendingNetworkNo), n->changesPending ? 1 : 0}) == SQLITE_OK;
}

bool update_bacnet_start_instance(uint32_t base, uint8_t mask) {
    if (base < 1 || base > BACNET_MAX_INSTANCE || mask > 7 || !bacnet_service_thread_running()) return false;
    // The service thread is the one that serves the mailbox; if it waited here for itself, the
    // request would time out.
    if (bacnet_on_service_thread()) return bacnet_apply_start_instance(base, mask);
    std::unique_lock<std::mutex> lock(bacnetBaseRequestMutex);
    // There is one place only: a caller that comes while another request is waiting, running or
    // not yet collected is refused at once.
    if (bacnetBaseRequestState != BACNET_BASE_IDLE) return false;
    bacnetBaseRequestValue = base;
    bacnetBaseRequestMask = mask;
    bacnetBaseRequestState = BACNET_BASE_PENDING;
    // The five seconds limit only the wait for the request to be picked up, not the work.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
    while (bacnetBaseRequestState == BACNET_BASE_PENDING) {
        // The state is tested again after a timeout, because the service thread may have taken the
        // request at the last moment. Only a request still pending is withdrawn, so a change
        // reported here as timed out is not carried out later.
        if (bacnetBaseRequestCondition.wait_until(lock, deadline) == std::cv_status::timeout &&
            bacnetBaseRequestState == BACNET_BASE_PENDING) {
            bacnetBaseRequestState = BACNET_BASE_IDLE;
            FLOG(HISTORY_TYPE_MQTT_SERVER, "BACnet base request timed out before execution base:%u", base);
            return false;
        }
    }
    // Once the change has begun it cannot be withdrawn, so the caller waits without a limit for
    // its real result.
    bacnetBaseRequestCondition.wait(lock, [] { return bacnetBaseRequestState == BACNET_BASE_DONE; });
    // Frees the place for the next caller. The result is read under the same lock, before another
    // request can overwrite it.
    bacnetBaseRequestState = BACNET_BASE_IDLE;
    return bacnetBaseRequestResult;
}

void bacnet_process_base_request() {
    uint32_t value;
    uint8_t mask;
    {
        std::lock_guard<std::mutex> lock(bacnetBaseRequestMutex);
        // The usual case on a pass of the service thread: nothing is waiting.
        if (bacnetBaseRequestState != BACNET_BASE_PENDING) return;
        bacnetBaseRequestState = BACNET_BASE_RUNNING;
        value = bacnetBaseRequestValue;
        mask = bacnetBaseRequestMask;
    }
    // Runs without the request mutex, so other callers are turned away at once instead of blocking
    // for the length of the change.
    const bool ok = value >= 1 && value <= BACNET_MAX_INSTANCE && bacnet_apply_start_instance(value, mask);
    {
        std::lock_guard<std::mutex> lock(bacnetBaseRequestMutex);
        // The result is set before DONE under one lock, so a caller that sees DONE reads the
        // matching result.
        bacnetBaseRequestResult = ok;
        bacnetBaseRequestState = BACNET_BASE_DONE;
    }
    bacnetBaseRequestCondition.notify_all();
}

bool bacnet_apply_start_instance(uint32_t start, uint8_t mask) {
    // The file's turn before the model's lock: the mask stored by the command thread does not join
    // this change, nor this one that. Held across the renumbering, which does not call back.
    std::lock_guard<std::recursive_mutex> turn(model_change_turn(bacnetSql));
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    struct member {
        uint32_t* instance;  // where the model keeps it
        bool registered;
        uint32_t current, target, temporary;
        BacnetDevice_t* device;  // null: the main device
    };
    std::vector<member> set;
    // The main device comes first and so gets the base itself; the virtual devices follow in list
    // order with the numbers after it.
    set.push_back({&publicDatabase.mainDevice.instance, true, publicDatabase.mainDevice.instance, start, 0, nullptr});
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        for (auto* d = n->BacnetDevice; d; d = d->next) set.push_back({&d->instance, d->isAddDeviceNo != 0, d->instance, 0, 0, d});
    const uint64_t count = set.size() - 1;
    // The highest target is start + count. The sum is made in 64 bits so that it cannot wrap
    // before it is compared.
    if (static_cast<uint64_t>(start) + count > BACNET_MAX_INSTANCE) return false;
    for (size_t k = 0; k < set.size(); ++k) set[k].target = start + static_cast<uint32_t>(k);
    // A temporary must not meet an old number, a new number or another temporary. Members without
    // one hold 0, which the search does not reach.
    auto taken = [&](uint32_t v) {
        for (const auto& m : set)
            if (m.current == v || m.target == v || m.temporary == v) return true;
        return false;
    };
    // Temporaries are taken from the top of the range downwards. Moving 100, 101, 102 to 101, 102,
    // 103 directly would collide at once, since 101 is still in use; they pass through 4194302,
    // 4194301 and 4194300 instead.
    uint32_t next = BACNET_MAX_INSTANCE;
    for (auto& m : set) {
        if (m.current == m.target) continue;
        while (next >= 1 && taken(next)) --next;
        if (next < 1) return false;
        m.temporary = next--;
    }
    // Only devices the stack knows are renumbered there; one not yet registered still gets its new
    // number in the model and the rows. The pointers refer into set, so set must not grow from
    // here on.
    std::vector<member*> changing;
    for (auto& m : set)
        if (m.current != m.target && (m.device == nullptr || m.registered)) changing.push_back(&m);
    // The rows go first: the names, the stored instances, the base (and the mask) in one change.
    // The stack is renumbered while it is open and put back when the commit fails; the model
    // takes the new numbers only once they are on disk.
    db_change change(bacnetSql);
    // Names move all at once: one device's new instance may be another's old one.
    std::vector<std::pair<uint32_t, std::string>> names;
    // Each name is read and its row deleted before any is written back. If 101 moves to 102 while
    // 102 moves to 103, writing the first name straight away would delete the second before it was
    // read.
    for (auto& m : set) {
        if (m.device && m.current != m.target) {
            char name[BACNET_NAME_ROOM] = {0};
            if (get_bacnet_instance_db(m.current, name) == 1) {
                names.emplace_back(m.target, name);
                exec_bound(bacnetSql, __func__, __LINE__, "delete from tb_devname where instance = ?", {m.current});
            }
        }
    }
    for (const auto& [instance, name] : names)
        if (!insert_bacnet_instance_db(instance, name.c_str())) change.fail();
    // The stored instances become the new ones; a device not present now starts afresh.
    if (!bacnetSql || exec("delete from tb_bacnet_device_instance") != SQLITE_OK) change.fail();
    for (const auto& m : set)
        if (m.device && !store_device_instance(m.device->channel, m.device->addr, m.device->devType, m.target))
            change.fail();
    add_bacnet_baseaddr_db(start);
    if (mask && !store_data_back(mask)) change.fail();

    // First pass: every changing device goes to its temporary, which frees all the old numbers
    // before any new one is used.
    size_t staged = 0;
    for (; staged < changing.size(); ++staged) {
        member* m = changing[staged];
        if (!bacnetStack.UpdateDeviceInstance(m->current, m->temporary)) {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "BACnet base staging failed old:%u temporary:%u target:%u", m->current,
                 m->temporary, m->target);
            // Devices already moved go back in reverse order; the model has not been touched yet.
            for (size_t k = staged; k-- > 0;) bacnetStack.UpdateDeviceInstance(changing[k]->temporary, changing[k]->current);
            return false;
        }
    }
    // Second pass: the old numbers are all free now, so each target can be taken in any order.
    for (size_t c = 0; c < changing.size(); ++c) {
        member* m = changing[c];
        if (!bacnetStack.UpdateDeviceInstance(m->temporary, m->target)) {
            FLOG(HISTORY_TYPE_MQTT_SERVER, "BACnet base commit failed old:%u temporary:%u target:%u", m->current,
                 m->temporary, m->target);
            // Devices before c already have their targets and the rest still have temporaries. The
            // first group returns to its temporaries, so that all of them can then go back to
            // their old numbers without a clash.
            for (size_t k = c; k-- > 0;) bacnetStack.UpdateDeviceInstance(changing[k]->target, changing[k]->temporary);
            for (size_t k = changing.size(); k-- > 0;)
                bacnetStack.UpdateDeviceInstance(changing[k]->temporary, changing[k]->current);
            return false;
        }
    }
    if (change.commit() != SQLITE_OK) {
        FLOG(HISTORY_TYPE_MQTT_SERVER, "BACnet base change not stored base:%u: %s", start,
             bacnetSql ? sqlite3_errmsg(bacnetSql) : "no database");
        // Back through the temporaries: one device's old instance may be another's new one.
        for (size_t k = changing.size(); k-- > 0;)
            bacnetStack.UpdateDeviceInstance(changing[k]->target, changing[k]->temporary);
        // Starts only when every device is on its temporary again, so each old number is free.
        for (size_t k = changing.size(); k-- > 0;)
            bacnetStack.UpdateDeviceInstance(changing[k]->temporary, changing[k]->current);
        return false;
    }
    // The pointers lead to the main device's and the virtual devices' own instance fields, so this
    // one step renumbers the model.
    for (auto& m : set) *m.instance = m.target;
    // The maps are rebuilt to match the rows just committed; numbers held for absent devices are
    // dropped and may be given out again.
    storedInstance.clear();
    claimedInstance.clear();
    for (const auto& m : set) {
        if (!m.device) continue;
        storedInstance[device_key(m.device->channel, m.device->addr, m.device->devType)] = m.target;
        claimedInstance.insert(m.target);
    }
    board_common_infor.bacnetMainInstance = start;
    board_common_infor.bacnetInstanceBase = start;
    // The first number after the block: a base of 101 with two virtual devices uses 101 to 103, so
    // the next new device starts at 104.
    baseDeviceInstance = start + static_cast<uint32_t>(count) + 1;
    if (mask) {
        // A mask of 0 leaves the visibility as it was and needs no rebuild.
        bacnetDataBack.store(mask);
        bacnetRequestRefresh();
    }
    // Three I-Am batches, the first after 500 ms, tell other BACnet devices the new instance
    // numbers.
    bacnet_schedule_i_am(3, 500);
    return true;
}
