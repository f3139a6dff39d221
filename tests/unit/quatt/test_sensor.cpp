// Sensor model, sensor database and sensor queries: identities, the commands that build a sensor,
// the "readSensorRes" text, the reload of the same file after a restart, link bookkeeping,
// channel clearing, the start-up repair and the upgrade of older files.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <future>
#include <thread>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "device/device_control.h"
#include "device/device_poll.h"
#include "device_fixture.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

using namespace devtest;

namespace {

// Serial of this gateway: SetUp copies it into the board data and ident uses it by default, so a
// sensor carrying it counts as the gateway's own. Twelve hex digits are needed; the identity cases
// show 11 and 13 characters being refused.
constexpr const char* kMe = "A1B2C3D4E5F6";

// Another thread holds the sensor mutex for the scope (a thread trying a mutex it holds itself
// would be undefined).
class SensorMutexHeldElsewhere {
public:
    // Returns only once the helper thread owns the mutex, so the code after the declaration can
    // rely on finding it busy.
    SensorMutexHeldElsewhere() {
        std::promise<void> held;
        auto got = held.get_future();
        // The same thread locks and unlocks, as std::mutex requires; the lock is therefore parked
        // inside this lambda instead of being handed to the object.
        t_ = std::thread([this, &held] {
            std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
            held.set_value();
            // The lock_guard lives until this wait ends, so the mutex stays taken exactly until
            // release_ is set.
            release_.get_future().wait();
        });
        got.wait();
    }
    // The promise has to be set before the join, otherwise the join would wait for a thread that
    // is itself still waiting. When the destructor returns the mutex is free again.
    ~SensorMutexHeldElsewhere() {
        release_.set_value();
        t_.join();
    }

private:
    std::promise<void> release_;
    std::thread t_;
};
// Serial of another gateway. As the owner of an output it makes a sensor set sendMulicastFlag; as
// the owner of a sensor it marks this gateway's copy of a peer's sensor.
constexpr const char* kPeer = "0011223344AA";

// Builds an enabled identity with every other field zero. The serial is cut to the size of gwSn,
// so that field must have room for 13 characters: if the over-long test serial were cut to 12 it
// would equal kMe and be accepted.
sensor_t ident(uint16_t type, uint16_t ch, uint16_t addr, uint8_t inst = 0, const char* sn = kMe) {
    sensor_t s{};
    snprintf(s.gwSn, sizeof s.gwSn, "%s", sn);
    s.devType = type;
    s.channel = ch;
    s.address = addr;
    s.instanceNo = inst;
    s.status = 1;
    return s;
}

// Looks in the live list without taking the mutex. The match is exact: instance 0 finds only
// instance 0, unlike get_sensor_status, and the serial is case-sensitive. The pointer belongs to
// the model, so look the sensor up again after sensor_init or restart.
const sensor_t* find_sensor(const sensor_t& q) {
    for (const sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (s->devType == q.devType && s->channel == q.channel && s->address == q.address &&
            strcmp(s->gwSn, q.gwSn) == 0 && s->instanceNo == q.instanceNo)
            return s;
    return nullptr;
}

// The command as a client sends it (no connection, so nothing is sent).
void command(const std::string& json) {
    cjson_ptr root(cJSON_Parse(json.c_str()));
    // A failed ASSERT leaves only this helper, not the calling test; the test goes on and fails on
    // its own expectations too.
    ASSERT_TRUE(root) << json;
    const char* cmd = cJSON_GetObjectItem(root.get(), "cmd")->valuestring;
    // msgId is optional: without it the handler gets a null item and an empty text. The cmd item
    // has no such fallback, so each command passed in must carry one as a string.
    cJSON* msgId = cJSON_GetObjectItem(root.get(), "msgId");
    const cJSON* sn = cJSON_GetObjectItem(root.get(), "gwSn");
    mqtt_handle_sensor_cmd(0, root.get(), msgId, msgId ? msgId->valuestring : "", sn ? sn->valuestring : "", 0,
                           getMqttCmdType(cmd));
}

// Parses and reprints without white space, so that expected replies can be laid out over several
// lines. The key order is kept, which means the comparisons also fix the order of the fields. Text
// that does not parse comes back with a marker, so the failure message shows it.
std::string compact(const std::string& json) {
    cjson_ptr j(cJSON_Parse(json.c_str()));
    if (!j) return "<bad json> " + json;
    char* t = cJSON_PrintUnformatted(j.get());
    std::string s = t;
    cJSON_free(t);
    return s;
}

// The reply is copied before its buffer goes back to cJSON. A null reply becomes an empty text,
// which compact turns into the bad-json marker, so it shows up as a mismatch and not as a crash.
std::string read_reply(const sensor_t& q, uint8_t dpid = 2, const char* msgid = "r1") {
    sensorDpid_t n{};
    n.dpid = dpid;
    char* t = sensor_read_reply(q, n, msgid);
    std::string s = t ? t : "";
    cJSON_free(t);
    return compact(s);
}

// Each test starts with an empty sensor model, an empty strategy queue and an open sensor
// database. Tests change the model through the sensor functions, or by const_cast where a state
// has to be planted, and check the file separately through db().
class Sensors : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        // The serial is in place before the device side and the sensor database start, because own
        // and foreign sensors are told apart by it.
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kMe);
        start_device_side();
        // The model and the queue are globals, so what an earlier test left in them has to go
        // before the database is loaded.
        sensor_init();
        sensor_strategy_clear();
        sensor_device_db_init();
        ASSERT_NE(sensorSql, nullptr);
    }
    void TearDown() override {
        sensor_init();
        // The database is closed before the base class takes its part down; the same path is used
        // for closing here and in restart.
        db_close_file("/DALI/sensor.db");
        DeviceSide::TearDown();
    }
    // Empties the model and closes the file before loading again, so whatever a test finds
    // afterwards came from the database. It does not call sensor_runStatusInit; a test that
    // expects a suspension to come back has to call that itself.
    void restart() {
        sensor_init();
        db_close_file("/DALI/sensor.db");
        sensor_device_db_init();
    }
    // Path of the database below the test's root directory, for query_int and exec_file, which
    // look at the stored rows and not at the model.
    std::string db() const { return root_.path("/DALI/sensor.db"); }
};

TEST_F(Sensors, IdentitiesAreCheckedBeforeAnythingChanges) {
    // The rows sit on both sides of each limit: channel 3 passes and 4 fails, address 63 passes
    // and 64 fails, instance 31 passes and 32 fails. Lower-case hex digits are accepted in a
    // serial, a G is not, and type 0x0203 is no sensor type.
    struct Case {
        const char* sn;
        uint16_t type, ch, addr;
        uint8_t inst;
        int result;
    } cases[] = {
        {"A1B2C3D4E5F", 0x0201, 0, 1, 0, -1},   {"A1B2C3D4E5F60", 0x0201, 0, 1, 0, -1},
        {"a1b2c3d4e5f6", 0x0201, 0, 1, 0, 0},   {"A1B2C3D4E5FG", 0x0201, 0, 1, 0, -1},
        {kMe, 0x0203, 0, 1, 0, -1},             {kMe, 0x0202, 4, 1, 0, -1},
        {kMe, 0x0202, 3, 64, 0, -1},            {kMe, 0x0201, 3, 63, 32, -1},
        {kMe, 0x0201, 3, 63, 31, 0},
    };
    for (const Case& c : cases) {
        sensor_t s = ident(c.type, c.ch, c.addr, c.inst, c.sn);
        EXPECT_EQ(insert_Sensor(s, sensorDpid_t{}, 0), c.result) << c.sn << " " << c.type << " " << c.addr;
        // A refused identity must also leave no record behind. The lower-case serial has to be
        // stored as it was sent, since find_sensor compares case.
        EXPECT_EQ(find_sensor(s) != nullptr, c.result == 0) << c.sn;
    }
    // Two of the cases are valid, the lower-case serial and the one with instance 31, so two
    // records remain.
    EXPECT_EQ(pulbicSenor.number, 2);
    // The same sensor twice: one record, the second status ignored, timers reset.
    sensor_t s = ident(0x0201, 3, 63, 31);
    // A value other than zero is planted so that the timer reset by the second insert can be seen.
    const_cast<sensor_t*>(find_sensor(s))->runTimeFirst = 99;
    s.status = 0;
    EXPECT_EQ(insert_Sensor(s, sensorDpid_t{}, 0), 0);
    EXPECT_EQ(pulbicSenor.number, 2);
    EXPECT_EQ(find_sensor(s)->status, 1);
    EXPECT_EQ(find_sensor(s)->runTimeFirst, 0u);
    // An instance of 0 in a lookup matches any instance of the address.
    EXPECT_EQ(get_sensor_status(ident(0x0201, 3, 63, 0)), 1);
    EXPECT_EQ(get_sensor_status(ident(0x0201, 3, 63, 5)), -1);
}

// A sensor configured with every kind of element answers its query exactly, and the same text
// after a restart from the file.
TEST_F(Sensors, ConfiguredSensorAnswersItsQueryAndSurvivesARestart) {
    // One node with all three forms of condition value (time spans, a duration, a light range) and
    // outputs on both gateways. The second link names channel 9, which is out of range, so it must
    // be dropped while the rest of the command takes effect.
    command(R"({"cmd":"addSensorObj","msgId":"m1","gwSn":"A1B2C3D4E5F6","devType":"0201","channel":1,"address":5,
        "data":{"dpid":2,"luxRange":[100,300],
          "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["07:30-18:45","20:00-23:59"]},
                          {"devType":"0701","channel":0,"address":2,"dpid":1,"value":["00:01:30"]},
                          {"gwSn":"A1B2C3D4E5F6","devType":"020203","channel":1,"address":7,"dpid":3,"value":[50,400]}],
          "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"A1B2C3D4E5F6",
                        "property":[{"dpid":20,"value":true},{"dpid":22,"value":800}]},
                       {"devType":"0102","channel":2,"address":4,"gwSnObj":"0011223344AA",
                        "property":[{"dpid":21,"value":9},{"dpid":24,"value":"00FF00FF0000"}]}]},
        "linkSensor":[{"devType":"0201","channel":1,"address":6},{"devType":"0201","channel":9,"address":6}],
        "mode":{"type":"auto","timeValue":600}})");
    // A second command for the same sensor adds node 1 beside node 2. Its empty condition list is
    // answered with a default condition of 00:00:01, and its missing lux range with [0,0].
    command(R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":"0201","channel":1,"address":5,
        "data":{"dpid":1,"runCondition":[]}})");
    const sensor_t q = ident(0x0201, 1, 5);
    const sensor_t* s = find_sensor(q);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sendMulicastFlag, 1);  // an output on another gateway
    // The answer carries more than was sent: conditions and links gain the gateway's serial, links
    // gain their enable state, and each property gains a data type that follows its dpid, such as
    // uint16 for 22. Nodes come in the order they were added.
    const std::string expected = compact(R"({"cmd":"readSensorRes","gwSn":"A1B2C3D4E5F6","msgId":"r1",
        "linkSensor":[{"gwSn":"A1B2C3D4E5F6","devType":"0201","channel":1,"address":6,"enable":true}],
        "mode":{"timeValue":600,"type":"auto"},
        "devType":"0201","channel":1,"address":5,"dpid":2,"enable":true,
        "data":[{"dpid":2,"luxRange":[100,300],
                 "runCondition":[
                   {"gwSn":"A1B2C3D4E5F6","devType":"0701","channel":0,"address":1,"dpid":2,"value":["07:30-18:45","20:00-23:59"]},
                   {"gwSn":"A1B2C3D4E5F6","devType":"0701","channel":0,"address":2,"dpid":1,"value":["00:01:30"]},
                   {"gwSn":"A1B2C3D4E5F6","devType":"020203","channel":1,"address":7,"dpid":3,"value":[50,400]}],
                 "outputObj":[
                   {"devType":"0401","channel":0,"address":300,"gwSnObj":"A1B2C3D4E5F6",
                    "property":[{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":800}]},
                   {"devType":"0102","channel":2,"address":4,"gwSnObj":"0011223344AA",
                    "property":[{"dpid":21,"dataType":"uint8","value":9},{"dpid":24,"dataType":"string","value":"00FF00FF0000"}]}]},
                {"dpid":1,"luxRange":[0,0],
                 "runCondition":[{"gwSn":"A1B2C3D4E5F6","devType":"0701","channel":0,"address":1,"dpid":1,"value":["00:00:01"]}],
                 "outputObj":[]}]})");
    EXPECT_EQ(read_reply(q), expected);
    // 07:30-18:45 is stored high byte first; one row per node however often it is sent.
    EXPECT_EQ(query_int(db(), "select value1 from conditionTable where dpid=2 and devAddr=1"), 0x071E122D);
    // Node 2 is sent again without conditions or outputs. The parts left out must stay as they
    // are, because the answer after the restart is compared with the same full text.
    command(R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":"0201","channel":1,"address":5,
        "data":{"dpid":2,"luxRange":[100,300]}})");
    EXPECT_EQ(query_int(db(), "select count(*) from dpidTable where dpid=2"), 1);
    restart();
    EXPECT_EQ(read_reply(q), expected);
    EXPECT_EQ(find_sensor(q)->sendMulicastFlag, 1);
}

TEST_F(Sensors, UnknownSensorAnswersTheShortFormAndOnOffMatchesFirstEntry) {
    // The instance is appended to the type as two hex digits, so 0x0202 with instance 3 reads
    // 020203; instance 0 leaves four digits. An empty message id leaves msgId out of the answer.
    EXPECT_EQ(read_reply(ident(0x0202, 2, 9, 3), 3, ""),
              compact(R"({"cmd":"readSensorRes","gwSn":"A1B2C3D4E5F6","devType":"020203","channel":2,"address":9,
                          "enable":false})"));
    // The stored sensor belongs to the peer while the query names this gateway. The on/off query
    // still finds it by type, channel and address, and the answer repeats the serial of the query.
    insert_Sensor(ident(0x0201, 0, 4, 0, kPeer), sensorDpid_t{}, 0);
    char* t = sensor_onoff_reply(ident(0x0201, 0, 4), "x");
    EXPECT_EQ(compact(t), compact(R"({"cmd":"getSensorOnOffRes","gwSn":"A1B2C3D4E5F6","msgId":"x",
                                      "devType":"0201","channel":0,"address":4,"enable":true})"));
    cJSON_free(t);
}

// LinkFlag keeps one bit per enabled link (and bit 0 for the sensor itself) whatever the order
// of switching; a link shared by two owners keeps its stored status when one owner drops it.
TEST_F(Sensors, LinkBitsFollowEnabledLinksAndSharedLinksSurvive) {
    const sensor_t a = ident(0x0201, 0, 1), b = ident(0x0201, 0, 2);
    insert_Sensor(a, sensorDpid_t{}, 0);
    // Gives the sensor its row in tb_sensor, which restart needs to load it again.
    Sensor_insert_db(a);
    insert_Sensor(b, sensorDpid_t{}, 0);
    Sensor_insert_db(b);
    link_sensor_t on{}, off{};
    snprintf(on.gwSn, sizeof on.gwSn, "%s", kMe);
    on.devType = 0x0201;
    on.address = 10;
    on.status = 1;
    // Same link apart from address and status: 10 is enabled, 11 is not.
    off = on;
    off.address = 11;
    off.status = 0;
    ASSERT_EQ(insert_sensor_link(a, on, 1), 0);
    ASSERT_EQ(insert_sensor_link(a, off, 1), 0);
    ASSERT_EQ(insert_sensor_link(b, on, 1), 0);
    EXPECT_EQ(find_sensor(a)->LinkFlag, 0x3u);  // own bit + the enabled link
    sensor_t target = ident(0x0201, 0, 10);
    target.status = 1;
    set_sensor_onoff(target, 1);  // already on: no second bit
    EXPECT_EQ(find_sensor(a)->LinkFlag, 0x3u);
    target.status = 0;
    // Switching off twice must clear one bit only: 0x3 becomes 0x1 and stays there. A second
    // clearing would take the sensor's own bit.
    set_sensor_onoff(target, 1);
    set_sensor_onoff(target, 1);
    EXPECT_EQ(find_sensor(a)->LinkFlag, 0x1u);
    link_sensor_t del = off;
    delete_sensor_link(a, &del);  // a disabled link frees no bit
    EXPECT_EQ(find_sensor(a)->LinkFlag, 0x1u);
    // Switching the sensor itself acts on bit 0, so 0x1 becomes 0x0.
    sensor_t self = a;
    self.status = 0;
    set_sensor_onoff(self, 1);
    EXPECT_EQ(find_sensor(a)->LinkFlag, 0x0u);
    // A drops its link to 10; B's link to 10 is still loaded after a restart.
    delete_sensor_link(a, &on);
    restart();
    ASSERT_NE(find_sensor(b), nullptr);
    ASSERT_NE(find_sensor(b)->link_sensor, nullptr);
    // The stored status of address 10 is off by now, but the link needs that status to exist in
    // order to load, whatever its value.
    EXPECT_EQ(find_sensor(b)->link_sensor->address, 10);
    EXPECT_EQ(find_sensor(a)->link_sensor, nullptr);
    // The switch-off of sensor A was made with the store argument 1, so it has reached the file
    // and is read back.
    EXPECT_EQ(find_sensor(a)->status, 0);
}

TEST_F(Sensors, ClearingAChannelRemovesItsSensorsAndLinksToThem) {
    // Channel 2 gets two sensors of this gateway and one of the peer with the same type and
    // address as the first; only the serial keeps that one apart when the channel is cleared.
    insert_Sensor(ident(0x0201, 2, 1), sensorDpid_t{}, 0);
    Sensor_insert_db(ident(0x0201, 2, 1));
    insert_Sensor(ident(0x0202, 2, 3, 2), sensorDpid_t{}, 0);
    insert_Sensor(ident(0x0201, 2, 1, 0, kPeer), sensorDpid_t{}, 0);
    Sensor_insert_db(ident(0x0201, 2, 1, 0, kPeer));
    const sensor_t keep = ident(0x0201, 1, 1);
    insert_Sensor(keep, sensorDpid_t{}, 0);
    link_sensor_t l{};
    snprintf(l.gwSn, sizeof l.gwSn, "%s", kMe);
    l.devType = 0x0201;
    l.channel = 2;
    l.address = 1;
    l.status = 1;
    insert_sensor_link(keep, l, 1);
    link_sensor_t other = l;
    other.channel = 3;
    insert_sensor_link(keep, other, 1);
    // The remembered link is a separate copy outside the list, so it is planted here to check that
    // clearing resets it as well.
    const_cast<sensor_t*>(find_sensor(keep))->link_sensor_mem = l;
    // 513 is 0x0201. These rows carry no serial, so the function has to decide from its own
    // argument whether they are concerned.
    exec_file(db(), "insert into tb_sensor_paramer(type, channel, address, instanceNo) values(513,2,1,0);");
    // A short serial and a channel above 3 are refused.
    EXPECT_EQ(clear_sensor_channel_data("A1B2C3D4E5", 2), -1);
    EXPECT_EQ(clear_sensor_channel_data(kMe, 4), -1);
    EXPECT_EQ(clear_sensor_channel_data(kMe, 2), 0);
    EXPECT_EQ(find_sensor(ident(0x0201, 2, 1)), nullptr);
    EXPECT_EQ(find_sensor(ident(0x0202, 2, 3, 2)), nullptr);
    EXPECT_NE(find_sensor(ident(0x0201, 2, 1, 0, kPeer)), nullptr);
    const sensor_t* k = find_sensor(keep);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(k->link_sensor, nullptr);
    EXPECT_EQ(k->link_sensor->channel, 3);
    EXPECT_EQ(k->link_sensor->next, nullptr);
    // The sensor's own bit and the link to channel 3 remain. The flag is packed towards the low
    // bits: own bit plus two links is 0x7, and dropping either link leaves 0x3.
    EXPECT_EQ(k->LinkFlag, 0x3u);
    EXPECT_EQ(k->link_sensor_mem.address, 0);
    // The sensor on channel 1 and the peer's sensor on channel 2 are left.
    EXPECT_EQ(pulbicSenor.number, 2);
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor where channel=2"), 1);  // the peer's row stays
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor_paramer where channel=2"), 0);
    // A peer's serial leaves this gateway's own parameter rows alone.
    exec_file(db(), "insert into tb_sensor_paramer(type, channel, address, instanceNo) values(513,2,1,0);");
    EXPECT_EQ(clear_sensor_channel_data(kPeer, 2), 0);
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor_paramer where channel=2"), 1);
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor where channel=2"), 0);
}

TEST_F(Sensors, StartUpRepairsLinkRowsAndUpgradesOldTables) {
    // SetUp has already created a current database, so the model is emptied and the file closed
    // before it is deleted; the old tables can then be built from nothing.
    sensor_init();
    db_close_file("/DALI/sensor.db");
    std::remove(db().c_str());
    exec_file(db(),
              "create table tb_sensor_mode_Remainingtime(gwsn text, channel int, address int, timeValue int);"
              "insert into tb_sensor_mode_Remainingtime values('A1B2C3D4E5F6',1,5,77);"
              "create table condIllumTable(gwsn text, channel int, address int, instanceNo int, devSn text, "
              "devChannel int, devAddr int, value1 int, value2 int);"
              "insert into condIllumTable values('A1B2C3D4E5F6',1,5,0,'A1B2C3D4E5F6',1,7,10,20);"
              "create table tb_sensor(gwsn text, type int, channel int, address int, instanceNo int, status char);"
              "insert into tb_sensor values('A1B2C3D4E5F6',513,1,5,0,1);"
              "create table dpidTable(gwsn text, type int, channel int, address int, instanceNo int, dpid int, "
              "value1 int, value2 int);"
              "insert into dpidTable values('A1B2C3D4E5F6',513,1,5,0,2,0,0);"
              "create table tb_link_sensor(gwsn text, type int, channel int, address int, instanceNo int, sn text, "
              "linkType int, linkChannel int, linkAddr int, linkInstance int);"
              "insert into tb_link_sensor values('A1B2C3D4E5F',513,1,5,0,'A1B2C3D4E5F6',513,1,6,0);"
              "insert into tb_link_sensor values('A1B2C3D4E5F6',515,1,5,0,'A1B2C3D4E5F6',513,1,6,0);"
              "insert into tb_link_sensor values('A1B2C3D4E5F6',513,1,5,0,'A1B2C3D4E5F6',513,4,6,0);"
              "insert into tb_link_sensor values('A1B2C3D4E5F6',513,1,5,0,'A1B2C3D4E5F6',513,1,64,0);"
              "insert into tb_link_sensor values('A1B2C3D4E5F6',513,1,5,32,'A1B2C3D4E5F6',513,1,6,0);"
              "insert into tb_link_sensor values('a1b2c3d4e5f6',513,1,5,0,'A1B2C3D4E5F6',513,1,6,0);"
              "insert into tb_link_sensor values('A1B2C3D4E5F6',513,1,5,0,'A1B2C3D4E5F6',513,1,8,0);");
    sensor_device_db_init();
    // Five of the seven link rows break a rule: an 11-character serial, type 515 (0x0203), link
    // channel 4, link address 64 and instance 32. The lower-case serial and the link to address 8
    // are valid and stay.
    EXPECT_EQ(query_int(db(), "select count(*) from tb_link_sensor"), 2);
    EXPECT_EQ(sensor_db_column_exists("tb_sensor_mode_Remainingtime", "instanceNo"), 1);
    EXPECT_EQ(sensor_db_column_exists("condIllumTable", "devInstanceNo"), 1);
    EXPECT_EQ(query_int(db(), "select count(*) from sqlite_master where name='idx_sensor_mode_remainingtime_key'"), 1);
    // The old light condition loads with instance 0; a link without a status row is not loaded.
    const sensor_t* s = find_sensor(ident(0x0201, 1, 5));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->sensorDpid, nullptr);
    ASSERT_NE(s->sensorDpid->runCondition, nullptr);
    EXPECT_EQ(s->sensorDpid->runCondition->address, 7);
    EXPECT_EQ(s->sensorDpid->runCondition->instanceNo, 0);
    EXPECT_EQ(s->link_sensor, nullptr);
    // The old remaining-time row is the fallback, and is replaced by the next write.
    int left = -1;
    EXPECT_EQ(getSensorRemainTime(ident(0x0201, 1, 5), &left), 0);
    EXPECT_EQ(left, 77);
    EXPECT_EQ(insert_sensor_mode_remaintime(ident(0x0201, 1, 5), 40), 1);
    // One row means the write replaced the old entry; an added row would make it two and could
    // leave the old value of 77 to be read.
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor_mode_Remainingtime"), 1);
    EXPECT_EQ(getSensorRemainTime(ident(0x0201, 1, 5), &left), 0);
    EXPECT_EQ(left, 40);
}

TEST_F(Sensors, MalformedCommandsChangeNothing) {
    // Each command breaks one rule, and the on/off and delete commands are covered as well as
    // adding. In 020120 the last two digits are instance 0x20, which is 32 and too high. The
    // number 513 equals 0x0201, but the type has to be a string.
    const char* bad[] = {
        R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F","devType":"0201","channel":0,"address":1})",
        R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":"0101","channel":0,"address":1})",
        R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":"0201","channel":0,"address":64})",
        R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":"020120","channel":0,"address":1})",
        R"({"cmd":"addSensorObj","gwSn":"A1B2C3D4E5F6","devType":7,"channel":0,"address":1})",
        R"({"cmd":"delSensor","gwSn":"A1B2C3D4E5F6","devType":"0201","channel":5,"address":1})",
        R"({"cmd":"setSensorOnOff","gwSn":"A1B2C3D4E5F6","devType":513,"channel":0,"address":1})",
    };
    for (const char* b : bad) {
        command(b);
        // The handler must leave this at 0 after a refusal too, not just after a command that ran.
        EXPECT_EQ(mqtt_cmd_status.mqttSensorHandle.load(), 0) << b;
    }
    EXPECT_EQ(pulbicSenor.sensor, nullptr);
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor"), 0);
}

}  // namespace

namespace {

// A motion sensor on channel 0 in the given mode whose occupancy node drives dimmer 0/3 with
// the property mask, enabled.
sensor_t driving_sensor(char mode, int timeValue, uint32_t proDpid, uint16_t addr = 1) {
    sensor_t s = ident(0x0201, 0, addr);
    sensorDpid_t n{};
    n.dpid = 2;
    EXPECT_EQ(insert_Sensor(s, n, 0), 0);
    outObj_t o{};
    o.devType = DEV_TYPE_DIMMER;
    o.channel = 0;
    o.address = 3;
    // A bit mask of properties: 0x2 is bit 1, 0xA is bits 1 and 3.
    o.proDpid = proDpid;
    snprintf(o.gwSn, sizeof o.gwSn, "%s", kMe);
    insert_Sensor_obj(s, n, o, 0);
    sensor_mode_t m{};
    m.type = mode;
    m.timeValue = timeValue;
    set_sensor_mode(s, m, 0);
    return s;
}

// Has to name the same type, channel and address as the output in driving_sensor, or the
// strategies and the hold mask find no match.
device_infor_class dimmer3() {
    device_infor_class d{};
    d.mDevType = DEV_TYPE_DIMMER;
    d.channel = 0;
    d.mDevAddr = 3;
    return d;
}

// The sensor side binds outputs in the registry while it holds the sensor mutex; the input set-up
// of a search and the switching of an input device hold the registry and want the sensor model.
// Run side by side they must not wait on each other: a deadlock ends the run.
TEST_F(Sensors, SensorSetUpBesideInputSetUpAndSwitchingTakesTheLocksInOneOrder) {
    // The devices are registered first, so that the three threads have entries to bind,
    // synchronise and switch.
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 1), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 2), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 3), device_parame_t{}, device_data_class{}, 2);
    const sensor_t s = driving_sensor(SENSOR_MODE_AUTO, 600, 0x2);
    // A second sensor for the switching thread, so it does not switch the one whose output is
    // being added.
    insert_Sensor(ident(DEV_TYPE_MOTION, 0, 2), sensorDpid_t{}, 0);
    sensorDpid_t n{};
    n.dpid = 2;
    outObj_t o{};
    o.devType = DEV_TYPE_DIMMER;
    o.channel = 0;
    o.address = 3;
    o.proDpid = 0x2;
    snprintf(o.gwSn, sizeof o.gwSn, "%s", kMe);
    // A wrong lock order shows only when the threads interleave badly, hence many short rounds.
    constexpr int kRounds = 1500;
    auto adder = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) insert_Sensor_obj(s, n, o, 0);
    });
    auto setup = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) dali2_device_paramer_sync(0);
    });
    auto switcher = std::async(std::launch::async, [&] {
        const uint8_t on[32] = {1};
        for (int i = 0; i < kRounds; ++i)
            device_frame_deal(input(DEV_TYPE_MOTION, 0, 2), on, 1u << BIT_DPID_ONOFF, 0, CONTRL_BY_OBJCT_IDLE);
    });
    // One deadline shared by all three threads, so the whole wait is limited to 120 seconds and
    // not 120 for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto* f : {&adder, &setup, &switcher})
        if (f->wait_until(deadline) != std::future_status::ready) {
            fprintf(stderr, "sensor and registry locks deadlocked\n");
            fflush(stderr);
            // Futures from std::async wait for their thread when destroyed, so leaving the test in
            // the normal way would hang; std::_Exit ends the process without running destructors.
            std::_Exit(3);  // the stuck threads cannot be joined
        }
    EXPECT_EQ(get_sensor_status(ident(DEV_TYPE_MOTION, 0, 2)), 1);
}

TEST_F(Sensors, ManualControlsOfDrivenLightsApplyTheSensorsMode) {
    // Manual mode with a delay of 120: a control by hand turns it into the delay mode, keeps 120
    // as the time to run and suspends the sensor.
    const sensor_t manual = driving_sensor(SENSOR_MODE_MANUAL, 120, 0x2);
    // Two controls of the same device before the sensor thread runs: one entry, the last level.
    add_sensor_output_strategy(dimmer3(), 500);
    add_sensor_output_strategy(dimmer3(), 0);
    set_sensor_strategy();
    const sensor_t* s = find_sensor(manual);
    EXPECT_EQ(s->sensor_mode.type, SENOSR_MODE_MANUAL_DELAY);
    EXPECT_EQ(s->sensor_mode.timeValueOld, 120);
    EXPECT_EQ(s->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    set_sensor_strategy();  // nothing left queued
    EXPECT_EQ(s->sensor_mode.type, SENOSR_MODE_MANUAL_DELAY);

    // A manual sensor without delay is released at once; an auto sensor is suspended.
    sensor_init();
    const sensor_t now = driving_sensor(SENSOR_MODE_MANUAL, 0, 0x2);
    // A step other than zero is planted to show that the release puts it back to 0.
    const_cast<sensor_t*>(find_sensor(now))->threeStepStatus = 3;
    // A control of the whole of channel 0 covers dimmer 0/3 as well, so it reaches this sensor
    // without naming the device.
    add_sensor_channel_strategy(0, 0);
    set_sensor_strategy();
    EXPECT_EQ(find_sensor(now)->runStatus, SENSOR_RUN_STATUS_ENABLE);
    EXPECT_EQ(find_sensor(now)->threeStepStatus, 0);
    sensor_init();
    const sensor_t aut = driving_sensor(SENSOR_MODE_AUTO, 600, 0x2);
    const_cast<sensor_t*>(find_sensor(aut))->runTimeFirst = 40;
    add_sensor_output_strategy(dimmer3(), 300);
    set_sensor_strategy();
    EXPECT_EQ(find_sensor(aut)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    EXPECT_EQ(find_sensor(aut)->sensor_mode.timeValueOld, 600);
    EXPECT_EQ(find_sensor(aut)->runTimeFirst, 0u);

    // With the sensor mutex busy the queue rotates and keeps every entry.
    {
        SensorMutexHeldElsewhere busy;
        add_sensor_output_strategy(dimmer3(), 1);
        add_sensor_group_strategy(300, 1);
        add_sensor_channel_strategy(1, 1);
        // Six calls for three entries take the queue round more than once, so an entry lost or
        // dropped on a retry would be missed below.
        for (int i = 0; i < 6; ++i) set_sensor_strategy();
    }
    // The sensor is still suspended from before, so its status is cleared; a suspension seen
    // afterwards can only come from the queued entries. The helper thread has ended by now.
    const_cast<sensor_t*>(find_sensor(aut))->runStatus = 0;
    // One call for each queued entry, since the rotation leaves open which of them is first.
    for (int i = 0; i < 3; ++i) set_sensor_strategy();
    EXPECT_EQ(find_sensor(aut)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
}

TEST_F(Sensors, EnabledSensorsHoldThePropertiesOfTheirOutputs) {
    EXPECT_EQ(sensor_output_hold_mask(dimmer3()), 0u);
    const sensor_t s = driving_sensor(SENSOR_MODE_ORDINARY, -1, 0x2);
    // The hold is wider than the driven property: bit 1 also holds bit 0.
    EXPECT_EQ(sensor_output_hold_mask(dimmer3()), 0x3u);
    device_infor_class other = dimmer3();
    other.channel = 1;
    EXPECT_EQ(sensor_output_hold_mask(other), 0u);
    // The first sensor is removed so that its mask cannot mix with the next one.
    sensor_init();
    driving_sensor(SENSOR_MODE_ORDINARY, -1, 0xA);
    // Driving bits 1 and 3 holds those two and also bits 0, 5, 6 and 13 to 18, which together make
    // 0x7E06B.
    EXPECT_EQ(sensor_output_hold_mask(dimmer3()), 0x7E06Bu);
    // The identity from the first sensor still fits, because the second was built with the same
    // address.
    sensor_t off = s;
    off.status = 0;
    set_sensor_onoff(off, 0);
    EXPECT_EQ(sensor_output_hold_mask(dimmer3()), 0u);
    SensorMutexHeldElsewhere busy;
    // With the mutex busy every bit is reported as held. The call must not wait: the mutex is
    // released only at the end of this test, so waiting would hang it.
    EXPECT_EQ(sensor_output_hold_mask(dimmer3()), 0xFFFFFFFFu);
}

}  // namespace

namespace {

TEST_F(Sensors, ModeIsStoredRestoredAndFollowsThePeersSync) {
    // A mode set by the client is stored; only a running suspension comes back after a restart.
    const sensor_t own = ident(0x0201, 0, 2);
    insert_Sensor(own, sensorDpid_t{}, 0);
    Sensor_insert_db(own);
    // This sensor has no output on another gateway that would set the flag, so it is set by hand.
    const_cast<sensor_t*>(find_sensor(own))->sendMulicastFlag = 1;
    sensor_mode_t m{SENSOR_MODE_AUTO, 600, 600};
    ASSERT_EQ(set_sensor_mode(own, m, 1), 0);
    char* t = sensor_mode_sync_text(find_sensor(own));
    ASSERT_NE(t, nullptr);
    // holdSeconds is 0 because no suspension is running, although the mode itself has a time of
    // 600.
    EXPECT_STREQ(t, R"({"cmd":"sensorModeSync","gwSn":"A1B2C3D4E5F6","data":[{"devType":"0201","channel":0,)"
                    R"("address":2,"sensorMode":{"type":"auto","timeValue":600,"holdSeconds":0,"manualDelay":false}}]})");
    cJSON_free(t);
    restart();
    sensor_runStatusInit();
    ASSERT_NE(find_sensor(own), nullptr);
    EXPECT_EQ(find_sensor(own)->sensor_mode.type, SENSOR_MODE_AUTO);
    EXPECT_EQ(find_sensor(own)->runStatus, SENSOR_RUN_STATUS_IDLE);
    const_cast<sensor_t*>(find_sensor(own))->runStatus = SENSOR_RUN_STATUS_SUSPEND;
    // Setting the same mode again with the store argument 1 writes the suspension planted just
    // before; without it the file would still describe an idle sensor.
    ASSERT_EQ(set_sensor_mode(own, m, 1), 0);
    restart();
    sensor_runStatusInit();
    EXPECT_EQ(find_sensor(own)->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    EXPECT_EQ(find_sensor(own)->sensor_mode.timeValueOld, 600);

    // A peer's sync changes this gateway's copy of its sensor, once; bad items are skipped.
    const sensor_t copy = ident(0x0201, 1, 4, 0, kPeer);
    insert_Sensor(copy, sensorDpid_t{}, 0);
    Sensor_insert_db(copy);
    // The first item fits the copy. The second names type 0202, for which there is no sensor, and
    // the third has a channel that is not a whole number, so the count returned is 1.
    const std::string sync = R"({"cmd":"sensorModeSync","gwSn":"0011223344AA","data":[
        {"devType":"0201","channel":1,"address":4,
         "sensorMode":{"type":"manual","timeValue":120,"holdSeconds":90,"manualDelay":true}},
        {"devType":"0202","channel":1,"address":4,"sensorMode":{"type":"auto","timeValue":5}},
        {"devType":"0201","channel":1.5,"address":4,"sensorMode":{"type":"auto","timeValue":5}}]})";
    cjson_ptr root(cJSON_Parse(sync.c_str()));
    EXPECT_EQ(sensor_mode_sync_receive(root.get()), 1);
    const sensor_t* c = find_sensor(copy);
    // Manual together with manualDelay gives the delay mode, and the hold of 90 seconds becomes
    // the time left, separate from the full time of 120.
    EXPECT_EQ(c->sensor_mode.type, SENOSR_MODE_MANUAL_DELAY);
    EXPECT_EQ(c->sensor_mode.timeValue, 120);
    EXPECT_EQ(c->sensor_mode.timeValueOld, 90);
    EXPECT_EQ(c->runStatus, SENSOR_RUN_STATUS_SUSPEND);
    // The same message again changes nothing, so it counts no sensor.
    EXPECT_EQ(sensor_mode_sync_receive(root.get()), 0);
    // A sync naming this gateway's own serial, or a hold above the time value, is refused.
    cjson_ptr bad(cJSON_Parse(R"({"type":"auto","timeValue":10,"holdSeconds":11})"));
    EXPECT_EQ(sensor_mode_apply_remote(copy, bad.get()), -1);
    cjson_ptr mine(cJSON_Parse(R"({"type":"auto","timeValue":10})"));
    EXPECT_EQ(sensor_mode_apply_remote(own, mine.get()), -1);
    // A bad serial at the top refuses the whole message with -1, whereas a bad item is merely
    // skipped.
    cjson_ptr noSn(cJSON_Parse(R"({"gwSn":"0011","data":[]})"));
    EXPECT_EQ(sensor_mode_sync_receive(noSn.get()), -1);
    restart();
    // After loading, the mode is plain manual with its full time: the running delay is not part of
    // what restart alone brings back.
    EXPECT_EQ(find_sensor(copy)->sensor_mode.type, SENSOR_MODE_MANUAL);
    EXPECT_EQ(find_sensor(copy)->sensor_mode.timeValue, 120);
}

}  // namespace
