// Single-bus device registry and its databases against real SQLite files in a private root:
// the start-up load, the upgrade of older files, restarts that must bring every stored device
// back (also after kill -9 in the middle of writes), the deletions that must touch only their
// own device, and the registry's record rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "testutil/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Frames handed to the queue callback of kOps, oldest first, with g_pacing filled in step.
// restart() empties only this one, so matching indexes hold up to the first restart.
std::vector<Bytes> g_queued;
std::vector<uint16_t> g_pacing;

const dali_cmd_ops_t kOps = {
    [](const uint8_t*, uint16_t size) { return static_cast<int>(size); },
    [](const uint8_t* f, uint16_t size, uint16_t cmdSum, uint8_t) -> uint8_t {
        g_queued.emplace_back(f, f + size);
        g_pacing.push_back(cmdSum);
        return FRAME_RING_OK;
    },
};

// An empty sn means a device without a serial number. dt stays 0 here, so the registry has to work
// out the class from the type code.
device_infor_class dev(uint16_t type, uint16_t addr, const char* sn = "", uint16_t channel = 0) {
    device_infor_class d{};
    d.mDevType = type;
    d.mDevAddr = addr;
    d.channel = channel;
    snprintf(d.uniqueSn, sizeof d.uniqueSn, "%s", sn);
    return d;
}

// Walks the circular list from the node after the head until it is back at the head, which holds
// no device itself. The registry lock is not taken, so call it only while no other thread changes
// the list.
std::vector<public_device_t*> records() {
    std::vector<public_device_t*> out;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return out;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        out.push_back(device_of(n));
    return out;
}

// Type, address and channel make the key together: a radio node may share its short address with a
// lamp, and a motion sensor shares its own with its light instance.
public_device_t* find(uint16_t type, uint16_t addr, uint16_t channel = 0) {
    for (auto* r : records())
        if (r->mDeviceInfor.mDevType == type && r->mDeviceInfor.mDevAddr == addr && r->mDeviceInfor.channel == channel)
            return r;
    return nullptr;
}

// Gives the first column of the first row, so it also reads a single value such as a stored
// address. -1 means that the statement failed or gave no row, for example when the table does not
// exist, and so differs from a count of 0.
int count(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string r;
    if (sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        r = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

void run_sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
}

// Every test gets a new fixture and with it a new root_. The fixture is destroyed after TearDown,
// so the databases are closed before root_ goes.
class DeviceDb : public ::testing::Test {
protected:
    void SetUp() override {
        g_queued.clear();
        g_pacing.clear();
        dali_cmd_ops_set(&kOps);
        device_set_clock(nullptr);
    }
    void TearDown() override {
        // Records go before the files close, the same order as in restart(). Then the senders and
        // the clock are taken out, so that the next test does not inherit them.
        device_registry_clear_for_test();
        device_db_close_for_test();
        dali_cmd_ops_set(nullptr);
        device_set_clock(nullptr);
    }
    // A start as the program makes it: both files opened, the registry rebuilt from them.
    void start() {
        ASSERT_EQ(device_db_open(), 0);
        device_registry_init();
    }
    void restart() {
        device_registry_clear_for_test();
        device_db_close_for_test();
        g_queued.clear();
        start();
    }
    std::string paramer() const { return root_.path("/devParamer.db"); }
    TempRoot root_;
};

TEST_F(DeviceDb, OlderFileUpgradesAndEveryRowComesBack) {
    // A file from before the drivingCurrent column, the step and threshold tables.
    run_sql(paramer(),
            "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,"
            "powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,"
            "systemFailCCT int,coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,standbyPower float,"
            "maxPower float,powerHSV text,systemFailHSV text,runningTime int,tempMax int,sn text);"
            "insert into devParamerTable values(0,257,3,2,7,254,254,1000,5,0,0,6500,2700,0,0,0.5,12.5,'','',0,0,"
            "'00112233445566AA');"
            "insert into devParamerTable values(0,258,4,0,7,254,254,800,10,0,0,6000,3000,6500,2700,0,0,'','',"
            "1000,70,'SHORT');"
            "insert into devParamerTable values(0,513,9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,'','',0,0,'');"
            "create table tb_dali2_sn (channel int,deviceType int,address int,sn text);"
            "insert into tb_dali2_sn values(0,513,7,'A1B2C3D4E5F60718');"
            "insert into tb_dali2_sn values(0,769,8,'FFEEDDCCBBAA9988');");
    // In the rows above 257 is 0x0101, 258 is 0x0102, 513 is 0x0201 and 769 is 0x0301. The start
    // has to add what is absent without dropping a row, even the 0x0201 row that gives no record.
    start();
    EXPECT_EQ(integrity(paramer()), "ok");
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable"), 3);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where drivingCurrent=0"), 3);
    EXPECT_EQ(count(paramer(), "select count(*) from tb_dali2_sn"), 2);

    // Two lamps (the 0x0201 row of the gear table is no gear), the motion sensor with its light
    // instance, and the panel.
    EXPECT_EQ(records().size(), 5u);
    // Five records come from four usable rows: the light instance 0x0202 at address 7 has no row
    // and is made from that of the motion sensor. It counts as an input device, so deviceNum is 3.
    EXPECT_EQ(device_public.gearSum, 2);
    EXPECT_EQ(device_public.deviceNum, 3);
    public_device_t* a = find(0x0101, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mDeviceInfor.dt, GEAR_TYPE_E);
    EXPECT_EQ(a->mDeviceInfor.isUniqueId, 1);
    EXPECT_STREQ(a->mDeviceInfor.uniqueSn, "00112233445566AA");
    EXPECT_EQ(a->device_paramer.maxBrightness, 1000);
    EXPECT_FLOAT_EQ(a->device_paramer.maxPower, 12.5f);
    // A stored 0 means not set and gives the default, while the other lamp's 70 is kept. The same
    // goes for power: 12.5 stays and 0 becomes 10.
    EXPECT_EQ(a->device_paramer.tempMax, 90);           // 0 read
    EXPECT_EQ(a->device_paramer.runningTimeMax, 8760u);  // 0 read
    EXPECT_EQ(a->device_paramer.cctStep, 10);
    EXPECT_EQ(a->_dev_source_state_, FROM_DATEBASE);
    public_device_t* b = find(0x0102, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mDeviceInfor.isUniqueId, 0);  // a serial shorter than 16 characters
    EXPECT_FLOAT_EQ(b->device_paramer.maxPower, 10.0f);
    EXPECT_FLOAT_EQ(b->device_paramer.standbyPower, 0.01f);
    EXPECT_EQ(b->device_paramer.tempMax, 70);
    ASSERT_NE(find(0x0201, 7), nullptr);
    ASSERT_NE(find(0x0202, 7), nullptr);
    EXPECT_EQ(find(0x0202, 7)->mDeviceInfor.dt, DEVICE_TYPE_E);
    EXPECT_EQ(find(0x0202, 7)->mDeviceIotData.status, 0);
    EXPECT_EQ(find(0x0201, 7)->mDeviceIotData.status, 1);
    ASSERT_NE(find(0x0301, 8), nullptr);

    // No stored step: one broadcast gives every colour-temperature lamp the default step.
    ASSERT_EQ(g_queued.size(), 1u);
    // Twelve bytes of framing around four DALI pairs, which is also the pacing value. FF EF
    // appears twice because DALI takes a configuration command only when it is repeated.
    EXPECT_EQ(g_queued[0].size(), 20u);
    EXPECT_EQ(g_pacing[0], 4);
    const Bytes head(g_queued[0].begin(), g_queued[0].begin() + 16);
    EXPECT_EQ(head, (Bytes{0xA1, 0x1A, 0x1F, 0x02, 0x00, 0x0A, 0x00, 0x00, 0xA3, 0x08, 0xC1, 0x08, 0xFF, 0xEF, 0xFF,
                           0xEF}));
    EXPECT_EQ(g_queued[0][18], 0x0D);
    EXPECT_EQ(g_queued[0][19], 0x13);

    // The upgraded file loads as it is at the next start, with nothing lost.
    restart();
    EXPECT_EQ(records().size(), 5u);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable"), 3);
}

TEST_F(DeviceDb, StoredStepsAndThresholdsApplyAtStart) {
    start();
    device_paramer_t p{};
    p.tempThreshold = 0;
    p.runningTimeThreshold = 0;
    insert_dev_paramer_db(dev(0x0102, 1, "0000000000000001"), p);
    // Lamp 1 was stored with zeros and lamp 2 gets 55 and 1000, so after the restart one shows the
    // defaults, 40 and 4320, and the other its own values.
    p.tempThreshold = 55;
    p.runningTimeThreshold = 1000;
    insert_dev_paramer_db(dev(0x0102, 2, "0000000000000002"), p);
    update_cct_step_paramer_db(dev(0x0102, 2), 25);
    // A search looks a lamp up by its serial number: its parameters, not its thresholds.
    device_paramer_t q{};
    // A marker: the lookup by serial must fill in the parameters and leave the caller's threshold
    // alone, so 7 has to survive.
    q.tempThreshold = 7;
    p.maxBrightness = 900;
    p.drivingCurrent = 350;
    snprintf(p.powerHSV, sizeof p.powerHSV, "%s", "00B403E803E8");
    insert_dev_paramer_db(dev(0x0102, 2, "0000000000000002"), p);
    // Address 40 is not where the lamp was stored; the serial alone finds the row. The reverse
    // below, a stored address with an unknown serial, finds nothing.
    EXPECT_EQ(get_device_paramer_from_db(dev(0x0102, 40, "0000000000000002"), &q), 1);
    EXPECT_EQ(q.maxBrightness, 900);
    EXPECT_EQ(q.drivingCurrent, 350);
    EXPECT_STREQ(q.powerHSV, "00B403E803E8");
    EXPECT_STREQ(q.sn, "0000000000000002");
    EXPECT_EQ(q.tempThreshold, 7);
    EXPECT_EQ(get_device_paramer_from_db(dev(0x0102, 2, "FFFFFFFFFFFFFFFF"), &q), 0);
    restart();
    // One lamp with a stored step is enough to hold back the broadcast, which is addressed to all
    // lamps and would reach that one too. Lamp 1 still gets 10 in its record.
    EXPECT_TRUE(g_queued.empty());  // a stored step: no default broadcast
    ASSERT_NE(find(0x0102, 1), nullptr);
    EXPECT_EQ(find(0x0102, 1)->device_paramer.tempThreshold, 40);
    EXPECT_EQ(find(0x0102, 1)->device_paramer.runningTimeThreshold, 4320u);
    EXPECT_EQ(find(0x0102, 1)->device_paramer.cctStep, 10);
    EXPECT_EQ(find(0x0102, 2)->device_paramer.tempThreshold, 55);
    EXPECT_EQ(find(0x0102, 2)->device_paramer.runningTimeThreshold, 1000u);
    EXPECT_EQ(find(0x0102, 2)->device_paramer.cctStep, 25);
}

// Each store replaces only the rows of its own device.
TEST_F(DeviceDb, StoresAndDeletionsTouchOnlyTheirDevice) {
    start();
    device_paramer_t p{};
    // Two lamps without serial numbers, a radio node at the same short address, a motion sensor
    // with its light instance.
    insert_dev_paramer_db(dev(0x0101, 1), p);
    insert_dev_paramer_db(dev(0x0101, 2), p);
    // Same type, address and empty serial as lamp 1, so only the channel keeps the two rows apart.
    insert_dev_paramer_db(dev(0x0101, 1, "", 5), p);
    insert_dev_paramer_db(dev(0x0201, 6, "1111222233334444"), p);
    insert_dev_paramer_db(dev(0x0202, 6, "1111222233334444"), p);
    p.fadeTime = 4;
    insert_dev_paramer_db(dev(0x0101, 1), p);  // lamp 1 again
    // Lamp 1, lamp 2 and the node on channel 5. Four would mean that the second store of lamp 1
    // added a row, fewer that it took another device's row along.
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable"), 3);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where address=2"), 1);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where channel=5"), 1);
    // The sensor and its light instance have the same serial and address, so a replacement that
    // ignored the type would leave only one row.
    EXPECT_EQ(count(paramer(), "select count(*) from tb_dali2_sn where address=6"), 2);

    // A lamp that moved keeps its serial: its old row goes.
    insert_dev_paramer_db(dev(0x0102, 10, "ABCDEF0123456789"), p);
    insert_dev_paramer_db(dev(0x0102, 11, "ABCDEF0123456789"), p);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where sn='ABCDEF0123456789'"), 1);
    EXPECT_EQ(count(paramer(), "select address from devParamerTable where sn='ABCDEF0123456789'"), 11);

    restart();
    EXPECT_NE(find(0x0101, 1), nullptr);
    EXPECT_NE(find(0x0101, 2), nullptr);
    EXPECT_NE(find(0x0101, 1, 5), nullptr);
    EXPECT_NE(find(0x0201, 6), nullptr);
    EXPECT_NE(find(0x0202, 6), nullptr);
    // Two lamps, the radio node, the sensor pair and the moved lamp. The light instance now has a
    // row of its own and must not be made again from the sensor's.
    EXPECT_EQ(records().size(), 6u);  // the light instance once, not twice

    // The whole bus: gear and input-device rows of channel 0 go, thresholds and radio nodes stay.
    delete_dev_paramer_db(dev(0xFFFF, 0));
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where channel=0"), 0);
    EXPECT_EQ(count(paramer(), "select count(*) from tb_dali2_sn"), 0);
    EXPECT_EQ(count(paramer(), "select count(*) from devParamerTable where channel=5"), 1);
    EXPECT_GT(count(paramer(), "select count(*) from tb_threshold"), 0);

    char sn[17] = {0};
    EXPECT_EQ(get_gear_sn_from_db(40, sn, 0), -1);
    EXPECT_EQ(get_device_paramer_from_db(dev(0x0101, 2), &p), 0);  // no serial: no other lamp's row
}

TEST_F(DeviceDb, NamesBindingsAndRecoveryRows) {
    start();
    device_infor_class d = dev(0x0101, 3);
    snprintf(d.devName, sizeof d.devName, "%s", "Hall");
    insert_devicedb(d);
    snprintf(d.devName, sizeof d.devName, "%s", "Hall 2");
    insert_devicedb(d);
    char name[128] = {0};
    EXPECT_EQ(find_device_name_sql(d, name, 0), 1);
    EXPECT_STREQ(name, "Hall 2");
    EXPECT_EQ(find_device_name_sql(dev(0x0101, 4), name, 0), 0);

    bind_automate_t b{};
    b.devType = 0x0201;
    b.address = 6;
    snprintf(b.sn, sizeof b.sn, "%s", "S1");
    insert_device_bind_automate_db(d, b);
    b.address = 7;
    insert_device_bind_automate_db(d, b);
    bind_automate_t* list = nullptr;
    sync_device_bind_automate_db(d, &list);
    sync_device_bind_automate_db(d, &list);  // no duplicates
    int n = 0;
    for (bind_automate_t* e = list; e; e = e->next) ++n;
    EXPECT_EQ(n, 2);
    while (list) {
        bind_automate_t* next = list->next;
        free(list);
        list = next;
    }

    std::vector<duplicate_addr_t> got;
    // The sink is a plain function pointer, so its lambda cannot capture got; a static pointer
    // leads it there. The sink is unset before got goes out of scope.
    static std::vector<duplicate_addr_t>* sink;
    sink = &got;
    device_db_set_recover_sink([](const duplicate_addr_t& e, uint8_t, uint8_t) { sink->push_back(e); });
    insert_recover_sn_db(dev(0x0101, 9, "9999888877776666"));
    insert_recover_sn_db(dev(0x0101, 12, "9999888877776666"));  // same lamp, new address
    copy_recover_sn_from_db();
    device_db_set_recover_sink(nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, 12);
    EXPECT_STREQ(got[0].sn, "9999888877776666");
    EXPECT_STREQ(got[0].devType, "dali");

    insert_copy_addr_sn_db(dev(0x0101, 20, "X"), 1);
    EXPECT_EQ(get_copy_add_sn_from_db(1, 20), 1);
    EXPECT_EQ(get_copy_add_sn_from_db(2, 20), -1);
    delete_copy_addr_sn_db(dev(0x0101, 255), 1);
    EXPECT_EQ(get_copy_add_sn_from_db(1, 20), -1);
}

// kill -9 while a process rewrites the parameter rows over and over, at varying moments: every
// device whose store had completed before the kill is in the file afterwards, exactly once, and
// the file is sound.
TEST_F(DeviceDb, KillDuringWritesLosesNoStoredDevice) {
    // Kept across all rounds: a device acknowledged in one round must also outlast the kills of
    // the later ones.
    bool stored[40] = {};
    for (int round = 0; round < 12; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The parent has no database open at this point, since an SQLite connection must not be
        // carried across a fork. The child opens its own.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            dali_cmd_ops_set(&kOps);
            if (device_db_open() != 0) _exit(2);
            dev_paramer_db_init(0);
            device_paramer_t p{};
            // Addresses run round from 0 to 39 without end, and each round starts seven further
            // on, so the kills meet different rows. Below 30 they are stored in devParamerTable,
            // from 30 on in tb_dali2_sn, and those divisible by three have no serial, so rows are
            // replaced with and without one.
            for (uint32_t i = static_cast<uint32_t>(round * 7);; ++i) {
                const uint16_t addr = static_cast<uint16_t>(i % 40);
                char sn[17];
                snprintf(sn, sizeof sn, "%016X", addr);
                p.fadeTime = static_cast<uint8_t>(i & 7);
                insert_dev_paramer_db(dev(addr < 30 ? 0x0101 : 0x0201, addr, addr % 3 ? sn : ""), p);
                const uint8_t done = static_cast<uint8_t>(addr);
                // The byte is written only after the store has returned, so an address the parent
                // reads is a finished store. _exit ends the child without running the test
                // program's exit handlers.
                if (write(fds[1], &done, 1) != 1) _exit(3);
            }
        }
        // Without this the parent would itself keep the pipe's write end open, and the last read
        // loop would wait for ever instead of meeting the end of the data.
        close(fds[1]);
        int acks = 0;
        uint8_t a;
        // 45 acknowledgements are more than the 40 addresses, so every round stores each address
        // at least once and has begun to replace rows a second time before the kill.
        while (acks < 45 && read(fds[0], &a, 1) == 1) {
            stored[a % 40] = true;
            ++acks;
        }
        // Below 900 microseconds and different from round to round: round 5 waits 865, and round
        // 6, with 1038 % 900, waits 138.
        usleep(static_cast<useconds_t>((round * 173) % 900));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so that it cannot write while the file is checked. Bytes
        // it had already sent stay readable in the pipe.
        waitpid(child, &status, 0);
        // Stores the child finished after the 45th but before the kill.
        while (read(fds[0], &a, 1) == 1) stored[a % 40] = true;
        close(fds[0]);
        ASSERT_EQ(acks, 45);
        ASSERT_EQ(integrity(paramer()), "ok") << "round " << round;
        for (int addr = 0; addr < 40; ++addr) {
            if (!stored[addr]) continue;
            const char* table = addr < 30 ? "devParamerTable" : "tb_dali2_sn";
            // Exactly one: 0 would be a row lost between deletion and insertion, 2 an old row left
            // beside its replacement.
            ASSERT_EQ(count(paramer(), std::string("select count(*) from ") + table + " where address=" +
                                           std::to_string(addr)),
                      1)
                << "round " << round << " address " << addr;
        }
    }
    start();  // the file opens and rebuilds the registry
    for (int addr = 0; addr < 40; ++addr) {
        if (stored[addr]) {
            EXPECT_NE(find(addr < 30 ? 0x0101 : 0x0201, static_cast<uint16_t>(addr)), nullptr) << addr;
        }
    }
}

// ---- registry

time_t july_3_14h() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 6;
    t.tm_mday = 3;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(DeviceDb, InsertBeforeTheRegistryExistsIsRefused) {
    EXPECT_EQ(insert_device_db(dev(0x0101, 1), device_paramer_t{}, device_data_class{}, 0), -1);
}

TEST_F(DeviceDb, FoundDevicesKeepOneRecordWithDefaults) {
    start();
    device_set_clock(july_3_14h);
    device_infor_class g = dev(0x0101, 5);
    g.dt = 0;  // the class follows the type code
    EXPECT_EQ(insert_device_db(g, device_paramer_t{}, device_data_class{}, 0), 0);
    public_device_t* r = find(0x0101, 5);
    ASSERT_NE(r, nullptr);
    // Spoilt on purpose, so that the second insert has something to put right. It returns 1 for a
    // known device and updates the record in place, so r stays usable.
    r->onoffline = 0;
    r->deviceOnoffCount = 2;
    r->cheakFlag = 1;
    EXPECT_EQ(insert_device_db(g, device_paramer_t{}, device_data_class{}, 0), 1);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(r->onoffline, 1);
    EXPECT_EQ(r->deviceOnoffCount, 0);
    EXPECT_EQ(r->cheakFlag, 0);
    EXPECT_EQ(r->mDeviceInfor.dt, GEAR_TYPE_E);
    EXPECT_EQ(r->_dev_source_state_, FROM_NEW_INSERT);
    EXPECT_FLOAT_EQ(r->device_paramer.maxPower, 10.0f);
    EXPECT_FLOAT_EQ(r->device_paramer.standbyPower, 0.01f);
    // A new lamp gets the same alarm thresholds as a stored row with zeros.
    EXPECT_EQ(r->device_paramer.tempThreshold, 40);
    EXPECT_EQ(r->device_paramer.runningTimeThreshold, 4320u);
    EXPECT_EQ(r->mDeviceData.recordDay, 3);
    EXPECT_EQ(r->mDeviceData.recordMon, 7);
    EXPECT_EQ(r->mDeviceData.recordHour, 14);
    EXPECT_EQ(r->mDeviceData.recordYear, 2026);
    EXPECT_EQ(device_public.gearSum, 1);
    // One bit for each short address: address 5 is bit 5 of the L word, while address 40 below is
    // bit 40 - 32 = 8 of the H word.
    EXPECT_EQ(device_public.gearAddrL, 1u << 5);

    device_data_class motion{};
    motion.status = 1;
    EXPECT_EQ(insert_device_db(dev(0x0201, 40), device_paramer_t{}, motion, 0), 0);
    EXPECT_EQ(find(0x0201, 40)->mDeviceIotData.status, 1);
    EXPECT_EQ(device_public.deviceAddrH, 1u << 8);
    EXPECT_EQ(device_public.deviceNum, 1);
}

TEST_F(DeviceDb, ClearsAndDeletesKeepCountersAndStoredBindings) {
    start();
    for (uint16_t a = 0; a < 3; ++a) insert_device_db(dev(0x0101, a), device_paramer_t{}, device_data_class{}, 0);
    insert_device_db(dev(0x0201, 10, "AAAABBBBCCCCDDDD"), device_paramer_t{}, device_data_class{}, 0);
    insert_device_db(dev(0x0301, 11), device_paramer_t{}, device_data_class{}, 0);
    // A binding held by a lamp's record is written back when the record goes.
    public_device_t* r = find(0x0101, 1);
    auto* b = static_cast<bind_automate_t*>(calloc(1, sizeof(bind_automate_t)));
    b->devType = 0x0201;
    b->address = 10;
    r->bind_automate = b;
    auto* grp = static_cast<beyond_group_t*>(calloc(1, sizeof(beyond_group_t)));
    grp->groupId = 4;
    r->beyond_group = grp;

    // With 0 as last argument the record is picked by type and address. With 1 the serial number
    // decides, which is why type and address can be 0 in the calls below.
    delete_public_device_database(dev(0x0101, 1), 0);
    EXPECT_EQ(find(0x0101, 1), nullptr);
    EXPECT_EQ(count(root_.path("/device.db"), "select count(*) from tb_bindAtuomate where address=1"), 1);
    EXPECT_EQ(device_public.gearSum, 2);
    EXPECT_EQ(device_public.allNumber, 4);

    delete_public_device_database(dev(0, 0, "0000000000000000"), 1);  // no such serial
    EXPECT_EQ(records().size(), 4u);
    delete_public_device_database(dev(0, 0, "AAAABBBBCCCCDDDD"), 1);
    EXPECT_EQ(find(0x0201, 10), nullptr);
    EXPECT_EQ(device_public.deviceNum, 1);

    // 1 clears the gear and leaves the panel, so the gear counter and address mask must drop to
    // zero while deviceNum stays.
    clear_device_all_cache(1);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(device_public.gearSum, 0);
    EXPECT_EQ(device_public.gearAddrL, 0u);
    EXPECT_EQ(device_public.deviceNum, 1);
    EXPECT_EQ(device_public.allNumber, 1);

    // A busy lock removes nothing.
    insert_device_db(dev(0x0101, 7), device_paramer_t{}, device_data_class{}, 0);
    device_lock_entry();
    // On a second thread, because this one holds the lock. The clear must return without waiting
    // for it, or join would never end.
    std::thread t([] { clear_device_all_cache(3); });
    t.join();
    device_unlock_entry();
    EXPECT_EQ(records().size(), 2u);
    clear_device_all_cache(3);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(device_public.allNumber, 0);
    EXPECT_EQ(device_public.deviceAddrL | device_public.deviceAddrH, 0u);
}

TEST_F(DeviceDb, ReadBackListKeepsOneEntryPerDevice) {
    start();
    iot_device_t e{};
    e.address = 3;
    e.devType = 0x0101;
    {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        // read_device_add returns the head, which has to be stored back because the first entry
        // creates the list. The repeated entry must not add a second node.
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
        e.address = 4;
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
    }
    iot_device_t answer{};
    answer.address = 4;
    answer.devType = 0x0101;
    answer.bright_value = 500;
    update_device_data_bus(answer);
    std::lock_guard<std::mutex> lock(public_get_device.mutex);
    ASSERT_NE(public_get_device.rDeviceData, nullptr);
    // Entries stay in the order they were added, so address 3 comes first. Its flag must still be
    // 0, since the answer was for address 4.
    EXPECT_EQ(public_get_device.rDeviceData->flag, 0);
    ASSERT_NE(public_get_device.rDeviceData->next, nullptr);
    EXPECT_EQ(public_get_device.rDeviceData->next->flag, 1);
    EXPECT_EQ(public_get_device.rDeviceData->next->bright_value, 500);
    EXPECT_EQ(public_get_device.rDeviceData->next->next, nullptr);
    iot_device_t gone{};
    gone.address = 3;
    gone.devType = 0x0101;
    // Takes the address of the head pointer, because the entry removed is the first one and the
    // head has to move on. The second call finds nothing and returns -1.
    EXPECT_EQ(iot_device_delete(&public_get_device.rDeviceData, gone), 1);
    EXPECT_EQ(iot_device_delete(&public_get_device.rDeviceData, gone), -1);
}

}  // namespace
