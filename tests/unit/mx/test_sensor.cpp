// Single-bus sensor model and database: the link count, namesakes of two gateways, outputs per
// owning gateway, the restart round trip of a rich rule against a real "/sensor.db", the default
// parameter push, the read replies' renderings and the clean-up of a reset gateway's rows.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "board/board.h"
#include "device_support.h"
#include "group/group.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

using namespace devtest;

// The fixture writes kOwn into boardSn, so records under it belong to this gateway, while kOther
// stands for a second gateway on the same site.
const char* kOwn = "001A2B3C4D5E";
const char* kOther = "00AABBCCDDEE";

// Fills just the fields that identify a sensor and leaves the rest zero, pointers included. In the
// tests that use it, the high byte of addr carries the instance: 0x0305 is read back as address 5,
// instance 3. The 12-character serial leaves four of the 16 bytes that strncpy writes at zero,
// which terminates the string.
sensor_t key(uint16_t type, uint16_t addr, const char* sn = kOwn, uint16_t ch = 0) {
    sensor_t s{};
    s.devType = type;
    s.address = addr;
    s.channel = ch;
    std::strncpy(reinterpret_cast<char*>(s.gwSn), sn, 16);
    return s;
}
// With lo and hi left at 0 the event carries no light range; the read reply then shows [0, 0].
sensorDpid_t dp(uint8_t d, uint16_t lo = 0, uint16_t hi = 0) {
    sensorDpid_t x{};
    x.dpid = d;
    x.luxValue[0] = lo;
    x.luxValue[1] = hi;
    return x;
}
// The serial here names the gateway of the driven device, not that of the sensor; the rows keep it
// in gwobjSn, next to the sensor's own gwsn. proDpid stays 0, so a caller whose reply must show a
// property has to set its bit.
outObj_t out(uint16_t type, uint16_t addr, const char* sn = kOwn) {
    outObj_t o{};
    o.devType = type;
    o.address = addr;
    std::strncpy(reinterpret_cast<char*>(o.gwSn), sn, 16);
    return o;
}
link_sensor_t lnk(uint16_t addr, uint8_t status, const char* sn = kOwn) {
    link_sensor_t l{};
    l.devType = SENSOR_TYPE_OCCUPY;
    l.address = addr;
    l.status = status;
    std::strncpy(reinterpret_cast<char*>(l.gwSn), sn, 16);
    return l;
}
// The values are appended through valueNum, so the count always matches the list; the caller must
// not pass more than value can hold. A second condition of one type needs its own addr here, as
// the default is 1. The serial is kOwn even when the condition is attached to another gateway's
// sensor.
runCondition_t cond(uint16_t type, uint8_t d, std::initializer_list<uint32_t> v, uint16_t addr = 1) {
    runCondition_t c{};
    c.devType = type;
    c.dpid = d;
    c.address = addr;
    std::strncpy(reinterpret_cast<char*>(c.gwSn), kOwn, 16);
    for (uint32_t x : v) c.value[c.valueNum++] = x;
    return c;
}

// Each test runs against a real database file and the global sensor list. The board serial is set
// before the database is opened and the list loaded, so that own and other sensors can be told
// apart from the start. The sent frames are cleared last, which keeps start-up traffic out of a
// test's expectations.
class Sensor : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        std::strcpy(board_common_infor.boardSn, kOwn);
        sensor_db_init();
        sensor_gloable_init();
        clear_sent();
    }
    void TearDown() override {
        sensor_init();
        sensor_db_close_for_test();
        Fixture::TearDown();
    }
    // Repeats the start-up order on the database that is already there: nothing here deletes rows,
    // so whatever a test left in the tables is what gets loaded. Fixture::SetUp is not run again.
    void restart() {
        sensor_init();
        sensor_db_close_for_test();
        sensor_db_init();
        sensor_gloable_init();
    }
    // Returns the first column of the first row, or -1 when the statement does not compile or
    // gives no row. A wrong table name therefore fails a check for 0 instead of passing it.
    // sqlite3_finalize accepts the null statement that a failed prepare leaves.
    int rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(sensorSql, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    // The copy is shallow: sensorDpid and the lists below it still point into the live model after
    // the lock is released. Fetch a new copy after a delete instead of following old pointers. A
    // sensor that is not found comes back as an all-zero record. The mutex is not recursive, so a
    // caller must not hold it.
    sensor_t copy_of(const sensor_t& k) {
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
            if (sensor_same(*s, k)) return *s;
        return sensor_t{};
    }
    // A sensor as "addSensorObj" stores it.
    void add(const sensor_t& s, uint8_t dpid = 0) {
        // The list and the tables are written by separate calls, so both are needed for a sensor
        // that survives restart(). Calling this again with another dpid adds that event to the
        // same sensor.
        sensor_t on = s;
        on.status = 1;
        Sensor_insert_db(on);
        insert_Sensor(on, dp(dpid), INSERT_DB);
        // Dpid 0 means no event, so no dpid row is written for it.
        if (dpid != 0) SensorDpid_insert_db(on, dp(dpid));
    }
    // Takes over the reply text and frees it after copying, so callers can pass a call's result
    // straight in. A null reply becomes an empty string.
    static std::string text(char* t) {
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }
};

TEST_F(Sensor, LinkFlagCountsTheEnabledLinksWhateverTheOrderOfChanges) {
    // The linked sensor comes first in the list, so its host is met after its own record.
    const sensor_t host = key(SENSOR_TYPE_OCCUPY, 1), linked = key(SENSOR_TYPE_OCCUPY, 2);
    add(linked, 1);
    add(host, 1);
    struct Step {
        const char* what;
        std::function<void()> run;
        // Bit 0 is the host's own enabled state; the bits above it are filled from the bottom, one
        // for each enabled link. Host on with two links gives 1 + 2 + 4 = 0x7. The bits count
        // links and do not name them: when link 2 goes off, link 3 alone still gives 0x3.
        uint32_t flag;
    } steps[] = {
        {"first enabled link", [&] { insert_sensor_link(host, lnk(2, 1), INSERT_DB); }, 0x3},
        {"second enabled link", [&] { insert_sensor_link(host, lnk(3, 1), INSERT_DB); }, 0x7},
        {"the same link again changes nothing", [&] { insert_sensor_link(host, lnk(3, 0), INSERT_DB); }, 0x7},
        {"a disabled link takes no other link's bit", [&] { insert_sensor_link(host, lnk(4, 0), INSERT_DB); }, 0x7},
        {"the linked sensor enabled again counts once",
         [&] {
             // add() has already enabled this sensor, so the call repeats a state that is counted;
             // a plain increment would give 0xF.
             sensor_t s = linked;
             s.status = 1;
             set_sensor_onoff(s, 1);
         },
         0x7},
        {"the linked sensor disabled",
         [&] {
             // The change is made on the linked sensor itself, and the host's flag has to follow
             // it although the host is not named in the call.
             sensor_t s = linked;
             s.status = 0;
             set_sensor_onoff(s, 1);
         },
         0x3},
        {"disabling it twice takes no second bit",
         [&] {
             sensor_t s = linked;
             s.status = 0;
             set_sensor_onoff(s, 1);
         },
         0x3},
        {"the host itself disabled keeps only its links", [&] {
             // Clears bit 0 and leaves the bit of link 3: 0x3 becomes 0x2.
             sensor_t s = host;
             s.status = 0;
             set_sensor_onoff(s, 1);
         },
         0x2},
        {"a restart counts each enabled link once", [&] { restart(); }, 0x2},
        {"deleting a link that is not there", [&] { delete_sensor_link(host, lnk(9, 1)); }, 0x2},
        {"deleting the enabled link", [&] { delete_sensor_link(host, lnk(3, 1)); }, 0x0},
    };
    // The steps build on one another: each expected flag assumes the changes before it, so a step
    // cannot be moved or dropped without working out the later ones again.
    for (const Step& st : steps) {
        st.run();
        EXPECT_EQ(copy_of(host).LinkFlag, st.flag) << st.what;
    }
    EXPECT_EQ(copy_of(linked).LinkFlag, 0u) << "the linked sensor's own record follows its state";
    // Links 2, 3 and 4 were stored and 3 was deleted, which leaves 2 and 4; the delete of link 9
    // matched nothing. Disabled links keep their rows.
    EXPECT_EQ(rows("select count(*) from linkSensorTable"), 2);
    EXPECT_EQ(rows("select status from linkStatus where address=2"), 0);
}

TEST_F(Sensor, EveryDeleteRemovesTheRecordOfItsOwnGatewayOnly) {
    // The two keys differ in the serial alone. The other gateway's sensor is added first, so a
    // search by type, channel and address would meet it before the one to be deleted.
    const sensor_t mine = key(SENSOR_TYPE_OCCUPY, 5), theirs = key(SENSOR_TYPE_OCCUPY, 5, kOther);
    for (const sensor_t& s : {theirs, mine}) {
        add(s, 2);
        insert_Sensor_obj(s, dp(2), out(0x0101, 7), INSERT_DB);
        insert_sensor_link(s, lnk(9, 1), INSERT_DB);
        set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 60, 60}, INSERT_DB);
    }
    delete_sensor_all(mine);
    // -1 says that no such sensor exists, as opposed to 0 for a disabled one.
    EXPECT_EQ(get_sensor_status(SENSOR_TYPE_OCCUPY, 0, 5, kOwn), -1);
    EXPECT_EQ(get_sensor_status(SENSOR_TYPE_OCCUPY, 0, 5, kOther), 1);
    // The calls above put one row per gateway into each of these tables, so a count of 1 shows
    // that the other gateway's row was neither deleted nor doubled.
    for (const char* t : {"sensorTable", "dpidTable", "outputTable", "linkSensorTable", "sensorMode"})
        EXPECT_EQ(rows(std::string("select count(*) from ") + t + " where gwsn='" + kOther + "'"), 1) << t;
    EXPECT_EQ(rows(std::string("select count(*) from sensorTable where gwsn='") + kOwn + "'"), 0);
    // Both sensors drive an output with kOwn as its gateway, so a delete keyed on gwobjSn would
    // take the other sensor's output too. The owner's gwsn has to decide.
    EXPECT_EQ(rows(std::string("select count(*) from outputTable where gwsn='") + kOwn + "'"), 0);
}

TEST_F(Sensor, OutputsAreGroupedByTheirGatewayAndUpdatedInTheirOwnGroup) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1);
    add(s, 2);
    outObj_t here = out(0x0101, 7), there = out(0x0101, 7, kOther);
    // Bit 0x2 marks the brightness as a property in use; the two outputs start equal except for
    // their gateway.
    here.proDpid = there.proDpid = 0x2;
    here.brightness = there.brightness = 100;
    insert_Sensor_obj(s, dp(2), here, INSERT_DB);
    insert_Sensor_obj(s, dp(2), there, INSERT_DB);
    // The same device inserted again must update its row in place, which is why the table still
    // holds two rows below.
    here.brightness = 900;
    insert_Sensor_obj(s, dp(2), here, INSERT_DB);
    EXPECT_EQ(rows("select count(*) from outputTable"), 2);
    EXPECT_EQ(rows(std::string("select dimmer from outputTable where gwobjSn='") + kOther + "'"), 100)
        << "the same device under another gateway keeps its value";
    EXPECT_EQ(rows(std::string("select dimmer from outputTable where gwobjSn='") + kOwn + "'"), 900);
    delete_sensor_device(s, dp(2), &there);
    EXPECT_EQ(rows("select count(*) from outputTable"), 1);
    EXPECT_EQ(rows(std::string("select count(*) from outputTable where gwobjSn='") + kOwn + "'"), 1);
    // The event list has a single entry, as add() created dpid 2 alone, so its head is the event
    // under test.
    sensor_t m = copy_of(s);
    ASSERT_NE(m.sensorDpid, nullptr);
    const sensorDpid_t* d2 = m.sensorDpid;
    ASSERT_NE(d2->sensorGwobj, nullptr);
    EXPECT_EQ(d2->sensorGwobj->next, nullptr) << "the emptied group is gone";
    // A null output removes every output of the event, whatever its gateway.
    delete_sensor_device(s, dp(2), nullptr);
    EXPECT_EQ(copy_of(s).sensorDpid->sensorGwobj, nullptr);
    EXPECT_EQ(rows("select count(*) from outputTable"), 0);
}

TEST_F(Sensor, ARichRuleComesBackUnchangedAfterARestart) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 0x0305), remote = key(SENSOR_TYPE_OCCUPY, 4, kOther);
    for (uint8_t d = 1; d <= 3; ++d) {  // the event dpids every stored sensor has
        add(s, d);
        add(remote, d);
    }
    // Dpid 2 exists already from the loop; inserting it again gives it the range 20 to 300. List
    // and row are again written separately, or the range would be lost at the restart.
    insert_Sensor(s, dp(2, 20, 300), INSERT_DB);
    SensorDpid_insert_db(s, dp(2, 20, 300));
    insert_Sensor(s, dp(4), INSERT_DB);
    SensorDpid_insert_db(s, dp(4));
    // Two time conditions of one event and a light-level bound.
    insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 2, {0x08001230}), INSERT_DB);
    // A time condition can hold two values; both must come back. The first, 52200, is a time of
    // day in seconds: 14 * 3600 + 30 * 60, or 14:30.
    insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 1, {52200, 3600}, 2), INSERT_DB);
    insert_Sensor_condition(s, dp(2), cond(SENSOR_TYPE_LIGHT, 3, {100, 500}, 9), INSERT_DB);
    outObj_t a = out(0x0102, 7), g = out(SENSOR_OUT_GROUP, 3, kOther);
    // The device output uses brightness (0x2) and colour (0x2000), while the group output on the
    // other gateway uses just the switch state (0x1). Together they cover the different property
    // kinds.
    a.proDpid = 0x2 | 0x2000;
    a.brightness = 650;
    std::strcpy(reinterpret_cast<char*>(a.colour), "00FF03E803E8");
    g.proDpid = 0x1;
    g.status = 1;
    insert_Sensor_obj(s, dp(2), a, INSERT_DB);
    insert_Sensor_obj(s, dp(2), g, INSERT_DB);
    insert_sensor_link(s, lnk(4, 1, kOther), INSERT_DB);
    set_sensor_mode(s, sensor_mode_t{SENOSR_MODE_MANUAL_DELAY, 45, 45}, INSERT_DB);
    // Comparing the rendered text checks the order of events, conditions and outputs as well as
    // their values, so a load that returns them in a different order fails too.
    const std::string before = text(sensor_read_text(s, "m"));
    const std::string remote_before = text(sensor_read_text(remote, "m"));
    restart();
    EXPECT_EQ(text(sensor_read_text(s, "m")), before);
    EXPECT_EQ(text(sensor_read_text(remote, "m")), remote_before);
    // These two flags do not appear in the reply text, so they need checks of their own. They are
    // derived again from the stored rule at load.
    EXPECT_EQ(copy_of(s).sendMulicastFlag, 1) << "an output on another gateway";
    EXPECT_EQ(copy_of(s).luxRunFlag, 1) << "a stored range";
    // Only this gateway's sensor is registered, with its instance.
    public_device_t* own = find(SENSOR_TYPE_OCCUPY, 0x0305);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->mDeviceInfor.instanceNo, 3);
    // Address 4 exists just under kOther, and a sensor of another gateway must not become a local
    // device.
    EXPECT_EQ(find(SENSOR_TYPE_OCCUPY, 4), nullptr);
}

TEST_F(Sensor, ClearingAResetGatewayLeavesNoRowsThatWouldComeBack) {
    const sensor_t theirs = key(SENSOR_TYPE_OCCUPY, 5, kOther), mine = key(SENSOR_TYPE_OCCUPY, 6);
    for (const sensor_t& s : {theirs, mine}) {
        add(s, 2);
        // The time condition is stored in conditionTable and the light condition in
        // condIllumTable, so both are needed to give each table a row.
        insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 2, {0x08001230}), INSERT_DB);
        insert_Sensor_condition(s, dp(2), cond(SENSOR_TYPE_LIGHT, 3, {1, 2}, 9), INSERT_DB);
        insert_sensor_link(s, lnk(9, 1), INSERT_DB);
        set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 60, 60}, INSERT_DB);
    }
    // The rows and the list are cleared by separate calls. The second one returns 1 when it
    // removed something and 0 when nothing of that gateway was left.
    clear_sensor_db_byGwsn(kOther);
    EXPECT_EQ(delete_sensor_data_byGwsn(kOther), 1);
    EXPECT_EQ(delete_sensor_data_byGwsn(kOther), 0);
    for (const char* t : {"sensorTable", "dpidTable", "conditionTable", "condIllumTable", "linkSensorTable", "sensorMode"}) {
        // The conditions themselves name kOwn as their gateway, so the rows must be matched by the
        // gateway of the sensor that owns them.
        EXPECT_EQ(rows(std::string("select count(*) from ") + t + " where gwsn='" + kOther + "'"), 0) << t;
        EXPECT_EQ(rows(std::string("select count(*) from ") + t + " where gwsn='" + kOwn + "'"), 1) << t;
    }
    // Re-added with the same key, the sensor starts bare.
    add(theirs, 2);
    // Loading from the tables is what would bring a leftover row back: a stale condition on dpid 2
    // would attach itself to the newly added event.
    restart();
    const std::string r = text(sensor_read_text(theirs, nullptr));
    EXPECT_EQ(r.find("runCondition\":\t[{"), std::string::npos) << r;
    EXPECT_NE(r.find("\"linkSensor\":\t[]"), std::string::npos) << r;
}

TEST_F(Sensor, ConditionDeletesReachTheRowsTheyNameAndTheMarkerReachesAll) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1);
    add(s, 1);
    // The two differ in address and dpid, so the delete of t1 has a neighbour of the same type
    // that it must not touch.
    const runCondition_t t1 = cond(SENSOR_COND_TIME, 1, {100}), t2 = cond(SENSOR_COND_TIME, 2, {0x01020304}, 2);
    insert_Sensor_condition(s, dp(1), t1, INSERT_DB);
    insert_Sensor_condition(s, dp(1), t2, INSERT_DB);
    insert_Sensor_condition(s, dp(1), cond(SENSOR_TYPE_LIGHT, 3, {1, 2}, 9), INSERT_DB);
    insert_Sensor_condition(s, dp(1), cond(SENSOR_TYPE_LIGHT, 3, {1, 2}, 10), INSERT_DB);
    EXPECT_EQ(rows("select count(*) from conditionTable"), 2) << "two time conditions of one event are both kept";
    // The row and the list entry are deleted by separate calls, and both are given the full
    // condition as the key.
    Sensor_delete_condition_db(s, dp(1), t1);
    delete_sensor_condition(s, dp(1), &t1);
    EXPECT_EQ(rows("select count(*) from conditionTable where devDpid=2"), 1);
    EXPECT_EQ(rows("select count(*) from conditionTable"), 1);
    // Address 0xFF is the marker for every condition of the event. It empties both tables although
    // devType names the light type; for the list, a null condition has the same meaning.
    runCondition_t all{};
    all.address = 0xFF;
    all.devType = SENSOR_TYPE_LIGHT;
    Sensor_delete_condition_db(s, dp(1), all);
    delete_sensor_condition(s, dp(1), nullptr);
    EXPECT_EQ(rows("select count(*) from conditionTable"), 0);
    EXPECT_EQ(rows("select count(*) from condIllumTable"), 0);
    EXPECT_EQ(copy_of(s).sensorDpid->runCondition, nullptr);
}

TEST_F(Sensor, ReadRepliesRenderTheRuleAsClientsExpect) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 0x0305);
    add(s, 2);
    // A time range packs one number per byte: 0x08, 0x00, 0x12, 0x30 are 8, 0, 18 and 48, shown as
    // 08:00-18:48. The single value 52200 below is shown as 14:30:00 instead. The condition's
    // dpid, 2 or 1, selects the form.
    insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 2, {0x08001230}), INSERT_DB);
    insert_Sensor_condition(s, dp(2), cond(SENSOR_COND_TIME, 1, {52200}, 2), INSERT_DB);
    outObj_t o = out(0x0101, 7);
    // The bits choose which properties are listed: 0x2 gives dpid 22 with the brightness, 0x2000
    // gives dpid 24 with the colour string. The switch state is left out because bit 0x1 is not
    // set.
    o.proDpid = 0x2000 | 0x2;
    o.brightness = 500;
    std::strcpy(reinterpret_cast<char*>(o.colour), "ABCDEF012345");
    insert_Sensor_obj(s, dp(2), o, INSERT_DB);
    set_sensor_mode(s, sensor_mode_t{SENOSR_MODE_MANUAL_DELAY, 30, 30}, 0);
    // The whole text is compared, so the order of keys, the tabs and the number types are part of
    // what is fixed here. devType and address are split from the key: 0x0305 gives the suffix 03
    // and the address 5.
    const std::string want = std::string(R"({
	"cmd":	"readSensorRes",
	"gwSn":	")") + kOwn + R"(",
	"msgId":	"r1",
	"devType":	"020103",
	"channel":	0,
	"address":	5,
	"mode":	{
		"timeValue":	30
	},
	"linkSensor":	[],
	"data":	[{
			"dpid":	2,
			"luxRange":	[0, 0],
			"runCondition":	[{
					"gwSn":	")" + kOwn + R"(",
					"devType":	"0701",
					"channel":	0,
					"address":	1,
					"dpid":	2,
					"value":	["08:00-18:48"]
				}, {
					"gwSn":	")" + kOwn + R"(",
					"devType":	"0701",
					"channel":	0,
					"address":	2,
					"dpid":	1,
					"value":	["14:30:00"]
				}],
			"outputObj":	[{
					"devType":	"0101",
					"channel":	0,
					"address":	7,
					"gwSnObj":	")" + kOwn + R"(",
					"property":	[{
							"dpid":	22,
							"dataType":	"uint16",
							"value":	500
						}, {
							"dpid":	24,
							"dataType":	"string",
							"value":	"ABCDEF012345"
						}]
				}]
		}],
	"enable":	true
})";
    EXPECT_EQ(text(sensor_read_text(s, "r1")), want);
    // A sensor the model does not hold: empty parts, enable from the stored rows.
    const sensor_t gone = key(SENSOR_TYPE_OCCUPY, 9);
    // Writes the row alone, so the list knows nothing of this sensor and the enabled state has to
    // come from the table.
    Sensor_insert_db(gone);  // status 0
    const std::string r = text(sensor_read_text(gone, nullptr));
    EXPECT_NE(r.find("\"mode\":\t{\n\t}"), std::string::npos) << r;
    EXPECT_NE(r.find("\"data\":\t[]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"enable\":\tfalse"), std::string::npos) << r;
    // A null message id leaves the key out of this reply.
    EXPECT_EQ(r.find("msgId"), std::string::npos) << r;
    EXPECT_EQ(text(sensor_onoff_text(gone, nullptr)),
              std::string("{\n\t\"cmd\":\t\"getSensorOnOffRes\",\n\t\"gwSn\":\t\"") + kOwn + "\"\n}");
}

TEST_F(Sensor, DefaultParametersGoToASensorWithoutAStoredSet) {
    struct Case {
        const char* what;
        uint16_t type, addr;
        uint8_t instance;
        bool stored;
        // Each string is the frame count followed by three-byte frames. In the last occupancy
        // entry, 00 03 is the count, C1 30 0A loads the value 10, and 0B 01 26 is sent twice: 0B
        // is address 5 * 2 + 1, 01 the instance.
        std::vector<std::string> frames;  // DALI-2 frame lists after the start pair and code
    } cases[] = {
        {"occupancy sensor: hold, report, dead time, coverage, sensitivity", SENSOR_TYPE_OCCUPY, 5, 1, false,
         {"00 03 C1 30 00 0B 01 21 0B 01 21", "00 03 C1 30 03 0B 01 22 0B 01 22", "00 03 C1 30 03 0B 01 23 0B 01 23",
          "00 03 C1 30 03 0B 01 25 0B 01 25", "00 03 C1 30 0A 0B 01 26 0B 01 26"}},
        {"light sensor: report and dead time", SENSOR_TYPE_LIGHT, 6, 2, false,
         {"00 03 C1 30 03 0D 02 30 0D 02 30", "00 03 C1 30 03 0D 02 32 0D 02 32"}},
        {"the last record of the list is found: nothing sent", SENSOR_TYPE_LIGHT, 6, 2, true, {}},
    };
    for (const Case& c : cases) {
        clear_sent();
        sensor_argv_t a{};
        a.devType = c.type;
        a.address = c.addr;
        a.instanceNo = c.instance;
        // Returns 1 when a set is stored. Otherwise it returns 0, sends the defaults and stores
        // them, so the third case, which repeats the second's key, finds a set and sends nothing.
        // The cases depend on this order.
        EXPECT_EQ(judge_sensor_argv(a), c.stored ? 1 : 0) << c.what;
        std::vector<std::string> got;
        // Skips the two start bytes, the two code bytes and the two length bytes, and drops the
        // last four bytes of the frame.
        for (const Sent& f : sent()) got.push_back(hex(Bytes(f.frame.begin() + 6, f.frame.end() - 4)));
        EXPECT_EQ(got, c.frames) << c.what;
        sensor_argv_t v{};
        ASSERT_TRUE(find_sensor_argv(c.type, 0, c.addr, &v)) << c.what;
        EXPECT_EQ(v.occpyTime, 0);
        EXPECT_EQ(v.downTime, 3);
        EXPECT_EQ(v.sensitivity, 10);
    }
    EXPECT_EQ(rows("select count(*) from sensorParamer"), 2);
    // No set is stored for address 2, and the reply then shows 3, 3 and 5, which are not the
    // values the push stores (occpyTime 0, downTime 3). Here a null message id gives an empty
    // msgId instead of leaving it out.
    const std::string r = text(sensor_argv_text(sensor_argv_t{0, 0, SENSOR_TYPE_OCCUPY, 0, 0x0102, 0, 0, 0, 0, 0, nullptr}, nullptr));
    EXPECT_NE(r.find("\"msgId\":\t\"\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"dataType\":\t\"020101\",\n\t\"channel\":\t0,\n\t\"address\":\t2"), std::string::npos) << r;
    EXPECT_NE(r.find("\"occpyTime\":\t3,\n\t\t\"reportTime\":\t3,\n\t\t\"downTime\":\t5"), std::string::npos) << r;
}

TEST_F(Sensor, TriggerCountsOfADayAddUpInOneRow) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1);
    // A day without a row reads as 0, not as an error.
    EXPECT_EQ(get_sensor_trigger_value(s, 2026, 12, 1), 0);
    // Each update adds to the day's total: 0 + 4 + 3 = 7. The first one, with 0, must not stop
    // later ones from counting.
    sensor_trigger_update_db(s, 2026, 12, 1, 0);
    sensor_trigger_update_db(s, 2026, 12, 1, 4);
    sensor_trigger_update_db(s, 2026, 12, 1, 3);
    EXPECT_EQ(get_sensor_trigger_value(s, 2026, 12, 1), 7);
    EXPECT_EQ(rows("select count(*) from msTriggerTable"), 1);
}

TEST_F(Sensor, HandControlSuspendsOrRearmsTheSensorByItsMode) {
    struct Case {
        const char* what;
        char mode;
        int time;
        uint16_t level;
        uint8_t runStatus;
        char modeAfter;
        // The expected hold times: first comes from the condition on dpid 1 and end from the one
        // on dpid 3. A value of 7 means the hand control left the time as the test had set it.
        uint32_t first, end;
    } cases[] = {
        {"auto: suspended, holds reloaded", SENSOR_MODE_AUTO, 600, 500, SENSOR_RUN_STATUS_SUSPEND, SENSOR_MODE_AUTO, 90,
         120},
        {"auto without time: idle", SENSOR_MODE_AUTO, 0, 500, SENSOR_RUN_STATUS_IDLE, SENSOR_MODE_AUTO, 7, 7},
        {"manual, switched on: suspended", SENSOR_MODE_MANUAL, 30, 500, SENSOR_RUN_STATUS_SUSPEND, SENSOR_MODE_MANUAL,
         7, 7},
        {"manual, switched off: manual delay", SENSOR_MODE_MANUAL, 30, 0, SENSOR_RUN_STATUS_SUSPEND,
         SENOSR_MODE_MANUAL_DELAY, 7, 7},
        {"manual without time, switched off: works again", SENSOR_MODE_MANUAL, 0, 0, SENSOR_RUN_STATUS_ENABLE,
         SENSOR_MODE_MANUAL, 0, 0},
        {"ordinary: nothing", SENSOR_MODE_ORDINARY, 30, 500, 9, SENSOR_MODE_ORDINARY, 7, 7},
    };
    // Every case gets its own address, so no state of an earlier sensor can reach a later case.
    uint16_t addr = 1;
    for (const Case& c : cases) {
        const sensor_t s = key(SENSOR_TYPE_OCCUPY, addr);
        for (uint8_t d = 1; d <= 3; ++d) add(s, d);
        insert_Sensor_condition(s, dp(1), cond(SENSOR_COND_TIME, 1, {90}), 0);
        insert_Sensor_condition(s, dp(3), cond(SENSOR_COND_TIME, 1, {120}), 0);
        set_sensor_mode(s, sensor_mode_t{c.mode, c.time, c.time}, 0);
        {
            std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
            for (sensor_t* r = pulbicSenor.sensor; r; r = r->next)
                if (sensor_same(*r, s)) {
                    // Values that no expected change produces: 9 as the run status and 7 as both
                    // times. If they are still there afterwards, the field was not touched.
                    r->runStatus = 9;
                    r->runTimeFirst = r->runTimeEnd = 7;
                }
        }
        sensor_strategy_t rec{};
        rec.address = addr;
        rec.devType = SENSOR_TYPE_OCCUPY;
        // The level tells the two kinds of hand control apart: 0 is a switch-off, a higher value a
        // switch-on.
        rec.brightness = c.level;
        std::strcpy(reinterpret_cast<char*>(rec.gwSn), kOwn);
        add_sensor_strategy_data(rec);
        EXPECT_EQ(set_sensor_strategy(), 1) << c.what;
        const sensor_t r = copy_of(s);
        EXPECT_EQ(r.runStatus, c.runStatus) << c.what;
        EXPECT_EQ(r.sensor_mode.type, c.modeAfter) << c.what;
        EXPECT_EQ(r.runTimeFirst, c.first) << c.what;
        EXPECT_EQ(r.runTimeEnd, c.end) << c.what;
        EXPECT_EQ(public_sensor_strategy.sensor_strategy, nullptr) << c.what << ": the record is gone";
        ++addr;
    }
}

TEST_F(Sensor, OverridesCoalesceWaitForABusySensorAndLeaveOtherGateways) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1);
    add(s, 1);
    // Manual mode without a time makes the level visible in the result: at level 0 the sensor
    // would go back to work, at 800 it is suspended.
    set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_MANUAL, 0, 0}, 0);
    sensor_strategy_t mine{}, theirs{};
    mine.address = theirs.address = 1;
    mine.devType = theirs.devType = SENSOR_TYPE_OCCUPY;
    // Here mine carries the other gateway's serial and theirs that of the board. The one with
    // kOther is queued first, so it is handled first.
    std::strcpy(reinterpret_cast<char*>(mine.gwSn), kOther);
    std::strcpy(reinterpret_cast<char*>(theirs.gwSn), kOwn);
    mine.brightness = 0;
    add_sensor_strategy_data(mine);
    add_sensor_strategy_data(theirs);
    theirs.brightness = 800;  // a second hand control of the same sensor only takes the new level
    add_sensor_strategy_data(theirs);
    // While the sensor lock is held, the call still returns 1 but handles nothing: both records
    // stay queued for a later pass.
    entry_lock_sensor();
    EXPECT_EQ(set_sensor_strategy(), 1);
    entry_unlock_sensor();
    ASSERT_NE(public_sensor_strategy.sensor_strategy, nullptr);
    ASSERT_NE(public_sensor_strategy.sensor_strategy->next, nullptr) << "a busy sensor keeps the record";
    EXPECT_EQ(set_sensor_strategy(), 1);  // the other gateway's record: no such sensor here
    ASSERT_NE(public_sensor_strategy.sensor_strategy, nullptr);
    EXPECT_EQ(public_sensor_strategy.sensor_strategy->next, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(public_sensor_strategy.sensor_strategy->gwSn), kOwn)
        << "the record of the same address on this gateway stays queued";
    EXPECT_EQ(public_sensor_strategy.sensor_strategy->brightness, 800);
    // The last record is applied with the level 800 that replaced its first one, which is why the
    // sensor ends up suspended and not enabled.
    EXPECT_EQ(set_sensor_strategy(), 1);
    EXPECT_EQ(copy_of(s).runStatus, SENSOR_RUN_STATUS_SUSPEND);
    // 0 tells the caller that the queue is empty.
    EXPECT_EQ(set_sensor_strategy(), 0);
}

TEST_F(Sensor, EnablingSendsTheInstanceFramesAndCreatesOnlyWhatItShould) {
    struct Case {
        const char* what;
        uint16_t type;
        uint8_t status;
        // The first two bytes count the frames and each frame has three bytes: 0B is address 5 * 2
        // + 1, 02 the instance. 62 enables and 63 disables the instance, each sent twice; 68 sets
        // the event filter from the value loaded by C1 30. Switching an occupancy sensor off
        // leaves its filter alone, while a light sensor's is set to 0.
        std::vector<std::string> frames;
    } cases[] = {
        {"occupancy sensor on: enable and all events", SENSOR_TYPE_OCCUPY, 1,
         {"00 02 0B 02 62 0B 02 62", "00 03 C1 30 1F 0B 02 68 0B 02 68"}},
        {"occupancy sensor off: disable only", SENSOR_TYPE_OCCUPY, 0, {"00 02 0B 02 63 0B 02 63"}},
        {"light sensor on: filter 1", SENSOR_TYPE_LIGHT, 1,
         {"00 02 0B 02 62 0B 02 62", "00 03 C1 30 01 0B 02 68 0B 02 68"}},
        {"light sensor off: filter 0", SENSOR_TYPE_LIGHT, 0,
         {"00 02 0B 02 63 0B 02 63", "00 03 C1 30 00 0B 02 68 0B 02 68"}},
    };
    for (const Case& c : cases) {
        clear_sent();
        sensor_t s = key(c.type, 5);
        s.status = c.status;
        set_sensor_onoff_by_panel(s, 0, 2);
        std::vector<std::string> got;
        for (const Sent& f : sent()) got.push_back(hex(Bytes(f.frame.begin() + 6, f.frame.end() - 4)));
        EXPECT_EQ(got, c.frames) << c.what;
    }
    EXPECT_EQ(get_sensor_status(SENSOR_TYPE_OCCUPY, 0, 5, kOwn), -1) << "type 0 creates nothing";
    // An identity that is only a link: the device's own control creates no sensor, a command does.
    const sensor_t host = key(SENSOR_TYPE_OCCUPY, 1);
    add(host, 1);
    insert_sensor_link(host, lnk(7, 1), INSERT_DB);
    sensor_t linked = key(SENSOR_TYPE_OCCUPY, 7);
    linked.status = 0;
    set_sensor_onoff_by_panel(linked, 1, 0);
    EXPECT_EQ(get_sensor_status(SENSOR_TYPE_OCCUPY, 0, 7, kOwn), -1);
    // The host's flag still follows the linked device: 0x3 with the link enabled, 0x1 once it is
    // off, although no sensor record was created.
    EXPECT_EQ(copy_of(host).LinkFlag, 0x1u);
    // The command, unlike the device's own control, creates the sensor and its row, with the state
    // 0 it was given.
    set_sensor_onoff(linked, 1);
    EXPECT_EQ(get_sensor_status(SENSOR_TYPE_OCCUPY, 0, 7, kOwn), 0);
    EXPECT_EQ(rows("select count(*) from sensorTable where address=7"), 1);
}

TEST_F(Sensor, RouteHelpersResetRestoreAndFilterReports) {
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1), quiet = key(SENSOR_TYPE_OCCUPY, 2);
    for (uint8_t d = 1; d <= 3; ++d) {
        add(s, d);
        add(quiet, d);
    }
    insert_Sensor_condition(s, dp(1), cond(SENSOR_COND_TIME, 1, {90}), INSERT_DB);
    insert_Sensor_condition(quiet, dp(1), cond(SENSOR_COND_TIME, 1, {0}), INSERT_DB);
    // A report is held back (0) just for dpid 1 of sensor 1, whose time condition is 90. An event
    // without a condition, a condition of 0 and an unknown sensor 9 all let the report through.
    struct Case {
        uint16_t addr;
        uint8_t dpid;
        int report;
    } cases[] = {{1, 1, 0}, {1, 3, 1}, {2, 1, 1}, {9, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(sensorMove_is_report_status(SENSOR_TYPE_OCCUPY, 0, c.addr, c.dpid), c.report)
            << c.addr << "/" << int(c.dpid);
    // A stored remaining time puts the sensor back into its suspension at the next start.
    insert_sensor_mode_remaintime(s, 250);
    // Replaces the 250 stored before it, so the sensor keeps one row and restarts with 240.
    insert_sensor_mode_remaintime(s, 240);
    // A remaining time of 0 is stored as a row too, but does not suspend the sensor at the
    // restart.
    insert_sensor_mode_remaintime(quiet, 0);
    restart();
    EXPECT_EQ(copy_of(s).runStatus, SENSOR_RUN_STATUS_SUSPEND);
    EXPECT_EQ(copy_of(s).sensor_mode.timeValueOld, 240);
    EXPECT_EQ(copy_of(quiet).runStatus, SENSOR_RUN_STATUS_IDLE);
    EXPECT_EQ(rows("select count(*) from tb_sensor_mode_Remainingtime"), 2);
    {
        // The block ends the lock before the calls that follow, as copy_of() takes the same
        // non-recursive mutex. The head of the list is taken to be s, which was added first.
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        pulbicSenor.sensor->runTimeFirst = 5;
        pulbicSenor.sensor->threeStepStatus = SENSOR_INVALID;
    }
    EXPECT_EQ(set_sensor_init(), 1);
    EXPECT_EQ(copy_of(s).runTimeFirst, 0u);
    EXPECT_EQ(copy_of(s).threeStepStatus, 0);
    EXPECT_EQ(copy_of(s).runStatus, SENSOR_RUN_STATUS_SUSPEND) << "the suspension is not part of the reset";
}

}  // namespace

// An occupied event driving a group and a scene binds the sensor to each of their members on
// its channel, so that a hand control of any member reaches the sensor.
TEST_F(Sensor, GroupAndSceneOutputsBindTheSensorToTheirMembers) {
    // Sensor's own SetUp and TearDown reset just the sensor model, so this test clears the groups
    // and scenes itself, before and after. Its checks do not return early, so the reset at the end
    // is reached.
    group_reset_for_test();
    scene_reset_for_test();
    // Sensor::add hides the base method that registers a device, so that one has to be named in
    // full. Lamp 9 is registered but joins neither the group nor the scene.
    for (uint16_t a : {2, 3, 4, 5, 9}) Fixture::add(0x0102, a);
    group_t g;
    // The id is above 255 on purpose of the check: an output has to carry it in its full 16-bit
    // address.
    g.group_id = 300;
    for (uint16_t a : {2, 3}) insert_group_device(channel_group_t{}, g, g_device_t{0x0102, a, 0}, 0);
    scene_t sc;
    sc.scene_id = 7;
    scene_device_t m{};
    m.devType = 0x0102;
    // The scene's lamps differ from the group's, so each lamp can get its binding from one output
    // alone.
    for (uint16_t a : {4, 5}) {
        m.address = a;
        insert_scene_device(0, sc, m, m.property, 0);
    }
    const sensor_t s = key(SENSOR_TYPE_OCCUPY, 1);
    add(s, 2);
    set_sensor_mode(s, sensor_mode_t{SENSOR_MODE_AUTO, 30, 30}, 0);
    for (const outObj_t& o : {out(SENSOR_OUT_GROUP, 300), out(SENSOR_OUT_SCENE, 7)}) {
        // The elements of a braced list are const, so the level is set on a copy.
        outObj_t b = o;
        b.brightness = 600;
        insert_Sensor_obj(s, dp(2), b, 0);
    }
    // Lists every binding of a lamp in one string, so a sensor bound twice shows up as a repeated
    // entry and fails the comparison. A device that is not registered gives an empty string as
    // well.
    auto bound = [](uint16_t addr) {
        std::string who;
        if (public_device_t* d = devtest::find(0x0102, addr))
            for (bind_automate_t* b = d->bind_automate; b; b = b->next)
                who += std::to_string(b->devType) + "/" + std::to_string(b->address) + "/" + b->sn + "/" +
                       std::to_string(b->brightness) + ";";
        return who;
    };
    const std::string want = std::to_string(SENSOR_TYPE_OCCUPY) + "/1/" + kOwn + "/600;";
    for (uint16_t a : {2, 3, 4, 5}) EXPECT_EQ(bound(a), want) << "lamp " << a;
    EXPECT_EQ(bound(9), "") << "not a member";
    group_reset_for_test();
    scene_reset_for_test();
}
