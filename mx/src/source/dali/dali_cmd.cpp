// DALI command builders, the MCU search step and the colour conversions (single-bus).
#include "dali_cmd.h"

#include <cstdio>

#include "dali/colour.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "ota/ota_core.h"
#include "uart.h"

// Builds the command frames for the MCU and runs the gear search step by step. A builder lays out
// its payload, send_frame wraps it, and a positive cmdSum sends it to the transmit queue while
// anything else goes straight to the UART; both ways can be replaced through dali_cmd_ops_set. The
// search keeps its place in g_search and learns of answers through the flags in gDaliCmdFlagObj,
// while DeleteAddr and DeleteAddrValue hold the addresses it has to delete. The colour functions
// at the end wrap the shared conversions and touch none of this state.
dali_cmd_flag_class gDaliCmdFlagObj;
uint8_t DeleteAddr[DALI_DELETE_ADDR_MAX];
// Number of used entries in DeleteAddr. The search takes them from the end, so with 3 pending the
// next one is DeleteAddr[2].
std::atomic<uint8_t> DeleteAddrValue{0};

namespace {

// Holds the pointer and not a copy, so the table must outlive its use. Null, or a null entry in
// the table, falls back to the UART functions.
std::atomic<const dali_cmd_ops_t*> g_ops{nullptr};

int send_direct(const uint8_t* frame, uint16_t size) {
    // Loaded once, so the test and the call use the same table even if it is exchanged in between.
    const dali_cmd_ops_t* ops = g_ops.load();
    if (ops && ops->write) return ops->write(frame, size);
    return uart_dali_write(frame, size);
}

int send_queued(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType = 1) {
    const dali_cmd_ops_t* ops = g_ops.load();
    if (ops && ops->tx_write) return ops->tx_write(frame, size, cmdSum, cmdType);
    return uartTxFrameWrite(frame, size, cmdSum, cmdType);
}

// Packs the payload behind the start pair and sends it queued (cmdSum > 0) or direct.
int send_frame(uint8_t sh, uint8_t sl, uint16_t cmd, const uint8_t* payload, uint16_t len, int cmdSum) {
    uint8_t frame[64];
    // A result of 0 means that no frame was packed; nothing is sent then and the caller gets 0.
    const size_t n = mcu_frame_pack(sh, sl, cmd, payload, len, frame, sizeof frame);
    if (n == 0) return 0;
    return cmdSum > 0 ? send_queued(frame, static_cast<uint16_t>(n), static_cast<uint16_t>(cmdSum))
                      : send_direct(frame, static_cast<uint16_t>(n));
}

// A DALI short address goes into the upper bits with the lowest bit set: 5 becomes 11 (0x0B) and
// 63 becomes 127 (0x7F). 255 stands for broadcast and stays 0xFF.
uint8_t addr_byte(uint8_t a) { return a == 255 ? 0xFF : static_cast<uint8_t>(a * 2 + 1); }

// DTR0 = value, then the instance command twice (configuration commands are sent twice).
int dtr_and_twice(uint8_t addrByte, uint8_t instance, uint8_t opcode, uint8_t value, int cmdSum) {
    // The second byte is the number of three-byte commands that follow, here 3. DTR0 has to come
    // first because the instance command takes its value from there, and one MCU frame keeps the
    // value and the repeated command together.
    const uint8_t p[] = {0x00, 0x03, 0xC1, 0x30, value, addrByte, instance, opcode, addrByte, instance, opcode};
    return send_frame(0xA1, 0x1A, MCU_CMD_FORWARD_24_SINGLE_BUS, p, sizeof p, cmdSum);
}

// Steps of the search exchange run on the MCU.
enum search_step_e : uint8_t {
    SEARCH_SEND = 0,          // send the search frame
    SEARCH_WAIT_FIRST = 1,    // wait for the first answer (30 passes, one resend)
    SEARCH_COLLECT = 2,       // collect answers until the MCU ends the step (300 passes)
    SEARCH_STEP_DONE = 3,     // the MCU ended the step: late answers resume collecting (49 passes)
    SEARCH_DELETE_PAUSE = 4,  // shared addresses found: pause before deleting (9 passes)
    SEARCH_DELETE_NEXT = 5,   // delete the next shared address
    SEARCH_DELETE_WAIT = 6,   // pause after a deletion (9 passes)
    SEARCH_SETTLE = 7,        // all deleted: settle, then report 2 (99 passes)
};

// count is the number of passes spent in the present step. timeout marks that the one resend has
// been used and therefore has to survive the return to SEARCH_SEND.
struct search_state {
    uint8_t step = SEARCH_SEND;
    uint16_t count = 0;
    uint16_t timeout = 0;
} g_search;

// Every end of a search goes through here, so the next call of the task starts a new one at
// SEARCH_SEND.
uint8_t search_finish(uint8_t result) {
    g_search = search_state{};
    return result;
}

}  // namespace

int dali_send_direct(const uint8_t* frame, uint16_t size) { return send_direct(frame, size); }
int dali_send_queued(const uint8_t* frame, uint16_t size, uint16_t cmdSum) { return send_queued(frame, size, cmdSum); }

int dali_send_queued_as(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType) {
    return send_queued(frame, size, cmdSum, cmdType);
}

// Passing null restores the UART functions.
void dali_cmd_ops_set(const dali_cmd_ops_t* ops) { g_ops.store(ops); }

// Clears the flags one after another, not as one atomic step. The search state and the list of
// addresses to delete are not touched, and a new flag has to be added to the list by hand.
void dali_cmd_flags_clear() {
    for (auto* f : {&gDaliCmdFlagObj.searchDaliFlag, &gDaliCmdFlagObj.onlineSearchDevice,
                    &gDaliCmdFlagObj.resetGetStatusFlag, &gDaliCmdFlagObj.resetGetGearStatusFlag,
                    &gDaliCmdFlagObj.time_wait_100ms_flag, &gDaliCmdFlagObj.time_wait_200ms_flag,
                    &gDaliCmdFlagObj.time_wait_300ms_flag, &gDaliCmdFlagObj.time_wait_600ms_flag,
                    &gDaliCmdFlagObj.deviceStatusFlag, &gDaliCmdFlagObj.searchAddrFinish,
                    &gDaliCmdFlagObj.searchDevice_6061, &gDaliCmdFlagObj.searchDali6062,
                    &gDaliCmdFlagObj.deleteGearFlag, &gDaliCmdFlagObj.upgradeMcuFlag,
                    &gDaliCmdFlagObj.deviceContrlFlag, &gDaliCmdFlagObj.deviceRfContrlFlag,
                    &gDaliCmdFlagObj.panelContrlFlag, &gDaliCmdFlagObj.OTA_ACK_FLAG,
                    &gDaliCmdFlagObj.mqttContrlFlag, &gDaliCmdFlagObj.uartFrameFlag,
                    &gDaliCmdFlagObj.keyResetFlag, &gDaliCmdFlagObj.routeStatusFlag,
                    &gDaliCmdFlagObj.sensorContrlFlag, &gDaliCmdFlagObj.recoverModitfyFlag,
                    &gDaliCmdFlagObj.getDeviceParamerFlag})
        f->store(0);
}

// Goes through the queue with a cmdSum of 3, as the illuminance and panel variants below do.
int setDali2SenosrMovParamer(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo) {
    return dtr_and_twice(static_cast<uint8_t>(addr * 2 + 1), instanceNo, opcode, value, 3);
}

int setDali2SenosrILLUMParamer(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo) {
    return dtr_and_twice(static_cast<uint8_t>(addr * 2 + 1), instanceNo, opcode, value, 3);
}

int setDali2PanelTime(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo) {
    return dtr_and_twice(addr_byte(addr), instanceNo, opcode, value, 3);
}

// Takes an address byte that is already encoded, unlike the setters above, which take the short
// address. A queueFlag of 0 sends directly.
int modify_dali2_event_source(uint8_t value, uint8_t addrByte, uint8_t instanceByte, uint8_t opcode,
                              uint8_t queueFlag) {
    return dtr_and_twice(addrByte, instanceByte, opcode, value, queueFlag ? 3 : 0);
}

int set_onoff_dali2_event(uint8_t addr, uint8_t instanceByte, uint8_t opcode, uint8_t queueFlag) {
    const uint8_t a = addr_byte(addr);
    // No DTR0 is needed here, so the count is 2: the same command twice, as DALI requires for
    // configuration commands.
    const uint8_t p[] = {0x00, 0x02, a, instanceByte, opcode, a, instanceByte, opcode};
    return send_frame(0xA1, 0x1A, MCU_CMD_FORWARD_24_SINGLE_BUS, p, sizeof p, queueFlag ? 3 : 0);
}

// Sends directly in every case and expects an encoded address byte.
int enable_dali2_event(uint8_t addrByte, uint8_t instanceByte) {
    const uint8_t p[] = {0x00, 0x02, addrByte, instanceByte, 0x62, addrByte, instanceByte, 0x62};
    return send_frame(0xA1, 0x1A, MCU_CMD_FORWARD_24_SINGLE_BUS, p, sizeof p, 0);
}

int control_cct_up_down(uint8_t addrByte, uint8_t opcode) {
    // DALI accepts a colour command only right after its device type has been enabled, so the C1
    // 08 pair must stay in front of the addressed command.
    const uint8_t p[] = {0x00, 0x00, 0xC1, 0x08, addrByte, opcode};
    return send_frame(0xA1, 0x1A, MCU_CMD_FORWARD_16, p, sizeof p, 0);
}

int modify_addr_to_new_addr(uint8_t sourceAddr, uint8_t targetAddr, uint8_t cmdH, uint8_t cmdL) {
    LOG_INFO("[%s]---sourceAddr:%d,targetAddr:%d", __func__, sourceAddr, targetAddr);
    FLOG(HISTORY_TYPE_DEVICE, "[%s]---sourceAddr:%d,targetAddr:%d", __func__, sourceAddr, targetAddr);
    // The third byte tells the A7 7A requests apart: 1 searches, 2 deletes and 3 changes an
    // address. Both addresses are encoded, so 4 to 10 is sent as 9 and 21.
    const uint8_t p[] = {0x00, 0x00, 0x03, static_cast<uint8_t>(sourceAddr * 2 + 1),
                         static_cast<uint8_t>(targetAddr * 2 + 1)};
    return send_frame(0xA7, 0x7A, static_cast<uint16_t>(cmdH << 8 | cmdL), p, sizeof p, 0);
}

int delete_dali_gear_addr(uint8_t addr, uint8_t cmdH, uint8_t cmdL) {
    LOG_INFO("delete gear addr:%d,cmd:%d,type:%d", addr, cmdH, cmdL);
    const uint8_t p[] = {0x00, 0x00, 0x02, static_cast<uint8_t>(addr * 2 + 1), 0x00};
    // The two halves form the command word, for example 0x12 and 0x34 give 0x1234.
    return send_frame(0xA7, 0x7A, static_cast<uint16_t>(cmdH << 8 | cmdL), p, sizeof p, 0);
}

// The return value tells only how the write went; the version itself is not returned here.
int read_mcu_sw_ver() {
    static const uint8_t query[] = {0x80, 0x02};
    uint8_t frame[32];
    const size_t n = mcu_ota_build_frame(MCU_CMD_VERSION, 0, 0, query, sizeof query, frame, sizeof frame);
    return send_direct(frame, static_cast<uint16_t>(n));
}

// Call once per pass with the same arguments until the result is not 0: 0 means still running, 1
// ended, 2 ended after deleting shared addresses. cmd and type are used again for the resend and
// the deletions, so they must not change on the way. The state is global, so one search can run at
// a time.
uint8_t search_gear_dali_task(uint8_t cmd, uint8_t type, uint8_t searchFlag, uint8_t flag) {
    auto& f = gDaliCmdFlagObj;
    LOG_DEBUG("cyc_status:%d,time_count:%d", g_search.step, g_search.count);
    // Zero for both cmd and flag abandons a running search and resets its state.
    if (cmd == 0 && flag == 0) return search_finish(1);
    switch (g_search.step) {
        case SEARCH_SEND: {
            // Flags left from an earlier exchange are cleared before sending; otherwise an old
            // answer would pass for the first one of this search.
            f.searchDaliFlag = 0;
            f.searchAddrFinish = 0;
            f.searchDevice_6061 = 0;
            f.deleteGearFlag = 0;
            const uint8_t p[] = {0x00, 0x00, 0x01, 0xFF, searchFlag};
            send_frame(0xA7, 0x7A, static_cast<uint16_t>(cmd << 8 | type), p, sizeof p, 0);
            g_search.step = SEARCH_WAIT_FIRST;
            g_search.count = 0;
            return 0;
        }
        case SEARCH_WAIT_FIRST:
            if (f.searchDaliFlag) {
                f.searchDaliFlag = 0;
                g_search.count = 0;
                g_search.timeout = 0;
                g_search.step = SEARCH_COLLECT;
                return 0;
            }
            // Thirty silent passes lead to one resend and thirty more to the end with 1.
            if (++g_search.count >= 30) {
                // The first silent round sends the search frame again; the second gives up.
                if (g_search.timeout == 0) {
                    g_search.timeout = 1;
                    g_search.count = 0;
                    g_search.step = SEARCH_SEND;
                    return 0;
                }
                return search_finish(1);
            }
            return 0;
        case SEARCH_COLLECT:
            // Tested before the answers, so a reported shared address ends the collecting even if
            // another answer has just come in.
            if (f.deleteGearFlag) {
                g_search.step = SEARCH_DELETE_PAUSE;
                g_search.count = 0;
                return 0;
            }
            if (f.searchDaliFlag) {
                f.searchDaliFlag = 0;
                // Each answer restarts the count, so the limit of 300 measures silence and not the
                // length of the search.
                g_search.count = 0;
                return 0;
            }
            if (f.searchAddrFinish) {
                LOG_DEBUG("time_count:%d", g_search.count);
                f.searchAddrFinish = 0;
                g_search.step = SEARCH_STEP_DONE;
                g_search.count = 0;
                return 0;
            }
            // This flag counts only after 50 passes without an answer. If searchDali6062 is set
            // too, it is merely cleared and collecting goes on.
            if (f.searchDevice_6061 && g_search.count >= 50) {
                f.searchDevice_6061 = 0;
                if (!f.searchDali6062) return search_finish(1);
            }
            if (++g_search.count >= 300) {
                FLOG(HISTORY_TYPE_DEVICE, "search cmd:%02X%02X,time_count:%d", cmd, type, g_search.count);
                return search_finish(1);
            }
            return 0;
        case SEARCH_STEP_DONE:
            // A late answer leads back to collecting with a fresh count; 49 passes without one end
            // the search.
            if (f.searchDaliFlag) {
                f.searchDaliFlag = 0;
                g_search.step = SEARCH_COLLECT;
                g_search.count = 0;
                return 0;
            }
            if (++g_search.count >= 49) return search_finish(1);
            return 0;
        case SEARCH_DELETE_PAUSE:
            if (++g_search.count >= 9) {
                g_search.step = SEARCH_DELETE_NEXT;
                g_search.count = 0;
            }
            return 0;
        case SEARCH_DELETE_NEXT: {
            uint8_t n = DeleteAddrValue.load();
            if (n > 0 && n <= DALI_DELETE_ADDR_MAX) {
                LOG_DEBUG("DeleGear number:%d", n);
                const uint8_t a = DeleteAddr[n - 1];
                // Lowered before the deletion is sent, so the entry is not taken again on the next
                // round.
                DeleteAddrValue = static_cast<uint8_t>(n - 1);
                delete_dali_gear_addr(a, cmd, type);
                g_search.step = SEARCH_DELETE_WAIT;
                g_search.count = 0;
                return 0;
            }
            // Reached with an empty list or a count beyond the array. The list is dropped and the
            // search ends with 1, without the settling time.
            DeleteAddrValue = 0;
            f.deleteGearFlag = 0;
            return search_finish(1);
        }
        case SEARCH_DELETE_WAIT:
            if (++g_search.count >= 9) {
                g_search.count = 0;
                // With 2 addresses the steps run delete, wait, delete, wait, settle; the flag is
                // cleared once the list is empty.
                if (DeleteAddrValue.load() > 0) {
                    g_search.step = SEARCH_DELETE_NEXT;
                } else {
                    f.deleteGearFlag = 0;
                    g_search.step = SEARCH_SETTLE;
                }
            }
            return 0;
        case SEARCH_SETTLE:
            // The 2 lets the caller tell a search that deleted addresses from a plain end.
            if (++g_search.count >= 99) return search_finish(2);
            return 0;
        default:
            return search_finish(1);
    }
}

void rgb_to_hsv(float* h, float* s, float* v, float R, float G, float B) {
    colour_hsv_out(colour_rgb_to_hsv(R, G, B), h, s, v);
}

// The three results are also printed to standard output at each call.
void hsv_to_rgb(int h, int s, int v, float* R, float* G, float* B) {
    const colour_rgb c = colour_hsv_to_rgb(h, s, v);
    colour_rgb_out(c, R, G, B);
    printf("R-G-B: %f  %f  %f\n", c.r, c.g, c.b);
}

// The last pointer is unnamed and nothing is written through it, so a caller must not read a
// result there. A null x or y is skipped.
void rgb_to_xyz(double r, double g, double b, double* x, double* y, double*) {
    const colour_xy c = colour_rgb_to_xy(r, g, b);
    if (x) *x = c.x;
    if (y) *y = c.y;
}

// Works from x and y alone, with no brightness given. Each output may be null if it is not wanted.
void xyz_to_rgb(double* R, double* G, double* B, double x, double y) {
    LOG_DEBUG("x:%f,y:%f", x, y);
    const colour_rgb c = colour_xy_to_rgb(x, y);
    if (R) *R = c.r;
    if (G) *G = c.g;
    if (B) *B = c.b;
}
