// Panel model, database, commands and key-event engine: the load from panel.db with its mode
// repair, replace-by-key writes and pruning deletes, the channel clear-out and its rollback,
// the "readPanelRes" text, the key settings, the property block of addPanelObj, and the engine's
// toggles, long presses, cycle keys, knob mapping and relay text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "dali_capture_support.h"
#include "device_fixture.h"
#include "panel/panel.h"
#include "platform/owners.h"

using namespace devtest;

namespace {

// Exercises the panel model in memory, its tables in panel.db and the engine that turns key events
// into DALI frames. Tests build keys, events and targets with the small helpers and store them
// through add() or the addPanelObj command. They then check both sides: the linked lists under
// panel_public.panel and the rows in the file. Memory and database are written by separate calls,
// so one can be wrong while the other is right; restart() empties memory and loads it again from
// the file, which shows what was really saved.
constexpr const char* kOwn = "001A2B3C4D5E";
constexpr const char* kPeer = "00AABBCCDDEE";

// The defaults name the same panel that the raw SQL rows spell as 772, 0, 5, 2, because 0x0304 is
// 3 * 256 + 4 = 772.
panel_t panel_id(uint16_t type = 0x0304, uint16_t ch = 0, uint8_t addr = 5, const char* sn = kOwn, uint8_t ptype = 2) {
    panel_t p{};
    p.devType = type;
    p.channel = ch;
    p.address = addr;
    p.type = ptype;
    snprintf(p.gwSn, sizeof p.gwSn, "%s", sn);
    return p;
}
// A status of 1 is an enabled key; 0 makes the engine ignore the key's events.
panelKey_t key_no(uint8_t k, int16_t status = 1) {
    panelKey_t key{};
    key.keyNo = k;
    key.status = status;
    return key;
}
pane_dpid_t event(uint8_t dpid, int16_t mode = FOLLOW, uint8_t value = 0) {
    pane_dpid_t e{};
    e.dpid = dpid;
    e.mode = mode;
    e.value = value;
    return e;
}
panel_device_t target(uint16_t type, uint16_t ch, uint16_t addr, const char* sn = kOwn) {
    panel_device_t d{};
    d.devType = type;
    d.channel = ch;
    d.address = addr;
    snprintf(d.gwSn, sizeof d.gwSn, "%s", sn);
    return d;
}
// Bit 1 of the mask says that a level is present, and the level is stored high byte first: 700 is
// 0x02BC, so value[1] is 0x02 and value[2] is 0xBC. Further property bits come in through extra.
property_t level(uint16_t l, uint32_t extra = 0) {
    property_t p{};
    p.dpid = 0x2 | extra;
    p.value[1] = static_cast<uint8_t>(l >> 8);
    p.value[2] = static_cast<uint8_t>(l);
    return p;
}

// Adds a target the way addPanelObj does: memory and its rows.
void add(const panel_t& p, const panelKey_t& k, const pane_dpid_t& e, const panel_device_t& d, const property_t& prop) {
    // Only insert_panel_device() touches the model; the other four calls each write their own
    // level of the tables. Leaving one out would make memory and file disagree after a restart.
    panel_insert_sqlitedb(p);
    key_insert_sqlitedb(p, k);
    dpid_insert_sqlitedb(p, k, e);
    insert_panel_device(p, k, e, d, prop, 1);
    obj_insert_sqlitedb(p, k, e, &d, prop);
}

// The reply is heap text that the caller must free. A null reply becomes an empty string, so a
// comparison fails instead of crashing.
std::string read_text(const panel_t& p, uint8_t keyNo, uint8_t dpid) {
    char* t = readPanel(0, p, key_no(keyNo), event(dpid), "m1");
    std::string s = t ? t : "";
    free(t);
    return s;
}

cjson_ptr read_json(const panel_t& p, uint8_t keyNo, uint8_t dpid) {
    return cjson_ptr(cJSON_Parse(read_text(p, keyNo, dpid).c_str()));
}

// Walks panel, key, entry and then the entry's first gateway group. The serial is compared too,
// because two gateways can have panels of the same type, channel and address. The result points
// into the live model, so it must not be used after restart() or after its target is deleted.
panel_device_t* first_target(const panel_t& p, uint8_t keyNo, uint8_t dpid) {
    for (panel_t* c = panel_public.panel; c; c = c->next)
        if (c->devType == p.devType && c->channel == p.channel && c->address == p.address &&
            strcmp(c->gwSn, p.gwSn) == 0)
            for (panelKey_t* k = c->panelKey; k; k = k->next)
                if (k->keyNo == keyNo)
                    for (pane_dpid_t* e = k->pane_dpid; e; e = e->next)
                        if (e->dpid == dpid && e->gw_obj) return e->gw_obj->panel_device;
    return nullptr;
}

// Unlike first_target(), this also finds an entry that has no targets. The channel is not
// compared, so a test using it must not keep two panels that differ only by channel.
pane_dpid_t* entry_of(const panel_t& p, uint8_t keyNo, uint8_t dpid) {
    for (panel_t* c = panel_public.panel; c; c = c->next)
        if (c->devType == p.devType && c->address == p.address && strcmp(c->gwSn, p.gwSn) == 0)
            for (panelKey_t* k = c->panelKey; k; k = k->next)
                if (k->keyNo == keyNo)
                    for (pane_dpid_t* e = k->pane_dpid; e; e = e->next)
                        if (e->dpid == dpid) return e;
    return nullptr;
}

// msgId belongs to the parsed tree, so the tree is deleted only after the handler returns. A
// failed ASSERT leaves this helper, not the calling test. Codes used here are 31 for addPanelObj
// and 32 for delPanelObj.
void command(int code, const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr) << text;
    cJSON* msgId = cJSON_GetObjectItem(root, "msgId");
    mqtt_handle_panel_cmd(3, root, msgId, "m", kOwn, 0, code);
    cJSON_Delete(root);
}

class Panels : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kOwn);
        board_common_infor.boardBusType = 0;
        mqtt_frame_init();
        deviceStatusFrameInit();
        dali_capture(true);
        start_device_side();
        // Comes last, when the serial, the frame queues and the capture are ready, and leaves each
        // test with a freshly loaded model.
        restart();
    }
    // The model and the database handle are globals, so both are released before the base fixture
    // tears down; otherwise they would leak into the next test.
    void TearDown() override {
        dali_capture(false);
        panel_model_clear();
        close_db();
        DeviceSide::TearDown();
    }
    // Resetting the handle to null makes a repeated close harmless and lets panel_gloable_init()
    // start without a stale handle.
    static void close_db() {
        if (panelSql) sqlite3_close(panelSql);
        panelSql = nullptr;
    }
    // Memory is cleared before the file is opened again, so whatever a test finds afterwards came
    // from a row. The last call drops frames captured so far.
    void restart() {
        panel_model_clear();
        close_db();
        panel_gloable_init();
        dali_captured();
    }
    std::string db() const { return root_.path("/DALI/panel.db"); }
    long long rows(const std::string& table) const { return query_int(db(), "select count(*) from " + table + ";"); }
};

TEST_F(Panels, LoadRepairsModesAndSkipsKeysAndEntriesWithoutTargets) {
    // The rows go in behind the model's back and are unknown to it until restart(). Here 772 is
    // 0x0304 and 257 is 0x0101.
    exec_file(db(),
              "insert into panelTable values (772,0,5,2,'001A2B3C4D5E');"
              "insert into keyTable values (772,0,5,'001A2B3C4D5E',1,1);"   // entry with a target
              "insert into keyTable values (772,0,5,'001A2B3C4D5E',2,1);"   // entry without targets
              "insert into keyTable values (772,0,5,'001A2B3C4D5E',3,1);"   // no entry
              "insert into dpidTable values (772,0,5,'001A2B3C4D5E',1,1,7);"
              "insert into dpidTable values (772,0,5,'001A2B3C4D5E',2,1,1);"
              "insert into objTable values (772,0,5,'001A2B3C4D5E',1,1,257,0,3,'00AABBCCDDEE',2,0,500,0,0,0,0,0,'');");
    restart();
    // Mode 7 is not accepted, and the repair is written back to the table as well as made in
    // memory, so the next load finds 255.
    EXPECT_EQ(query_int(db(), "select mode from dpidTable where keyNo=1;"), 255);
    const panel_t p = panel_id();
    pane_dpid_t* e = entry_of(p, 1, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, MASK_MODE);
    EXPECT_EQ(e->sendMulicastFlag, 1);  // its target lives on another gateway
    // Key 2 has a dpidTable row but no objTable row, so the load builds no entry for it.
    EXPECT_EQ(entry_of(p, 2, 1), nullptr);
    // Key 3 is stored with status 1, yet the reply says false: a key with no entry is not loaded,
    // and the reply is built from the model.
    auto j = read_json(p, 3, 1);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(j.get(), "data"), "enable")));
}

TEST_F(Panels, SameTargetTwiceReplacesAndLastDeletePrunesEveryRow) {
    const panel_t p = panel_id();
    const panel_device_t d = target(0x0101, 0, 3);
    add(p, key_no(1), event(2), d, level(300, 0x0180));
    // Set by hand so that the second add() has something to reset. If it only updated the property
    // in place, the 1 would remain.
    first_target(p, 1, 2)->ctrlStatus = 1;
    add(p, key_no(1), event(2), d, level(700, 0x0180));
    EXPECT_EQ(panel_entry_target_count(p, 1, 2), 1);
    EXPECT_EQ(first_target(p, 1, 2)->ctrlStatus, 0);
    EXPECT_EQ(rows("objTable"), 1);
    EXPECT_EQ(query_int(db(), "select dimmer from objTable;"), 700);
    restart();
    EXPECT_EQ(panel_entry_target_count(p, 1, 2), 1);
    EXPECT_EQ(delete_panel_device(p, key_no(1), event(2), &d), 0);
    // A count of -1 means that the entry itself is gone, while 0 would mean an entry without
    // targets. Removing the last target takes the entry, its key and its panel along.
    EXPECT_EQ(panel_entry_target_count(p, 1, 2), -1);
    for (const char* t : {"panelTable", "keyTable", "dpidTable", "objTable"}) EXPECT_EQ(rows(t), 0) << t;
    EXPECT_EQ(panel_public.panel, nullptr);
}

TEST_F(Panels, ChannelClearOutRefusesBadArgumentsAndRollsBackOnFailure) {
    const panel_t p = panel_id();
    add(p, key_no(1), event(1), target(0x0101, 0, 3), level(500));
    // In turn: a G among the hex digits, a channel out of range, an empty serial, and 10 digits
    // instead of 12.
    struct Case {
        const char* sn;
        uint16_t channel;
    } bad[] = {{"00112233445G", 0}, {kOwn, 4}, {"", 0}, {"0011223344", 0}};
    for (auto& c : bad) {
        EXPECT_EQ(clear_panel_channel_db(c.sn, c.channel), -1) << c.sn << " " << c.channel;
        EXPECT_EQ(clear_panel_channel_data(c.sn, c.channel), -1) << c.sn;
    }
    EXPECT_EQ(rows("objTable"), 1);
    // A failing delete rolls the whole clear-out back, and memory keeps the panel too.
    exec_file(db(), "create trigger nodel before delete on objTable begin select raise(abort,'no'); end;");
    EXPECT_EQ(clear_panel_channel_data(kOwn, 0), -1);
    // The trigger blocks deletes on objTable only, so rows already removed from the other tables
    // in the same run must come back.
    EXPECT_EQ(rows("panelTable"), 1);
    EXPECT_EQ(rows("objTable"), 1);
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), 1);
    exec_file(db(), "drop trigger nodel;");
    // The same call succeeds once the trigger is gone, so the failed run left nothing behind that
    // blocks the next one, such as an open transaction.
    EXPECT_EQ(clear_panel_channel_data(kOwn, 0), 1);
    EXPECT_EQ(rows("panelTable") + rows("keyTable") + rows("dpidTable") + rows("objTable"), 0);
    EXPECT_EQ(panel_public.panel, nullptr);
}

TEST_F(Panels, PeerClearOutKeepsOwnKeyTimings) {
    // The timings row is for this gateway's channel 1 and the peer's panel sits on channel 1 too,
    // so only the serial can tell them apart.
    device_infor_class inf = input(0x0304, 1, 5);
    device_parame_t par{};
    par.keyShortTime = 20;
    panel_paramer_insert_db(inf, par);
    add(panel_id(0x0304, 1, 9, kPeer), key_no(1), event(1), target(0x0101, 1, 3), level(500));
    EXPECT_EQ(clear_panel_channel_data(kPeer, 1), 1);
    EXPECT_EQ(rows("tb_panel_paramer"), 1);
    // The database half alone reports success as 0, whereas clear_panel_channel_data() returned 1
    // for a clear-out that went through.
    EXPECT_EQ(clear_panel_channel_db(kOwn, 1), 0);
    EXPECT_EQ(rows("tb_panel_paramer"), 0);
}

TEST_F(Panels, ResetOfAPeerRemovesAllItsPanels) {
    add(panel_id(0x0304, 0, 1, kPeer), key_no(1), event(1), target(0x0101, 0, 3), level(500));
    // Two neighbouring panels of the peer catch a list walk that loses its place after unlinking a
    // node.
    add(panel_id(0x0304, 0, 2, kPeer), key_no(1), event(1), target(0x0101, 0, 3), level(500));
    add(panel_id(0x0304, 0, 3), key_no(1), event(1), target(0x0101, 0, 3), level(500));
    clear_panel_db_byGwsn(kPeer);
    // Rows and memory are cleared by separate calls, so a reset needs both. The result is 1
    // although two panels go: it tells whether something was removed, not how many.
    EXPECT_EQ(delete_panel_data_byGwsn(kPeer), 1);
    EXPECT_EQ(delete_panel_data_byGwsn(kPeer), 0);
    EXPECT_EQ(rows("panelTable"), 1);
    EXPECT_EQ(panel_entry_target_count(panel_id(0x0304, 0, 1, kPeer), 1, 1), -1);
    EXPECT_EQ(panel_entry_target_count(panel_id(0x0304, 0, 2, kPeer), 1, 1), -1);
    EXPECT_EQ(panel_entry_target_count(panel_id(0x0304, 0, 3), 1, 1), 1);
}

TEST_F(Panels, ReadPanelReplies) {
    const panel_t p = panel_id();
    // No panel: type 1, mode 255, enable false, no targets.
    EXPECT_EQ(read_text(p, 1, 1),
              "{\n\t\"cmd\":\t\"readPanelRes\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"msgId\":\t\"m1\",\n\t\"devType\":\t"
              "\"0304\",\n\t\"address\":\t5,\n\t\"channel\":\t0,\n\t\"data\":\t{\n\t\t\"keyNo\":\t1,\n\t\t\"dpid\":\t1,\n\t\t"
              "\"outObj\":\t[],\n\t\t\"mode\":\t255,\n\t\t\"enable\":\tfalse\n\t},\n\t\"type\":\t1\n}");
    property_t all{};
    // 0x3FEB sets bits 0, 1, 3 and 5 to 13, twelve in all, one for each property expected below.
    all.dpid = 0x3FEB;  // every bit the reply knows
    all.value[0] = 1;
    all.value[2] = 100;
    all.value[3] = 0x0A, all.value[4] = 0x8C;
    all.value[5] = 7, all.value[6] = 8, all.value[8] = 9;
    // Copies the 12 characters without their terminator; the bytes after them are zero because the
    // block was zero-initialised.
    memcpy(all.value + 13, "000003E803E8", 12);
    // For this target the address holds two things: the high byte 03 is appended to the type,
    // giving "020103", and the low byte 4 is the address in the reply.
    add(p, key_no(1), event(1, TOGGLE_FOLLOW), target(0x0201, 0, 0x0304), all);
    auto j = read_json(p, 1, 1);
    cJSON* data = cJSON_GetObjectItem(j.get(), "data");
    EXPECT_EQ(cJSON_GetObjectItem(j.get(), "type")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(data, "mode")->valueint, 129);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "enable")));
    cJSON* o = cJSON_GetArrayItem(cJSON_GetObjectItem(data, "outObj"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "devType")->valuestring, "020103");
    EXPECT_EQ(cJSON_GetObjectItem(o, "address")->valueint, 4);
    std::vector<int> order;
    std::string values;
    cJSON* pr = nullptr;
    // Collects the properties in reply order, which is not bit order. Booleans are noted as 1 or 0
    // and a property without a value as a dash.
    cJSON_ArrayForEach(pr, cJSON_GetObjectItem(o, "property")) {
        order.push_back(cJSON_GetObjectItem(pr, "dpid")->valueint);
        cJSON* v = cJSON_GetObjectItem(pr, "value");
        values += !v ? "-" : cJSON_IsBool(v) ? (cJSON_IsTrue(v) ? "1" : "0") : cJSON_IsString(v) ? v->valuestring : std::to_string(v->valueint);
        values += ",";
    }
    EXPECT_EQ(order, (std::vector<int>{20, 22, 23, 21, 27, 24, 25, 26, 31, 32, 28, 29}));
    // Value bytes 0x0A and 0x8C give 0x0A8C = 2700. The 9 in value[8] is shared by dpids 25, 26,
    // 31 and 32, so it appears four times, while 28 and 29 carry no value.
    EXPECT_EQ(values, "1,100,2700,7,8,000003E803E8,9,9,9,9,-,-,");
    // A key without that entry: mode 255.
    auto k = read_json(p, 1, 3);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(k.get(), "data"), "mode")->valueint, 255);
}

TEST_F(Panels, KeySettings) {
    const panel_t p = panel_id();
    // Mode 131 is refused outright with -1, unlike the load and addPanelObj, which turn an unknown
    // mode into 255.
    EXPECT_EQ(set_panel_key_status(p, key_no(1), event(1, 131)), -1);
    // A result of 0 is no failure here: the rows for panel and entry are created, with mode 255.
    EXPECT_EQ(set_panel_key_status(p, key_no(1), event(1, PANEL_MODE_NONE)), 0);
    EXPECT_EQ(query_int(db(), "select mode from dpidTable where keyNo=1 and keyDpid=1;"), 255);
    EXPECT_EQ(rows("panelTable"), 1);
    EXPECT_EQ(set_panel_key_status(p, key_no(1, 0), event(1, TOGGLE_CYCLE)), 1);
    EXPECT_EQ(query_int(db(), "select mode from dpidTable where keyNo=1 and keyDpid=1;"), 133);
    EXPECT_EQ(query_int(db(), "select status from keyTable where keyNo=1;"), 0);

    device_infor_class inf = input(0x0301, 0, 5);
    device_parame_t par{};
    par.keyShortTime = 20, par.keyDoubleTime = 20, par.keyLongTime = 5;
    panel_paramer_insert_db(inf, par);
    panel_paramer_t pp{};
    EXPECT_EQ(sync_panel_paramer(panel_id(0x0301, 0, 5), &pp), 1);
    EXPECT_EQ(pp.enableStatus, 1);
    EXPECT_EQ(pp.keyShortTime, 20);
    EXPECT_EQ(pp.keyDoubleTime, 20);
    EXPECT_EQ(pp.keyLongTime, 5);
    // Address 6 has no timings row, and the result 0 tells the caller so; 1 means that a row was
    // found.
    EXPECT_EQ(sync_panel_paramer(panel_id(0x0301, 0, 6), &pp), 0);
}

TEST_F(Panels, AddPanelObjFillsThePropertyBlock) {
    command(31, R"({"cmd":"addPanelObj","msgId":"a","gwSn":"001A2B3C4D5E","devType":"0304","channel":0,"address":5,
        "type":2,"data":{"dpid":1,"keyNo":1,"mode":1,"outObj":[
        {"devType":"0101","channel":0,"address":1,"gwSnObj":"001A2B3C4D5E","property":[{"dpid":29,"value":500},{"dpid":31,"value":7}]},
        {"devType":"0101","channel":0,"address":2,"gwSnObj":"001A2B3C4D5E","property":[{"dpid":24,"value":"000003E803E"},{"dpid":20,"value":true}]},
        {"devType":"0101","channel":0,"address":3,"gwSnObj":"001A2B3C4D5E"}]}})");
    const panel_t p = panel_id();
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), 2);  // the one without a property is skipped in mode 1
    panel_device_t* a = first_target(p, 1, 1);
    ASSERT_NE(a, nullptr);
    // dpid 29 is flagged by bit 10 and dpid 31 by bit 11. These are flag positions only, not
    // positions in the value array.
    EXPECT_EQ(a->property.dpid, (1u << 10) | (1u << 11));
    // 500 is 0x01F4, so it fills value[10] and value[11]. The step 7 belongs in value[8]; stored
    // at its flag number 11 it would destroy the low byte of the 500.
    EXPECT_EQ(a->property.value[10], 0x01);
    EXPECT_EQ(a->property.value[11], 0xF4);  // not overwritten by the step value
    EXPECT_EQ(a->property.value[8], 7);
    panel_device_t* b = a->next;
    ASSERT_NE(b, nullptr);
    // The text for dpid 24 has 11 characters, one short of 12. Its flag, bit 13, is set all the
    // same, but the text is not stored and value[13] stays 0.
    EXPECT_EQ(b->property.dpid, (1u << 13) | 1u);
    EXPECT_EQ(b->property.value[13], 0);
    EXPECT_EQ(b->property.value[0], 1);

    command(31, R"({"cmd":"addPanelObj","msgId":"b","gwSn":"001A2B3C4D5E","devType":"0304","channel":0,"address":5,
        "type":2,"data":{"dpid":3,"keyNo":2,"mode":129,"outObj":[{"devType":"0101","channel":0,"address":3,"gwSnObj":"001A2B3C4D5E"}]}})");
    // In mode 129 a target without a property is kept, in contrast to the third target of the
    // first command.
    EXPECT_EQ(panel_entry_target_count(p, 2, 3), 1);
    command(31, R"({"cmd":"addPanelObj","msgId":"c","gwSn":"001A2B3C4D5E","devType":"0304","channel":0,"address":5,
        "type":2,"data":{"dpid":1,"keyNo":4,"mode":7,"outObj":[]}})");
    // An empty outObj still creates the entry, hence 0 and not -1, and the unknown mode 7 is
    // stored as 255.
    EXPECT_EQ(panel_entry_target_count(p, 4, 1), 0);
    EXPECT_EQ(query_int(db(), "select mode from dpidTable where keyNo=4;"), 255);

    restart();
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), 2);
    // The low byte of the 500 survives the trip through the table, so the property block is
    // rebuilt on load and not just kept in memory.
    EXPECT_EQ(first_target(p, 1, 1)->property.value[11], 0xF4);
    // A delete with an empty outObj removes the entry with all its targets, not nothing.
    command(32, R"({"cmd":"delPanelObj","msgId":"d","gwSn":"001A2B3C4D5E","devType":"0304","channel":0,"address":5,
        "data":{"dpid":1,"keyNo":1,"outObj":[]}})");
    EXPECT_EQ(panel_entry_target_count(p, 1, 1), -1);
    EXPECT_EQ(query_int(db(), "select count(*) from objTable where keyNo=1;"), 0);
}

TEST_F(Panels, LongPressDirectionAndKnobMapping) {
    // Each row gives the control value, the property mask, the single bit chosen from it, that
    // bit's dpid, and whether both directions are present. For 0x0180 a control value of 0 picks
    // the lower bit, but for 0x0600 it picks the higher one, 0x0400. With only one direction in
    // the mask, that one is taken and pair is false.
    struct Case {
        uint8_t ctrl;
        uint32_t mask, out;
        uint8_t code;
        bool pair;
    } cases[] = {{0, 0x0180, 0x0080, 25, true},  {1, 0x0180, 0x0100, 26, true},  {1, 0x0100, 0x0100, 26, false},
                 {0, 0x1800, 0x0800, 31, true},  {1, 0x1800, 0x1000, 32, true},  {0, 0x0600, 0x0400, 29, true},
                 {1, 0x0600, 0x0200, 28, true},  {0, 0x0200, 0x0200, 28, false}, {0, 0x0002, 0, 0, false}};
    for (auto& c : cases) {
        // The starting values differ from what the last row expects, so a function that left its
        // outputs unwritten on no match would be caught.
        uint8_t code = 99;
        bool pair = true;
        EXPECT_EQ(panel_single_long_dpid(c.ctrl, c.mask, &code, &pair), c.out) << std::hex << c.mask;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(pair, c.pair);
    }
    EXPECT_EQ(panel_knob_level(255), 1000);
    EXPECT_EQ(panel_knob_cct(255), 10000);
    EXPECT_EQ(panel_knob_level(0), 0);
    EXPECT_EQ(panel_knob_cct(0), 1000);
    // The knob's 0 to 255 is scaled with the fraction cut off: 128 * 1000 / 255 = 501.9 gives 501,
    // and 1000 + 128 * 9000 / 255 = 5517.6 gives 5517.
    EXPECT_EQ(panel_knob_level(128), 501);
    EXPECT_EQ(panel_knob_cct(128), 5517);
    cjson_ptr j(cJSON_Parse(panel_udp_text(0x0300, 1, 9, 1, 4, 1, 77, 0, 4).c_str()));
    cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "data"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "cmd")->valuestring, "devStatus");
    EXPECT_STREQ(cJSON_GetObjectItem(d, "devType")->valuestring, "0300");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "property"), "value")->valueint, 77);
}

TEST_F(Panels, ToggleAndLongPressKeepTheirStateInTheTarget) {
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 3), device_parame_t{}, device_data_class{}, 0);
    const panel_t p = panel_id();
    add(p, key_no(1), event(1, TOGGLE_FOLLOW), target(0x0101, 0, 3), level(0));
    add(p, key_no(2), event(2, FOLLOW), target(0x0101, 0, 3), level(0, 0x0180));
    // The event carries mode 0, yet the key toggles: the mode that counts is the one stored with
    // the entry.
    pane_dpid_t press = event(1, 0);
    EXPECT_EQ(panel_action_handle(p, key_no(1), press, 0, 1), 0);
    panel_device_t* t = first_target(p, 1, 1);
    EXPECT_EQ(t->property.value[0], 1);
    // Toggling on from level 0 goes to the full level of 1000, and the next press goes back to 0.
    // The new state is kept in the target's own property, where the following press finds it.
    EXPECT_EQ(t->property.value[1] << 8 | t->property.value[2], 1000);
    EXPECT_FALSE(dali_captured().empty());
    panel_action_handle(p, key_no(1), press, 0, 1);
    EXPECT_EQ(t->property.value[0], 0);
    EXPECT_EQ(t->property.value[1] << 8 | t->property.value[2], 0);

    panel_device_t* l = first_target(p, 2, 2);
    // Repeated long-press events must not change the direction while the key is held. Only event
    // 5, the end of the press, flips ctrlStatus, so the next long press runs the other way.
    for (int i = 0; i < 3; ++i) panel_action_handle(p, key_no(2), event(2, 0), 0, 1);
    EXPECT_EQ(l->ctrlStatus, 0);
    panel_action_handle(p, key_no(2), event(5, 0), 0, 1);
    EXPECT_EQ(l->ctrlStatus, 1);
    EXPECT_EQ(panelKeyLongPressFlag.load(), 0);
    // A disabled key ignores its events.
    set_panel_key_status(p, key_no(1, 0), event(1, PANEL_MODE_NONE));
    panel_action_handle(p, key_no(1), press, 0, 1);
    // The last press left the target off, so an enabled key would have turned it on; still finding
    // 0 shows that the event was ignored.
    EXPECT_EQ(t->property.value[0], 0);
}

TEST_F(Panels, CycleKeysKeepTheirOwnPositionAndSurviveDeletes) {
    for (uint16_t a = 1; a <= 3; ++a)
        insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, a), device_parame_t{}, device_data_class{}, 0);
    const panel_t p = panel_id();
    for (uint16_t a = 1; a <= 3; ++a) add(p, key_no(1), event(1, TOGGLE_CYCLE), target(0x0101, 0, a), level(500));
    // The second key has its own entry and so its own cycleNext, although it shares target 3 with
    // the first key.
    add(p, key_no(2), event(1, TOGGLE_CYCLE), target(0x0101, 0, 3), level(500));
    panel_action_handle(p, key_no(1), event(1, 0), 0, 1);
    // cycleNext is the index of the target for the next press: the first press serves index 0 and
    // leaves 1.
    EXPECT_EQ(entry_of(p, 1, 1)->cycleNext, 1);
    panel_action_handle(p, key_no(2), event(1, 0), 0, 1);
    EXPECT_EQ(entry_of(p, 1, 1)->cycleNext, 1);  // the other key did not move it
    panel_action_handle(p, key_no(1), event(1, 0), 0, 1);
    EXPECT_EQ(entry_of(p, 1, 1)->cycleNext, 2);
    const panel_device_t gone = target(0x0101, 0, 3);
    // Index 2 was due next, but only indexes 0 and 1 remain, so the stored position now lies past
    // the end of the list.
    delete_panel_device(p, key_no(1), event(1), &gone);
    // Takes out the frames of the earlier presses, so that the final check speaks for the last
    // press alone.
    dali_captured();
    panel_action_handle(p, key_no(1), event(1, 0), 0, 1);  // past the end: starts again at the first
    EXPECT_EQ(entry_of(p, 1, 1)->cycleNext, 1);
    EXPECT_FALSE(dali_captured().empty());
}

TEST_F(Panels, NoPanelsAtAllAndUnknownKeys) {
    // With no panels at all the engine returns -1; once one exists, an unknown key or an unknown
    // panel is simply nothing to do and gives 0.
    EXPECT_EQ(panel_action_handle(panel_id(), key_no(1), event(1), 0, 1), -1);
    add(panel_id(), key_no(1), event(1), target(0x0101, 0, 3), level(500));
    EXPECT_EQ(panel_action_handle(panel_id(), key_no(9), event(1), 0, 1), 0);
    EXPECT_EQ(panel_action_handle(panel_id(0x0304, 0, 6), key_no(1), event(1), 0, 1), 0);
    // A long-press end on a key without a long-press entry leaves nothing running.
    EXPECT_EQ(panel_action_handle(panel_id(), key_no(1), event(5), 0, 1), 0);
    EXPECT_EQ(panelKeyLongPressFlag.load(), 0);
}

}  // namespace
