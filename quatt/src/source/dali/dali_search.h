// Bus-search and address-maintenance exchange with the MCU: the maintenance frames (A7 7A
// 0x5001/0x5002, 0x50F3), the search step machine of one channel, the evaluation of the MCU's
// address bitmaps, found devices and serial numbers, and the acknowledgement of short-address
// changes and deletions.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "dali/dali_dispatch.h"
#include "device/device.h"

// The running search transaction (written by the step machine, read by the parse thread).
extern std::atomic<uint8_t> search_transaction_active;
extern std::atomic<uint8_t> search_transaction_channel;
extern std::atomic<uint16_t> search_transaction_cmd;   // 0x5001 gear, 0x5002 input devices
extern std::atomic<uint16_t> search_transaction_flag;  // search options; bits 3 and 4 ask for serials

// Duplicate short addresses the MCU reported during the running search.
extern uint8_t DeleteAddr[64];
extern std::atomic<uint8_t> DeleteAddrValue;

struct modify_addr_ack_context_t {
    uint8_t active, channel, type, sourceAddr, targetAddr;
};
struct delete_addr_ack_context_t {
    uint8_t active;  // 0 idle, 1 waiting, 2 confirmed
    uint8_t channel, type, address;
};
extern modify_addr_ack_context_t modify_addr_ack_context;
extern delete_addr_ack_context_t delete_addr_ack_context;
extern std::mutex modify_addr_ack_mutex;
extern std::mutex delete_addr_ack_mutex;

// One step of the search of one channel: 0 running, 1 ended (finished or given up), 2 when
// duplicate addresses were deleted. cmd 0x50F3 (or 0) with flag 0 ends the search.
int search_gear_dali_task(uint16_t cmd, uint16_t channel, uint16_t flag);
// 1 while a search or address-maintenance transaction holds the link.
int dali_search_transaction_is_active();

void modify_addr_to_new_addr(uint8_t sourceAddr, uint8_t targetAddr, uint16_t channel, uint8_t cmd, uint8_t type);
void reset_modify_addr_ack();
int consume_modify_addr_ack();
void delete_dali_addr_for_restore(uint8_t addr, uint16_t channel, uint8_t type);
void reset_delete_addr_ack();
int consume_delete_addr_ack();
// Deletes a short address without acknowledgement (device-delete command); the write result.
int delete_dali_gear_addr(uint8_t addr, uint16_t channel, uint16_t cmd);

// Registers one device found by the search.
void insert_dalidata_to_device(device_infor_class deviceInfor);

// Address bitmaps, search answers and serial numbers from the MCU (codes 0x1201, 0x1301,
// 0x1207, 0x5001, 0x5002, 0x5101, 0x5102); length is the received frame length
// (code, length and payload).
void dali_search_answer_handle(const dali_frame_t* frame, uint16_t length);
