// The Who-Is flood filter of the four-channel gateway against real datagrams: the filter must read
// a datagram as the stack does, or a flood gets past it and is answered in full.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/bacnet_fixture.h"

namespace {

using bacnet_e2e::BacnetE2E;

// Datagrams, in hex, from the client (192.0.2.20) on UDP 47809.
// A global Who-Is forwarded by a BBMD on behalf of 192.0.2.20:47809.
const char* kForwardedWhoIs = "8104000ec0000214bac101001008";
// A global Who-Is with 4 bytes after its end (BVLC length 8): a range only to a reader that
// takes the bytes read for the datagram's length.
const char* kPaddedWhoIs = "810a00080100100809011905";

class BacnetWhoIsFloodE2E : public BacnetE2E {
protected:
    // The I-Am heard by a raw socket on 47809 while the sends go out.
    int i_am_heard(const std::string& sends, int wait_ms = 3000) {
        cJSON* r = client_request("raw", R"({"address":"192.0.2.10","bind":47809,"wait":)" + std::to_string(wait_ms) +
                                             R"(,"sends":)" + sends + "}");
        if (!r) return -1;
        keep.push_back(r);
        int n = 0;
        cJSON* h;
        cJSON_ArrayForEach(h, cJSON_GetObjectItem(r, "heard")) {
            if (std::string(h->string).find("1000c402") != std::string::npos) n += h->valueint;  // I-Am of a device
        }
        return n;
    }
};

TEST_F(BacnetWhoIsFloodE2E, ForwardedAndPaddedWhoIsAreHeldToTheLimits) {
    // 100 forwarded Who-Is in one second from one sender: one is answered, by the seven devices
    // (not 700 I-Am broadcast to the port the datagram names).
    const int flood = i_am_heard(R"([{"hex":")" + std::string(kForwardedWhoIs) + R"(","repeat":100,"gap":10}])");
    EXPECT_GE(flood, 1) << last_output << gw.output();
    EXPECT_LE(flood, 7) << last_output;
    // Two padded global Who-Is 2 s apart, the first 5 s after the forwarded one: the second falls
    // within the 5 s of the first global one and is dropped.
    const int padded = i_am_heard(R"([{"hex":")" + std::string(kPaddedWhoIs) + R"(","at":2500},{"hex":")" +
                                  kPaddedWhoIs + R"(","at":4500}])");
    EXPECT_EQ(padded, 7) << last_output;
    EXPECT_TRUE(gw.running());
}

}  // namespace
