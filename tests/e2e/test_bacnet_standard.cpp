// What the BACnet standard asks where the gateway's own rules are silent, as a building system's
// client meets it: errors it expects, a subscription without end, the BBMD setting in its
// standard form.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/bacnet_fixture.h"

namespace {

using namespace std::chrono_literals;

using bacnet_e2e::BacnetE2E;
using bacnet_e2e::kMain;
using bacnet_e2e::run;

TEST_F(BacnetE2E, StandardClientsGetTheStandardAnswers) {
    uint32_t lamp = 0;
    const std::string at = discover(1, "dimmer_CH0_A00", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    auto request = [&](const std::string& what, const std::string& params) {
        cJSON* r = client_request(what, "{" + params + "}");
        if (r) keep.push_back(r);
        return r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"));
    };
    // A subscription without end (lifetime 0) is taken and notified.
    const std::string file = "/cov0.json";
    run("nsenter -t " + std::to_string(ns_pid) + " -n node " + e2e::source_dir() +
        "/tests/bacnet-client/probe.js subscribe '{" + at + R"(,"type":2,"instance":1,"until":500,"lifetime":0,"wait":30000}' > )" +
        root.path(file) + " 2>&1 &");
    ASSERT_TRUE(e2e::wait_until([&] {
        const std::string s = root.read_file(file);
        return s.find("subscribed") != std::string::npos || s.find("\"ok\"") != std::string::npos;
    }, 20s)) << root.read_file(file);
    ASSERT_NE(root.read_file(file).find("subscribed"), std::string::npos) << root.read_file(file);
    ASSERT_TRUE(client.publish(R"({"cmd":"writeDev","gwSn":")" + lighting::kSn + R"(","msgId":"w","data":[)"
                               R"({"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":500}]}]})"));
    EXPECT_TRUE(e2e::wait_until([&] { return root.read_file(file).find("\"ok\"") != std::string::npos; }, 40s));
    EXPECT_NE(root.read_file(file).find("\"ok\":true"), std::string::npos) << root.read_file(file);
    // An array index on a property that is no array: property-is-not-an-array.
    EXPECT_FALSE(request("read", at + R"(,"type":2,"instance":1,"property":85,"index":1)"));
    EXPECT_NE(last_output.find("Class:2 - Code:50"), std::string::npos) << last_output;
    EXPECT_FALSE(request("read", kMain + R"(,"type":8,"instance":1,"property":77,"index":1)"));
    EXPECT_NE(last_output.find("Code:50"), std::string::npos) << last_output;
    // An empty name is refused; the name stays.
    EXPECT_FALSE(request("write", kMain + R"(,"type":8,"instance":1,"property":77,"valueType":7,"value":"")"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_NE(read_text(kMain, 8, 1, 77).find(lighting::kSn), std::string::npos);
    // Protocol_Revision covers the network-port objects the device shows.
    EXPECT_GE(read_number(kMain, 8, 1, 139), 17.0) << last_output;

    // FD_BBMD_Address read as a whole: the host and port of a BACnetHostNPort (0.0.0.0:47808 by default).
    ASSERT_TRUE(request("read", kMain + R"(,"type":56,"instance":1,"property":418)")) << last_output;
    EXPECT_NE(last_output.find("\"data\":[0,0,0,0]"), std::string::npos) << last_output;
    EXPECT_NE(last_output.find("\"data\":[186,192]"), std::string::npos) << last_output;  // 47808
    // Written whole (WriteProperty with host ip-address 198.51.100.7, port 47810): taken, and read
    // back by element.
    const std::string wp = "810a001e0104" "0005010f" "0c0e000001" "1a01a2" "3e" "0e1cc63364070f" "1abac2" "3f";
    ASSERT_TRUE(request("raw", R"("address":"192.0.2.10","wait":2000,"sends":[{"hex":")" + wp + R"("}])")) << last_output;
    EXPECT_NE(last_output.find("\"810a0009010020010f\":1"), std::string::npos) << last_output;  // Simple-ACK
    ASSERT_TRUE(request("read", kMain + R"(,"type":56,"instance":1,"property":418,"index":2)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[47810]"), std::string::npos) << last_output;
    ASSERT_TRUE(request("read", kMain + R"(,"type":56,"instance":1,"property":416)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[true]"), std::string::npos) << last_output;

}

}  // namespace
