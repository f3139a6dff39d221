// Duplicate short addresses and address recovery of the single-bus program: the duplicate list
// (addresses answered by several devices: reported and avoided) and the recover list (devices to
// be moved back to a remembered address, named by serial number), the planner of one move or a
// three-move swap, the free or freed temporary address, the address-move step machine that the
// bus search runs in its two recovery states, the address snapshot taken before a search and the
// report of devices back online.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "device/device_types.h"
#include "device/recover_steps.h"

struct public_duplicate_addr_t {
    std::mutex mutex;
    duplicate_addr_t* duplicate_addr;  // duplicate list
    duplicate_addr_t* recoverAddr;     // recover list
};
extern public_duplicate_addr_t public_duplicate_addr;

// Move plan: flag 0 nothing, 1 move mAddr to sourceAddr, 2 swap (mAddr -> temporary,
// curAddr -> sourceAddr, temporary -> curAddr).
struct set_out_addr_t {
    int flag;
    uint8_t sourceAddr, mAddr, curAddr;
};
extern set_out_addr_t pubulic_set_out_addr;

// Read by the reply dispatcher on the receive thread.
extern std::atomic<uint8_t> g_modify_address;
extern std::atomic<uint8_t> recoverFlag;
extern std::atomic<uint8_t> conflictSecondFlag;
extern std::atomic<uint8_t> recoverTargetAddrFlag;
extern duplicate_addr_t duplicate_addr_63;

// type 0: duplicate list; type 1: recover list (and tb_recover_sn when flag is nonzero).
void public_duplicate_addr_add(const duplicate_addr_t& duplicate_addr, uint8_t type, uint8_t flag);
duplicate_addr_t* duplicate_addr_add(duplicate_addr_t* head, duplicate_addr_t entry);
int duplicate_addr_delete(duplicate_addr_t** head, duplicate_addr_t entry);
void clear_all_duplicate_addr(const char* type);
void clear_all_duplicat_device();
void clear_recover_addr_all();
int judge_all_duplicate_addr(uint16_t addr);
bool duplicate_list_empty();
bool recover_list_empty();
int duplicate_list_count();
void disply_dulicate_recover_addr(const char* type, uint8_t flag);
int judge_source_recover_addr();
int set_source_addr_by_sn(const char* sn, uint8_t sourceAddr, uint8_t cmd, uint8_t type);
int get_tmp_addr_device_list(uint8_t cmd, uint8_t type);
int coyp_addr_sn_to_db(uint8_t type);
void report_device_online_recovery();

// One step of the address moves of class 1 (gear) or 2 (input devices). Returns the search state
// to go to next (the recovery state itself while moves remain).
enum recover_step_result_e : int { RECOVER_RUNNING = 0, RECOVER_SEARCH_AGAIN = 1, RECOVER_DONE = 2 };
int recover_addr_step(uint8_t type);
// The search's pass counters (reset when a recovery phase ends).
extern uint8_t recoverSecondFlag, recoverSecondCount;
// A stop: the move machines start over and no move is in progress.
void recover_reset_machines();
void recover_reset_for_test();

// A serial number that names one device: 16 hexadecimal digits (empty or short texts never do).
bool sn_is_usable(const char* sn);
