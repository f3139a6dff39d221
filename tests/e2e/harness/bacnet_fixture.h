// Fixture of the BACnet end-to-end tests: the four-channel gateway against a real BACnet client
// (@bacnet-js/client under node), which runs in a namespace of its own on the far end of the
// gateway's veth: the client ignores I-Am from loopback, and the gateway's broadcasts reach it as
// they would on a LAN.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bacnet_peer.h"
#include "lighting_fixture.h"

namespace bacnet_e2e {

using namespace std::chrono_literals;

inline std::string run(const std::string& cmd) { return e2e::run(cmd).out; }

inline bool udp_bound(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X ", port);
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20) return true;
    return false;
}

class BacnetE2E : public lighting::LightingE2E {
protected:
    void prepare_root() override {
        // sha256("install-pass"): the installation's reinitialise password.
        root.write_file("/DALI/bacnetReinitPassword.sha256",
                        run("printf %s install-pass | sha256sum | cut -c1-64"));
    }
    void SetUp() override {
        // scripts/setup installs the client from npm; without it there is no client to run.
        if (!e2e::BacnetPeer::installed()) {
            no_client = true;
            GTEST_SKIP() << "the BACnet test client is not installed (scripts/setup could not fetch it)";
        }
        LightingE2E::SetUp();
        ASSERT_TRUE(peer_ns.enter());
        ns_pid = peer_ns.pid();
        ASSERT_TRUE(e2e::wait_until([] { return udp_bound(47808); }, 20s)) << gw.output();
    }
    void TearDown() override {
        if (no_client) return;
        peer_ns.leave();
        LightingE2E::TearDown();
    }
    bool no_client = false;
    e2e::ClientNamespace peer_ns;

    // Foreign-device mode stored as pending and applied before the start: the BBMD's host type
    // (1 address, 2 name), address or name, port and registration lifetime.
    void store_foreign_mode(int host_type, const std::string& host_ip, const std::string& host_name, int port,
                            int lifetime) {
        const std::string cols = "(id integer primary key, ip_mode int, host_type int, host_ip text, host_name text, "
                                 "fd_port int, lifetime int";
        const std::string row = "0, 1, " + std::to_string(host_type) + ", '" + host_ip + "', '" + host_name + "', " +
                                std::to_string(port) + ", " + std::to_string(lifetime);
        lighting::exec(root.path("/DALI/bacnet.db"),
                       "create table tb_bacnet_network_config " + cols + ", changes_pending int);"
                       "create table tb_bacnet_network_active " + cols + ");"
                       "insert into tb_bacnet_network_config values (" + row + ", 0);"
                       "insert into tb_bacnet_network_active values (" + row + ");");
    }

    // Runs one client request; the parsed outcome (owned by the caller).
    cJSON* client_request(const std::string& what, const std::string& params) {
        const std::string script = e2e::source_dir() + "/tests/bacnet-client/probe.js";
        const std::string line = run("nsenter -t " + std::to_string(ns_pid) + " -n node " + script + " " + what + " '" +
                                     params + "' 2>&1");
        last_output = line;
        return cJSON_Parse(line.c_str());
    }
    // Who-Is until the main device answers (a global Who-Is passes the gateway's filter every 5 s).
    std::map<uint32_t, cJSON*> who_is(uint32_t main_instance, size_t want) {
        std::map<uint32_t, cJSON*> found;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const auto start = std::chrono::steady_clock::now();
            cJSON* r = client_request("whois", R"({"broadcast":"192.0.2.255","wait":4000})");
            found.clear();
            if (r) {
                keep.push_back(r);
                cJSON* devs = cJSON_GetObjectItem(r, "devices");
                cJSON* d;
                cJSON_ArrayForEach(d, devs) found[static_cast<uint32_t>(cJSON_GetObjectItem(d, "deviceId")->valuedouble)] = d;
            }
            if (found.count(main_instance) && found.size() >= want) return found;
            e2e::wait_until([&] { return std::chrono::steady_clock::now() - start > 5200ms; }, 10s);
        }
        return found;
    }
    std::string read_text(const std::string& target, int type, uint32_t instance, int prop) {
        cJSON* r = client_request("read", "{" + target + ",\"type\":" + std::to_string(type) +
                                              ",\"instance\":" + std::to_string(instance) +
                                              ",\"property\":" + std::to_string(prop) + "}");
        if (!r) return "parse failed: " + last_output;
        keep.push_back(r);
        cJSON* v = cJSON_GetArrayItem(cJSON_GetObjectItem(r, "values"), 0);
        return cJSON_IsString(v) ? v->valuestring : "not text: " + last_output;
    }
    // Present_Value (or another property) of an object as a number; -1 when not a number.
    double read_number(const std::string& target, int type, uint32_t instance, int prop = 85) {
        cJSON* r = client_request("read", "{" + target + ",\"type\":" + std::to_string(type) + ",\"instance\":" +
                                              std::to_string(instance) + ",\"property\":" + std::to_string(prop) + "}");
        if (!r) return -1;
        keep.push_back(r);
        cJSON* v = cJSON_GetArrayItem(cJSON_GetObjectItem(r, "values"), 0);
        return cJSON_IsNumber(v) ? v->valuedouble : cJSON_IsBool(v) ? cJSON_IsTrue(v) : -1;
    }
    // WriteProperty of a property with an application tag (2 unsigned, 4 real, 6 octets, 7 text,
    // 9 enumerated) and a JSON value; true when the gateway took it.
    bool write_property(const std::string& target, int type, uint32_t instance, int prop, int tag,
                        const std::string& value) {
        cJSON* r = client_request("write", "{" + target + ",\"type\":" + std::to_string(type) + ",\"instance\":" +
                                               std::to_string(instance) + ",\"property\":" + std::to_string(prop) +
                                               ",\"valueType\":" + std::to_string(tag) + ",\"value\":" + value + "}");
        if (!r) return false;
        keep.push_back(r);
        return cJSON_IsTrue(cJSON_GetObjectItem(r, "ok")) != 0;
    }
    // The same for Present_Value.
    bool write_value(const std::string& target, int type, uint32_t instance, int tag, const std::string& value) {
        return write_property(target, type, instance, 85, tag, value);
    }
    // The address of a virtual device through the router: its network, its instance as MAC.
    static std::string routed_to(int net, uint32_t inst) {
        return R"("address":"192.0.2.10","net":)" + std::to_string(net) + R"(,"adr":[0,0,)" + std::to_string(inst) + "]";
    }
    // The virtual device on network net named name, 0 when none of found is.
    uint32_t instance_named(const std::map<uint32_t, cJSON*>& found, int net, const std::string& name) {
        for (auto& [inst, d] : found)
            if (inst != 1 && read_text(routed_to(net, inst), 8, inst, 77) == name) return inst;
        return 0;
    }
    // Discovers the gateway's seven devices; the routed address of the one named name on net, with
    // its instance (0 when there is none).
    std::string discover(int net, const std::string& name, uint32_t& instance) {
        discovered = who_is(1, 7);
        EXPECT_EQ(discovered.size(), 7u) << last_output << gw.output();
        instance = instance_named(discovered, net, name);
        return routed_to(net, instance);
    }
    std::map<uint32_t, cJSON*> discovered;
    // The (type, instance) pairs of a device's Object_List.
    std::set<std::pair<int, uint32_t>> object_list(const std::string& target, uint32_t device) {
        std::set<std::pair<int, uint32_t>> out;
        cJSON* r = client_request("read", "{" + target + ",\"type\":8,\"instance\":" + std::to_string(device) +
                                              ",\"property\":76}");
        if (!r) return out;
        keep.push_back(r);
        cJSON* v;
        cJSON_ArrayForEach(v, cJSON_GetObjectItem(r, "values"))
            out.insert({cJSON_GetObjectItem(v, "type")->valueint,
                        static_cast<uint32_t>(cJSON_GetObjectItem(v, "instance")->valuedouble)});
        return out;
    }
    ~BacnetE2E() override {
        for (cJSON* c : keep) cJSON_Delete(c);
    }

    int ns_pid = -1;
    std::string last_output;
    std::vector<cJSON*> keep;
};

inline const std::string kMain = R"("address":"192.0.2.10")";

}  // namespace bacnet_e2e
