// The built-in broker's logins: stored and generated logins, their rows, a second connect.
#include "broker_fixture.h"

namespace {

// ---- logins ----

struct LoginRow {
    // Both numbers start at -1 because 0 is a real value in these rows: a login that no connection
    // holds has mqttfd 0. A row that was never read therefore can't pass for a released one.
    int mqttfd = -1;
    int sTime = -1;
    bool found = false;
};

// Reads one login row through its own database connection, so it sees what the broker has
// committed to the file. The table name is pasted into the SQL because SQLite can't bind
// identifiers; the user name is bound. A failed open, a failed prepare and a missing row all come
// back as found == false.
LoginRow login_row(const char* table, const char* user) {
    LoginRow r;
    sqlite3* db = nullptr;
    if (sqlite3_open(root->path("/DALI/udpPrivatePwd.db").c_str(), &db) != SQLITE_OK) return r;
    std::string sql = std::string("select mqttfd, sTime from ") + table + " where username = ?1;";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, user, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
            r.found = true;
            r.mqttfd = sqlite3_column_int(st, 0);
            r.sTime = sqlite3_column_int(st, 1);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return r;
}

// One login goes into each of the two stores, and the broker has to accept both through the same
// CONNECT.
TEST_F(Broker, LoginRequiredAcceptsStoredLoginsAndRefusesTheRest) {
    function_infor.enable_udp_encrpyt = 1;
    insert_username_pwd_db(login_of("client-1", "secret-1", 100));
    insert_ha_username_pwd_db(login_of("ha-1", "ha-secret"));
    struct Case {
        const char* name;
        std::string user, pass;
        bool accepted;
    };
    const Case cases[] = {
        {"client login", "client-1", "secret-1", true},
        {"home-automation login", "ha-1", "ha-secret", true},
        {"wrong password", "client-1", "nope", false},
        {"unknown user", "nobody", "secret-1", false},
        {"empty password", "client-1", "", false},
        {"user name too long for the store", std::string(64, 'u'), "x", false},
    };
    for (const auto& k : cases) {
        // Each case gets its own connection, since a refused login ends with the broker closing
        // the socket.
        RawClient c;
        c.send(connect_packet(k.user, k.pass, true));
        if (k.accepted) {
            EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x00})) << k.name;
            c.send(subscribe_packet(2, {{kReplyTopic, 0}}));
            // A granted subscription (packet id 2, QoS 0) shows that the client is really logged
            // in, not just answered with a good CONNACK.
            EXPECT_EQ(c.next(), (Bytes{0x90, 0x03, 0x00, 0x02, 0x00})) << k.name;
        } else {
            // Return code 4 means bad user name or password. An unknown user, a wrong or empty
            // password and an oversized name all get this same answer before the close.
            EXPECT_EQ(c.next(), (Bytes{0x20, 0x02, 0x00, 0x04})) << k.name;
            EXPECT_TRUE(c.closed_by_peer()) << k.name;
        }
    }
}

TEST_F(Broker, LoginRowFollowsTheConnection) {
    function_infor.enable_udp_encrpyt = 1;
    insert_username_pwd_db(login_of("client-2", "secret-2", 7));
    {
        RawClient c;
        c.connect_ok("client-2", "secret-2", true);
        // The command is sent to learn the broker's own descriptor for this client: it arrives as
        // the first member of the received entry, and the row must hold the same number.
        c.send(publish_packet(kCmdTopic, "{}", 0, 0));
        ASSERT_TRUE(wait_received(1));
        LoginRow r = login_row("tb_uname_pwd_time", "client-2");
        EXPECT_EQ(r.mqttfd, received[0].first);  // bound to this connection
    }
    // The broker releases the row when it notices the disconnect, so the row may be read only
    // after the client is gone.
    ASSERT_TRUE(wait_for(no_clients));
    LoginRow r = login_row("tb_uname_pwd_time", "client-2");
    EXPECT_EQ(r.mqttfd, 0);  // let go, with the minute of the disconnect
    EXPECT_GE(r.sTime, 0);
}

TEST_F(Broker, ClientWithoutCredentialsGetsAGeneratedLoginAndNoCommands) {
    function_infor.enable_udp_encrpyt = 1;
    RawClient c;
    c.connect_ok();
    Bytes disc = c.next();
    EXPECT_EQ(publish_topic(disc), "/client/reciver/");
    EXPECT_NE(publish_payload(disc).find("discoverRes"), std::string::npos);
    // Cuts the user name out of the JSON text, from "gen-" up to the closing quote. If no
    // generated name is there, substr throws and the test fails.
    std::string user = publish_payload(disc).substr(publish_payload(disc).find("gen-"));
    user = user.substr(0, user.find('"'));
    EXPECT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    // Not logged in: its commands are not queued and it may not subscribe.
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\"}", 1, 3));
    // The QoS 1 publish is still acknowledged with its id 3 although the command goes nowhere; the
    // check that nothing was received follows below.
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x03}));
    c.send(subscribe_packet(4, {{kReplyTopic, 0}}));
    // 0x80 is the SUBACK failure code. The connection stays open after it, which the rounds
    // further down rely on.
    EXPECT_EQ(c.next(), (Bytes{0x90, 0x03, 0x00, 0x04, 0x80}));
    EXPECT_FALSE(wait_received(1, 200ms));
    // The generated login works on a second connection.
    {
        RawClient second;
        // The password repeats the user name's tail behind "pw-": substr(4) drops "gen-", so
        // "gen-12" would pair with "pw-12".
        second.connect_ok(user, "pw-" + user.substr(4), true);
    }
    // Credential rounds: announced again each round, dropped on the 18th.
    for (int round = 1; round <= 17; ++round) {
        // Reading one announcement per call shows that every round sends one, and leaves none
        // queued to be mistaken for the next round's.
        clear_client_nopwd();
        EXPECT_EQ(publish_topic(c.next()), "/client/reciver/") << round;
    }
    clear_client_nopwd();
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(Broker, GeneratedLoginOfAClientThatHangsUpEarlyStaysUntilItExpires) {
    function_infor.enable_udp_encrpyt = 1;
    std::string user;
    {
        RawClient c;
        c.connect_ok();
        std::string text = publish_payload(c.next());
        user = text.substr(text.find("gen-"));
        user = user.substr(0, user.find('"'));
        // Checked while the client is still connected, so a row found after the hang-up is known
        // to have been there before it.
        ASSERT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    }
    ASSERT_TRUE(wait_for(no_clients));
    // Let go with the minute of the hang-up, so the expiry can age it.
    LoginRow r = login_row("tb_uname_pwd_time", user.c_str());
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.mqttfd, 0);
    EXPECT_GE(r.sTime, 1);
    EXPECT_LE(r.sTime, 1440);
    // The client comes back with the credentials it was given.
    {
        RawClient back;
        back.connect_ok(user, "pw-" + user.substr(4), true);
    }
    ASSERT_TRUE(wait_for(no_clients));
    // The row is read again because the second disconnect stamps it anew, and the expiry counts
    // from that later minute.
    r = login_row("tb_uname_pwd_time", user.c_str());
    ASSERT_TRUE(r.found);
    // The login lives 30 minutes: it survives at 29 and is deleted at 30. The modulo carries the
    // check past midnight, so with sTime 1420 the two calls use minutes 9 and 10.
    check_invalid_username_pwd_at((r.sTime + 29) % 1440);
    EXPECT_TRUE(login_row("tb_uname_pwd_time", user.c_str()).found);
    check_invalid_username_pwd_at((r.sTime + 30) % 1440);
    EXPECT_FALSE(login_row("tb_uname_pwd_time", user.c_str()).found);
    RawClient late;
    late.send(connect_packet(user, "pw-" + user.substr(4), true));
    EXPECT_EQ(late.next(), (Bytes{0x20, 0x02, 0x00, 0x04}));
}

TEST_F(Broker, SecondConnectIsAProtocolViolation) {
    RawClient c;
    c.connect_ok();
    // MQTT allows one CONNECT per connection, so the broker must drop the client even though the
    // first one succeeded.
    c.send(connect_packet());
    EXPECT_TRUE(c.closed_by_peer());
}

}  // namespace
