// BACnet start-up, the main device, the service thread and its timers, the I-Am batches, the
// foreign-device registration, ReinitializeDevice, and the virtual devices of the DALI devices.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "board/network.h"
#include "common/log.h"
#include "dali/uart2.h"
#include "device/device_control.h"
#include "device/device_report.h"
#include "platform/bacnet_codec.h"
#include "platform/bacnet_stack.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "ota/ota_core.h"

// Serves the gateway and its DALI devices as BACnet devices: property callbacks answer the stack's
// reads and writes, and one service thread runs the stack, its timers and the outgoing notices.
// bacnet_base_init registers the callbacks, add_bacnet_base_db builds the model of networks,
// devices and objects, and bacnetDbInit registers that model with the stack and starts the thread.
// Later additions reach the stack through bacnetRequestRefresh, which the thread picks up. The
// model is shared under PublicBacnetBase.mutex; the value queue and the I-Am batch have mutexes of
// their own.
const bacnetConstants_t bacnetConstants{};
publicDatabase_t publicDatabase{};
PublicBacnetBase_t PublicBacnetBase{};
// A pointer rather than a direct call, so the way the process ends after ReinitializeDevice can be
// replaced.
void (*bacnet_process_exit)(int status) = ota_end_process;

namespace {

// Set by the service thread as it starts; bacnet_on_service_thread tests it before it looks at
// thread_bacnet_fd.
std::atomic<bool> bacnetWorkerRunning{false};
pthread_t thread_bacnet_fd{};
// Guarded by bacnetThreadStartMutex. It stays false when pthread_create fails, so a later
// bacnetDbInit tries again.
bool bacnetThreadStarted = false;
std::mutex bacnetThreadStartMutex;
// A flag and not a count: several requests made before the service thread looks end in one
// bacnetDbInit(0).
std::atomic<uint8_t> bacnetRefreshPending{0};
std::atomic<bool> bacnetInitialIAmSent{false};
// Repeats of the I-Am batch still to be started; process_timers counts them down.
uint8_t bacnetInstanceIAmRepeat = 0;
uint64_t bacnetInstanceIAmDeadlineMs = 0;
// Zero makes a registration due at once; any other value is the time from which the lifetime is
// counted.
uint64_t lastForeignDeviceRegisterMs = 0;
// Generation of the snapshot last copied in. A different one makes process_timers copy the
// addresses again.
uint32_t lastNetworkGeneration = 0;
// Starts with bit 0 set, so a first bacnetDbInit with the devices hidden clears the value queue
// too.
uint8_t lastAppliedMask = 7;
bool iam_batch_step(uint64_t now, bool drain);

constexpr uint32_t kPortInstance = BACNET_MAIN_PORT_INSTANCE;

// Identifies the property that changed and holds no value, so nothing in the queue can go stale.
struct bacnet_value_update_t {
    uint32_t deviceInstance;
    uint16_t objectType;
    uint32_t objectInstance;
    uint32_t propertyIdentifier;
};
// One slot stays empty to tell a full ring from an empty one, so at most 1023 updates wait.
constexpr uint16_t kQueueSlots = 1024;
std::mutex bacnetValueUpdateMutex;
bacnet_value_update_t bacnetValueUpdateQueue[kQueueSlots];
// Equal indexes mean an empty queue. Both wrap at kQueueSlots and change under
// bacnetValueUpdateMutex.
uint16_t queueRead = 0, queueWrite = 0;

// The reinitialise password: the SHA-256 of the installation's password, in hexadecimal, in this
// file. No file: ReinitializeDevice is refused.
const char* const kReinitPasswordFile = "/DALI/bacnetReinitPassword.sha256";

// Hashes the given password and compares the digest with the 64 hexadecimal digits in the file. A
// missing file, a first word of another length or a failed conversion gives false.
bool password_matches(const char* password, uint8_t length) {
    std::ifstream in(plat_path(kReinitPasswordFile));
    std::string want;
    if (!in || !(in >> want) || want.size() != 64) return false;
    unsigned char digest[32];
    unsigned int n = 0;
    // A null password is hashed with length 0, so no null pointer is read. EVP_Digest returns 1 on
    // success, and a SHA-256 digest has 32 bytes.
    if (EVP_Digest(password ? password : "", password ? length : 0, digest, &n, EVP_sha256(), nullptr) != 1 || n != 32)
        return false;
    uint8_t stored[32];
    if (HexStrToByteSafe(want.c_str(), stored, 64, 32) != 0) return false;
    // CRYPTO_memcmp takes as long for an early difference as for a late one, so the time taken
    // does not show how many bytes matched.
    return CRYPTO_memcmp(digest, stored, 32) == 0;
}

// Brings the network port's addresses in line with a snapshot. It must run before an I-Am batch is
// built, because the batch takes its destination from BroadcastIPAddress.
void copy_snapshot(const gateway_network_snapshot_t& s) {
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    memcpy(p.IPAddress, s.ip, 4);
    memcpy(p.IPSubnetMask, s.mask, 4);
    memcpy(p.IPDefaultGateway, s.gateway, 4);
    memcpy(p.BroadcastIPAddress, s.broadcast, 4);
    p.IPAddressLength = p.IPSubnetMaskLength = p.IPDefaultGatewayLength = 4;
}

// ---- the property callbacks this part serves: names and the network port ----


using bacnet::put_text;

bool virtual_enum(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value);
bool virtual_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float* value);

}  // namespace

bool CallbackGetPropertyCharString(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, char* value,
                                   uint32_t* count, uint32_t max, uint8_t* encoding, bool useIndex, uint32_t index) {
    // Order of the search: bacnet_gateway_get_chars first, then the main device and its ports,
    // then the virtual devices of the model.
    const auto& c = bacnetConstants;
    if (bacnet_gateway_get_chars(dev, type, obj, prop, value, count, max, encoding)) return true;
    // Held until return, because the pointers found in the model are used until the text has been
    // copied out.
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    if (dev == publicDatabase.mainDevice.instance) {
        if (type == c.OBJECT_TYPE_DEVICE) {
            if (prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME) return put_text(publicDatabase.mainDevice.name, value, count, max, encoding);
            if (prop == c.PROPERTY_IDENTIFIER_MODEL_NAME) return put_text(publicDatabase.mainDevice.modelName, value, count, max, encoding);
            if (prop == c.PROPERTY_IDENTIFIER_DESCRIPTION) return put_text(publicDatabase.mainDevice.description, value, count, max, encoding);
            return false;
        }
        // The BBMD address is read by index: 1 is the host and 2 the port. The host is served here
        // when it is a name and by CallbackGetPropertyOctetString when it is an IP address;
        // CallbackGetPropertyUInt serves the port.
        if (bacnet_main_port(dev, type, obj) && prop == c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS && useIndex && index == 1 &&
            publicDatabase.networkPort.fdBbmdHostType == c.HOST_TYPE_NAME)
            return put_text(publicDatabase.networkPort.fdBbmdHostName, value, count, max, encoding);
        if (type == c.OBJECT_TYPE_NETWORK_PORT && prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME) {
            if (obj == kPortInstance) return put_text(publicDatabase.networkPort.objInstance.objectName, value, count, max, encoding);
            // The name shows the pending number, which can differ from the number in use until
            // ReinitializeDevice applies it.
            if (BacnetVirtualNetWork_t* n = bacnet_model_network_by_port(obj)) {
                char name[64];
                snprintf(name, sizeof name, "Network Port for virtual network %u", n->pendingNetworkNo);
                return put_text(name, value, count, max, encoding);
            }
        }
        // Ends the search for the main device, so its unknown objects are not looked up among the
        // virtual devices.
        return false;
    }
    BacnetDevice_t* d = bacnet_model_device(dev);
    if (!d) return false;
    if (type != c.OBJECT_TYPE_DEVICE) {
        DeviceObjInstance_t* o = bacnet_model_object(d, type, obj);
        return o && prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME && put_text(o->name, value, count, max, encoding);
    }
    // A virtual device has no description of its own, so its name answers for both properties.
    if (prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME || prop == c.PROPERTY_IDENTIFIER_DESCRIPTION)
        return put_text(d->name, value, count, max, encoding);
    if (prop == c.PROPERTY_IDENTIFIER_MODEL_NAME) return put_text(d->modelName, value, count, max, encoding);
    return false;
}

bool CallbackGetPropertyOctetString(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint8_t* value,
                                    uint32_t* count, uint32_t max, bool useIndex, uint32_t index) {
    const auto& c = bacnetConstants;
    // Room for six bytes is asked for up front, since the MAC address needs it; the four-byte
    // answers are held to the same limit.
    if (!bacnet_main_port(dev, type, obj) || max < 6) return false;
    const DatabaseNetworkPort& p = publicDatabase.networkPort;
    const uint8_t* src = nullptr;
    if (prop == c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS) {
        if (!useIndex || index != 1 || p.fdBbmdHostType != c.HOST_TYPE_IP_ADDRESS) return false;
        src = p.fdBbmdAddress;
    } else if (prop == c.PROPERTY_IDENTIFIER_IP_DNS_SERVER) {
        // At most two servers are offered, the same limit as for index 0 in
        // CallbackGetPropertyUInt. With a length of 3, indexes 1 and 2 are answered and 3 is
        // refused.
        const uint32_t n = std::min<uint32_t>(board_common_infor.IPDNSServerLength, 2);
        if (!useIndex || index < 1 || index > n) return false;
        // The property's index counts from 1, the array from 0.
        src = board_common_infor.IPDNSServers[index - 1];
    } else if (prop == c.PROPERTY_IDENTIFIER_IP_ADDRESS) src = p.IPAddress;
    else if (prop == c.PROPERTY_IDENTIFIER_IP_SUBNET_MASK) src = p.IPSubnetMask;
    else if (prop == c.PROPERTY_IDENTIFIER_IP_DEFAULT_GATEWAY) src = p.IPDefaultGateway;
    else if (prop == c.PROPERTY_IDENTIFIER_MAC_ADDRESS) {
        // The MAC address of a BACnet/IP port is its IP address followed by the UDP port, high
        // byte first: port 47808 gives the bytes 186 and 192.
        memcpy(value, p.IPAddress, 4);
        value[4] = static_cast<uint8_t>(p.BACnetIPUDPPort >> 8);
        value[5] = static_cast<uint8_t>(p.BACnetIPUDPPort);
        *count = 6;
        return true;
    }
    // Still null when no branch above knew the property.
    if (!src) return false;
    memcpy(value, src, 4);
    *count = 4;
    return true;
}

bool CallbackGetPropertyUInt(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value, bool useIndex,
                             uint32_t index) {
    const auto& c = bacnetConstants;
    // Index 0 of the DNS servers asks for the number of elements; the elements themselves come
    // from CallbackGetPropertyOctetString, from index 1 on.
    if (bacnet_main_port(dev, type, obj)) {
        if (prop == c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS && useIndex && index == 2) *value = publicDatabase.networkPort.fdBbmdPort;
        else if (prop == c.PROPERTY_IDENTIFIER_IP_DNS_SERVER && useIndex && index == 0)
            *value = std::min<uint32_t>(board_common_infor.IPDNSServerLength, 2);
        else if (prop == c.PROPERTY_IDENTIFIER_BACNET_IP_UDP_PORT) *value = publicDatabase.networkPort.BACnetIPUDPPort;
        else if (prop == c.PROPERTY_IDENTIFIER_FD_SUBSCRIPTION_LIFETIME) *value = publicDatabase.networkPort.fdSubscriptionLifetime;
        else return false;
        return true;
    }
    // The ports of the virtual networks belong to the main device as well. The pending number is
    // served, so a new number can be read before it is applied.
    if (dev == publicDatabase.mainDevice.instance && type == c.OBJECT_TYPE_NETWORK_PORT &&
        prop == c.PROPERTY_IDENTIFIER_NETWORK_NUMBER) {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        if (BacnetVirtualNetWork_t* n = bacnet_model_network_by_port(obj)) {
            *value = n->pendingNetworkNo;
            return true;
        }
    }
    return false;
}

bool CallbackGetPropertyEnumerated(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value,
                                   bool useIndex, uint32_t) {
    const auto& c = bacnetConstants;
    if (bacnet_gateway_get_enum(dev, type, obj, prop, value, useIndex)) return true;
    // virtual_enum takes the model lock itself; the main device's values below are read from
    // publicDatabase.
    if (dev != publicDatabase.mainDevice.instance) return virtual_enum(dev, type, obj, prop, value);
    if (dev == publicDatabase.mainDevice.instance && type == c.OBJECT_TYPE_DEVICE &&
        prop == c.PROPERTY_IDENTIFIER_SYSTEM_STATUS) {
        *value = publicDatabase.mainDevice.systemStatus;
        return true;
    }
    if (bacnet_main_port(dev, type, obj) && prop == c.PROPERTY_IDENTIFIER_BACNET_IP_MODE) {
        *value = publicDatabase.networkPort.ipMode == 1 ? 1 : 0;  // normal, foreign
        return true;
    }
    return false;
}

bool CallbackGetPropertyBool(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, bool* value, bool useIndex,
                             uint32_t) {
    // A boolean read first tries the enumerated answer, and a value other than 0 counts as true.
    if (uint32_t e = 0; bacnet_gateway_get_enum(dev, type, obj, prop, &e, useIndex)) {
        *value = e != 0;
        return true;
    }
    if (dev != publicDatabase.mainDevice.instance && prop == bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE) {
        uint32_t v = 0;
        if (!virtual_enum(dev, type, obj, prop, &v)) return false;
        *value = v != 0;
        return true;
    }
    // From here on only Changes_Pending is served, for the main port and for the ports of the
    // virtual networks.
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_CHANGES_PENDING) return false;
    if (bacnet_main_port(dev, type, obj)) {
        *value = publicDatabase.networkPort.changesPending;
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    // Only a network port of the main device can stand for a virtual network; anything else gives
    // null and then false.
    const BacnetVirtualNetWork_t* n = dev == publicDatabase.mainDevice.instance &&
                                              type == bacnetConstants.OBJECT_TYPE_NETWORK_PORT
                                          ? bacnet_model_network_by_port(obj)
                                          : nullptr;
    if (!n) return false;
    *value = n->changesPending;
    return true;
}

bool CallbackGetPropertyReal(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float* value, bool, uint32_t) {
    if (bacnet_gateway_get_real(dev, type, obj, prop, value)) return true;
    if (dev != publicDatabase.mainDevice.instance) return virtual_real(dev, type, obj, prop, value);
    // The speed is a fixed figure for the board type and not measured: 1000 for FOUR_BUS, 100 for
    // the others.
    if (type == bacnetConstants.OBJECT_TYPE_NETWORK_PORT && prop == bacnetConstants.PROPERTY_IDENTIFIER_LINK_SPEED) {
        *value = board_common_infor.boardBusType == FOUR_BUS ? 1000.0f : 100.0f;
        return true;
    }
    return false;
}

namespace {

// The hook ignores its arguments: an I-Am from another device changes nothing here.
void CallbackIAm(uint32_t, uint32_t, uint8_t, uint16_t, const uint8_t*, uint8_t, uint8_t, uint16_t, const uint8_t*, uint8_t) {}

// ---- the objects of the virtual devices ----

bool is_failure_object(uint32_t obj) {
    // A non-zero value in one of these objects raises the in-alarm flag in
    // CallbackGetPropertyBitString; in other objects it is an ordinary value.
    return obj == OBJECT_INSTANCE_LampFailure || obj == OBJECT_INSTANCE_GearFailure ||
           obj == OBJECT_INSTANCE_CommunicationFailure;
}

bool virtual_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float* value) {
    const auto& c = bacnetConstants;
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetDevice_t* d = bacnet_model_device(dev);
    DeviceObjInstance_t* o = bacnet_model_object(d, type, obj);
    if (!o) return false;
    // The level is read from the device and not from the CurrentLevel object, because an OnOff
    // write moves the device's level and leaves that object's copy as it was.
    if (prop == c.PROPERTY_IDENTIFIER_PRESENT_VALUE || prop == c.PROPERTY_IDENTIFIER_COV_INCREMENT) {
        *value = obj == OBJECT_INSTANCE_CurrentLevel ? d->presentValue : o->presentValue;
        return true;
    }
    // Only analog values have limits to report, taken from the ranges in kTypes.
    if (type != c.OBJECT_TYPE_ANALOG_VALUE) return false;
    if (prop == c.PROPERTY_IDENTIFIER_MAX_PRES_VALUE) *value = static_cast<float>(o->constans_max);
    else if (prop == c.PROPERTY_IDENTIFIER_MIN_PRES_VALUE) *value = static_cast<float>(o->constans_min);
    else return false;
    return true;
}

bool virtual_enum(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value) {
    const auto& c = bacnetConstants;
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetDevice_t* d = bacnet_model_device(dev);
    if (!d) return false;
    if (type == c.OBJECT_TYPE_DEVICE) return false;
    DeviceObjInstance_t* o = bacnet_model_object(d, type, obj);
    if (!o) return false;
    if (prop == c.PROPERTY_IDENTIFIER_RELIABILITY) {
        *value = o->reliability;
        return true;
    }
    if (prop != c.PROPERTY_IDENTIFIER_PRESENT_VALUE) return false;
    // OnOff follows the device's status, which a level write changes as well; other binary objects
    // are on when their value is not zero. For other types the fraction is cut off, so 2.7 is read
    // as 2.
    if (type == c.OBJECT_TYPE_BINARY_VALUE || type == c.OBJECT_TYPE_BINARY_INPUT)
        *value = obj == OBJECT_INSTANCE_OnOff ? (d->status != 0) : (o->presentValue != 0.0f);
    else
        *value = static_cast<uint32_t>(o->presentValue);
    return true;
}

}  // namespace

bool CallbackGetPropertyBitString(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, bool* value,
                                  uint32_t* count, uint32_t max, bool useIndex, uint32_t) {
    if (bacnet_gateway_get_bits(dev, type, obj, prop, value, count, max, useIndex)) return true;
    // Status_Flags is served whole, so it needs room for four flags and takes no index.
    if (prop != bacnetConstants.PROPERTY_IDENTIFIER_STATUS_FLAGS || useIndex || max < 4) return false;
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    DeviceObjInstance_t* o = bacnet_model_object(bacnet_model_device(dev), type, obj);
    if (!o) return false;
    // The order is the standard's: in-alarm, fault, overridden, out-of-service. A LampFailure with
    // value 1 and reliability 0 gives true, false, false, false.
    value[0] = is_failure_object(obj) && o->presentValue != 0.0f;
    value[1] = o->reliability != 0;
    value[2] = value[3] = false;
    *count = 4;
    return true;
}

namespace {

// Runs a control of a virtual device with BACnet as the source of its frames.
void control_device(uint16_t devType, uint16_t channel, uint8_t addr, const uint8_t* data, uint32_t mask, uint8_t type) {
    device_infor_class who{};
    who.mDevType = devType;
    who.channel = channel;
    who.mDevAddr = addr;
    // The source in force before is kept and put back below, so that frames sent later are not put
    // down to BACnet.
    const uint8_t previous = dali_control_source_set(CONTRL_BACNET);
    device_frame_deal(who, data, mask, 0, type);
    dali_control_source_set(previous);
}

// The object of a virtual device a Present_Value write reaches, with the value in its range;
// nullptr when there is none, or when the value is out of range (*errorCode says so). The caller
// holds the model lock.
DeviceObjInstance_t* object_to_write(uint32_t dev, uint16_t type, uint32_t obj, double value, uint32_t* errorCode,
                                     BacnetDevice_t** device) {
    *device = bacnet_model_device(dev);
    // Both ends of the range are allowed: CurrentLevel runs from 0 to 1000, so 1000 passes and
    // 1001 gives ERROR_VALUE_OUT_OF_RANGE. When the object is missing, *errorCode stays as it was.
    DeviceObjInstance_t* o = bacnet_model_object(*device, type, obj);
    // Written this way so that NaN, which compares false with everything, is refused too.
    if (o && !(value >= o->constans_min && value <= o->constans_max)) {
        *errorCode = bacnetConstants.ERROR_VALUE_OUT_OF_RANGE;
        return nullptr;
    }
    return o;
}

bool set_binary(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t value, uint32_t* errorCode) {
    const auto& c = bacnetConstants;
    // A negative answer means that the object is not handled there and the search goes on.
    // Otherwise the write is settled: 1 is success, anything else a refusal.
    if (const int r = bacnet_gateway_set_binary(dev, type, obj, prop, value, errorCode); r >= 0) return r == 1;
    if (type != c.OBJECT_TYPE_BINARY_VALUE || prop != c.PROPERTY_IDENTIFIER_PRESENT_VALUE) return false;
    device_infor_class who{};
    bool changed;
    {
        // The model is changed inside this block and the DALI work is done after it, so the lock
        // is not held while frames are being sent.
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        BacnetDevice_t* d = nullptr;
        DeviceObjInstance_t* o = object_to_write(dev, type, obj, value, errorCode, &d);
        if (!o) return false;
        if (obj == OBJECT_INSTANCE_DeviceIdentify) {
            // Compared before the new value is stored; afterwards the two would be equal and no
            // change would be seen.
            changed = o->presentValue != static_cast<float>(value);
            o->presentValue = static_cast<float>(value);
            // A 1 gets a deadline 2000 ms ahead, and a 0 takes the deadline away. process_timers
            // passes the time on to bacnet_identify_expiry.
            o->identifyResetDeadlineMs = value ? bacnet_monotonic_ms() + 2000 : 0;
        } else if (obj == OBJECT_INSTANCE_OnOff) {
            changed = d->status != value;
            o->presentValue = static_cast<float>(value);
            d->status = static_cast<uint8_t>(value);
            if (value) {
                // Switching on brings back the last level above 0, or 500 when there is none yet.
                // After a level of 300, off gives 0 and on gives 300 again.
                if (d->presentValueOld <= 0) d->presentValueOld = 500;
                d->presentValue = d->presentValueOld;
            } else {
                d->presentValue = 0;
            }
        } else {
            return false;
        }
        // Copied while the lock is held, because d must not be used once it is released.
        who.mDevType = d->devType;
        who.channel = d->channel;
        who.mDevAddr = d->addr;
    }
    // Queued after the model holds the new value, so even an update delivered at once finds that
    // value.
    if (changed) bacnet_queue_value_updated(dev, type, obj);
    if (obj == OBJECT_INSTANCE_DeviceIdentify) {
        // Writing 0 clears the value and the deadline and sends nothing to the device.
        if (value) {
            const uint8_t previous = dali_control_source_set(CONTRL_BACNET);
            identifyDevice(who, 0);
            dali_control_source_set(previous);
        }
        return true;
    }
    // The mask marks on/off as the one field of the block to act on; its value is in the first
    // byte.
    uint8_t data[32] = {0};
    data[0] = static_cast<uint8_t>(value);
    control_device(who.mDevType, who.channel, static_cast<uint8_t>(who.mDevAddr), data, 1u << BIT_DPID_ONOFF, 0);
    return true;
}

}  // namespace

bool CallbackSetPropertyReal(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float value, bool, uint32_t,
                             uint8_t, uint32_t* errorCode) {
    const auto& c = bacnetConstants;
    // The same convention as in set_binary: a negative answer lets the search go on to the virtual
    // devices.
    if (const int r = bacnet_gateway_set_real(dev, type, obj, prop, value, errorCode); r >= 0) return r == 1;
    if (type != c.OBJECT_TYPE_ANALOG_VALUE || prop != c.PROPERTY_IDENTIFIER_PRESENT_VALUE) return false;
    uint8_t data[32];
    uint32_t mask = 0;
    uint8_t control = 0;
    // Filled from the device under the lock and used for the command after the lock is released.
    uint16_t devType, channel;
    uint8_t addr;
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        BacnetDevice_t* d = nullptr;
        DeviceObjInstance_t* o = object_to_write(dev, type, obj, value, errorCode, &d);
        // An object with no control refuses the write and keeps its value.
        if (!o || !bacnet_real_write_control(obj, value, data, &mask, &control)) return false;
        // A level write also sets the status, and a level above 0 is kept for the next switch-on.
        // Writing 300 sets status 1 and keeps 300; writing 0 sets status 0 and still keeps 300.
        if (obj == OBJECT_INSTANCE_CurrentLevel) {
            changed = d->presentValue != value;
            d->status = value > 0;
            d->presentValue = value;
            if (value > 0) d->presentValueOld = value;
        } else {
            changed = o->presentValue != value;
        }
        o->presentValue = value;
        devType = d->devType;
        channel = d->channel;
        addr = d->addr;
    }
    // The registry's report of the new level finds it stored already: the write itself tells
    // the subscribers.
    if (changed) bacnet_queue_value_updated(dev, type, obj);
    // Sent after the model lock is released, from the copies taken above.
    control_device(devType, channel, addr, data, mask, control);
    return true;
}

bool CallbackSetPropertyEnum(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t value, bool, uint32_t,
                             uint8_t, uint32_t* errorCode) {
    const auto& c = bacnetConstants;
    if (bacnet_main_port(dev, type, obj) && prop == c.PROPERTY_IDENTIFIER_BACNET_IP_MODE) {
        if (value > 1) {  // normal, foreign
            *errorCode = c.ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
            return false;
        }
        // Changes the pending mode only. process_timers goes by appliedIpMode, so registration
        // behaves as before until the settings are applied.
        publicDatabase.networkPort.ipMode = value;
        publicDatabase.networkPort.changesPending = true;
        bacnet_save_network_config();
        return true;
    }
    // Refused before set_binary is called, so the limit also holds for binary values that
    // bacnet_gateway_set_binary would handle.
    if (type == c.OBJECT_TYPE_BINARY_VALUE && prop == c.PROPERTY_IDENTIFIER_PRESENT_VALUE && value >= 2) {
        *errorCode = c.ERROR_VALUE_OUT_OF_RANGE;
        return false;
    }
    return set_binary(dev, type, obj, prop, value, errorCode);
}

bool CallbackSetPropertyBool(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, bool value, bool, uint32_t,
                             uint8_t, uint32_t* errorCode) {
    // A bool can only become 0 or 1, so the range check of CallbackSetPropertyEnum is not needed
    // here.
    return set_binary(dev, type, obj, prop, value ? 1 : 0, errorCode);
}

namespace {

// Adds one object to the stack and opens its value, reliability and status flags to subscriptions.
// A call that fails does not stop the ones after it.
void register_object(uint32_t device, DeviceObjInstance_t& o) {
    const auto& c = bacnetConstants;
    o.isAddObjNo = 1;
    const uint16_t type = static_cast<uint16_t>(o.Constants);
    if (!bacnetStack.AddObject(device, type, o.instance)) LOG_INFO("Failed to add OBJECT_TYPE_BINARY_VALUE");
    if (!bacnetStack.SetPropertySubscribable(device, type, o.instance, c.PROPERTY_IDENTIFIER_PRESENT_VALUE, true))
        LOG_INFO("Failed to make Present_Value subscribable instance:%u object:%u", device, o.instance);
    for (uint32_t prop : {c.PROPERTY_IDENTIFIER_RELIABILITY, c.PROPERTY_IDENTIFIER_STATUS_FLAGS}) {
        bacnetStack.SetPropertyEnabled(device, type, o.instance, prop, true);
        bacnetStack.SetPropertySubscribable(device, type, o.instance, prop, true);
    }
    // Inputs and objects with an upper limit of 0, such as keyNo, stay read-only. The limits and
    // the description are enabled only for objects that can be written.
    if (o.constans_max == 0 || type == c.OBJECT_TYPE_BINARY_INPUT || type == c.OBJECT_TYPE_ANALOG_INPUT) return;
    if (!bacnetStack.SetPropertyWritable(device, type, o.instance, c.PROPERTY_IDENTIFIER_PRESENT_VALUE, true))
        LOG_INFO("Failed to add fpSetPropertyWritable");
    bacnetStack.SetPropertyEnabled(device, type, o.instance, c.PROPERTY_IDENTIFIER_MAX_PRES_VALUE, true);
    bacnetStack.SetPropertyEnabled(device, type, o.instance, c.PROPERTY_IDENTIFIER_MIN_PRES_VALUE, true);
    if (!bacnetStack.SetPropertyEnabled(device, type, o.instance, c.PROPERTY_IDENTIFIER_DESCRIPTION, true))
        LOG_INFO("Failed to add fpSetPropertyEnabled");
}

// ---- registration ----

void register_virtual_networks(bool devices_visible) {
    // Brings the stack in line with the model. With the devices visible, the networks, devices and
    // objects not yet registered are added; with them hidden, the registered devices are removed
    // and the networks stay. The isAdd flags record what has been registered, so a repeated call
    // adds only what is missing.
    const auto& c = bacnetConstants;
    const uint32_t main = publicDatabase.mainDevice.instance;
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next) {
        if (devices_visible && !n->isAddNetNo) {
            // When this fails isAddNetNo stays 0, so the next call tries the network again.
            if (bacnetStack.AddVirtualNetwork(main, n->networkNo, n->networkPortInstance)) {
                n->isAddNetNo = 1;
                LOG_INFO("BACnet virtual network ready device:%u network:%u port:%u; network numbers must be unique "
                         "across routers",
                         main, n->networkNo, n->networkPortInstance);
                bacnetStack.SetPropertyWritable(main, c.OBJECT_TYPE_NETWORK_PORT, n->networkPortInstance,
                                                c.PROPERTY_IDENTIFIER_NETWORK_NUMBER, true);
            } else {
                LOG_INFO("BACnet virtual network add failed device:%u network:%u port:%u", main, n->networkNo,
                         n->networkPortInstance);
            }
        }
        for (auto* d = n->BacnetDevice; d; d = d->next) {
            // A device can only join a network the stack knows, so the devices of a failed network
            // wait for a later call.
            if (devices_visible && !d->isAddDeviceNo && n->isAddNetNo) {
                if (!bacnetStack.AddDeviceToVirtualNetwork(d->instance, n->networkNo)) {
                    LOG_INFO("Failed to add Virtual Device instance:%u network:%u; pending retry", d->instance,
                             n->networkNo);
                    // isAddDeviceNo is still 0, so the next call tries this device again, while
                    // the others go on now.
                    continue;
                }
                d->isAddDeviceNo = 1;
                const struct {
                    uint8_t service;
                    const char* failure;
                } services[] = {{c.SERVICE_READ_PROPERTY_MULTIPLE, "Failed to enable ReadPropertyMultiple"},
                                {c.SERVICE_WRITE_PROPERTY_MULTIPLE, "Failed to enable writePropertyMultiple"},
                                {c.SERVICE_WRITE_PROPERTY, "Failed to enable writeProperty"},
                                {c.SERVICE_I_AM, "Failed to enable I-Am service for virtual device"},
                                {c.SERVICE_SUBSCRIBE_COV, "Failed to enable SubscribeCOV"},
                                {c.SERVICE_SUBSCRIBE_COV_PROPERTY, "Failed to enable SubscribeCOVProperty"}};
                for (const auto& x : services)
                    if (!bacnetStack.SetServiceEnabled(d->instance, x.service, true)) LOG_INFO("%s", x.failure);
                if (!bacnetStack.SetCOVSettings(d->instance, 64, 86400)) LOG_INFO("Failed to set COV settings");
                if (!bacnetStack.SetPropertyWritable(d->instance, c.OBJECT_TYPE_DEVICE, d->instance,
                                                     c.PROPERTY_IDENTIFIER_OBJECT_NAME, true))
                    LOG_INFO("Failed to fpSetPropertyEnabled for the  Device");
                for (auto* o = d->DeviceObjInstance; o; o = o->next) register_object(d->instance, *o);
            } else if (devices_visible && d->isAddDeviceNo) {
                // Objects the device gained since it was registered.
                for (auto* o = d->DeviceObjInstance; o; o = o->next)
                    if (!o->isAddObjNo) register_object(d->instance, *o);
            } else if (!devices_visible && d->isAddDeviceNo) {
                bacnetStack.RemoveDevice(d->instance);
                // Cleared together with the objects' flags, so that showing the devices again runs
                // the whole registration, services and objects included.
                d->isAddDeviceNo = 0;
                for (auto* o = d->DeviceObjInstance; o; o = o->next) o->isAddObjNo = 0;
            }
        }
    }
}

// Fills in the main device and its port and registers both. If the device, one of the services in
// the table or the port fails, the result is false and bacnetDbInit stops; subscriptions and
// writable properties that fail are only logged.
bool create_main_device() {
    const auto& c = bacnetConstants;
    DatabaseDevice& m = publicDatabase.mainDevice;
    m.instance = board_common_infor.bacnetInstanceBase;
    board_common_infor.bacnetMainInstance = m.instance;
    snprintf(m.name, sizeof m.name, "%s:%s__%s", board_common_infor.boardBusType == FOUR_BUS ? "ZEL4" : "DEDIRE",
             board_common_infor.boardSn, board_common_infor.ipAddr);
    safe_str_copy(m.modelName, sizeof m.modelName, "gateway");
    m.systemStatus = 0;
    safe_str_copy(m.description, sizeof m.description, "BACnet IP Virtual Devices Server device");
    publicDatabase.networkPort.objInstance.instance = kPortInstance;
    safe_str_copy(publicDatabase.networkPort.objInstance.objectName, sizeof publicDatabase.networkPort.objInstance.objectName,
                  "Network Port for Ipv4");
    // The standard BACnet/IP port, 0xBAC0. It must be set before the first I-Am, whose destination
    // contains it.
    publicDatabase.networkPort.BACnetIPUDPPort = 47808;
    LOG_INFO("BACnet gateway init device:%u name:%s udp:%u visibility:%u", m.instance, m.name,
             publicDatabase.networkPort.BACnetIPUDPPort, bacnet_get_data_back());
    LOG_INFO("Setting up main server name:%s, instance=[0x%08X]\n", m.name, m.instance);
    if (!bacnetStack.AddDevice(m.instance)) {
        LOG_INFO("BACnet init failed: add main device:%u", m.instance);
        return false;
    }
    const struct {
        uint8_t service;
        const char* name;
    } services[] = {{c.SERVICE_READ_PROPERTY_MULTIPLE, "ReadPropertyMultiple"},
                    {c.SERVICE_WRITE_PROPERTY_MULTIPLE, "WritePropertyMultiple"},
                    {c.SERVICE_WRITE_PROPERTY, "WriteProperty"},
                    {c.SERVICE_REINITIALIZE_DEVICE, "ReinitializeDevice"},
                    {c.SERVICE_I_AM, "I-Am"}};
    for (const auto& s : services)
        if (!bacnetStack.SetServiceEnabled(m.instance, s.service, true)) {
            LOG_INFO("BACnet init failed: %s device:%u", s.name, m.instance);
            return false;
        }
    // Without subscriptions the device can still be read and written, so a failure here does not
    // end start-up.
    if (!bacnetStack.SetServiceEnabled(m.instance, c.SERVICE_SUBSCRIBE_COV, true) ||
        !bacnetStack.SetServiceEnabled(m.instance, c.SERVICE_SUBSCRIBE_COV_PROPERTY, true) ||
        !bacnetStack.SetCOVSettings(m.instance, 1024, 86400))
        LOG_INFO("Failed to enable gateway COV subscriptions");
    if (!bacnetStack.SetPropertyWritable(m.instance, c.OBJECT_TYPE_DEVICE, m.instance, c.PROPERTY_IDENTIFIER_DESCRIPTION, true) ||
        !bacnetStack.SetPropertyWritable(m.instance, c.OBJECT_TYPE_DEVICE, m.instance, c.PROPERTY_IDENTIFIER_OBJECT_NAME, true))
        LOG_INFO("Failed to enable the description property for the Main Device");
    LOG_INFO("Added NetworkPort. networkPort.instance=[%d]", static_cast<int>(kPortInstance));
    if (!bacnetStack.AddNetworkPortObject(m.instance, kPortInstance, c.NETWORK_TYPE_IPV4,
                                          c.PROTOCOL_LEVEL_BACNET_APPLICATION, 4194303)) {
        LOG_INFO("BACnet init failed: NetworkPort device:%u", m.instance);
        return false;
    }
    bacnetStack.SetPropertyWritable(m.instance, c.OBJECT_TYPE_NETWORK_PORT, kPortInstance, c.PROPERTY_IDENTIFIER_BACNET_IP_MODE, true);
    bacnetStack.SetPropertyWritable(m.instance, c.OBJECT_TYPE_NETWORK_PORT, kPortInstance, c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS, true);
    bacnetStack.SetPropertyWritable(m.instance, c.OBJECT_TYPE_NETWORK_PORT, kPortInstance,
                                    c.PROPERTY_IDENTIFIER_FD_SUBSCRIPTION_LIFETIME, true);
    bacnet_add_group_scene_objects(bacnet_get_data_back());
    return true;
}

// One pass of the timed work, run from the service thread's loop. Nothing in it may wait for long,
// because the stack is not served in the meantime.
void process_timers() {
    const uint64_t now = bacnet_monotonic_ms();
    gateway_network_snapshot_t snap{};
    // A failed snapshot is skipped and the addresses in use stay. Copying only on a new generation
    // keeps this cheap enough for each pass.
    if (gateway_network_snapshot(&snap) == 0 && snap.generation != lastNetworkGeneration) {
        lastNetworkGeneration = snap.generation;
        copy_snapshot(snap);
        LOG_INFO("BACnet network synchronized device:%u ip:%u.%u.%u.%u broadcast:%u.%u.%u.%u generation:%u",
                 publicDatabase.mainDevice.instance, snap.ip[0], snap.ip[1], snap.ip[2], snap.ip[3], snap.broadcast[0],
                 snap.broadcast[1], snap.broadcast[2], snap.broadcast[3], snap.generation);
        // Before the first I-Am there is nothing to correct. Later, a change plans two repeats,
        // the first after 500 ms, so that clients learn the new address, and makes a
        // foreign-device registration due at once.
        if (bacnetInitialIAmSent) {
            bacnetInstanceIAmRepeat = 2;
            lastForeignDeviceRegisterMs = 0;
            bacnetInstanceIAmDeadlineMs = now + 500;
        }
    }
    bacnet_identify_expiry(now, bacnetStack.ValueUpdated && bacnetInitialIAmSent);
    // One batch at a time: the next repeat waits for the end of the one in progress.
    const bool batching = iam_batch_step(now, false);
    if (!batching && bacnetInstanceIAmRepeat != 0 && now >= bacnetInstanceIAmDeadlineMs) {
        bacnet_send_all_instance_i_am();
        // Counted from the start of the batch. With 200 devices at 10 ms each a batch lasts about
        // 2 s, so its end, and not these 1200 ms, then decides when the next one starts.
        bacnetInstanceIAmDeadlineMs = now + 1200;
        // Lowered after the call, which copies the count into the batch for the log line.
        --bacnetInstanceIAmRepeat;
    }
    if (bacnet_gateway_objects_retry_due(now)) bacnet_add_group_scene_objects(bacnet_get_data_back());
    const DatabaseNetworkPort& p = publicDatabase.networkPort;
    // A registration is due when none has been timed yet or when the lifetime has run out: 600 s
    // are compared as 600000 ms. The cast to 64 bits comes before the multiplication, so a long
    // lifetime does not overflow.
    if (bacnetInitialIAmSent && p.appliedIpMode == 1 &&
        (lastForeignDeviceRegisterMs == 0 || now - lastForeignDeviceRegisterMs >= uint64_t(p.appliedFdSubscriptionLifetime) * 1000))
        bacnet_send_foreign_registration();
}

void* bacnet_do_pthread(void*) {
    // Nobody joins this thread, so it is detached to let the system free its resources by itself.
    pthread_detach(pthread_self());
    bacnetWorkerRunning.store(true);
    for (;;) {
        bacnet_process_base_request();
        bacnetStack.Loop();
        process_timers();
        // The flag is taken down before the refresh runs, so a request that comes in during
        // bacnetDbInit leads to another pass and is not lost.
        if (bacnetRefreshPending.exchange(0)) bacnetDbInit(0);
        bacnet_group_fault_poll(false);
        bacnet_export_refresh_poll(bacnet_monotonic_ms());
        // At most 64 updates in a pass: a full queue of 1023 takes 16 passes, and the stack's loop
        // runs between them.
        bacnet_deliver_value_updates(64);
        // The short sleep keeps this endless loop from using up a processor core.
        usleep(1000);
    }
    return nullptr;
}

void* bacnet_reboot_thread(void*) {
    pthread_detach(pthread_self());
    // The wait leaves the service thread time to answer the ReinitializeDevice request before the
    // process ends.
    sleep(1);
    FLOG(HISTORY_TYPE_INFO, "[%s]reinitialize device, exit for service restart", __func__);
    bacnet_process_exit(0);
    return nullptr;
}

// Builds the BBMD's address from the applied settings, four bytes of IP and two of port. False
// when the host is neither an address nor a name, or when the name has no address yet; conn is
// then not to be used.
bool bacnet_build_foreign_connection(uint8_t conn[6]) {
    const DatabaseNetworkPort& p = publicDatabase.networkPort;
    if (p.appliedFdBbmdHostType == bacnetConstants.HOST_TYPE_IP_ADDRESS) {
        memcpy(conn, p.appliedFdBbmdAddress, 4);
    } else if (p.appliedFdBbmdHostType == bacnetConstants.HOST_TYPE_NAME) {
        // Until the name resolves nothing is sent: the gateway serves as a local device.
        if (!bacnet_bbmd_address(p.appliedFdBbmdHostName, bacnet_monotonic_ms(), conn)) return false;
    } else {
        return false;
    }
    // High byte first, the same form as in the MAC address and the I-Am destination.
    conn[4] = static_cast<uint8_t>(p.appliedFdBbmdPort >> 8);
    conn[5] = static_cast<uint8_t>(p.appliedFdBbmdPort);
    return true;
}

// Applies the pending network-port settings and virtual-network numbers; false on a failed write.
bool bacnet_apply_pending_network_config() {
    // Comes before the saves, so that they find the new settings in place.
    bacnet_copy_pending_network_config();
    publicDatabase.networkPort.changesPending = false;
    // When the first save fails the second is skipped; the virtual networks below are handled in
    // either case.
    bool ok = bacnet_save_active_network_config() && bacnet_save_network_config();
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next) {
        if (!n->changesPending) continue;
        // The stack is given the old number to change, so networkNo may move only after this call
        // succeeds. On failure the change stays pending for the next attempt and the remaining
        // networks are still handled.
        if (!bacnetStack.UpdateVirtualNetworkNumber(n->networkNo, n->pendingNetworkNo)) {
            ok = false;
            continue;
        }
        n->networkNo = n->pendingNetworkNo;
        n->changesPending = false;
        if (!bacnet_virtual_network_config_save(n)) ok = false;
    }
    return ok;
}

}  // namespace

// This clock does not jump when the time of day is set, so deadlines and intervals hold. 12 s and
// 345678901 ns give 12345 ms.
uint64_t bacnet_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool bacnet_queue_property_updated(uint32_t device, uint16_t type, uint32_t object, uint32_t property) {
    // While bit 0 of the mask is off the virtual devices are hidden, so only updates of the main
    // device are accepted.
    if (device != publicDatabase.mainDevice.instance && !(bacnet_get_data_back() & 1)) return false;
    std::lock_guard<std::mutex> lock(bacnetValueUpdateMutex);
    // An update still waiting already carries this one: the stack reads the value when it is
    // delivered, so the latest value goes out and a busy object cannot crowd the others out.
    for (uint16_t k = queueRead; k != queueWrite; k = static_cast<uint16_t>((k + 1) % kQueueSlots)) {
        const bacnet_value_update_t& u = bacnetValueUpdateQueue[k];
        if (u.deviceInstance == device && u.objectType == type && u.objectInstance == object &&
            u.propertyIdentifier == property)
            return true;
    }
    // Moving the write index onto the read index would make a full ring look empty. With queueRead
    // 0 and queueWrite 1023, next is 0 and the update is refused.
    const uint16_t next = static_cast<uint16_t>((queueWrite + 1) % kQueueSlots);
    if (next == queueRead) {
        LOG_INFO("BACnet value update queue full");
        return false;
    }
    bacnetValueUpdateQueue[queueWrite] = {device, type, object, property};
    queueWrite = next;
    return true;
}

bool bacnet_queue_value_updated(uint32_t device, uint16_t type, uint32_t object) {
    return bacnet_queue_property_updated(device, type, object, 85);  // Present_Value
}

// Takes up to max updates off the queue, oldest first, and returns how many were taken.
int bacnet_deliver_value_updates(int max) {
    int n = 0;
    for (; n < max; ++n) {
        bacnet_value_update_t u;
        {
            // The lock covers only the copy. The mutex is not recursive, so holding it during
            // ValueUpdated would block for good if a callback queued another update on the same
            // thread.
            std::lock_guard<std::mutex> lock(bacnetValueUpdateMutex);
            if (queueRead == queueWrite) break;
            u = bacnetValueUpdateQueue[queueRead];
            queueRead = static_cast<uint16_t>((queueRead + 1) % kQueueSlots);
        }
        if (bacnetStack.ValueUpdated) bacnetStack.ValueUpdated(u.deviceInstance, u.objectType, u.objectInstance, u.propertyIdentifier);
    }
    return n;
}

void bacnet_value_update_queue_clear() {
    std::lock_guard<std::mutex> lock(bacnetValueUpdateMutex);
    queueRead = queueWrite = 0;
}

bool bacnet_initial_i_am_sent() { return bacnetInitialIAmSent; }

bool bacnet_service_thread_running() { return bacnetWorkerRunning.load(); }

// The thread handle means nothing until the thread has started, so the flag is tested first.
bool bacnet_on_service_thread() {
    return bacnetWorkerRunning.load() && pthread_equal(pthread_self(), thread_bacnet_fd);
}

// Replaces the repeats still planned. process_timers starts the first one when delay_ms has passed
// and no batch is in progress.
void bacnet_schedule_i_am(uint8_t count, uint64_t delay_ms) {
    bacnetInstanceIAmRepeat = count;
    bacnetInstanceIAmDeadlineMs = bacnet_monotonic_ms() + delay_ms;
}

// Must run before add_bacnet_base_db, because it empties the list of networks, and before
// bacnetDbInit, so that the callbacks are in place when the stack begins to serve.
int bacnet_base_init() {
    bacnetInit();
    BACnetStack_RegisterHookIAm(CallbackIAm);
    BACnetStack_RegisterCallbackGetPropertyBitString(CallbackGetPropertyBitString);
    BACnetStack_RegisterCallbackGetPropertyBool(CallbackGetPropertyBool);
    BACnetStack_RegisterCallbackGetPropertyCharacterString(CallbackGetPropertyCharString);
    BACnetStack_RegisterCallbackGetPropertyEnumerated(CallbackGetPropertyEnumerated);
    BACnetStack_RegisterCallbackGetPropertyOctetString(CallbackGetPropertyOctetString);
    BACnetStack_RegisterCallbackGetPropertyReal(CallbackGetPropertyReal);
    BACnetStack_RegisterCallbackGetPropertyUnsignedInteger(CallbackGetPropertyUInt);
    BACnetStack_RegisterCallbackSetPropertyBool(CallbackSetPropertyBool);
    BACnetStack_RegisterCallbackSetPropertyCharacterString(CallbackSetPropertyCharString);
    BACnetStack_RegisterCallbackSetPropertyEnumerated(CallbackSetPropertyEnum);
    BACnetStack_RegisterCallbackSetPropertyReal(CallbackSetPropertyReal);
    BACnetStack_RegisterCallbackSetPropertyOctetString(CallbackSetPropertyOctetString);
    BACnetStack_RegisterCallbackSetPropertyUnsignedInteger(CallbackSetPropertyUInt);
    bacnet_register_unserved_callbacks();
    BACnetStack_RegisterCallbackReinitializeDevice(CallbackReinitializeDevice);
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        PublicBacnetBase.BacnetVirtualNetWork = nullptr;
    }
    bacnet_network_config_defaults();
    LOG_INFO("[%s]--------ok!", __func__);
    return 0;
}

// Only sets an atomic flag, so a caller on another thread does not wait; the service thread does
// the work on its next pass.
void bacnetRequestRefresh() { bacnetRefreshPending.store(1); }

// Type 1 is the start-up call and creates the main device first; type 0 is the refresh run by the
// service thread. Both bring the registrations in line with the mask, announce the devices and
// start the service thread if it has not been started.
void bacnetDbInit(int type) {
    gateway_network_snapshot_t snap{};
    // Without a snapshot nothing is created or started, so another call is needed once the network
    // is ready.
    if (gateway_network_snapshot(&snap) != 0) {
        LOG_INFO("BACnet init deferred: network not ready");
        return;
    }
    copy_snapshot(snap);
    // Noted here so that process_timers does not take the same snapshot for a change.
    lastNetworkGeneration = snap.generation;
    const uint8_t mask = bacnet_get_data_back();
    // Bit 0 of the mask shows the virtual devices: a mask of 7 shows them, a mask of 6 hides them.
    const bool visible = (mask & 1) != 0;
    // Runs when the devices go from visible to hidden, before they are removed, so no update for a
    // removed device is delivered. The whole queue is emptied, the main device's updates included.
    if (!visible && (lastAppliedMask & 1)) bacnet_value_update_queue_clear();
    lastAppliedMask = mask;
    // The virtual networks are attached to the main device, so without it the rest cannot go on.
    if (type == 1 && !create_main_device()) return;
    // A refresh goes to the group and scene objects only when the mask differs from their target
    // or a retry is due. At start-up create_main_device has just done this.
    if (type == 0 && (mask != bacnet_gateway_objects_target_mask() || bacnet_gateway_objects_retry_due(bacnet_monotonic_ms())))
        bacnet_add_group_scene_objects(mask);
    register_virtual_networks(visible);
    bacnet_group_fault_poll(true);
    bacnet_export_mark_dirty();
    // Must follow the registration, because the batch lists only devices whose isAddDeviceNo is
    // set.
    bacnet_send_all_instance_i_am();
    // A broadcast can get lost, so two repeats follow, the first no sooner than 1200 ms from now.
    bacnetInstanceIAmRepeat = 2;
    lastForeignDeviceRegisterMs = 0;
    bacnetInitialIAmSent = true;
    bacnetInstanceIAmDeadlineMs = bacnet_monotonic_ms() + 1200;
    // The lock covers both the test and the start, so two calls at the same time cannot create two
    // threads.
    std::lock_guard<std::mutex> lock(bacnetThreadStartMutex);
    if (bacnetThreadStarted) return;
    const int rc = pthread_create(&thread_bacnet_fd, nullptr, bacnet_do_pthread, nullptr);
    if (rc != 0) {
        LOG_INFO("BACnet worker start failed device:%u error:%d", publicDatabase.mainDevice.instance, rc);
        iam_batch_step(bacnet_monotonic_ms(), true);  // nobody else sends the rest: the old way, in line
        return;
    }
    bacnetThreadStarted = true;
    LOG_INFO("Create pthread bacnet_do_pthread Success!");
    LOG_INFO("BACnet worker started device:%u udp:%u group_objects_pending:%u", publicDatabase.mainDevice.instance,
             publicDatabase.networkPort.BACnetIPUDPPort, bacnet_gateway_objects_pending() ? 1u : 0u);
}

namespace {

// The I-Am batch in progress: the main device's went out when it began, each virtual device's
// follows 10 ms after the one before, sent by the service thread between its requests.
struct iam_batch_t {
    // False when no batch is in progress; iam_batch_step then returns at once.
    bool active = false;
    // Destination for the whole batch, fixed when it begins: four bytes of broadcast address and
    // two of port.
    uint8_t conn[6] = {};
    // Device numbers and not pointers, so sending them needs no model lock.
    std::vector<uint32_t> instances;
    // Index of the next device to announce; when it reaches the end of the list the batch closes.
    size_t next = 0;
    // Earliest time for the next message, on the clock of bacnet_monotonic_ms.
    uint64_t due_ms = 0;
    // True when a registered virtual network is visible; the batch then ends with an
    // I-Am-Router-To-Network.
    bool network = false;
    // Counts the messages the stack accepted, not the attempts.
    unsigned accepted = 0;
    uint8_t remaining = 0;  // the repeats left when it began, for its log line
};
std::mutex iamBatchMutex;
iam_batch_t iamBatch;

// Sends what is due of the batch (all of it, 10 ms apart, when drain); true while some is left.
// The stack and the log are called with iamBatchMutex released.
bool iam_batch_step(uint64_t now, bool drain) {
    for (;;) {
        // Each round chooses its step under the lock and carries it out after the lock is
        // released.
        enum { WAIT, SEND, END } what = WAIT;
        uint32_t instance = 0;
        iam_batch_t ended;
        uint8_t conn[6];
        {
            std::lock_guard<std::mutex> lock(iamBatchMutex);
            iam_batch_t& b = iamBatch;
            if (!b.active) return false;
            if (b.next >= b.instances.size()) {
                what = END;
                // Moved out and reset under the lock, so the closing message and the log line work
                // on a private copy and no other call can end the same batch twice.
                ended = std::move(b);
                b = iam_batch_t{};
            } else if (now >= b.due_ms) {
                what = SEND;
                instance = b.instances[b.next++];
                // Counted from this message and not from the old due time, so a late pass causes
                // no burst: due at 100 but sent at 150, the next is due at 160.
                b.due_ms = now + 10;
                memcpy(conn, b.conn, sizeof conn);
            }
        }
        if (what == END) {
            if (ended.network) bacnetStack.SendIAmRouterToNetwork(ended.conn, 6, 0, true, 65535, nullptr, 0);
            LOG_INFO("[BACnetInstanceBase] I-Am batch sent:%u remaining:%u", ended.accepted, ended.remaining);
            return false;
        }
        if (what == WAIT) {
            // The service thread leaves here and comes back on a later pass; a drain sleeps and
            // goes round until the batch has ended.
            if (!drain) return true;
            usleep(1000);
        } else if (bacnetStack.SendIAm(instance, conn, 6, 0, true, 65535, nullptr, 0)) {
            std::lock_guard<std::mutex> lock(iamBatchMutex);
            ++iamBatch.accepted;
        }
        // Read again because a drain waits for due_ms to pass; with the old time it would never
        // end.
        now = bacnet_monotonic_ms();
    }
}

}  // namespace

// Announces the main device at once and leaves the virtual devices to iam_batch_step. The batch is
// built in a local variable, so iamBatchMutex is held only for the final move and not together
// with the model lock.
void bacnet_send_all_instance_i_am() {
    iam_batch_t b;
    b.active = true;
    memcpy(b.conn, publicDatabase.networkPort.BroadcastIPAddress, 4);
    b.conn[4] = static_cast<uint8_t>(publicDatabase.networkPort.BACnetIPUDPPort >> 8);
    b.conn[5] = static_cast<uint8_t>(publicDatabase.networkPort.BACnetIPUDPPort);
    b.remaining = bacnetInstanceIAmRepeat;
    if (bacnetStack.SendIAm(publicDatabase.mainDevice.instance, b.conn, 6, 0, true, 65535, nullptr, 0)) ++b.accepted;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        const bool visible = (bacnet_get_data_back() & 1) != 0;
        for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next) {
            if (n->isAddNetNo && visible) b.network = true;
            // Only devices the stack has accepted are announced, hidden or failed ones are left
            // out.
            for (auto* d = n->BacnetDevice; d; d = d->next)
                if (d->isAddDeviceNo) b.instances.push_back(d->instance);
        }
    }
    b.due_ms = bacnet_monotonic_ms() + 10;
    {
        // A batch begun again replaces the one in progress: it lists every device anew.
        std::lock_guard<std::mutex> lock(iamBatchMutex);
        iamBatch = std::move(b);
    }
}

bool bacnet_send_foreign_registration() {
    uint8_t conn[6];
    // The time is not touched when there is no address yet, so process_timers tries again on its
    // next pass.
    if (!bacnet_build_foreign_connection(conn)) return false;
    // Noted whether or not the send succeeds, so a failing send is not repeated on each pass.
    lastForeignDeviceRegisterMs = bacnet_monotonic_ms();
    return bacnetStack.SendRegisterForeignDevice(publicDatabase.networkPort.appliedFdSubscriptionLifetime, conn, 6);
}

// Checks the device and the state, then the password, then applies the pending settings; the first
// failure sets *errorCode and ends the request. Activate-changes keeps the process running, while
// warm start and cold start both end it.
bool CallbackReinitializeDevice(uint32_t deviceInstance, uint32_t state, const char* password, uint8_t length,
                                uint32_t* errorCode) {
    const auto& c = bacnetConstants;
    if (deviceInstance != publicDatabase.mainDevice.instance ||
        (state != c.REINITIALIZED_STATE_ACTIVATE_CHANGES && state != c.REINITIALIZED_STATE_WARMSTART &&
         state != c.REINITIALIZED_STATE_COLDSTART)) {
        *errorCode = c.ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
        return false;
    }
    if (!password_matches(password, length)) {
        *errorCode = c.ERROR_PASSWORD_FAILURE;
        return false;
    }
    // Done for a restart as well, so the new settings are saved before the process ends.
    if (!bacnet_apply_pending_network_config()) {
        *errorCode = c.ERROR_INVALID_CONFIGURATION_DATA;
        return false;
    }
    // Makes a registration due at once, since the settings just applied may name another BBMD.
    lastForeignDeviceRegisterMs = 0;
    if (state == c.REINITIALIZED_STATE_ACTIVATE_CHANGES) {
        // Outside foreign mode there is no BBMD to register with, so the request is complete.
        if (publicDatabase.networkPort.appliedIpMode != 1) return true;
        // In foreign mode the answer is true only when the registration was sent too; the applied
        // settings stay in either case.
        if (bacnetInitialIAmSent && bacnet_send_foreign_registration()) return true;
        *errorCode = c.ERROR_INVALID_CONFIGURATION_DATA;
        return false;
    }
    // The exit is left to another thread so that this callback can return and the stack can answer
    // the client first.
    pthread_t t;
    if (pthread_create(&t, nullptr, bacnet_reboot_thread, nullptr) != 0) {
        *errorCode = c.ERROR_INVALID_CONFIGURATION_DATA;
        return false;
    }
    return true;
}

namespace {

// Template of one object, which add_object copies into a device's model. min and max become the
// range that writes are checked against, and a max of 0 keeps register_object from making the
// object writable.
struct object_def {
    const char* name;
    uint16_t type;  // 2 analog-value, 5 binary-value, 3 binary-input
    uint32_t instance;
    double min, max;
};
constexpr uint16_t AV = 2, BV = 5, BI = 3;
const object_def kOnOff{"OnOff", BV, OBJECT_INSTANCE_OnOff, 0, 1};
const object_def kLevel{"CurrentLevel", AV, OBJECT_INSTANCE_CurrentLevel, 0, 1000};
const object_def kCct{"ColorTemperature", AV, OBJECT_INSTANCE_ColorTemperature, 1000, 10000};
const object_def kRed{"CurrentRed", AV, OBJECT_INSTANCE_RedColor, 0, 254};
const object_def kGreen{"CurrentGreen", AV, OBJECT_INSTANCE_GreenColor, 0, 254};
const object_def kBlue{"CurrentBlue", AV, OBJECT_INSTANCE_BlueColor, 0, 254};
const object_def kWhite{"WhiteColor", AV, OBJECT_INSTANCE_WhiteColor, 0, 254};
const object_def kAmber{"AmberColor", AV, OBJECT_INSTANCE_AmberColor, 0, 254};
// The ends lie just inside 0 and 1, so a write of exactly 0 or 1 is refused.
const object_def kX{"CurrentX", AV, OBJECT_INSTANCE_XColor, 0.0001, 0.9999};
const object_def kY{"CurrentY", AV, OBJECT_INSTANCE_YColor, 0.0001, 0.9999};
// Binary inputs, which register_object leaves read-only.
const object_def kFailures[] = {{"LampFailure", BI, OBJECT_INSTANCE_LampFailure, 0, 1},
                                {"GearFailure", BI, OBJECT_INSTANCE_GearFailure, 0, 1},
                                {"CommunicationFailure", BI, OBJECT_INSTANCE_CommunicationFailure, 0, 1}};
const object_def kIdentify{"DeviceIdentify", BV, OBJECT_INSTANCE_DeviceIdentify, 0, 1};

// Ties a device type to its name pattern, model name and objects. The pattern takes the channel
// and the address: type 0x0101 on channel 0 with address 5 becomes dimmer_CH0_A05.
struct type_names {
    uint16_t type;
    const char* pattern;
    const char* model;
    std::vector<object_def> objects;
};
// keys is the upper limit of ShortPressEvent: panel(4) gives the range 1 to 4, while panel(0)
// gives 0 to 0, which leaves that object read-only.
std::vector<object_def> panel(double keys) {
    return {{"keyNo", AV, OBJECT_INSTANCE_KeyId, 0, 0},
            {"ShortPressEvent", AV, OBJECT_INSTANCE_ShortPressEvent, keys ? 1.0 : 0.0, keys},
            {"DoublePressEvent", AV, OBJECT_INSTANCE_DoublePressEvent, 1, 1},
            {"LongPressStartEvent", AV, OBJECT_INSTANCE_LongPressStartEvent, 1, 1},
            {"LongPressStopEvent", AV, OBJECT_INSTANCE_LongPressStopEvent, 1, 1}};
}
// A device type missing here gets no BACnet device. A new type needs a row, and add_bacnet_base_db
// takes the name, the model and the objects from it.
const type_names kTypes[] = {
    {0x0100, "switch_CH%d_A%02d", "switch", {kOnOff}},
    {0x0101, "dimmer_CH%d_A%02d", "dimmer", {kOnOff, kLevel}},
    {0x0102, "CCT_CH%d_A%02d", "CCT", {kOnOff, kLevel, kCct}},
    {0x0103, "RGB_CH%d_A%02d", "RGB", {kOnOff, kLevel, kRed, kGreen, kBlue}},
    {0x0104, "XY_CH%d_A%02d", "XY", {kOnOff, kLevel, kX, kY}},
    {0x0105, "RGBW_CH%d_A%02d", "RGBW", {kOnOff, kLevel, kRed, kGreen, kBlue, kWhite}},
    {0x0106, "RGBWA_CH%d_A%02d", "RGBWA", {kOnOff, kLevel, kRed, kGreen, kBlue, kWhite, kAmber}},
    {0x0201, "Motion Sensor_CH%d_A%02d", "MovSensor", {{"OccupancyState", AV, OBJECT_INSTANCE_OccupancyState, 1, 3}}},
    {0x0202, "Illuminance Sensor_CH%d_A%02d", "IlumSensor",
     {{"illuminance", AV, OBJECT_INSTANCE_IllumMeasuredValue, 0, 1000}}},
    {0x0300, "Panel_CH%d_A%02d", "Panel", panel(0)},
    {0x0301, "Panel_CH%d_A%02d", "Panel", panel(1)},
    {0x0302, "Panel_CH%d_A%02d", "Panel", panel(2)},
    {0x0304, "Panel_CH%d_A%02d", "Panel", panel(4)},
    {0x0306, "Panel_CH%d_A%02d", "Panel", panel(6)},
    {0x0308, "Panel_CH%d_A%02d", "Panel", panel(8)},
};

// Appends the object unless the device has it; true when added.
bool add_object(BacnetDevice_t* d, const object_def& o) {
    DeviceObjInstance_t** link = &d->DeviceObjInstance;
    // Objects are compared by instance number alone and not by type, so the numbers must be unique
    // within a device. After the loop link is the empty end of the list, so one assignment serves
    // an empty list too.
    for (; *link; link = &(*link)->next)
        if ((*link)->instance == o.instance) return false;
    auto* x = new DeviceObjInstance_t{};
    x->instance = o.instance;
    x->Constants = o.type;
    x->constans_min = o.min;
    x->constans_max = o.max;
    safe_str_copy(x->name, sizeof x->name, o.name);
    *link = x;
    return true;
}

}  // namespace

// Finds or creates the channel's virtual network and the device in it, then adds the objects its
// type calls for. The result is 0 in each case, also for an unknown type.
int add_bacnet_base_db(device_infor_class info) {
    const type_names* t = nullptr;
    for (const auto& k : kTypes)
        if (k.type == info.mDevType) t = &k;
    if (!t) return 0;
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    // Numbers start at 1 for channel 0: channel 3 gives 4, and channel 255 wraps to 0.
    const uint16_t number = static_cast<uint16_t>((info.channel + 1) % 256);
    // Matched by sourceNetworkNo, which follows from the channel, and not by networkNo, which
    // ReinitializeDevice can change.
    BacnetVirtualNetWork_t** link = &PublicBacnetBase.BacnetVirtualNetWork;
    while (*link && (*link)->sourceNetworkNo != number) link = &(*link)->next;
    if (!*link) {
        auto* n = new BacnetVirtualNetWork_t{};
        bacnet_virtual_network_config_load(n, number);
        *link = n;
    }
    BacnetVirtualNetWork_t* n = *link;
    BacnetDevice_t** dl = &n->BacnetDevice;
    // Type, channel and address together identify a device, so the same address with another type
    // is a second device.
    while (*dl && !((*dl)->devType == info.mDevType && (*dl)->channel == info.channel && (*dl)->addr == info.mDevAddr))
        dl = &(*dl)->next;
    BacnetDevice_t* d = *dl;
    if (!d) {
        d = new BacnetDevice_t{};
        d->addr = static_cast<uint8_t>(info.mDevAddr);
        d->devType = info.mDevType;
        d->channel = info.channel;
        d->instance = bacnet_take_device_instance(info.channel, info.mDevAddr, info.mDevType);
        safe_str_copy(d->modelName, sizeof d->modelName, t->model);
        char stored[BACNET_NAME_ROOM] = {0};
        // A stored name that is not empty takes the place of the one made from the pattern.
        if (get_bacnet_instance_db(d->instance, stored) == 1 && stored[0]) safe_str_copy(d->name, sizeof d->name, stored);
        else snprintf(d->name, sizeof d->name, t->pattern, info.channel, info.mDevAddr);
        *dl = d;
    }
    // Seen again: keeps its instance and name, gains the objects it lacks.
    bool added = false;
    // The |= calls add_object for each entry; a shortcut with || would skip the rest after the
    // first one added.
    for (const auto& o : t->objects) added |= add_object(d, o);
    if (d->name[0]) {
        // The failure objects go to types up to 0x0106 on channels 0 to 4; sensors and panels get
        // only the identify object below.
        if (info.mDevType <= 0x0106 && info.channel <= 4)
            for (const auto& o : kFailures) added |= add_object(d, o);
        added |= add_object(d, kIdentify);
    }
    // The service thread registers them with the stack.
    if (added && d->isAddDeviceNo) bacnetRequestRefresh();
    return 0;
}
