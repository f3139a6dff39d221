// Gateway settings commands of ORVANTIK-MX end to end: the real program under its own root, a
// Paho client. The name, the clock and time zone, the fixed or dynamic address with the cloud
// broker's settings, and the poll and energy switches are set, read back and found again after
// a restart; the files land under the root and every command goes to the recording stubs.
// Malformed requests change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "mx_gateway.h"

namespace {

using e2e::MxGateway;

// A std::string, so that the literals around it can be joined with + when the expected replies are
// built.
const std::string kSnText = e2e::kMxSn;

// Gives the full text of a plain acknowledgement, which callers compare for equality, so key
// order, tabs and line breaks all count. An empty msgId drops its whole line, comma included.
// snKey is a parameter because the commands differ: setGatewayName answers under "gwPid",
// createDummyDev under "gwSn".
std::string ack_reply(const std::string& cmd, const std::string& msgId, const std::string& snKey, bool ack) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n" + (msgId.empty() ? "" : "\t\"msgId\":\t\"" + msgId + "\",\n") + "\t\"" +
           snKey + "\":\t\"" + kSnText + "\",\n\t\"ack\":\t" + (ack ? "true" : "false") + "\n}";
}

// lan's proto, address and mask on lines 16 to 18, as the board's file has them.
const char* kNetwork =
    "config interface 'loopback'\n\toption ifname 'lo'\n\toption proto 'static'\n\toption ipaddr '127.0.0.1'\n"
    "\toption netmask '255.0.0.0'\n\nconfig globals 'globals'\n\toption ula_prefix 'fd00::/48'\n\n"
    "config device\n\toption name 'br-lan'\n\toption type 'bridge'\n\tlist ports 'eth0'\n\n"
    "config interface 'lan'\n\toption proto 'dhcp'\n\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n"
    "\toption device 'br-lan'\n";

// Differs from kNetwork on purpose: with no loopback section and no address, a file equal to this
// one can only have been copied back, not edited back.
const char* kDhcpNetwork = "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'dhcp'\n";

// Seeds the files the commands rewrite and keeps a cursor into the recorded commands, so a test
// can assert on just those its last request caused.
class MxGatewayCmd : public MxGateway {
protected:
    void prepare_root() override {
        root.write_file("/etc/config/network", kNetwork);
        root.write_file("/etc/config/DHCPNetwork", kDhcpNetwork);
        // A regular file stands at the RTC's path, so the time the gateway writes there can be
        // read back as text. The seeded time differs from the one the clock test sets.
        root.write_file("/dev/rtc0", "2025-01-01 00:00:00\n");
        root.add_stub("/etc/init.d/dnsmasq");
    }
    // The commands recorded since the last call.
    std::vector<std::string> new_commands() {
        // One copy for both iterators below; two calls would give iterators into different
        // vectors.
        const std::vector<std::string> all = root.commands();
        // With 3 seen and 5 recorded this takes the last two. The min keeps the start within the
        // vector if the record is ever shorter than the cursor, and the result is then empty.
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        // Every call moves the cursor, so a call whose result is dropped serves as a reset before
        // the step under test.
        seen = all.size();
        return out;
    }
    // Columns come back each followed by "|" or a line end: "Hall|\n" is infor "Hall" with an
    // empty inforValue. The tests read the name from id 5, and the address mode with its gateway
    // from id 4.
    std::string project_row(int id) {
        return e2e::db_rows(root.path("/gateway.db"), "select infor, inforValue from projectTable where id=" +
                                                           std::to_string(id));
    }
    // Starts at 0, so the first new_commands() of a test also returns whatever the start-up ran;
    // tests that compare commands drop that call's result first.
    size_t seen = 0;
};

TEST_F(MxGatewayCmd, NameClockAndTimeZoneAreSetStoredAndKeptOverARestart) {
    // The request carries an id but the expected reply has none: this command does not echo it.
    EXPECT_EQ(reply_to(R"({"cmd":"setGatewayName","msgId":"n1","name":"Hall"})"),
              ack_reply("setGatewayNameRes", "", "gwPid", true));
    // The reply goes out before the row is written.
    EXPECT_TRUE(e2e::wait_until([&] { return project_row(5) == "Hall|\n"; }, std::chrono::seconds(10)))
        << project_row(5);
    EXPECT_EQ(reply_to(R"({"cmd":"createDummyDev","msgId":"d1","data":[{"devType":"0101","address":1}]})"),
              ack_reply("createDummyDevRes", "d1", "gwSn", true));

    // The clock: the system clock and the hardware clock through the runner, the RTC with the
    // same local time. A text of another form sets nothing.
    new_commands();
    EXPECT_EQ(reply_to(R"({"cmd":"updateTimeZone","msgId":"t1","time":"2026-05-06 07:08:09"})"),
              ack_reply("updateTimeZoneRes", "t1", "gwPid", true));
    // The order matters: hwclock -w copies the system clock to the hardware clock, so date has to
    // set the system clock first.
    EXPECT_EQ(new_commands(), (std::vector<std::string>{"date -s 2026-05-06 07:08:09", "hwclock -w"}));
    EXPECT_EQ(root.read_file("/dev/rtc0"), "2026-05-06 07:08:09\n");
    // Wrong separators, a one-digit hour, month 13 and a text without a date. Each is still
    // acknowledged with true, so only the commands and the RTC file can show that nothing was set.
    for (const char* bad : {"2026/05/06 07:08:09", "2026-05-06 7:08:09", "2026-13-06 07:08:09", "today"}) {
        EXPECT_EQ(reply_to(std::string(R"({"cmd":"updateTimeZone","msgId":"t2","time":")") + bad + "\"}"),
                  ack_reply("updateTimeZoneRes", "t2", "gwPid", true))
            << bad;
        EXPECT_TRUE(new_commands().empty()) << bad;
    }
    EXPECT_EQ(root.read_file("/dev/rtc0"), "2026-05-06 07:08:09\n");

    // The zone: a UTC offset is written with the OS's sign, a rule or name as it is; the command
    // keeps the zone as given.
    struct zone_case {
        // What the client sends, and what getTimeZone must give back unchanged.
        const char* zone;
        // What the zone files must hold. POSIX counts offsets west of Greenwich as positive, so a
        // client's "UTC+8" becomes "UTC-8", while "CST6CDT" is already a rule and passes as it is.
        const char* file;
    } zones[] = {{"CST6CDT", "CST6CDT"}, {"UTC-5", "UTC+5"}, {"UTC+8", "UTC-8"}};
    // The order of the table matters: UTC+8 comes last, and the refused zones and the restart
    // below expect it to be still in force.
    for (const auto& z : zones) {
        EXPECT_EQ(reply_to(std::string(R"({"cmd":"updateTimeZone","msgId":"z","timezone":")") + z.zone + "\"}"),
                  ack_reply("updateTimeZoneRes", "z", "gwPid", true));
        const std::string line = std::string(z.file) + "\n";
        EXPECT_EQ(root.read_file("/etc/TZ"), line) << z.zone;
        EXPECT_EQ(root.read_file("/tzConfig"), line) << z.zone;
        // The whole file is compared, so the other settings must come out the same for each zone.
        // The line already ends in a line break, which leaves two blank lines before the
        // timeserver section.
        EXPECT_EQ(root.read_file("/etc/config/system"),
                  "\tconfig system\n\toption hostname trovadine\n\toption timezone " + line +
                      "\n\n\tconfig timeserver ntp\n\tlist server     0.openwrt.pool.ntp.org\n"
                      "\tlist server     1.openwrt.pool.ntp.org\n\tlist server     2.openwrt.pool.ntp.org\n"
                      "\tlist server     3.openwrt.pool.ntp.org\n\toption enabled 1\n\toption enable_server 0\n")
            << z.zone;
        const std::string get = reply_to(R"({"cmd":"getTimeZone","msgId":"g"})");
        EXPECT_NE(get.find("\"timezone\":\t\"" + std::string(z.zone) + "\""), std::string::npos) << get;
    }
    // Texts that cannot be a zone would add lines of their own to the system file: refused.
    for (const char* bad : {"UTC+8\\n\\toption hostname x", "UTC+8; reboot", "", "U TC"}) {
        // The doubled backslashes reach the gateway as JSON escapes, so the first text decodes to
        // a real line break and tab followed by an option line. Unlike a bad clock text, a bad
        // zone is answered with false.
        EXPECT_EQ(reply_to(std::string(R"({"cmd":"updateTimeZone","msgId":"z","timezone":")") + bad + "\"}"),
                  ack_reply("updateTimeZoneRes", "z", "gwPid", false))
            << bad;
        EXPECT_EQ(root.read_file("/etc/TZ"), "UTC-8\n") << bad;
        // The line break right after UTC-8 is part of the search, so text appended to the zone
        // would fail it too.
        EXPECT_NE(root.read_file("/etc/config/system").find("timezone UTC-8\n"), std::string::npos) << bad;
    }
    // Only the start of the reply is compared, since the time that follows is the running clock.
    // rfind with position 0 can match at the very beginning only, which makes it a prefix test.
    const std::string get = reply_to(R"({"cmd":"getTimeZone","msgId":"g1"})");
    EXPECT_EQ(get.rfind("{\n\t\"cmd\":\t\"getTimeZoneRes\",\n\t\"msgId\":\t\"g1\",\n\t\"gwSn\":\t\"" + kSnText +
                            "\",\n\t\"time\":\t\"",
                        0),
              0u)
        << get;

    restart_gateway();
    // Expects the zone in the client's form, not the "UTC-8" that the zone files hold.
    EXPECT_NE(reply_to(R"({"cmd":"getTimeZone","msgId":"g2"})").find("\"timezone\":\t\"UTC+8\""), std::string::npos);
    EXPECT_EQ(project_row(5), "Hall|\n");
}

// The board's layout: lines 16 to 18 change, byte for byte, and the static mode survives a
// restart. Back to dynamic addressing the kept file returns.
TEST_F(MxGatewayCmd, FixedAddressRewritesTheLanOptionsAndDynamicRestoresTheFile) {
    new_commands();
    EXPECT_EQ(reply_to(R"({"cmd":"setGwIpInfor","msgId":"s1","mode":"static","ipAddr":"192.0.2.10",
                           "mask":"255.255.255.0","defaultGateway":"192.0.2.1"})"),
              ack_reply("setGwIpInforRes", "s1", "gwPid", true));
    // Starts from the seeded file and swaps three lines, so any other changed byte fails the
    // comparison. Each find hits the lan section, because the loopback options before it have
    // other values.
    std::string want = kNetwork;
    want.replace(want.find("\toption proto 'dhcp'"), std::string("\toption proto 'dhcp'").size(),
                 "         option proto 'static'");
    want.replace(want.find("\toption ipaddr '192.168.1.1'"), std::string("\toption ipaddr '192.168.1.1'").size(),
                 "        option ipaddr '192.0.2.10'");
    // The mask keeps its value but its line still changes: the leading tab becomes eight spaces,
    // as the option is rewritten whether or not it differs.
    want.replace(want.find("\toption netmask '255.255.255.0'"),
                 std::string("\toption netmask '255.255.255.0'").size(), "        option netmask '255.255.255.0'");
    EXPECT_EQ(root.read_file("/etc/config/network"), want);
    EXPECT_EQ(new_commands(), (std::vector<std::string>{"/etc/init.d/dnsmasq stop", "/etc/init.d/dnsmasq disable",
                                                        "route add default gw 192.0.2.1"}));
    // The default gateway is also the first name server, ahead of two public resolvers. The same
    // text is expected at both paths.
    const std::string resolv = "search lan\nnameserver 192.0.2.1\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n";
    EXPECT_EQ(root.read_file("/resolv.conf"), resolv);
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);
    EXPECT_EQ(project_row(4), "static|192.0.2.1\n");
    // A prefix that ends at an empty emqAddr, since this test sets no broker.
    const std::string get_static = "{\n\t\"cmd\":\t\"getGwIpInforRes\",\n\t\"msgId\":\t\"g\",\n\t\"mode\":\t\"static\","
                                   "\n\t\"ipAddr\":\t\"192.0.2.10\",\n\t\"mask\":\t\"255.255.255.0\","
                                   "\n\t\"defaultGateway\":\t\"192.0.2.1\",\n\t\"emqAddr\":\t\"\"";
    // The mode in memory is cleared until the restart takes the stored one.
    const std::string get_cleared =
        "{\n\t\"cmd\":\t\"getGwIpInforRes\",\n\t\"msgId\":\t\"g\",\n\t\"mode\":\t\"dhcp\",\n\t\"emqAddr\"";
    // In this prefix emqAddr follows the mode directly, so the reply must leave out address, mask
    // and gateway altogether, although the file already holds them.
    EXPECT_EQ(reply_to(R"({"cmd":"getGwIpInfor","msgId":"g"})").rfind(get_cleared, 0), 0u);

    restart_gateway();
    EXPECT_EQ(reply_to(R"({"cmd":"getGwIpInfor","msgId":"g"})").rfind(get_static, 0), 0u);

    // Drops what the restart itself ran, which would otherwise be counted with the commands of the
    // switch back.
    new_commands();
    EXPECT_EQ(reply_to(R"({"cmd":"setGwIpInfor","msgId":"s2","mode":"dhcp"})"),
              ack_reply("setGwIpInforRes", "s2", "gwPid", true));
    // The file that returns is the seeded DHCPNetwork, not the network file from before the static
    // request.
    EXPECT_EQ(root.read_file("/etc/config/network"), kDhcpNetwork);
    // Exactly one command: the service is enabled, with no start and no route change.
    EXPECT_EQ(new_commands(), (std::vector<std::string>{"/etc/init.d/dnsmasq enable"}));
    EXPECT_EQ(project_row(4), "dhcp|\n");
    EXPECT_EQ(reply_to(R"({"cmd":"getGwIpInfor","msgId":"g"})").rfind(get_cleared, 0), 0u);
}

// The lan section is found where it is: another layout keeps its other sections whole, and lan
// options the file lacks are added.
TEST_F(MxGatewayCmd, FixedAddressFindsTheLanSectionInAnyLayout) {
    // The lan section comes first and has no address or mask, while wan has options of the same
    // names. An edit by fixed line numbers, or one running past the end of lan, would damage wan.
    const std::string other =
        "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'dhcp'\n\nconfig interface 'wan'\n"
        "\toption device 'eth1'\n\toption proto 'static'\n\toption ipaddr '198.51.100.2'\n"
        "\toption netmask '255.255.255.252'\n";
    // Replaced while the gateway runs, so the request has to work on the file as it is now, not on
    // a copy from start-up.
    root.write_file("/etc/config/network", other);
    EXPECT_EQ(reply_to(R"({"cmd":"setGwIpInfor","msgId":"s","mode":"static","ipAddr":"192.0.2.20",
                           "mask":"255.255.0.0","defaultGateway":"192.0.2.1"})"),
              ack_reply("setGwIpInforRes", "s", "gwPid", true));
    // The existing proto line is replaced where it stands; the two missing options go in after it,
    // before the blank line that closes the section.
    EXPECT_EQ(root.read_file("/etc/config/network"),
              "config interface 'lan'\n\toption device 'br-lan'\n         option proto 'static'\n"
              "        option ipaddr '192.0.2.20'\n        option netmask '255.255.0.0'\n\nconfig interface 'wan'\n"
              "\toption device 'eth1'\n\toption proto 'static'\n\toption ipaddr '198.51.100.2'\n"
              "\toption netmask '255.255.255.252'\n");
}

TEST_F(MxGatewayCmd, MalformedNetworkRequestsChangeNothing) {
    struct bad_case {
        const char* what;
        std::string request;
        std::string reply;  // "" for none
    } cases[] = {
        {"no mask", R"({"cmd":"setGwIpInfor","msgId":"b","mode":"static","ipAddr":"192.0.2.10","defaultGateway":"192.0.2.1"})",
         ack_reply("setGwIpInforRes", "b", "gwPid", false)},
        {"address out of range",
         R"({"cmd":"setGwIpInfor","msgId":"b","mode":"static","ipAddr":"192.0.2.300","mask":"255.255.255.0","defaultGateway":"192.0.2.1"})",
         ack_reply("setGwIpInforRes", "b", "gwPid", false)},
        {"address as a number",
         R"({"cmd":"setGwIpInfor","msgId":"b","mode":"static","ipAddr":3221225994,"mask":"255.255.255.0","defaultGateway":"192.0.2.1"})",
         ack_reply("setGwIpInforRes", "b", "gwPid", false)},
        {"gateway with a command",
         R"({"cmd":"setGwIpInfor","msgId":"b","mode":"static","ipAddr":"192.0.2.10","mask":"255.255.255.0","defaultGateway":"192.0.2.1;reboot"})",
         ack_reply("setGwIpInforRes", "b", "gwPid", false)},
        {"unknown mode", R"({"cmd":"setGwIpInfor","msgId":"b","mode":"pppoe"})",
         "{\n\t\"cmd\":\t\"setGwIpInforRes\",\n\t\"msgId\":\t\"b\",\n\t\"gwPid\":\t\"" + kSnText + "\"\n}"},
        {"no mode", R"({"cmd":"setGwIpInfor","msgId":"b","ipAddr":"192.0.2.10"})", ""},
    };
    // Read rather than written out, so the test does not depend on what a fresh database holds in
    // this row.
    const std::string before_row = project_row(4);
    new_commands();
    for (const auto& c : cases) {
        if (c.reply.empty())
            EXPECT_TRUE(unanswered(c.request)) << c.what;
        else
            EXPECT_EQ(reply_to(c.request), c.reply) << c.what;
        // Checked after each case, so a failure names the request that caused it.
        EXPECT_EQ(root.read_file("/etc/config/network"), kNetwork) << c.what;
        // This file does not exist until a static address is accepted, so its absence shows that
        // the request stopped before that step.
        EXPECT_FALSE(root.exists("/resolv.conf")) << c.what;
        EXPECT_EQ(project_row(4), before_row) << c.what;
        EXPECT_TRUE(new_commands().empty()) << c.what;
    }
    // A network file without a lan section is left alone.
    root.write_file("/etc/config/network", "config interface 'wan'\n\toption proto 'dhcp'\n");
    // The request itself is well formed; the refusal comes from the file alone, and no command may
    // run and no mode may be stored for it.
    EXPECT_EQ(reply_to(R"({"cmd":"setGwIpInfor","msgId":"b","mode":"static","ipAddr":"192.0.2.10","mask":"255.255.255.0","defaultGateway":"192.0.2.1"})"),
              ack_reply("setGwIpInforRes", "b", "gwPid", false));
    EXPECT_EQ(root.read_file("/etc/config/network"), "config interface 'wan'\n\toption proto 'dhcp'\n");
    EXPECT_TRUE(new_commands().empty());
    EXPECT_EQ(project_row(4), before_row);
}

// Cloud fields are hexadecimal AES-128-CTR under the field key; what comes back deciphers to
// what was set, except the password, which never leaves the gateway.
TEST_F(MxGatewayCmd, CloudSettingsAreTakenOnlyWhenCompleteAndThePasswordIsNeverShown) {
    const std::string key = ORV_UDP_KEY_A, iv = ORV_UDP_IV_A;
    // CTR keeps the length and hexadecimal doubles it: "1883" becomes eight digits.
    auto enc = [&](const std::string& t) { return e2e::to_hex(e2e::aes128_ctr(t, key, iv)); };
    // "-" leaves a field out while "" sends it empty. The two must stay apart, as a missing field
    // voids the set but an empty password does not.
    auto request = [&](const std::string& addr, const std::string& port, const std::string& user,
                       const std::string& pass, const std::string& id) {
        // The mode is valid in every request built here, so "ack" is true even when the cloud
        // fields are ignored; the file and the read-back have to tell the difference.
        std::string r = R"({"cmd":"setGwIpInfor","msgId":"c","mode":"dhcp")";
        const std::pair<const char*, std::string> f[] = {
            {"emqAddr", addr}, {"emqPort", port}, {"emqUsername", user}, {"emqPasswd", pass}, {"emqClientId", id}};
        for (const auto& kv : f)
            if (kv.second != "-") r += std::string(",\"") + kv.first + "\":\"" + kv.second + "\"";
        return r + "}";
    };
    auto field = [&](const std::string& reply, const std::string& k) {
        const std::string tag = "\"" + k + "\":\t\"";
        const size_t at = reply.find(tag);
        // "?" marks a missing key, so that it cannot pass for a field that is present but empty.
        if (at == std::string::npos) return std::string("?");
        const size_t b = at + tag.size();
        return e2e::ctr_decrypt_hex(reply.substr(b, reply.find('"', b) - b), key, iv);
    };
    const std::string secret = "s3cr3t-Pw";
    EXPECT_EQ(reply_to(request(enc("198.51.100.7:1883"), enc("1883"), enc("gw-user"), enc(secret), enc("gw-01"))),
              ack_reply("setGwIpInforRes", "c", "gwPid", true));
    // Kept as the reference that the incomplete sets below must leave unchanged.
    const std::string file = root.read_file("/ClientMqttInfor.json");
    EXPECT_EQ(file, "{\n\t\"username\":\t\"gw-user\",\n\t\"passwd\":\t\"" + secret +
                        "\",\n\t\"serverAddr\":\t\"198.51.100.7:1883\",\n\t\"port\":\t\"1883\",\n\t\"clientId\":\t\"gw-01\"\n}");
    struct stat st{};
    ASSERT_EQ(stat(root.path("/ClientMqttInfor.json").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode, leaving the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto check_get = [&](const char* what) {
        const std::string get = reply_to(R"({"cmd":"getGwIpInfor","msgId":"g"})");
        EXPECT_EQ(field(get, "emqAddr"), "198.51.100.7:1883") << what;
        EXPECT_EQ(field(get, "emqPort"), "1883") << what;
        EXPECT_EQ(field(get, "emqUsername"), "gw-user") << what;
        EXPECT_EQ(field(get, "emqClientId"), "gw-01") << what;
        // The key must be there with an empty value; leaving it out would fail as well.
        EXPECT_NE(get.find("\"emqPasswd\":\t\"\""), std::string::npos) << what << get;
    };
    check_get("complete set");

    // Four fields, one of odd length, one that is not hexadecimal: nothing changes.
    const std::string odd = enc("other").substr(1);
    // In order: no client id, a client id of 9 digits (10 less one), and a port of even length
    // that is not hexadecimal. The other fields are valid and mostly new, so a set taken in part
    // would show.
    const std::string bad_sets[] = {
        request(enc("203.0.113.9:1883"), enc("1884"), enc("x"), enc("y"), "-"),
        request(enc("203.0.113.9:1883"), enc("1884"), enc("x"), enc("y"), odd),
        request(enc("203.0.113.9:1883"), "zz", enc("x"), enc("y"), enc("z")),
    };
    for (const auto& r : bad_sets) {
        EXPECT_EQ(reply_to(r), ack_reply("setGwIpInforRes", "c", "gwPid", true)) << r;
        EXPECT_EQ(root.read_file("/ClientMqttInfor.json"), file) << r;
        // The file alone would not reveal a change made only in memory, so the settings are read
        // back too.
        check_get(r.c_str());
    }
    // The password shown empty comes back empty: the stored one is kept.
    EXPECT_EQ(reply_to(request(enc("198.51.100.8:1883"), enc("1883"), enc("gw-user"), "", enc("gw-02"))),
              ack_reply("setGwIpInforRes", "c", "gwPid", true));
    EXPECT_NE(root.read_file("/ClientMqttInfor.json").find("\"passwd\":\t\"" + secret + "\""), std::string::npos);
    // The new address from the same request proves that the set was taken, so the password was
    // kept on purpose and not because everything was ignored.
    EXPECT_NE(root.read_file("/ClientMqttInfor.json").find("198.51.100.8:1883"), std::string::npos);
    // Searched last, so the output of every request above is covered.
    EXPECT_EQ(gw.output().find(secret), std::string::npos);
}

TEST_F(MxGatewayCmd, PollAndEnergySwitchesAreStoredAndKeptOverARestart) {
    for (const std::string name : {"GatewayPoll", "GatewayEnergyGather"}) {
        const std::string set = "set" + name, get = "get" + name;
        // These replies put gwSn before msgId, the reverse of ack_reply, so they need builders of
        // their own.
        auto get_reply = [&](bool on) {
            return "{\n\t\"cmd\":\t\"" + get + "Res\",\n\t\"gwSn\":\t\"" + kSnText + "\",\n\t\"msgId\":\t\"g\",\n\t\"enable\":\t" +
                   (on ? "true" : "false") + "\n}";
        };
        auto set_reply = [&](const std::string& msgId, bool ack) {
            return "{\n\t\"cmd\":\t\"" + set + "Res\",\n\t\"gwSn\":\t\"" + kSnText + "\",\n\t\"msgId\":\t\"" + msgId +
                   "\",\n\t\"ack\":\t" + (ack ? "true" : "false") + "\n}";
        };
        // Both switches are on before anything is set, which makes false the value worth storing:
        // after the restart it cannot be mistaken for the default.
        EXPECT_EQ(reply_to(R"({"cmd":")" + get + R"(","msgId":"g"})"), get_reply(true)) << name;
        EXPECT_EQ(reply_to(R"({"cmd":")" + set + R"(","msgId":"s","enable":false})"), set_reply("s", true)) << name;
        EXPECT_EQ(reply_to(R"({"cmd":")" + get + R"(","msgId":"g"})"), get_reply(false)) << name;
        // Only true or false counts; the switch stays as it is.
        for (const char* bad : {R"("enable":1)", R"("enable":"true")", R"("enable":null)", R"("other":true)"}) {
            // The switch is off at this point, so a 1 or "true" taken as a boolean would turn it
            // on and show in the next read.
            EXPECT_EQ(reply_to(R"({"cmd":")" + set + R"(","msgId":"b",)" + bad + "}"), set_reply("b", false)) << bad;
            EXPECT_EQ(reply_to(R"({"cmd":")" + get + R"(","msgId":"g"})"), get_reply(false)) << bad;
        }
        // Without a message id the reply's is empty.
        EXPECT_EQ(reply_to(R"({"cmd":")" + set + R"(","enable":false})"), set_reply("", true)) << name;
    }
    // One restart after both rounds, so the two switches must be stored side by side without one
    // overwriting the other.
    restart_gateway();
    for (const std::string name : {"GatewayPoll", "GatewayEnergyGather"})
        EXPECT_NE(reply_to(R"({"cmd":"get)" + name + R"(","msgId":"g"})").find("\"enable\":\tfalse"), std::string::npos)
            << name;
}

}  // namespace
