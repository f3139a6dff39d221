// LoRa concentrator register self-test (see lorawan.h).
#include "board/lorawan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/command.h"
#include "platform/lora_hal.h"

namespace {

constexpr const char* kSpiDevice = "/dev/spidev2.0";
constexpr const char* kResetScript = "./resetLora.sh";
constexpr int kTested = LGW_TOTAL_REGS;  // the table's closing entry is no register

std::mutex g_mu;  // start-up and both command threads may ask for the test

void report(int test, bool failed) {
    printf("------------------\n");
    printf(" TEST#%d %s\n", test, failed ? "FAILED" : "PASSED");
    printf("------------------\n");
}

// A value of the field's width other than its reset value.
int32_t test_value(const lgw_reg_s& r) {
    if (r.leng == 1) return r.dflt == 0 ? 1 : 0;
    const int32_t reg_max = r.leng >= 8 ? 255 : (1 << r.leng) - 1;
    const int32_t range = r.sign ? reg_max / 2 : reg_max;
    // A 2-bit signed field gives a range of one value: drawing could never leave a reset value of 0.
    if (range < 2) return r.dflt == 0 ? 1 : 0;
    int32_t v;
    do v = rand() % range;
    while (v == r.dflt);
    return v;
}

// Both tests; -1 at the first failure.
int run_tests() {
    static bool ignored[kTested] = {false, true};

    printf("## TEST#1: read all registers and check default value for non-read-only registers\n");
    bool failed = false;
    for (int i = 0; i < kTested; ++i) {
        if (loregs[i].rdon) continue;
        int32_t v = 0;
        if (lgw_reg_r(static_cast<uint16_t>(i), &v) != LGW_REG_SUCCESS) {
            printf("ERROR: failed to read register at index %d\n", i);
            return -1;
        }
        if (v != loregs[i].dflt) {
            printf("ERROR: default value for register at index %d is %d, should be %d\n", i, v, loregs[i].dflt);
            failed = true;
        }
    }
    report(1, failed);
    if (failed) return -1;

    printf("## TEST#2: read/write test on all non-read-only, non-pulse, non-w0clr, non-w1clr registers\n");
    static int32_t written[kTested];
    for (int i = 0; i < kTested; ++i) {
        if (loregs[i].rdon || ignored[i]) continue;
        written[i] = test_value(loregs[i]);
        if (lgw_reg_w(static_cast<uint16_t>(i), written[i]) != LGW_REG_SUCCESS) return -1;
    }
    for (int i = 0; i < kTested; ++i) {
        if (loregs[i].rdon || !loregs[i].chck || ignored[i]) continue;
        int32_t v = 0;
        if (lgw_reg_r(static_cast<uint16_t>(i), &v) != LGW_REG_SUCCESS) {
            printf("ERROR: failed to read register at index %d\n", i);
            return -1;
        }
        if (v != written[i]) {
            printf("ERROR: value read from register at index %d differs from the written value (w:%u r:%d)\n", i,
                   static_cast<unsigned>(written[i]), v);
            failed = true;
        }
    }
    report(2, failed);
    return failed ? -1 : 0;
}

}  // namespace

int lorawan_read_reg() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (plat_run({kResetScript, "start"}) != 0) return -1;
    int result = -1;
    if (lgw_connect(LGW_COM_SPI, kSpiDevice) != LGW_REG_SUCCESS) {
        printf("ERROR: failed to connect\n");
    } else {
        result = run_tests();
        // A failed test leaves the chip as a passed one does: the next test must connect again.
        if (lgw_disconnect() != LGW_REG_SUCCESS) printf("ERROR: failed to disconnect\n");
    }
    if (plat_run({kResetScript, "stop"}) != 0)
        printf("ERROR: failed to reset SX1302, check your resetLora.sh script\n");
    return result;
}
