// Single-bus panel model, database and key-event engine: insertion and the deletion cascade in
// memory and in "/panel.db", the start-up load, the clear-out of another gateway's panels, the
// LED, event-configuration and press-timer frames, and what key events do to device targets
// (toggle, long-press dimming with its direction memory, cycling, knob) and which relays they
// send.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "device/device_control.h"
#include "app/mqtt_panel_cmd.h"
#include "device_support.h"
#include "group/group.h"
#include "platform/owners.h"
#include "panel/panel.h"
#include "platform/db.h"

namespace {

using namespace devtest;

// The two serials decide ownership in these tests: SetUp makes kOwn the board's serial, so a panel
// or target carrying kPeer belongs to another gateway.
const char* kOwn = "SNOWN00000000001";
const char* kPeer = "SNPEER0000000002";

// Guards g_relays. The sink appends and Panel::relays() swaps the list out under this lock, so the
// list stays whole whichever thread calls the sink.
std::mutex g_relayMu;
std::vector<std::string> g_relays;
void capture_relay(const std::string& t) {
    std::lock_guard<std::mutex> lk(g_relayMu);
    g_relays.push_back(t);
}

// Members not set here stay zero. The copy into gwSn has no bound, so a serial must fit with its
// terminator.
panel_t panel_id(uint16_t address = 6, const char* sn = kOwn, uint8_t type = PANLE_CONTRL_E) {
    panel_t p{};
    p.devType = 0x0304;
    p.address = address;
    p.type = type;
    std::strcpy(p.gwSn, sn);
    return p;
}
// Status 1 is an enabled key; 0 is the disabled state that the toggle test sets to silence a key.
panelKey_t key_no(uint8_t n, int16_t status = 1) {
    panelKey_t k{};
    k.keyNo = n;
    k.status = status;
    return k;
}
// The dpid is the kind of key event the entry answers, and the mode says how its targets react.
pane_dpid_t entry(uint8_t dpid, int16_t mode = MASK_MODE, uint8_t value = 0) {
    pane_dpid_t e{};
    e.dpid = dpid;
    e.mode = mode;
    e.value = value;
    return e;
}
panel_device_t target(uint16_t type, uint16_t addr, const char* sn = kOwn) {
    panel_device_t d{};
    d.devType = type;
    d.address = addr;
    std::strcpy(d.gwSn, sn);
    return d;
}
// The mask selects which actions apply, while the bytes hold their values: on in byte 0 and the
// level, high byte first, in bytes 1 and 2. Level 500 is 0x01F4, so the bytes are 01, 01, F4. The
// level is written even when the mask does not select it.
property_t action(uint32_t mask, uint16_t level = 0) {
    property_t p{};
    p.dpid = mask;
    p.value[0] = 1;
    p.value[1] = static_cast<uint8_t>(level >> 8);
    p.value[2] = static_cast<uint8_t>(level);
    return p;
}

// Each test starts with an empty model, an empty relay list and no recorded frames. The helpers
// relays() and controls() empty what they return, so an assertion covers only what happened since
// the previous call.
class Panel : public Fixture {
protected:
    void SetUp() override {
        // The base fixture goes first, and the board's serial is set before panel_gloable_init
        // because the load compares it with each panel's serial to decide which ones to register.
        Fixture::SetUp();
        std::strcpy(board_common_infor.boardSn, kOwn);
        panel_model_clear();
        panel_gloable_init();
        panel_relay_sink_set(capture_relay);
        // Called for its side effect: the relay list is global and may still hold entries from an
        // earlier test.
        relays();
        clear_sent();
    }
    void TearDown() override {
        // The sink is removed first so that nothing is captured during teardown, and the database
        // is closed before the base fixture takes down its own state.
        panel_relay_sink_set(nullptr);
        panel_model_clear();
        db_close_file("/panel.db");
        Fixture::TearDown();
    }
    // What "addPanelObj" does for one target: rows and memory.
    void add(const panel_t& p, const panelKey_t& k, pane_dpid_t e, const panel_device_t& d, const property_t& prop) {
        // Marks the entry for relaying as soon as one target belongs to another gateway. The entry
        // is passed by value, so the caller's copy keeps its flag, and the mark goes into both the
        // row and the model.
        if (std::strcmp(d.gwSn, kOwn) != 0) e.sendMulicastFlag = 1;
        // The rows are written from the outside in: panel, key, entry, then target. Repeating the
        // upper levels for a second target must not add rows, which the row counts in the tests
        // check.
        panel_insert_sqlitedb(p);
        key_insert_sqlitedb(p, k);
        dpid_insert_sqlitedb(p, k, e);
        insert_panel_device(p, k, e, d, prop, 1);
        obj_insert_sqlitedb(p, k, e, d, prop);
    }
    // After this the model holds only what the rows gave back, so later assertions test the stored
    // data and not leftovers in memory.
    void restart() {
        panel_model_clear();
        panel_gloable_init();
    }
    // Returns the first column of the first row, or -1 when the statement cannot be prepared or
    // gives no row. A broken query therefore cannot pass for an expected count of 0.
    int rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(panelSql, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        // Finalizing a null statement does nothing, so the path where the preparation failed needs
        // no branch.
        sqlite3_finalize(st);
        return n;
    }
    static std::vector<std::string> relays() {
        std::lock_guard<std::mutex> lk(g_relayMu);
        std::vector<std::string> r;
        r.swap(g_relays);
        return r;
    }
    // The DALI pairs of the control frames sent since the last call.
    static std::vector<std::string> controls() {
        std::vector<std::string> out;
        for (const Sent& s : sent())
            if (s.cmd() == 0x0603) out.push_back(s.pairs());
        // Drops frames of other commands too, not only the ones returned.
        clear_sent();
        return out;
    }
    static void press(const panel_t& p, uint8_t keyNo, uint8_t dpid, uint8_t value = 0, uint16_t udp = 0,
                      uint8_t type = PANEL_CONTRL_BY_DEVICE) {
        // The event itself carries mode 0 and an enabled key. The reaction comes from the stored
        // entry's mode and the stored key's status, so a key disabled in the model stays silent
        // here.
        panel_action_handle(p, key_no(keyNo), entry(dpid, 0, value), udp, type);
    }
    static std::string read(const panel_t& p, uint8_t keyNo, uint8_t dpid) {
        // The caller owns the returned text and frees it. A null result becomes an empty string,
        // so a search in it fails an assertion and does not crash.
        char* t = readPanel(p, keyNo, dpid, "m");
        std::string s = t ? t : "";
        free(t);
        return s;
    }
};

TEST_F(Panel, SameTargetTwiceIsReplacedAndTheLastDeletionEmptiesEveryLevel) {
    const panel_t p = panel_id();
    add(p, key_no(1), entry(1), target(0x0101, 3), action(0x0002, 500));
    panel_device_t again = target(0x0101, 3);
    add(p, key_no(1), entry(1), again, action(0x0008));
    // The target is matched by its identity, not its action, so the second insertion leaves one
    // target and one row.
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), 1);
    EXPECT_EQ(rows("select count(*) from objTable"), 1);
    const std::string r = read(p, 1, 1);
    // Mask 0x0002 is read back as dpid 22 and 0x0008 as 23. Finding 23 without 22 shows that the
    // new action replaced the old one and was not merged with it.
    EXPECT_NE(r.find("\"dpid\":\t23"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"dpid\":\t22"), std::string::npos) << r;

    panel_device_t gone = target(0x0101, 3);
    delete_panel_device(p, key_no(1), entry(1), &gone);
    // A count of -1 means the entry itself is gone; an entry that exists without targets counts 0.
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), -1);
    for (const char* t : {"panelTable", "keyTable", "dpidTable", "objTable"})
        EXPECT_EQ(rows(std::string("select count(*) from ") + t), 0) << t;
    EXPECT_NE(read(p, 1, 1).find("\"type\":\t1"), std::string::npos);  // unknown panel
}

TEST_F(Panel, DeletingAllTargetsOfAnEntryLeavesOtherPanelsWithTheSameKeyAndKind) {
    // The two panels differ only in address, so a deletion that matched on key and kind alone
    // would take the rows of both.
    const panel_t a = panel_id(6), b = panel_id(7);
    for (const panel_t& p : {a, b}) {
        add(p, key_no(1), entry(1), target(0x0101, 3), action(1));
        add(p, key_no(1), entry(1), target(0x0101, 4), action(1));
    }
    // A null target stands for all targets of the entry. Four target rows exist before the call
    // and the two of address 7 remain.
    delete_panel_device(a, key_no(1), entry(1), nullptr);
    EXPECT_EQ(panel_entry_target_count(a, 1, 1), -1);
    EXPECT_EQ(panel_entry_target_count(b, 1, 1), 2);
    EXPECT_EQ(rows("select count(*) from objTable where address=7"), 2);
    EXPECT_EQ(rows("select count(*) from objTable where address=6"), 0);
    EXPECT_EQ(rows("select count(*) from panelTable"), 1);
}

TEST_F(Panel, RestartLoadsTheTreeTheValuesAndRegistersOnlyOwnPanels) {
    // Address 0x0203 holds instance 2 in its high byte and short address 3 in its low byte.
    // Address 5 has no high byte, and the third panel belongs to the other gateway.
    const panel_t own = panel_id(0x0203), plain = panel_id(5), peer = panel_id(8, kPeer);
    // Many actions are set at once so that a value stored at the wrong offset shows up in the
    // text. Level 750 is 0x02EE in bytes 1 and 2, and 2700 is 0x0A8C in bytes 3 and 4. The colour
    // text starts at byte 13 and takes 13 bytes with its terminator.
    property_t full = action(0x0001 | 0x0002 | 0x0008 | 0x0020 | 0x0040 | 0x0080 | 0x0400 | 0x2000, 750);
    full.value[3] = 0x0A;  // 2700 K
    full.value[4] = 0x8C;
    full.value[5] = 11;
    full.value[6] = 12;
    full.value[8] = 40;
    full.value[11] = 50;
    std::strcpy(reinterpret_cast<char*>(full.value + 13), "007803E801F4");
    add(own, key_no(1), entry(1, DEFAULT_TOGGLE), target(0x0102, 3), full);
    add(own, key_no(1), entry(2), target(0x0101, 4, kPeer), action(0x0080));
    add(plain, key_no(2), entry(1), target(0x0501, 2), property_t{});
    add(peer, key_no(1), entry(1), target(0x0101, 9, kPeer), action(1));
    // An entry stored with a mode but no target, after entries with targets.
    dpid_insert_sqlitedb(own, key_no(1), entry(3, TOGGLE_CYCLE));
    // Taken before the reload, so the comparison below covers every value of the entry without
    // listing them.
    const std::string before = read(own, 1, 1);

    restart();
    EXPECT_EQ(read(own, 1, 1), before);
    // The entry came back although no target row refers to it, hence 0 and not -1.
    EXPECT_EQ(panel_entry_target_count(own, 1, 3), 0);
    EXPECT_NE(read(own, 1, 3).find("\"mode\":\t133"), std::string::npos);
    EXPECT_EQ(panel_entry_target_count(peer, 1, 1), 1);
    // Own panels are registered with the instance of the address's high byte (0xFF for none).
    public_device_t* r = find(0x0304, 0x0203);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mDeviceInfor.instanceNo, 2);
    ASSERT_NE(find(0x0304, 5), nullptr);
    EXPECT_EQ(find(0x0304, 5)->mDeviceInfor.instanceNo, 0xFF);
    // The other gateway's panel is in the model, as its target count shows, but is not registered
    // as a device here.
    EXPECT_EQ(find(0x0304, 8), nullptr);

    // The entry with a peer's target relays; the one with only own targets does not.
    press(own, 1, 2);
    // The relay mark was stored with the entry and survived the reload. This call also empties the
    // list for the check that follows.
    EXPECT_EQ(relays().size(), 1u);
    press(own, 1, 1);
    EXPECT_TRUE(relays().empty());
}

TEST_F(Panel, AnotherGatewaysResetRemovesAllItsPanelsAndKeepsTheTimings) {
    // Two panels of the other gateway are added, so a removal that stopped after the first match
    // would leave one behind.
    for (uint16_t a : {5, 6}) add(panel_id(a, kPeer), key_no(1), entry(1), target(0x0101, 3, kPeer), action(1));
    add(panel_id(7), key_no(1), entry(1), target(0x0101, 3), action(1));
    // This timing record has the same address and type as one of the removed panels but carries no
    // serial, so a reset by serial must leave it alone.
    insert_panel_paramer({0, 5, 0x0304, 300, 400, 500, nullptr}, 1);
    EXPECT_EQ(clear_panel_db_byGwsn(kPeer), 0);
    // The call before did not empty the model: this one still finds panels and answers 1, and the
    // repeat finds none and answers 0.
    EXPECT_EQ(delete_panel_data_byGwsn(kPeer), 1);
    EXPECT_EQ(delete_panel_data_byGwsn(kPeer), 0);
    EXPECT_EQ(panel_entry_target_count(panel_id(5, kPeer), 1, 1), -1);
    EXPECT_EQ(panel_entry_target_count(panel_id(6, kPeer), 1, 1), -1);
    EXPECT_EQ(panel_entry_target_count(panel_id(7), 1, 1), 1);
    EXPECT_EQ(rows("select count(*) from panelTable"), 1);
    EXPECT_EQ(rows("select count(*) from panelParamerTable"), 1);
}

TEST_F(Panel, LedEventConfigurationAndDefaultTimerFrames) {
    control_panel_led(17, 0xFC, 0xFF);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_FALSE(sent()[0].queued);
    // The arguments appear in reverse order from byte 8 on: 0xFF, 0xFC, then 17 as 0x11.
    EXPECT_EQ(hex(sent()[0].frame), "A1 1A C0 01 00 05 00 01 FF FC 11 AC 2B 0D 13");
    clear_sent();
    control_panel_led(1, 2, 6);
    const Bytes led = sent().at(0).frame;
    // A short address is doubled with the low bit set, so 6 is sent as 6 * 2 + 1 = 13, or 0x0D;
    // 0xFF above went out unchanged.
    EXPECT_EQ(hex(Bytes(led.begin() + 8, led.begin() + 11)), "0D 21 01");
    clear_sent();

    // The second argument counts instances from 1, so 1 means instance 0 on the bus. Both 0 and 9
    // are out of range and send nothing.
    resend_panel_event_config(panel_id(6), 9);
    resend_panel_event_config(panel_id(6), 0);
    EXPECT_TRUE(sent().empty());
    resend_panel_event_config(panel_id(6), 1);
    std::string all;
    // The line break after each frame keeps a search from matching bytes that span two frames. The
    // searches prove presence only, not the order of the frames.
    for (const Sent& s : sent()) all += hex(s.frame) + "\n";
    // Enable instance 0, then event scheme 2 and filter 0x7C (each with DTR0 first).
    EXPECT_NE(all.find("0D 00 62"), std::string::npos) << all;
    EXPECT_NE(all.find("C1 30 02"), std::string::npos) << all;
    EXPECT_NE(all.find("0D 00 67"), std::string::npos) << all;
    EXPECT_NE(all.find("C1 30 7C"), std::string::npos) << all;
    EXPECT_NE(all.find("0D 00 68"), std::string::npos) << all;
    clear_sent();

    // A panel without timings gets the defaults and three timer frames; one with timings (here
    // the last record of the list) gets nothing.
    insert_panel_paramer({0, 4, 0x0304, 100, 100, 100, nullptr}, 1);
    // The answer is 0 when defaults had to be set and 1 when timings already exist. The record at
    // address 4 must not count for address 6.
    EXPECT_EQ(judge_panel_argv({0, 6, 0x0304, 0, 0, 0, nullptr}), 0);
    EXPECT_EQ(sent().size(), 3u);
    panel_paramer_t tm{};
    ASSERT_EQ(find_panel_paramer(0x0304, 0, 6, &tm), 1);
    EXPECT_EQ(tm.shortPressTime, 20);
    EXPECT_EQ(tm.longPressTime, 5);
    clear_sent();
    EXPECT_EQ(judge_panel_argv({0, 6, 0x0304, 0, 0, 0, nullptr}), 1);
    EXPECT_TRUE(sent().empty());
    restart();
    // A null output only asks whether the record is there, and it must still be found after the
    // reload.
    EXPECT_EQ(find_panel_paramer(0x0304, 0, 6, nullptr), 1);
}

TEST_F(Panel, ToggleKeySwitchesADeviceOnToItsLastLevelAndOff) {
    // Panel::add hides the base class's add, so the qualified name is needed to register the lamp
    // that the key drives.
    Fixture::add(0x0101, 3);
    const panel_t p = panel_id();
    add(p, key_no(1), entry(1, DEFAULT_TOGGLE), target(0x0101, 3), action(0x0001));
    press(p, 1, 1);
    // The first byte is the short address doubled, 3 * 2 = 6, and the second is the level: 0xFE is
    // full and 00 is off.
    EXPECT_EQ(controls(), std::vector<std::string>{"06 FE"});  // never on before: full level
    press(p, 1, 1);
    EXPECT_EQ(controls(), std::vector<std::string>{"06 00"});
    press(p, 1, 1);
    EXPECT_EQ(controls(), std::vector<std::string>{"06 FE"});
    // A disabled key does nothing.
    set_panel_key_status(p, key_no(1, 0), entry(0), panel_paramer_t{});
    press(p, 1, 1);
    EXPECT_TRUE(controls().empty());
}

TEST_F(Panel, EnablingAKeyKeepsTheTargetsOfItsKindZeroEntry) {
    const panel_t p = panel_id();
    // The status call also brings an entry of kind 0, but without targets. Storing that over this
    // one would lose the lamp.
    add(p, key_no(1), entry(0), target(0x0101, 3), action(1));
    set_panel_key_status(p, key_no(1, 1), entry(0), panel_paramer_t{});
    EXPECT_EQ(panel_entry_target_count(p, 1, 0), 1);
    EXPECT_NE(read(p, 1, 0).find("\"address\":\t3"), std::string::npos);
    // On a key without one, the kind-0 entry the call makes is not kept.
    set_panel_key_status(p, key_no(2, 1), entry(0), panel_paramer_t{});
    EXPECT_EQ(panel_entry_target_count(p, 2, 0), -1);
}

TEST_F(Panel, LongPressOnAToggleKeyAlternatesItsDirection) {
    Fixture::add(0x0101, 3);
    const panel_t p = panel_id();
    // Both dimming directions are allowed by the mask, so the key has to remember which one comes
    // next. One stored entry serves the hold and the release events.
    add(p, key_no(2), entry(2, DEFAULT_TOGGLE), target(0x0101, 3), action(0x0080 | 0x0100));
    press(p, 2, LONG_PRESS_PID);
    // A repeated hold event keeps the direction; only the release turns it round for the next
    // press.
    press(p, 2, LONG_PRESS_PID);
    EXPECT_EQ(controls(), (std::vector<std::string>{"07 01", "07 01"}));  // up
    press(p, 2, LONG_PRESS_END);
    EXPECT_EQ(controls(), std::vector<std::string>{"07 01"});
    press(p, 2, LONG_PRESS_PID);
    EXPECT_EQ(controls(), std::vector<std::string>{"07 02"});  // the next long press goes down
}

TEST_F(Panel, CyclingKeysKeepTheirOwnPositions) {
    for (uint16_t a : {1, 2, 3, 11, 12}) Fixture::add(0x0101, a);
    const panel_t p = panel_id();
    for (uint16_t a : {1, 2, 3}) add(p, key_no(1), entry(1, TOGGLE_CYCLE), target(0x0101, a), action(1));
    for (uint16_t a : {11, 12}) add(p, key_no(2), entry(1, TOGGLE_CYCLE), target(0x0101, a), action(1));
    std::vector<std::string> got;
    auto step = [&](uint8_t keyNo) {
        press(p, keyNo, 1);
        // Keeps only the address byte, since the test is about which lamp was driven. Commands use
        // an odd address byte: lamp 1 gives 1 * 2 + 1 = 03 and lamp 11 gives 23, or 0x17.
        for (const std::string& c : controls()) got.push_back(c.substr(0, 2));
    };
    step(1);
    step(1);
    step(2);  // key 2 starts at its own first target
    step(1);
    step(1);  // past the end: the first again
    EXPECT_EQ(got, (std::vector<std::string>{"03", "05", "17", "07", "03"}));
    // Deleting a target starts the cycle again at the first.
    step(1);
    panel_device_t gone = target(0x0101, 3);
    delete_panel_device(p, key_no(1), entry(1), &gone);
    got.clear();
    step(1);
    EXPECT_EQ(got, std::vector<std::string>{"03"});
}

TEST_F(Panel, KnobSetsLevelAndRelaysCarryWhatReceiversNeed) {
    struct Knob {
        uint8_t position;
        uint16_t level, kelvin;
    };
    // Both scales are linear and round down. Position 128 gives 128 * 1000 / 255 = 501 and 1000 +
    // 128 * 9000 / 255 = 5517, and the ends hit the limits exactly.
    for (const Knob& k : {Knob{0, 0, 1000}, Knob{128, 501, 5517}, Knob{255, 1000, 10000}}) {
        EXPECT_EQ(panel_knob_brightness(k.position), k.level);
        EXPECT_EQ(panel_knob_cct(k.position), k.kelvin);
    }
    Fixture::add(0x0101, 3);
    const panel_t p = panel_id();
    // The stored level is 0, yet the frame below is full: the level comes from the knob's
    // position, not from the entry.
    add(p, key_no(1), entry(4), target(0x0101, 3), action(0x0002));
    add(p, key_no(1), entry(4), target(0x0101, 9, kPeer), action(0x0002));
    // One event does both jobs: the own lamp is driven directly and the other gateway's target is
    // reached by the relay.
    press(p, 1, KNOB_PRESS_PID, 255);
    EXPECT_EQ(controls(), std::vector<std::string>{"06 FE"});
    std::vector<std::string> r = relays();
    ASSERT_EQ(r.size(), 1u);
    for (const char* member : {"\"cmd\":\t\"devStatus\"", "\"devType\":\t\"0304\"", "\"address\":\t6",
                               "\"udpDpid\":\t0", "\"type\":\t4", "\"keyNo\":\t1", "\"dpid\":\t4", "\"value\":\t255"})
        EXPECT_NE(r[0].find(member), std::string::npos) << member << "\n" << r[0];

    // A relayed event acts on this gateway's targets and is never relayed again.
    press(p, 1, KNOB_PRESS_PID, 0, 0, PANEL_CONTRL_BY_UDP);
    EXPECT_EQ(controls(), std::vector<std::string>{"06 00"});
    EXPECT_TRUE(relays().empty());
}

TEST_F(Panel, KeysWithOnlyOtherGatewaysTargetsRelayTheToggleState) {
    const panel_t p = panel_id();
    add(p, key_no(1), entry(1, DEFAULT_TOGGLE), target(0x0101, 9, kPeer), action(1));
    add(p, key_no(2), entry(1, FOLLOW), target(0x0101, 9, kPeer), action(1));
    // No own lamp can tell whether the next press means on or off, so the key keeps that state
    // itself and sends it in the high byte of udpDpid.
    press(p, 1, 1);
    press(p, 1, 1);
    press(p, 2, 1);
    const std::vector<std::string> r = relays();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[0].find("\"udpDpid\":\t25855"), std::string::npos) << r[0];  // 100 * 256 + 255: on
    EXPECT_NE(r[0].find("\"type\":\t5"), std::string::npos);
    // The comma ends the number, so a longer value that begins with 255 does not match.
    EXPECT_NE(r[1].find("\"udpDpid\":\t255,"), std::string::npos) << r[1];  // off
    EXPECT_NE(r[2].find("\"type\":\t6"), std::string::npos) << r[2];
    EXPECT_TRUE(controls().empty());
}

// "addPanelObj" run directly (its answer goes to a client that is not there).
void add_panel_obj(const std::string& data) {
    const std::string text = std::string(R"({"cmd":"addPanelObj","gwSn":")") + kOwn +
                             R"(","devType":"0304","channel":0,"address":6,"type":2,"data":)" + data + "}";
    cjson_ptr root(cJSON_Parse(text.c_str()));
    // A fatal assertion in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(root) << text;
    EXPECT_EQ(mqtt_handle_panel_cmd(-1, root.get(), nullptr, "", kOwn, "addPanelObj"), 1);
}

TEST_F(Panel, AddPanelObjReadsTargetsAndTheirActions) {
    const std::string own = std::string("\"gwSnObj\":\"") + kOwn + "\"";
    const std::string peer = std::string("\"gwSnObj\":\"") + kPeer + "\"";
    add_panel_obj(R"({"dpid":1,"keyNo":1,"mode":0,"outObj":[
        {"devType":"020103","channel":0,"address":7,)" + own + R"(},
        {"devType":"0501","channel":0,"address":4,)" + own + R"(},
        {"devType":"0101","channel":0,"address":2,)" + own + R"(},
        {"devType":"0102","channel":0,"address":3,)" + own + R"(,"property":[{"dpid":24,"value":"007803E801F4"},
            {"dpid":28,"value":300},{"dpid":31,"value":9},{"dpid":32,"value":8},{"dpid":22,"value":600},
            {"dpid":99,"value":1}]}]})");
    // The sensor keeps its instance, the scene needs no action, the lamp without one is left out.
    EXPECT_EQ(panel_entry_target_count(panel_id(), 1, 1), 3);
    // The last two digits of the type are the instance and move into the high byte of the address:
    // 0x0201 is 513, and instance 3 with address 7 is 3 * 256 + 7 = 775.
    EXPECT_EQ(rows("select count(*) from objTable where devType=513 and devAddr=775"), 1);
    const std::string r = read(panel_id(), 1, 1);
    EXPECT_NE(r.find("\"devType\":\t\"020103\""), std::string::npos) << r;
    EXPECT_EQ(r.find("\"address\":\t2,"), std::string::npos) << r;
    // Step values do not run into the colour-temperature step or the colour text.
    EXPECT_NE(r.find("\"value\":\t\"007803E801F4\""), std::string::npos) << r;
    // 300 does not fit one byte, so a step value stored too narrowly would come back changed. The
    // tabs and line breaks are part of the match and depend on how deep the property is nested.
    EXPECT_NE(r.find("\"dpid\":\t28,\n\t\t\t\t\t\t\"dataType\":\t\"uint16\",\n\t\t\t\t\t\t\"value\":\t300"),
              std::string::npos)
        << r;
    restart();
    EXPECT_EQ(read(panel_id(), 1, 1), r);

    // Once a target of another gateway is listed the entry relays, also when own targets follow.
    add_panel_obj(R"({"dpid":3,"keyNo":2,"outObj":[{"devType":"0101","channel":0,"address":9,)" + peer +
                  R"(,"property":[{"dpid":20,"value":true}]},{"devType":"0101","channel":0,"address":2,)" + own +
                  R"(,"property":[{"dpid":20,"value":true}]}]})");
    press(panel_id(), 2, 3);
    EXPECT_EQ(relays().size(), 1u);
    // Key 0, the number of a request that names none, is stored like any other; a key number
    // beyond a byte changes nothing.
    add_panel_obj(R"({"dpid":1,"keyNo":0,"outObj":[{"devType":"0101","channel":0,"address":5,)" + own +
                  R"(,"property":[{"dpid":20,"value":true}]}]})");
    EXPECT_EQ(rows("select count(*) from keyTable where keyNo=0"), 1);
    EXPECT_EQ(rows("select count(*) from objTable where devAddr=5"), 1);
    // Cut to a byte, 256 would become 0 and the target would land on key 0, which exists by now.
    add_panel_obj(R"({"dpid":1,"keyNo":256,"outObj":[{"devType":"0101","channel":0,"address":8,)" + own +
                  R"(,"property":[{"dpid":20,"value":true}]}]})");
    EXPECT_EQ(rows("select count(*) from objTable where devAddr=8"), 0);
}

// The forms the commands take: no "gwSn" (this gateway's panel), no "keyNo" (key 0), targets
// without "gwSnObj" (this gateway's) or "channel" (0). A target that cannot be used is left out
// and the others are still added or deleted.
TEST_F(Panel, PanelCommandsTakeTheirDefaultsAndLeaveOutOnlyUnusableTargets) {
    auto run = [](const char* cmd, const std::string& rest) {
        const std::string text = std::string(R"({"cmd":")") + cmd + R"(","devType":"0304","channel":0,"address":6,)" + rest;
        cjson_ptr root(cJSON_Parse(text.c_str()));
        ASSERT_TRUE(root) << text;
        // Both serial arguments are empty, so the command has to fall back on the board's own
        // serial.
        EXPECT_EQ(mqtt_handle_panel_cmd(-1, root.get(), nullptr, "", "", cmd), 1);
    };
    const std::string on = R"("property":[{"dpid":20,"value":true}])";
    // The three targets are one without an owner or channel, one whose type is too short to use,
    // and one of the other gateway. The middle one is skipped, which leaves two.
    run("addPanelObj", R"("type":2,"data":{"dpid":1,"keyNo":1,"outObj":[{"devType":"0101","address":2,)" + on +
                           R"(},{"devType":"01","channel":0,"address":3,)" + on +
                           R"(},{"devType":"0101","channel":0,"address":4,"gwSnObj":")" + kPeer + "\"," + on + "}]}}");
    EXPECT_EQ(panel_entry_target_count(panel_id(), 1, 1), 2);
    EXPECT_EQ(rows("select count(*) from objTable"), 2);
    EXPECT_EQ(rows("select count(*) from panelTable"), 1);
    const std::string r = read(panel_id(), 1, 1);
    EXPECT_NE(r.find(std::string("\"address\":\t2,\n\t\t\t\t\"devType\":\t\"0101\",\n\t\t\t\t\"channel\":\t0,\n\t\t\t\t") +
                     "\"gwSnObj\":\t\"" + kOwn + "\""),
              std::string::npos)
        << r;
    run("addPanelObj", R"("type":2,"data":{"dpid":2,"outObj":[{"devType":"0101","address":5,)" + on + "}]}}");
    EXPECT_EQ(panel_entry_target_count(panel_id(), 0, 2), 1);
    // The unusable first target must not end the loop before the second is deleted. The other
    // gateway's lamp at address 4 is what remains.
    run("delPanelObj", R"("data":{"dpid":1,"keyNo":1,"outObj":[{"devType":"01"},{"devType":"0101","address":2}]}})");
    EXPECT_EQ(panel_entry_target_count(panel_id(), 1, 1), 1);
    EXPECT_EQ(rows("select count(*) from objTable where devAddr=2"), 0);
}

TEST_F(Panel, GroupTargetsToggleToTheGroupsLastLevelAndDimBothWays) {
    // The group state is global, so it is reset here and again at the end to keep it out of other
    // tests.
    group_reset_for_test();
    group_gloable_init();
    device_public.gearSum = 60;
    localGroup_t req;
    insertLocalGroup(0, 300, 2, &req);  // DALI group 0
    group_t g;
    g.group_id = 300;
    for (uint16_t a : {20, 21}) {
        Fixture::add(0x0101, a);
        insert_group_device(channel_group_t{}, g, g_device_t{0x0101, a, 0}, 1);
    }
    const Bytes half = block(1, 500);
    // Gives the group a last level of 500 out of 1000, which the toggle must find again after
    // switching off.
    group_device_control(0, 300, 0x0002, half.data(), CONTRL_BY_OBJCT_IDLE);
    auto group_frames = [] {
        std::vector<std::string> out;
        for (const Sent& s : sent())
            if (s.cmd() == 0x0602) out.push_back(s.pairs());
        clear_sent();
        return out;
    };
    // Throws away the frames of the setup above so that the first check sees only the key's.
    group_frames();
    const panel_t p = panel_id();
    add(p, key_no(1), entry(1, TOGGLE_FOLLOW), target(0x0401, 300), action(0x0001));
    add(p, key_no(2), entry(2, DEFAULT_TOGGLE), target(0x0401, 300), action(0x0080 | 0x0100));
    press(p, 1, 1);
    // The group is already on, so the first press switches it off. Group 0 is addressed as 0x80
    // for a level and 0x81 for a command.
    EXPECT_EQ(group_frames(), std::vector<std::string>{"80 00"});
    press(p, 1, 1);
    EXPECT_EQ(group_frames(), std::vector<std::string>{"80 E5"});  // back to 50 %
    press(p, 2, LONG_PRESS_PID);
    press(p, 2, LONG_PRESS_END);
    EXPECT_EQ(group_frames(), (std::vector<std::string>{"81 01", "81 01"}));
    press(p, 2, LONG_PRESS_PID);
    EXPECT_EQ(group_frames(), std::vector<std::string>{"81 02"});
    group_reset_for_test();
}

TEST_F(Panel, RelayedEventsOfAnotherGatewaysPanelDriveOwnTargetsOnly) {
    Fixture::add(0x0101, 3);
    // This gateway keeps a copy of the other's panel under the same address as its own would have;
    // the serial tells them apart.
    const panel_t copy = panel_id(6, kPeer);
    add(copy, key_no(1), entry(1, DEFAULT_TOGGLE), target(0x0101, 3), action(0x0001));
    add(copy, key_no(1), entry(1, DEFAULT_TOGGLE), target(0x0101, 9, kPeer), action(0x0001));
    auto element = [](int type, int udp, uint16_t devType = 0x0304) {
        udp_peer_item_t it;
        it.type = devType;
        it.address = 6;
        it.udpDpid = static_cast<uint16_t>(udp);
        it.ctrlType = type;
        it.keyNo = 1;
        it.dpid = 1;
        return it;
    };
    // The sender had no own target and switched on (100 % in the high byte): this gateway follows.
    EXPECT_EQ(panel_udp_event(element(5, 100 * 256 + 255), kPeer), 1);
    // One pair only: the target at address 9 belongs to the sender and is not driven here. The
    // entry is marked for relaying, yet nothing goes back out, so two gateways cannot echo an
    // event to each other.
    EXPECT_EQ(controls(), std::vector<std::string>{"06 FE"});
    EXPECT_EQ(panel_udp_event(element(3, 0), kPeer), 1);
    EXPECT_EQ(controls(), std::vector<std::string>{"06 00"});
    EXPECT_TRUE(relays().empty());
    // An element that claims to come from a bus, or names no panel type, does nothing.
    EXPECT_EQ(panel_udp_event(element(1, 0), kPeer), 1);
    EXPECT_EQ(panel_udp_event(element(4, 0, 0x0201), kPeer), 0);
    EXPECT_TRUE(controls().empty());
    EXPECT_TRUE(relays().empty());
}

TEST(PanelTimers, PressTimesAreSentInTenthsUpToTheLongestTimerTheDeviceHolds) {
    struct Case {
        unsigned time;
        uint8_t sent;
    };
    // Division by ten rounds down, so 2559 gives 255. The limit has to apply before narrowing to a
    // byte: 3000 gives 300, which would wrap to 44.
    for (const Case& c : {Case{0, 0}, Case{500, 50}, Case{2559, 255}, Case{3000, 255}, Case{65535, 255}})
        EXPECT_EQ(panel_press_timer_value(c.time), c.sent) << c.time;
}

}  // namespace
