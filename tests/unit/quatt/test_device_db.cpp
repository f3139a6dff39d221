// Device databases on real files in a private root: every stored field survives a restart,
// store and delete rules, readers that find nothing, and the upgrade of older files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board/board.h"
#include "device_fixture.h"

using namespace devtest;

namespace {

// Fixture for all the tests here. It does not start the device side itself: each test calls
// start_device_side, so a test can first lay down database files in an old format, or call readers
// while nothing is open.
class DeviceDb : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        // Set after the base SetUp so that nothing done there can overwrite it, and before a test
        // starts the device side. The tests use channels 0 to 3.
        board_common_infor.boardBusType = 4;
    }
};

// Gives each field it sets a different value, so two columns swapped on the way to or from the
// database show up as mismatches. sn stays empty because the serial travels in device_infor_class
// instead.
device_parame_t full_paramer() {
    device_parame_t p{};
    p.fadeTime = 4;
    p.fadeRate = 6;
    p.powerStatus = 254;
    p.systemFailStatus = 200;
    p.maxBrightness = 950;
    p.minBrightness = 12;
    p.powerCCT = 4000;
    p.systemFailCCT = 3000;
    p.coolCCT = 6500;
    p.warmCCT = 2700;
    p.phyCoolCCT = 8000;
    p.phyWarmCCT = 1800;
    p.cctStep = 3;
    p.standbyPower = 0.1f;
    p.maxPower = 10.5f;
    snprintf(p.powerHSV, sizeof p.powerHSV, "%s", "0168003E803E");
    snprintf(p.systemFailHSV, sizeof p.systemFailHSV, "%s", "00000000003E");
    p.runningTimeMax = 7200;
    p.runningTimeThreshold = 3600;
    p.tempMax = 70;
    // 55 differs from both values expected later, 40 after the start-up load and 0 from
    // sync_device_paramer, so a stored copy would be noticed.
    p.tempThreshold = 55;  // not stored
    p.drivingCurrent = 350;
    return p;
}

// Counterpart of full_paramer: a value changed there must be changed here too. tempThreshold is
// left to the caller because the two read paths give different results for it. EXPECT rather than
// ASSERT lets one run report every field that differs.
void expect_stored_fields(const device_parame_t& p) {
    EXPECT_EQ(p.fadeTime, 4);
    EXPECT_EQ(p.fadeRate, 6);
    EXPECT_EQ(p.powerStatus, 254);
    EXPECT_EQ(p.systemFailStatus, 200);
    EXPECT_EQ(p.maxBrightness, 950);
    EXPECT_EQ(p.minBrightness, 12);
    EXPECT_EQ(p.powerCCT, 4000);
    EXPECT_EQ(p.systemFailCCT, 3000);
    EXPECT_EQ(p.coolCCT, 6500);
    EXPECT_EQ(p.warmCCT, 2700);
    EXPECT_EQ(p.phyCoolCCT, 8000);
    EXPECT_EQ(p.phyWarmCCT, 1800);
    EXPECT_EQ(p.cctStep, 3);
    // Exact comparison on purpose: 0.1f has no exact binary form, so the database must give back
    // the same float and not just a close one.
    EXPECT_EQ(p.standbyPower, 0.1f);
    EXPECT_EQ(p.maxPower, 10.5f);
    EXPECT_STREQ(p.powerHSV, "0168003E803E");
    EXPECT_STREQ(p.systemFailHSV, "00000000003E");
    EXPECT_EQ(p.runningTimeMax, 7200u);
    EXPECT_EQ(p.runningTimeThreshold, 3600u);
    EXPECT_EQ(p.tempMax, 70);
    EXPECT_EQ(p.drivingCurrent, 350);
}

// 28 characters, which with the terminator fits the 32-byte buffers the tests read serials into.
const char* kSn = "0123456789ABCDEF0123456789AB";

// Writes one record of each sort through the public calls, restarts, then checks the same data
// three ways: in the loaded device objects, through the reader functions and with plain SQL on the
// file.
TEST_F(DeviceDb, EveryStoredFieldSurvivesARestart) {
    start_device_side();
    device_infor_class g = gear(DEV_TYPE_CCT, 2, 17, kSn);
    insert_dev_paramer_db(g, full_paramer());
    // The live gear gets empty parameters, so the full set expected after the restart has to come
    // from the row stored just before.
    insert_bus_device_public(g, device_parame_t{}, device_data_class{}, 2);
    // In SQL text the single quote would end a literal and the two dashes would start a comment,
    // so this name comes back whole only if it is bound or escaped properly.
    snprintf(g.devName, sizeof g.devName, "%s", "Lobby O'Brien \"west\"; drop table x;--");
    update_device_name(g);
    bind_automate_t b{};
    b.devType = DEV_TYPE_MOTION;
    b.channel = 3;
    b.address = 8;
    b.instanceNo = 2;
    snprintf(b.sn, sizeof b.sn, "%s", "00AABBCCDDEE");
    set_device_beyond_automate(g, b);  // made after the last clear-out
    // Stored first as the helper builds it, then again at the same channel and address with a
    // serial. The read after the restart must return the serial from the second store.
    insert_dev_paramer_db(input(DEV_TYPE_PANEL_4, 1, 9), device_parame_t{});
    {
        device_infor_class in = input(DEV_TYPE_PANEL_4, 1, 9);
        snprintf(in.devSn, sizeof in.devSn, "%s", "FEDCBA9876543210FEDCBA987654");
        insert_dev_paramer_db(in, device_parame_t{});
    }
    device_infor_class rec = gear(DEV_TYPE_DIMMER, 0, 12, "11112222333344445555666677AA");
    insert_recover_sn_db(rec);

    restart_device_side();

    // The start-up load brings the gear back with everything stored.
    channel_device_t* d = find(2, DEV_TYPE_CCT, 17);
    // ASSERT, because the lines below dereference d and a null pointer would crash the whole test
    // program instead of failing this test.
    ASSERT_NE(d, nullptr);
    expect_stored_fields(d->device_paramer);
    // The 55 given to the store is not kept, so the start-up load supplies 40 here.
    EXPECT_EQ(d->device_paramer.tempThreshold, 40);
    EXPECT_EQ(d->mDeviceInfor.mCode, 0x802);
    EXPECT_EQ(d->mDeviceInfor.dt, 1);
    EXPECT_STREQ(d->mDeviceInfor.devSn, kSn);
    EXPECT_STREQ(d->mDeviceInfor.devName, "Lobby O'Brien \"west\"; drop table x;--");
    ASSERT_NE(d->bind_automate, nullptr);
    EXPECT_EQ(d->bind_automate->devType, DEV_TYPE_MOTION);
    EXPECT_EQ(d->bind_automate->channel, 3);
    EXPECT_EQ(d->bind_automate->address, 8);
    EXPECT_EQ(d->bind_automate->instanceNo, 2);
    EXPECT_STREQ(d->bind_automate->sn, "00AABBCCDDEE");
    {
        // The channel object is shared state, so it is looked up and read under the mutex. The
        // block releases the lock before the database reads that follow.
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* c2 = find_bus_channel(2);
        EXPECT_EQ(c2->gearSum, 1);
        // One bit per address: the gear at address 17 sets bit 17, giving 0x20000, and no other
        // bit may be set.
        EXPECT_EQ(c2->gearAddrL, 1u << 17);
    }
    // The parameter read of a gear gives the stored values with tempThreshold 0.
    int found = 0;
    device_parame_t p = sync_device_paramer(gear(DEV_TYPE_CCT, 2, 17), &found);
    EXPECT_EQ(found, 1);
    expect_stored_fields(p);
    EXPECT_EQ(p.tempThreshold, 0);
    // The lookup used a gear built without a serial, so kSn can only have come from the stored
    // row.
    EXPECT_STREQ(p.sn, kSn);
    char sn[32] = "untouched";
    EXPECT_EQ(get_sn_from_db(1, 9, 2, sn, sizeof sn), 1);
    EXPECT_STREQ(sn, "FEDCBA9876543210FEDCBA987654");
    // This test does not call insert_device_sum itself, so the stored count of 1 comes from the
    // device code.
    EXPECT_EQ(get_device_sum(2), 1);
    // deviceType in this table holds the kind, 1 for gear, and not the DEV_TYPE_DIMMER code that
    // was in the record passed in.
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where channel=0 and address=12 "
                                 "and deviceType=1 and sn='11112222333344445555666677AA'"),
              1);
}

// Two rules are checked: a channel and address hold one row whatever the type, and a non-empty
// serial appears in one row of the whole table. Before the CCT store the rows are 0/5 SN-A, 3/9
// SN-B, and 0/20 and 0/21 without a serial.
TEST_F(DeviceDb, StoringGearReplacesItsAddressAndItsSerialElsewhere) {
    start_device_side();
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 0, 5, "SN-A"), device_parame_t{});
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 1, 9, "SN-B"), device_parame_t{});
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 3, 9, "SN-B"), device_parame_t{});  // same gear moved
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 0, 20), device_parame_t{});
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 0, 21), device_parame_t{});
    // Another type at channel 0 address 5 replaces the row; rows elsewhere with its serial go.
    insert_dev_paramer_db(gear(DEV_TYPE_CCT, 0, 5, "SN-B"), device_parame_t{});
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where channel=0 and address=5"), 1);
    EXPECT_EQ(query_int(pardb(), "select deviceType from devParamerTable where channel=0 and address=5"),
              DEV_TYPE_CCT);
    // The CCT gear at 0/5 now carries SN-B, so the row at 3/9 must be gone, as the one at 1/9
    // already was.
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where sn='SN-B'"), 1);
    // SN-A existed only in the row that was replaced, so it disappears with it.
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where sn='SN-A'"), 0);
    // Serial-less gear leaves the other serial-less rows alone.
    insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 0, 22), device_parame_t{});
    // Addresses 20, 21 and 22. If an empty serial were matched like a real one, each store would
    // remove the others and leave only 22.
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where sn=''"), 3);
}

// Input devices go to tb_dali2_sn, not devParamerTable, so the full parameter set passed in must
// leave no trace there.
TEST_F(DeviceDb, InputDevicesStoreOnlyTheirSerialAndDeleteEveryInstance) {
    start_device_side();
    device_infor_class a = input(DEV_TYPE_MOTION, 1, 4, 0, 2);
    snprintf(a.devSn, sizeof a.devSn, "%s", "S1");
    insert_dev_paramer_db(a, full_paramer());
    // Plain SQL adds a second row for channel 1 address 4 with another deviceType, which gives
    // both the read and the delete two rows to deal with.
    exec_file(pardb(), "insert into tb_dali2_sn values (1,513,4,'S1-other-instance');");
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable"), 0);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_dali2_sn where channel=1 and address=4"), 2);
    char sn[32] = "untouched";
    EXPECT_EQ(get_sn_from_db(1, 4, 2, sn, sizeof sn), 1);
    EXPECT_STREQ(sn, "S1-other-instance");  // the last row wins
    // With size 0 there is no room even for a terminator, so the call fails although matching rows
    // exist.
    EXPECT_EQ(get_sn_from_db(1, 4, 2, sn, 0), -1);
    // The fourth argument is 1 here but was 0 at the store, and still both rows of the address
    // must go.
    delete_dev_paramer_db(input(DEV_TYPE_MOTION, 1, 4, 1, 2));
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_dali2_sn"), 0);
    // The earlier successful read filled the buffer, so the marker is put back to show that a
    // failed read writes nothing.
    snprintf(sn, sizeof sn, "%s", "untouched");
    EXPECT_EQ(get_sn_from_db(1, 4, 2, sn, sizeof sn), -1);
    EXPECT_STREQ(sn, "untouched");
    EXPECT_EQ(get_sn_from_db(1, 4, 1, sn, sizeof sn), -1);
    EXPECT_STREQ(sn, "untouched");
}

// Each of three channels gets one gear row and one input row. Deleting channel 2 must take one row
// from each table and leave two in each.
TEST_F(DeviceDb, WholeChannelDeleteTouchesOnlyThatChannel) {
    start_device_side();
    for (uint16_t c : {1, 2, 3}) {
        insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, c, 1), device_parame_t{});
        device_infor_class in = input(DEV_TYPE_PANEL_1, c, 2);
        insert_dev_paramer_db(in, device_parame_t{});
    }
    device_infor_class all{};
    // This type turns the delete into one for the whole channel. The address stays 0 while the
    // stored rows use 1 and 2, so it cannot be what selects them.
    all.mDevType = DEV_TYPE_CHANNEL_ALL;
    all.channel = 2;
    delete_dev_paramer_db(all);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where channel=2"), 0);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_dali2_sn where channel=2"), 0);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable"), 2);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_dali2_sn"), 2);
}

// Covers both states a reader can meet: databases not opened yet, and open ones without a matching
// row. Buffers start as "keep" to prove that a failed lookup leaves the caller's text alone.
TEST_F(DeviceDb, ReadersOfMissingRowsReturnTheirNotFoundValue) {
    EXPECT_EQ(get_device_sum(0), 0);  // device.db not open
    // Starts at 7 so that the 0 expected below proves the call wrote the flag.
    int found = 7;
    sync_device_paramer(gear(DEV_TYPE_DIMMER, 0, 1), &found);
    EXPECT_EQ(found, 0);
    start_device_side();
    EXPECT_EQ(get_device_sum(3), 0);
    char name[64] = "keep";
    EXPECT_EQ(find_device_name_sql(gear(DEV_TYPE_DIMMER, 0, 1), name), 0);
    EXPECT_STREQ(name, "keep");
    sync_device_paramer(gear(DEV_TYPE_DIMMER, 0, 1), &found);
    EXPECT_EQ(found, 0);
    char sn[32] = "keep";
    EXPECT_EQ(get_sn_from_db(0, 1, 1, sn, sizeof sn), -1);
    EXPECT_STREQ(sn, "keep");
    // A null buffer must give the same -1 even when the size claims there is room.
    EXPECT_EQ(get_sn_from_db(0, 1, 1, nullptr, 32), -1);
}

// First the journal table and its copy into tb_recover_sn, then direct inserts and deletes on
// tb_recover_sn.
TEST_F(DeviceDb, RecoveryRowsAndJournal) {
    start_device_side();
    // A journal entry is found again by its serial, so an empty or null one must not be written at
    // all.
    save_recover_transaction(0, 1, 9, 3, "", 1);
    save_recover_transaction(0, 1, 9, 3, nullptr, 1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_transaction"), 0);
    save_recover_transaction(0, 1, 9, 3, "SN-J", 1);
    save_recover_transaction(0, 1, 9, 4, "SN-J", 2);  // same key: replaced
    // The second save changed the fourth argument from 3 to 4 and the state from 1 to 2, yet one
    // row remains, so neither is part of the key.
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_transaction"), 1);
    EXPECT_EQ(query_int(pardb(), "select state from tb_recover_transaction"), 2);
    // The copy reads the journal, so it has to come before the journal row is deleted. Running it
    // twice must not add a second row.
    copy_recover_sn_from_db(0, 1);
    copy_recover_sn_from_db(0, 1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where sn='SN-J'"), 1);
    // The copied address is the fourth argument of the latest save, 4, and not the third, 9.
    EXPECT_EQ(query_int(pardb(), "select address from tb_recover_sn where sn='SN-J'"), 4);
    delete_recover_transaction(0, 1, "SN-J");
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_transaction"), 0);

    // insert_recover_sn_db replaces the row of the same serial and kind.
    device_infor_class g = gear(DEV_TYPE_DIMMER, 1, 5, "SN-R");
    insert_recover_sn_db(g);
    // Same serial, new address: the row must move from 5 to 6 instead of gaining a twin.
    g.mDevAddr = 6;
    insert_recover_sn_db(g);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where sn='SN-R'"), 1);
    EXPECT_EQ(query_int(pardb(), "select address from tb_recover_sn where sn='SN-R'"), 6);
    device_infor_class in = input(DEV_TYPE_MOTION, 1, 7);
    snprintf(in.devSn, sizeof in.devSn, "%s", "SN-I");
    insert_recover_sn_db(in);
    device_infor_class all{};
    all.channel = 1;
    // 255 stands for every address: the rows on channel 1 are at 6 and 7, and neither is named. dt
    // then narrows the delete to one kind.
    all.mDevAddr = 255;
    all.dt = 1;
    delete_recover_sn_db(all);  // gear rows of channel 1 only
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where channel=1"), 1);
    // With dt 0 the delete is no longer limited to gear, so the input row SN-I goes too. SN-J is
    // on channel 0 and outside these counts.
    all.dt = 0;
    delete_recover_sn_db(all);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where channel=1"), 0);
}

// The last argument picks the table, 1 for gear and 2 for input devices. Repeating address 3 adds
// nothing, but the same serial at address 4 is a second row, unlike in devParamerTable, where a
// serial moves.
TEST_F(DeviceDb, CopyTablesOfTheLastSearchReport) {
    start_device_side();
    device_infor_class g = gear(DEV_TYPE_DIMMER, 0, 3, "G3");
    insert_copy_addr_sn_db(g, 1);
    insert_copy_addr_sn_db(g, 1);
    g.mDevAddr = 4;
    insert_copy_addr_sn_db(g, 1);
    device_infor_class in = input(DEV_TYPE_MOTION, 0, 3);
    insert_copy_addr_sn_db(in, 2);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_copy_gear_addr_sn"), 2);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_copy_device_addr_sn"), 1);
    device_infor_class all{};
    // The value-initialised record already means channel 0, and 255 again selects all its
    // addresses. Only the gear table may be emptied.
    all.mDevAddr = 255;
    delete_copy_addr_sn_db(all, 1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_copy_gear_addr_sn"), 0);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_copy_device_addr_sn"), 1);
}

TEST_F(DeviceDb, OldDeviceDbGainsInstanceNoOnceAndKeepsItsBindings) {
    // The old tables must exist before start_device_side, so that the start has to upgrade them
    // instead of creating new ones. This binding table has no instanceNo, and one binding has a
    // NULL serial.
    exec_file(devdb(),
              "create table devicetable (deviceType int,channel int,address int,name text,gwsn text);"
              "create table tb_bindAtuomate (deviceType int,channel int,address int,bindType int,"
              "bindChannel int,bindAddr int,sn text);"
              "insert into tb_bindAtuomate values (257,0,3,513,0,9,'GW0001');"
              "insert into tb_bindAtuomate values (257,0,3,513,0,10,NULL);"
              "insert into devicetable values (257,0,3,'Old name','');");
    // An old parameter table without drivingCurrent. NULL in text and number cells checks that the
    // loader copes with cells that were never filled.
    exec_file(pardb(), "create table devParamerTable (channel int,deviceType int,address int,"
                       "fadeTime int,fadeRate int,powerStatus int,systemFailStatus int,maxBrightness int,"
                       "minBrightness int,powerCCT int,systemFailCCT int,coolCCT int,warmCCT int,"
                       "phyCoolCCT int,phyWarmCCT int,cctStep int,standbyPower float,maxPower float,"
                       "powerHSV text,systemFailHSV text,runningTime int,runningTimeThreshold int,"
                       "tempMax int,sn text);"
                       "insert into devParamerTable values (0,257,3,2,7,254,254,1000,1,0,0,0,0,0,0,0,"
                       "0.5,60.25,NULL,NULL,100,200,NULL,'OLD-SN');");
    start_device_side();
    // A count of 1 shows that the column was added to the table that was already there.
    EXPECT_EQ(query_int(devdb(), "select count(*) from pragma_table_info('tb_bindAtuomate') where "
                                 "name='instanceNo'"),
              1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from pragma_table_info('devParamerTable') where "
                                 "name='drivingCurrent'"),
              1);
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 3);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->mDeviceInfor.devName, "Old name");
    EXPECT_EQ(d->device_paramer.fadeRate, 7);
    EXPECT_EQ(d->device_paramer.maxPower, 60.25f);
    EXPECT_EQ(d->device_paramer.tempMax, 50);  // NULL cell: 0, then the default
    // The old row has no value for the added column, which reads as 0 and, unlike tempMax, gets no
    // default.
    EXPECT_EQ(d->device_paramer.drivingCurrent, 0);
    EXPECT_STREQ(d->mDeviceInfor.devSn, "OLD-SN");
    ASSERT_NE(d->bind_automate, nullptr);
    // Both old bindings must survive, linked in the order they were inserted: address 9 first,
    // then address 10.
    ASSERT_NE(d->bind_automate->next, nullptr);
    EXPECT_EQ(d->bind_automate->address, 9);
    EXPECT_EQ(d->bind_automate->instanceNo, 0);
    // The NULL serial becomes an empty string, so users of the list can treat sn as ordinary text.
    EXPECT_STREQ(d->bind_automate->next->sn, "");
    // A second start finds the columns and changes nothing.
    std::string schema = query_text(devdb(), "select group_concat(sql,'|') from sqlite_master");
    restart_device_side();
    // sqlite_master keeps the text of each table definition, so adding a column again or
    // rebuilding a table differently would change this string.
    EXPECT_EQ(query_text(devdb(), "select group_concat(sql,'|') from sqlite_master"), schema);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_bindAtuomate"), 2);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable"), 1);
}

// Old recovery rows have no deviceType, so the start-up has to work out the kind from the copy
// tables: 1 if the gear table has the row, otherwise 2 if the input table has it. Rows found in
// neither are deleted.
TEST_F(DeviceDb, LegacyRecoveryRowsAreClassifiedByTheCopyTables) {
    exec_file(pardb(), "create table tb_recover_sn (channel int,address int,sn text);"
                       "insert into tb_recover_sn values (0,3,'GEAR');"
                       "insert into tb_recover_sn values (0,4,'BOTH');"
                       "insert into tb_recover_sn values (0,5,'INPUT');"
                       "insert into tb_recover_sn values (0,6,'NONE');"
                       "insert into tb_recover_sn values (1,7,'GEAR');"  // other channel
                       "create table tb_copy_gear_addr_sn (channel int,address int,sn text);"
                       "create table tb_copy_device_addr_sn (channel int,address int,sn text);"
                       "insert into tb_copy_gear_addr_sn values (0,3,'GEAR'),(0,4,'BOTH');"
                       "insert into tb_copy_device_addr_sn values (0,4,'BOTH'),(0,5,'INPUT');");
    start_device_side();
    // The channel is part of the query because the serial GEAR occurs on channels 0 and 1 with
    // different outcomes. A result of -1 means that no row was found.
    auto kind = [&](const char* sn, int ch) {
        return query_int(pardb(), std::string("select deviceType from tb_recover_sn where sn='") + sn +
                                      "' and channel=" + std::to_string(ch));
    };
    EXPECT_EQ(kind("GEAR", 0), 1);
    // Listed in both copy tables, and gear wins.
    EXPECT_EQ(kind("BOTH", 0), 1);
    EXPECT_EQ(kind("INPUT", 0), 2);
    EXPECT_EQ(kind("NONE", 0), -1);  // deleted
    EXPECT_EQ(kind("GEAR", 1), -1);  // no copy row on channel 1
}

// Two threads store and read at once through the shared connections. Each keeps to its own channel
// and the gear has no serial, so neither thread can replace or remove a row the other is about to
// read.
TEST_F(DeviceDb, SharedConnectionsServeSeveralThreads) {
    start_device_side();
    std::atomic<int> bad{0};
    auto worker = [&](uint16_t channel) {
        for (int i = 0; i < 200; ++i) {
            // 200 rounds over 64 addresses visit each address at least three times, so most stores
            // replace a row that already exists.
            device_infor_class g = gear(DEV_TYPE_DIMMER, channel, static_cast<uint16_t>(i % 64));
            insert_dev_paramer_db(g, full_paramer());
            int found = 0;
            device_parame_t p = sync_device_paramer(g, &found);
            // Failures are counted in an atomic and checked once after both joins, which keeps the
            // test assertions on the main thread.
            if (!found || p.maxBrightness != 950) ++bad;
            insert_device_sum(channel, i);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    // 64 addresses on each of two channels make 128 rows. Fewer would mean a lost store, more a
    // replace that left the old row behind.
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable"), 128);
}

}  // namespace
