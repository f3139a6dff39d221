// Device registry: channel records with their counters and occupancy maps, device records with
// their groups and bindings, insert, clear-out and delete, and the start-up of the device side
// with the level query of every stored gear.
#include "device/device.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/rf.h"
#include "dali/uart2.h"
#include "device/deviceDb.h"
#include "energy/energy.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "key_oled/key_led.h"
#include "platform/paths.h"
#include "panel/panel.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

// Root of the registry. Its recursive mutex guards the channel list and everything hanging from
// it; being recursive, it lets a caller that already holds it call the locking functions below.
public_bus_device_t public_bus_device;
// Advanced by each clear-out or delete request under the registry lock. A reader can compare a
// remembered value to notice that records may have gone. 0 is left out when it wraps.
std::atomic<uint32_t> public_bus_device_generation{0};
std::atomic<uint8_t> gloable_device_init_finish{0};

// Gives the control code for a gear type; sensors, panels and unknown types give 0.
uint16_t device_mcode_by_type(uint16_t mDevType) {
    switch (mDevType) {
        case DEV_TYPE_SWITCH: return 0x700;
        case DEV_TYPE_DIMMER: return 0x600;
        case DEV_TYPE_CCT: return 0x802;
        case DEV_TYPE_RGB: return 0x860;
        case DEV_TYPE_XY: return 0x801;
        case DEV_TYPE_RGBW: return 0x880;
        case DEV_TYPE_RGBWA: return 0x8A0;
        default: return 0;
    }
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const char* default_device_name(uint16_t type) {
    switch (type) {
        case DEV_TYPE_SWITCH: return "switch";
        case DEV_TYPE_DIMMER: return "dimmer";
        case DEV_TYPE_CCT: return "CCT";
        case DEV_TYPE_RGB: return "RGB";
        case DEV_TYPE_XY: return "XY";
        case DEV_TYPE_RGBW: return "RGBW";
        case DEV_TYPE_RGBWA: return "RGBWA";
        case DEV_TYPE_MOTION: return "Motion Sensor";
        case DEV_TYPE_ILLUMINANCE: return "Illuminance Sensor";
        case DEV_TYPE_PANEL_ROTARY: return "Rotating Panel";
        case DEV_TYPE_PANEL_1: return "Key 1 Panel";
        case DEV_TYPE_PANEL_2: return "Key 2 Panel";
        case DEV_TYPE_PANEL_4: return "Key 4 Panel";
        case DEV_TYPE_PANEL_6: return "Key 6 Panel";
        case DEV_TYPE_PANEL_8: return "Key 8 Panel";
        default: return "";
    }
}

// One bit per address over two words: address 5 sets bit 5 of low, address 40 sets bit 8 of high.
// Addresses from 64 up, such as the 255 used for "all", leave both unchanged.
void set_addr_bit(uint32_t& high, uint32_t& low, uint16_t addr) {
    if (addr < 32)
        low |= 1u << addr;
    else if (addr < 64)
        high |= 1u << (addr - 32);
}

// Occupancy maps follow the records left on the channel, so recovery never sees an address
// as taken by a device that has gone.
void rebuild_addr_maps(bus_channel_t* ch) {
    // Bits cannot be cleared one by one, as several input records may share an address, so the
    // maps are built anew from the records that remain.
    ch->gearAddrH = ch->gearAddrL = ch->deviceAddrH = ch->deviceAddrL = 0;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (d->mDeviceInfor.dt == 1)
            set_addr_bit(ch->gearAddrH, ch->gearAddrL, d->mDeviceInfor.mDevAddr);
        else
            set_addr_bit(ch->deviceAddrH, ch->deviceAddrL, d->mDeviceInfor.mDevAddr);
    }
}

// On a lost race compare_exchange_weak reloads g, so the next value is worked out again.
// 0xFFFFFFFF is followed by 1, not 0.
void advance_generation() {
    uint32_t g = public_bus_device_generation.load();
    uint32_t n;
    do {
        n = g + 1;
        if (n == 0) n = 1;
    } while (!public_bus_device_generation.compare_exchange_weak(g, n));
}

bus_channel_t* new_channel(uint16_t channel, const char* who) {
    // Value-initialised, so counters, maps and list pointers start at zero. The caller links the
    // record in; null means there was no memory and the list is unchanged.
    auto* ch = new (std::nothrow) bus_channel_t{};
    if (!ch) {
        perror("malloc");
        LOG_DEBUG("[%s],malloc error!", who);
        return nullptr;
    }
    ch->channel = channel;
    return ch;
}

// Creates the channel record or, when it exists, resets it; appended at the end of the list.
void bus_channel_init(uint16_t channel) {
    bus_channel_t** tail = &public_bus_device.bus_channel;
    for (; *tail; tail = &(*tail)->next) {
        bus_channel_t* ch = *tail;
        if (ch->channel == channel) {
            // The link is saved first, because the assignment below clears the whole record and
            // would cut off the channels behind it.
            bus_channel_t* next = ch->next;
            *ch = bus_channel_t{};
            ch->channel = channel;
            ch->next = next;
            return;
        }
    }
    bus_channel_t* ch = new_channel(channel, "bus_channel_init");
    if (ch) *tail = ch;
}

bus_channel_t* find_or_create_channel(uint16_t channel, const char* who) {
    // tail points at the link to fill rather than at a record, so an empty list and the end of a
    // longer one are handled by the same assignment.
    bus_channel_t** tail = &public_bus_device.bus_channel;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->channel == channel) return *tail;
    bus_channel_t* ch = new_channel(channel, who);
    if (ch) *tail = ch;
    return ch;
}

void free_beyond_group(beyond_group_t* g) {
    while (g) {
        // The successor is read before the delete, after which the node may no longer be touched.
        beyond_group_t* n = g->next;
        delete g;
        g = n;
    }
}

void free_bind_automate(bind_automate_t* b) {
    while (b) {
        bind_automate_t* n = b->next;
        delete b;
        b = n;
    }
}

// Removes a record's lists and stored side rows before it is freed.
void release_record(channel_device_t* d, bool clearing_all) {
    // A reference into the record, so the record must outlive this call; remove_matching deletes
    // it only afterwards.
    const device_infor_class& info = d->mDeviceInfor;
    if (info.dt == 1) {
        free_beyond_group(d->beyond_group);
        d->beyond_group = nullptr;
        // The bindings stay in device.db for the device's return.
        rewrite_device_bind_automate_db(info, d->bind_automate);
        // The list is freed after the rewrite above, which reads it. In the other order the stored
        // bindings could not be taken from memory any more.
        free_bind_automate(d->bind_automate);
        d->bind_automate = nullptr;
    } else if (info.dt == 2 || clearing_all) {
        // For input devices the stored sensor and panel parameters go too, so a device that comes
        // back starts with defaults. A full clear treats every record that is not gear this way,
        // whatever its dt.
        sensor_delete_argv_sqlitedb(info);
        panel_paramer_delete_db(info);
        free_beyond_group(d->beyond_group);
        free_bind_automate(d->bind_automate);
        d->beyond_group = nullptr;
        d->bind_automate = nullptr;
    } else {
        // A single delete or a clear of one kind with another dt frees the lists in memory and
        // leaves the stored rows alone.
        free_beyond_group(d->beyond_group);
        free_bind_automate(d->bind_automate);
    }
}

void fill_local_time(device_data_class& data) {
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    data.recordHour = static_cast<uint8_t>(tmv.tm_hour);
    data.recordDay = static_cast<uint8_t>(tmv.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900, so both are shifted to calendar values: 0
    // becomes 1 for January.
    data.recordMon = static_cast<uint8_t>(tmv.tm_mon + 1);
    data.recordYear = static_cast<uint16_t>(tmv.tm_year + 1900);
}

void apply_sensor_paramer(channel_device_t* d, uint8_t cmdType) {
    // With cmdType 0 nothing is looked up or stored, and the parameters given by the caller stay
    // as they are.
    if (cmdType == 0) return;
    const device_infor_class& info = d->mDeviceInfor;
    sensor_t s{};
    s.devType = info.mDevType;
    s.channel = info.channel;
    s.address = info.mDevAddr;
    s.instanceNo = info.instanceNo;
    sensor_paramer_t sp{};
    int rc = sync_sensor_paramer(s, &sp);
    device_parame_t& p = d->device_paramer;
    // A call that succeeds but leaves devType 0 counts as no stored row, so the defaults are used.
    if (rc == 0 && sp.devType != 0) {
        d->device_source_state_e = FROM_DATEBASE;
        d->mDeviceData.status = sp.enableFlag;
        d->mDeviceIotData.status = sp.enableFlag;
        p.enableStatus = static_cast<char>(sp.enableFlag);
        p.occpyTime = sp.occpyTime;
        p.reportTime = sp.reportTime;
        p.downTime = sp.downTime;
        p.coverage = sp.coverage;
        p.sensitivity = sp.sensitivity;
        p.eventSource = sp.eventSource;
        p.eventFilter = sp.eventFilter;
    } else {
        // First sight of this sensor: defaults are filled in and written to the database, so the
        // next insert with a nonzero cmdType can find them there.
        d->device_source_state_e = FROM_NEW_INSERT;
        d->mDeviceData.status = 0;
        d->mDeviceIotData.status = 0;
        p.enableStatus = 1;
        p.eventSource = 2;
        p.occpyTime = p.reportTime = p.downTime = p.coverage = p.sensitivity = 3;
        // The filter is the one default that depends on the type: 31 for motion, 1 for
        // illuminance.
        p.eventFilter = info.mDevType == DEV_TYPE_MOTION ? 31 : 1;
        sensor_insert_argv_sqlitedb(info, p);
    }
}

void apply_panel_paramer(channel_device_t* d, uint8_t cmdType) {
    if (cmdType == 0) return;
    const device_infor_class& info = d->mDeviceInfor;
    panel_t panel{};
    panel.devType = info.mDevType;
    panel.channel = info.channel;
    panel.address = static_cast<uint8_t>(info.mDevAddr);
    panel_paramer_t pp{};
    device_parame_t& p = d->device_paramer;
    // Success is 1 here, unlike the sensor lookup above, where it is 0.
    if (sync_panel_paramer(panel, &pp) == 1) {
        p.keyShortTime = pp.keyShortTime;
        p.keyDoubleTime = pp.keyDoubleTime;
        p.keyLongTime = pp.keyLongTime;
        d->device_source_state_e = FROM_DATEBASE;
    } else {
        p.keyShortTime = 20;
        p.keyDoubleTime = 20;
        p.keyLongTime = 10;
        d->device_source_state_e = FROM_NEW_INSERT;
        panel_paramer_insert_db(info, p);
    }
}

void apply_device_name(channel_device_t* d) {
    device_infor_class& info = d->mDeviceInfor;
    char name[64] = {0};
    // A stored name wins; the default is built only when the lookup does not return 1.
    if (find_device_name_sql(info, name) == 1) {
        LOG_DEBUG("nameBuff:%s", name);
        snprintf(info.devName, sizeof info.devName, "%s", name);
        return;
    }
    const char* def = default_device_name(info.mDevType);
    // Several sensors in one housing share type and address, so their names get a number.
    // instanceNo counts from 0: instance 0 of a motion sensor becomes "Motion Sensor -01".
    if ((info.mDevType == DEV_TYPE_MOTION || info.mDevType == DEV_TYPE_ILLUMINANCE) &&
        info.instanceValue >= 2)
        snprintf(info.devName, sizeof info.devName, "%s -%02d", def, info.instanceNo + 1);
    else
        snprintf(info.devName, sizeof info.devName, "%s", def);
}

// Insert into a channel under the registry lock, counting and marking the address.
// Returns 1 when a record was created.
int insert_into_channel(bus_channel_t* ch, const device_infor_class& deviceInfor,
                        const device_parame_t& device_paramer, const device_data_class& device_data,
                        uint8_t cmdType) {
    uint8_t rflag = 0;
    // insert_bus_device returns the list head whether it added a record or found an old one, so
    // the length before and after shows which it was. Going from 3 to 4 means created; 3 and 3
    // means updated, ignored or out of memory.
    channel_device_t* before = ch->channel_device;
    size_t count_before = 0;
    for (channel_device_t* d = before; d; d = d->next) ++count_before;
    ch->channel_device =
        insert_bus_device(ch->channel_device, deviceInfor, device_paramer, device_data, cmdType, &rflag);
    size_t count_after = 0;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) ++count_after;
    int created = count_after > count_before ? 1 : 0;
    // Counters move only for a record that was really created, so repeated inserts of a known
    // device do not inflate them. Records with code DT_INPUT_E are left out of both counters,
    // though their address is still marked below.
    if (created && deviceInfor.mCode != DT_INPUT_E) {
        if (deviceInfor.dt == 1)
            ++ch->gearSum;
        else
            ++ch->deviceNum;
        // The new gear count is stored only for a nonzero cmdType.
        if (cmdType != 0) insert_device_sum(ch->channel, ch->gearSum);
    }
    // Done for known records as well; setting a bit again changes nothing.
    if (deviceInfor.dt == 1)
        set_addr_bit(ch->gearAddrH, ch->gearAddrL, deviceInfor.mDevAddr);
    else
        set_addr_bit(ch->deviceAddrH, ch->deviceAddrL, deviceInfor.mDevAddr);
    return created;
}

// Unlinks and frees the records of ch that match; returns how many went.
int remove_matching(bus_channel_t* ch, bool (*match)(const channel_device_t*, const void*),
                    const void* arg, bool clearing_all) {
    int removed = 0;
    if (!ch->channel_device) {
        LOG_DEBUG("[%s]-->list is null\n", "delete_device");
        return 0;
    }
    // link points at the pointer that leads to the current record, so the first record is unlinked
    // like any other.
    channel_device_t** link = &ch->channel_device;
    while (*link) {
        channel_device_t* d = *link;
        if (match(d, arg)) {
            LOG_DEBUG("delete device addr:%d", d->mDeviceInfor.mDevAddr);
            // Must come before the delete: it stores the bindings and frees the lists that only
            // this record points to.
            release_record(d, clearing_all);
            *link = d->next;
            delete d;
            ++removed;
        } else {
            // Advanced only when the record stays. After a removal link already leads to the
            // successor, and moving on would skip it.
            link = &d->next;
        }
    }
    return removed;
}

// Kind 0 matches everything and 1 matches gear. Any other value matches all that is not gear, so a
// record with an odd dt goes with the input devices.
bool match_kind(const channel_device_t* d, const void* arg) {
    uint8_t type = *static_cast<const uint8_t*>(arg);
    if (type == 0) return true;
    if (type == 1) return d->mDeviceInfor.dt == 1;
    return d->mDeviceInfor.dt != 1;
}

struct one_match {
    uint16_t addr;
    uint8_t dt;
};

bool match_one(const channel_device_t* d, const void* arg) {
    const auto* m = static_cast<const one_match*>(arg);
    // Type and instance are not compared, so all instances of a sensor at one address match
    // together. dt keeps a gear and an input device with the same address apart.
    return d->mDeviceInfor.mDevAddr == m->addr && d->mDeviceInfor.dt == m->dt;
}

}  // namespace

// Takes no lock itself. The caller must hold the registry mutex for as long as it uses the
// returned record.
bus_channel_t* find_bus_channel(uint16_t channel) {
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next)
        if (ch->channel == channel) return ch;
    return nullptr;
}

namespace {
// Declared early because the cursor is defined with the start-up code further down.
void status_cursor_reset();
}

void public_bus_device_init() {
    Lock lock(public_bus_device.mutex);
    public_bus_device.bus_channel = nullptr;
    // A cursor left from an earlier sweep could name a channel or gear of the old list, so the
    // level query starts over with the new one.
    status_cursor_reset();
    bus_channel_init(0);
    // Bus type 4 has channels 0 to 3, all others only channel 0. device_status_init_task counts
    // finished channels by the same rule.
    if (board_common_infor.boardBusType == 4) {
        bus_channel_init(1);
        bus_channel_init(2);
        bus_channel_init(3);
    }
}

channel_device_t* insert_bus_device(channel_device_t* head, device_infor_class deviceInfor,
                                    device_parame_t device_paramer, device_data_class device_data,
                                    uint8_t cmdType, uint8_t* rflag) {
    // Cleared first, so every early return reports 0. It becomes 1 only for a new gear record, not
    // for a new sensor or panel.
    if (rflag) *rflag = 0;
    // head is this function's own copy. Inserting into an empty list changes that copy, so the
    // caller must store the returned pointer.
    channel_device_t** tail = &head;
    for (; *tail; tail = &(*tail)->next) {
        channel_device_t* d = *tail;
        const device_infor_class& e = d->mDeviceInfor;
        if (e.mDevType != deviceInfor.mDevType || e.channel != deviceInfor.channel ||
            e.mDevAddr != deviceInfor.mDevAddr)
            continue;
        // Gear is identified by type, channel and address alone. A known gear takes over new
        // parameters or data only when cmdType asks for it; otherwise the insert changes nothing.
        if (e.dt == 1) {
            if (cmdType == DEVCIE_PARAMER_UPDATE) d->device_paramer = device_paramer;
            if (cmdType == DEVCIE_DATA_UPDATE) d->mDeviceData = device_data;
            return head;
        }
        // Input devices also differ by instance: instance 1 at the address of instance 0 goes on
        // through the list and becomes a record of its own.
        if (e.instanceNo == deviceInfor.instanceNo) return head;
    }
    auto* d = new (std::nothrow) channel_device_t{};
    if (!d) {
        perror("malloc");
        LOG_DEBUG("[%s],malloc error!", "insert_bus_device");
        return head;
    }
    // The record is filled in completely before it is linked in at the end, so the list never
    // holds a half-built one.
    d->mDeviceInfor = deviceInfor;
    d->device_source_state_e = FROM_DATEBASE;
    d->device_paramer = device_paramer;
    LOG_DEBUG("new device type:%04X,channel:%d,addr:%d,instanceNo:%d", deviceInfor.mDevType,
              deviceInfor.channel, deviceInfor.mDevAddr, deviceInfor.instanceNo);
    uint16_t type = deviceInfor.mDevType;
    if (is_gear_type(type)) {
        device_parame_t& p = d->device_paramer;
        // Zero counts as not set, so a default takes its place.
        if (p.maxPower == 0) p.maxPower = 10.0f;
        if (p.standbyPower == 0) p.standbyPower = 0.1f;
        device_iot_data_class energy = device_energy_init(deviceInfor);
        d->mDeviceIotData.energyWrite = energy.energyWrite;
        d->mDeviceIotData.yearEnergy = energy.yearEnergy;
        d->mDeviceIotData.monthEnergy = energy.monthEnergy;
        d->mDeviceIotData.dayEnergy = energy.dayEnergy;
        LOG_DEBUG("yearEnergy:%.2f", energy.yearEnergy);
        LOG_DEBUG("monthEnergy:%.2f", energy.monthEnergy);
        LOG_DEBUG("dayEnergy:%.2f", energy.dayEnergy);
        LOG_DEBUG("energyWrite:%.2f", energy.energyWrite);
        d->mDeviceData = device_data;
        // Stamps the insertion time over whatever time device_data brought.
        fill_local_time(d->mDeviceData);
        d->mDeviceData.timeOpen = 0;
        // Group memberships and bindings are read back from the database, which is how a gear that
        // was removed regains the bindings release_record saved.
        sync_group_db_device(&d->beyond_group, deviceInfor);
        sync_device_bind_automate_db(deviceInfor, &d->bind_automate);
        d->updateFlag = 1;
        if (cmdType != 0) {
            int found = 0;
            // A stored row replaces the parameters as a whole. p refers to the same member, so the
            // checks for zero below then apply to the stored values.
            device_parame_t stored = sync_device_paramer(deviceInfor, &found);
            if (found)
                d->device_paramer = stored;
            else
                d->device_source_state_e = FROM_NEW_INSERT;
        }
        if (p.runningTimeMax == 0) p.runningTimeMax = 15552000;
        if (p.runningTimeThreshold == 0) p.runningTimeThreshold = 15552000;
        if (p.tempMax == 0) p.tempMax = 50;
        if (rflag) *rflag = 1;
    } else if (type == DEV_TYPE_MOTION || type == DEV_TYPE_ILLUMINANCE) {
        apply_sensor_paramer(d, cmdType);
    } else if (is_panel_type(type)) {
        apply_panel_paramer(d, cmdType);
    }
    apply_device_name(d);
    // New records count as online, and the start-up level query passes over those that do not.
    d->onoffline = 1;
    *tail = d;
    return head;
}

int insert_bus_device_public(device_infor_class deviceInfor, device_parame_t device_paramer,
                             device_data_class device_data, uint8_t cmdType) {
    {
        Lock lock(public_bus_device.mutex);
        LOG_DEBUG("device type:%04X,channel:%d,addr:%d", deviceInfor.mDevType, deviceInfor.channel,
                  deviceInfor.mDevAddr);
        bus_channel_t* ch = find_or_create_channel(deviceInfor.channel, "insert_bus_channel");
        // With no memory for the channel the insert is skipped, yet the function still goes on and
        // returns 0.
        if (ch) insert_into_channel(ch, deviceInfor, device_paramer, device_data, cmdType);
    }
    // Called after the block above has released its lock, so this database work does not add to
    // the time the registry is held here.
    add_bacnet_base_db(deviceInfor);
    return 0;
}

int device_paramer_database_init(device_infor_class deviceInfor, device_parame_t device_paramer) {
    LOG_DEBUG("device type:%04X,channel:%d,addr:%d", deviceInfor.mDevType, deviceInfor.channel,
              deviceInfor.mDevAddr);
    {
        Lock lock(public_bus_device.mutex);
        bus_channel_t* ch = find_or_create_channel(deviceInfor.channel, "insert_bus_channel");
        // Unlike insert_bus_device_public, a channel that could not be created is reported, and
        // nothing is added for BACnet.
        if (!ch) return -1;
        insert_into_channel(ch, deviceInfor, device_paramer, device_data_class{}, DEVCIE_PARAMER_INIT);
        LOG_DEBUG("[%s]--------deviceSum:%d", "insert_bus_channel", ch->gearSum);
    }
    add_bacnet_base_db(deviceInfor);
    return 0;
}

namespace {

// Start of a clear-out or delete: under the lock, advance the generation and find the channel.
bus_channel_t* removal_channel(uint16_t channel, uint16_t addr, uint8_t dt) {
    // Advanced before the search, so the generation moves even when the channel does not exist or
    // nothing matches.
    advance_generation();
    LOG_DEBUG("[%s]delete in channel:%d", "delete_public_device_database", channel);
    for (bus_channel_t* c = public_bus_device.bus_channel; c; c = c->next) {
        LOG_DEBUG("cur channel:%d,addr:%d,dt:%d", c->channel, addr, dt);
        if (c->channel == channel) return c;
    }
    return nullptr;
}

// Removes every record of a kind (1 gear, 2 input devices, 0 all) with its counters.
void clear_kind(bus_channel_t* ch, uint8_t type) {
    if (type == 1 || type == 0) {
        // The last count is kept in gearSumOld before the reset. With 12 gears it holds 12 while
        // gearSum is 0.
        ch->gearSumOld = ch->gearSum;
        ch->gearSum = 0;
    }
    if (type == 0) ch->allNumber = 0;
    if (type == 0 || type == 2) ch->deviceNum = 0;
    // Type 0 also sets clearing_all, which makes release_record delete the stored parameters of
    // everything that is not gear.
    if (remove_matching(ch, match_kind, &type, type == 0) == 0 && ch->channel_device)
        LOG_DEBUG("no device deleted!\n");
    // Comes after the removal because it reads the records that are left: clearing the input
    // devices keeps the gear bits.
    rebuild_addr_maps(ch);
}

}  // namespace

void clear_device_all_cache(uint16_t channel, uint8_t type) {
    LOG_DEBUG("++++++++++device dt:%d", type);
    Lock lock(public_bus_device.mutex);
    // The 255 only fills the address in the log text; the clear-out itself goes by type.
    bus_channel_t* ch = removal_channel(channel, 255, type);
    if (ch) clear_kind(ch, type);
}

void delete_public_device_database(device_infor_class deviceInfor) {
    Lock lock(public_bus_device.mutex);
    bus_channel_t* ch = removal_channel(deviceInfor.channel, deviceInfor.mDevAddr, deviceInfor.dt);
    if (!ch) return;
    // Address 255 stands for the whole channel. dt 1 or 2 limits the clear-out to that kind, any
    // other value clears everything.
    if (deviceInfor.mDevAddr == 255) {
        clear_kind(ch, deviceInfor.dt == 1 || deviceInfor.dt == 2 ? deviceInfor.dt : 0);
        return;
    }
    one_match m{deviceInfor.mDevAddr, deviceInfor.dt};
    int removed = remove_matching(ch, match_one, &m, false);
    if (removed == 0) {
        // Counters stay as they are when nothing was removed.
        if (ch->channel_device) LOG_DEBUG("no device deleted!\n");
    } else {
        if (deviceInfor.dt == 1) {
            // The check for zero keeps the counter from stepping below it when it was already out
            // of step with the list.
            if (ch->gearSum) --ch->gearSum;
            ch->gearSumOld = ch->gearSum;
        } else if (deviceInfor.dt == 2) {
            if (ch->deviceNum) --ch->deviceNum;
        }
        if (ch->allNumber) --ch->allNumber;
    }
    rebuild_addr_maps(ch);
}

int update_device_name(device_infor_class deviceInfor) {
    Lock lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(deviceInfor.channel);
    if (!ch) return 0;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        device_infor_class& e = d->mDeviceInfor;
        if (e.mDevType == deviceInfor.mDevType && e.mDevAddr == deviceInfor.mDevAddr) {
            // The precision limits how much is read, so a source name that lacks its terminator
            // does not run on past the field size.
            snprintf(e.devName, sizeof e.devName, "%.*s", static_cast<int>(sizeof e.devName - 1),
                     deviceInfor.devName);
            // The result of the database write is passed on; 0 is also what the caller gets when
            // no such device is found.
            return insert_devicedb(e);
        }
    }
    return 0;
}

int get_channel_device_sum(uint16_t channel) {
    Lock lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    // -1 tells an unknown channel from one that exists without gear, which gives 0.
    return ch ? ch->gearSum : -1;
}

namespace {

bool same_binding(const bind_automate_t* a, const bind_automate_t& b) {
    // The comparison stops at the array size, so a stored sn without a terminator is not read
    // beyond its field.
    return a->address == b.address && a->channel == b.channel && a->devType == b.devType &&
           a->instanceNo == b.instanceNo && strncmp(a->sn, b.sn, sizeof a->sn) == 0;
}

}  // namespace

void set_device_beyond_automate(device_infor_class deviceInfor, bind_automate_t bind_automate) {
    Lock lock(public_bus_device.mutex);
    if (!public_bus_device.bus_channel) {
        LOG_DEBUG("no find device");
        return;
    }
    bus_channel_t* ch = find_bus_channel(deviceInfor.channel);
    channel_device_t* dev = nullptr;
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.mDevType == deviceInfor.mDevType &&
            d->mDeviceInfor.mDevAddr == deviceInfor.mDevAddr) {
            dev = d;
            break;
        }
    if (!dev) {
        LOG_DEBUG("no find device");
        return;
    }
    // bind_automate is a private copy, so it can be terminated here without touching the caller's
    // data. The stored copy is then a proper string.
    bind_automate.sn[sizeof bind_automate.sn - 1] = 0;
    bind_automate_t** tail = &dev->bind_automate;
    // Walks to the end and checks for a duplicate on the way, so binding the same device twice
    // leaves a single entry and writes nothing.
    for (; *tail; tail = &(*tail)->next)
        if (same_binding(*tail, bind_automate)) return;
    auto* node = new (std::nothrow) bind_automate_t(bind_automate);
    if (!node) {
        LOG_DEBUG("[%s],malloc error!", "addDeviceBindAutomate");
        return;
    }
    // The copied node brought along the caller's next pointer, which must not become part of this
    // list.
    node->next = nullptr;
    *tail = node;
    // Written through at once: a binding made since the last clear-out must survive a restart.
    if (dev->mDeviceInfor.dt == 1) rewrite_device_bind_automate_db(dev->mDeviceInfor, dev->bind_automate);
}

// Returns 1 when a binding was removed, 0 when none matched and -1 for a null or empty list. Only
// the first match goes, which is enough because set_device_beyond_automate keeps no duplicates.
int deleteDeviceBindAutomate(bind_automate_t** head, bind_automate_t bind_automate) {
    if (!head || !*head) {
        LOG_DEBUG("[%s]-->local  list is null\n", "deleteDeviceBindAutomate");
        return -1;
    }
    Lock lock(public_bus_device.mutex);
    bind_automate.sn[sizeof bind_automate.sn - 1] = 0;
    for (bind_automate_t** link = head; *link; link = &(*link)->next) {
        if (!same_binding(*link, bind_automate)) continue;
        // The node is remembered before the link is moved past it, as nothing else points to it
        // afterwards.
        bind_automate_t* gone = *link;
        *link = gone->next;
        delete gone;
        // Write the change through when the list belongs to a gear record of the registry.
        for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next)
            for (channel_device_t* d = ch->channel_device; d; d = d->next)
                if (&d->bind_automate == head && d->mDeviceInfor.dt == 1)
                    rewrite_device_bind_automate_db(d->mDeviceInfor, d->bind_automate);
        return 1;
    }
    return 0;
}

void set_all_group_status_by_device(uint16_t channel) {
    Lock lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    if (!ch) return;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        uint16_t t = d->mDeviceInfor.mDevType;
        if (!(is_gear_type(t) && t != DEV_TYPE_RGBW)) continue;
        for (beyond_group_t* g = d->beyond_group; g; g = g->next) {
            // A membership is reported once: status turns 1 after the group call, and later runs
            // pass over it. RGBW gear is left out by the check above.
            if (g->status != 0) continue;
            set_group_status_by_device_locked(g->groupId, 0);
            g->status = 1;
        }
    }
}

int clear_device_group_scene(device_infor_class deviceInfor, uint8_t type) {
    Lock lock(public_bus_device.mutex);
    // -1 means there is no channel list at all, 0 that the device was not found, 1 that it was. A
    // type other than 1 or 2 changes nothing but still returns 1.
    if (!public_bus_device.bus_channel) return -1;
    bus_channel_t* ch = find_bus_channel(deviceInfor.channel);
    if (!ch) return 0;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (d->mDeviceInfor.mDevAddr != deviceInfor.mDevAddr ||
            d->mDeviceInfor.mDevType != deviceInfor.mDevType)
            continue;
        if (type == 1) d->device_paramer.groupId = 0;
        if (type == 2) d->device_paramer.sceneId = 0;
        return 1;
    }
    return 0;
}

void device_list_show() {
    Lock lock(public_bus_device.mutex);
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next) {
        LOG_DEBUG("channel:%d,gearSum:%d,gearSumOld:%d,deviceNum:%d,gear:%08X%08X,device:%08X%08X",
                  ch->channel, ch->gearSum, ch->gearSumOld, ch->deviceNum, ch->gearAddrH,
                  ch->gearAddrL, ch->deviceAddrH, ch->deviceAddrL);
        for (channel_device_t* d = ch->channel_device; d; d = d->next)
            LOG_DEBUG("  type:%04X,addr:%d,instanceNo:%d,dt:%d,online:%d,name:%s,sn:%s",
                      d->mDeviceInfor.mDevType, d->mDeviceInfor.mDevAddr,
                      d->mDeviceInfor.instanceNo, d->mDeviceInfor.dt, d->onoffline,
                      d->mDeviceInfor.devName, d->mDeviceInfor.devSn);
    }
}

// ---------------------------------------------------------------- start-up

namespace {

// Cursor of the start-up level query.
struct status_init_cursor {
    bool have_channel = false;
    uint16_t channel = 0;
    bool have_device = false;
    uint16_t devType = 0, addr = 0;  // current device, found again by identity each call
    // 0 means choose the next gear and query it, 1 means a query is out and its answer is awaited.
    int state = 0;
    // Counts the polls spent waiting on the current gear.
    int wait = 0;
};
status_init_cursor g_status_cursor;

void status_cursor_reset() { g_status_cursor = status_init_cursor{}; }

// The cursor keeps type and address instead of a pointer, because the lock is released between
// calls and the record may be deleted meanwhile. Null then means there is no current device or it
// has gone.
channel_device_t* cursor_device(bus_channel_t* ch) {
    if (!g_status_cursor.have_device) return nullptr;
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (d->mDeviceInfor.mDevType == g_status_cursor.devType &&
            d->mDeviceInfor.mDevAddr == g_status_cursor.addr)
            return d;
    return nullptr;
}

// Moves to the next channel; 1 when the channel finished.
int status_next_channel(bus_channel_t* ch) {
    g_status_cursor.have_device = false;
    g_status_cursor.state = 0;
    g_status_cursor.wait = 0;
    if (ch && ch->next) {
        g_status_cursor.channel = ch->next->channel;
    } else {
        // After the last channel the cursor is let go, so a further call begins again at the first
        // one.
        g_status_cursor.have_channel = false;
        LOG_DEBUG("%s end...!\n", "device_status_init");
    }
    return 1;
}

void send_level_query(const channel_device_t* d) {
    DaliWriteFrame_t f{};
    f.cmdFlag = 0;
    f.cmdHeader1 = 0xA3;
    f.cmdHeader2 = 0x3A;
    f.cmd = 0x2101;
    // Must equal the number of dataBuf bytes filled below, indexes 0 to 6.
    f.dataLength = 7;
    f.dataBuf[0] = 0;
    f.dataBuf[1] = static_cast<uint8_t>(d->mDeviceInfor.channel);
    // Short address in DALI form, shifted left by one with the lowest bit set: address 5 gives 11.
    f.dataBuf[2] = static_cast<uint8_t>(d->mDeviceInfor.mDevAddr * 2 + 1);
    // The code goes out high byte first: 0x0802 becomes 08 and 02.
    f.dataBuf[3] = static_cast<uint8_t>(d->mDeviceInfor.mCode >> 8);
    f.dataBuf[4] = static_cast<uint8_t>(d->mDeviceInfor.mCode & 0xFF);
    f.dataBuf[5] = 0xA0;
    f.dataBuf[6] = 0;
    dali_bus_cmd_send(f);
}

}  // namespace

// One step of the sweep. Returns -1 without any channel, 1 when a channel is finished and 0 while
// there is more to do, so the caller must call again after a pause.
int device_status_init() {
    Lock lock(public_bus_device.mutex);
    bus_channel_t* first = public_bus_device.bus_channel;
    if (!first) return -1;
    status_init_cursor& c = g_status_cursor;
    if (!c.have_channel) {
        c = status_init_cursor{};
        c.have_channel = true;
        c.channel = first->channel;
        LOG_DEBUG("[%s] channel:%d,gearSum:%d\n", "device_status_init", first->channel,
                  first->gearSum);
        if (first->gearSum == 0) {
            if (!first->next) {
                c.have_channel = false;
                return 1;
            }
            c.channel = first->next->channel;
            return 0;
        }
    }
    // Looked up by number on every call for the same reason as the device; a channel that no
    // longer exists counts as finished.
    bus_channel_t* ch = find_bus_channel(c.channel);
    if (!ch) {
        c.have_channel = false;
        return 1;
    }
    channel_device_t* d;
    if (c.state == 1) {
        d = cursor_device(ch);
        // Waits until gearInitFlag is set or patience runs out. The first 19 polls return 0; the
        // 20th brings wait to 20 and falls through to the next gear.
        if (d && !d->gearInitFlag && ++c.wait < 20) return 0;
        if (d) d->gearInitFlag = 0;
        c.state = 0;
        c.wait = 0;
        // Continues behind the gear just handled. If that record was deleted meanwhile d is null,
        // and the channel ends here.
        d = d ? d->next : nullptr;
    } else {
        d = c.have_device ? cursor_device(ch) : ch->channel_device;
    }
    while (d && !(d->onoffline && is_gear_type(d->mDeviceInfor.mDevType))) d = d->next;
    if (!d) return status_next_channel(ch);
    // From here the gear is known by its identity only, which cursor_device uses to find it on the
    // next call.
    c.have_device = true;
    c.devType = d->mDeviceInfor.mDevType;
    c.addr = d->mDeviceInfor.mDevAddr;
    send_level_query(d);
    d->gearInitFlag = 0;
    LOG_DEBUG("[%s]----addr:%d", "device_status_init", d->mDeviceInfor.mDevAddr);
    c.state = 1;
    return 0;
}

namespace {

// The start-up level query and the end of the device start-up. A gear that does not answer costs
// 20 polls (about 2 s), so this runs beside the rest of the start-up: a bus of silent gear must not
// keep the network services waiting.
void device_status_init_task() {
    sigset_t set;  // only the tick thread takes SIGALRM
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (function_infor.dali_status_init_flag) {
        // The number of channel ends to wait for, matching the channels made by
        // public_bus_device_init.
        int needed = board_common_infor.boardBusType == 4 ? 4 : 1;
        int finished = 0;
        // Without a confirmed MCU no gear can answer; waiting for each would only delay the finish.
        while (finished < needed && initUartBaudFlag.load()) {
            // The two pauses set the pace, about 100 ms per step, and switch the LED between its
            // two states while the sweep runs.
            usleep(50 * 1000);
            contrl_led_status(0);
            usleep(50 * 1000);
            contrl_led_status(1);
            int rc = device_status_init();
            // No channel list means there is nothing to wait for, and the loop would otherwise not
            // end.
            if (rc < 0) break;
            if (rc == 1) ++finished;
        }
    }
    contrl_led_status(1);
    sleep(1);
    // Reached on every path, also when the sweep is disabled, cut short or the MCU is not
    // confirmed, so whoever waits for the flag is released.
    gloable_device_init_finish = 1;
}

}  // namespace

void device_gloable_init() {
    // The databases are opened before the sweep thread is created, so their set-up does not run
    // beside it.
    bacnet_database_init();
    device_sql_init();
    dev_paramer_db_init();
    // The settling pause before the radio link and the status sweep waits on their own thread,
    // so the servers start meanwhile; the radio link counts as down until it is open.
    auto sweep = [] {
        // The lambda captures nothing, so the detached thread does not depend on this function's
        // stack after it returns.
        usleep(200 * 1000);
        if (function_infor.dali_rf_flag) rfInit("/dev/ttyS5");
        device_status_init_task();
    };
    try {
        std::thread(sweep).detach();
    } catch (const std::system_error&) {
        sweep();  // no thread to spare: the old way, in line
    }
}
