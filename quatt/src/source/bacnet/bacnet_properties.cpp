// Write callbacks of the pending network-port settings, the virtual networks' numbers and the
// names, and the value kinds no object serves.
#include <cstring>
#include <string>

#include "bacnet/bacnet.h"
#include "common/log.h"
#include "platform/bacnet_stack.h"
#include "platform/text.h"

namespace {

const bacnetConstants_t& c = bacnetConstants;

// A pending network-port setting changed: flagged and written for the next activation.
bool pending_changed() {
    // Callers store the new field before calling this, because the save takes no arguments and
    // works from the shared configuration. It returns true so that a callback can end with it.
    publicDatabase.networkPort.changesPending = true;
    bacnet_save_network_config();
    return true;
}

// Returns false whatever the code, so a caller can refuse and leave in one statement. A plain
// false elsewhere leaves *errorCode as the stack passed it in.
bool refuse(uint32_t* errorCode, uint32_t code) {
    *errorCode = code;
    return false;
}

bool set_network_number(uint32_t port, uint32_t value, uint32_t* errorCode) {
    // BACnet reserves 0 and 65535 as network numbers, 65535 being the global broadcast, so neither
    // can name a virtual network. The bound also keeps the cast to 16 bits below exact.
    if (value < 1 || value > 65534) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
    // Held over the duplicate search and the store together; otherwise two writes could both find
    // the same number free.
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetVirtualNetWork_t* n = bacnet_model_network_by_port(port);
    if (!n) return false;
    // Compared with the pending numbers of the others, since those are the ones that will be in
    // use together after activation. The network itself is skipped, so writing its own number
    // again is accepted.
    for (auto* other = PublicBacnetBase.BacnetVirtualNetWork; other; other = other->next)
        if (other != n && other->pendingNetworkNo == value) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
    n->pendingNetworkNo = static_cast<uint16_t>(value);
    // Writing the active number back withdraws a change: with 100 active and 200 pending, a write
    // of 100 clears the flag.
    n->changesPending = n->pendingNetworkNo != n->networkNo;
    bacnet_virtual_network_config_save(n);
    return true;
}

bool set_virtual_device_name(uint32_t dev, const std::string& name, uint32_t* errorCode) {
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetDevice_t* d = bacnet_model_device(dev);
    if (!d) return false;
    // A negative check is a refusal without a code, and a positive one is itself the error code.
    // The lock stays held, so the name compared here is still the current one when it is replaced.
    const int check = bacnet_device_name_check(d->name, name.c_str(), name.size());
    if (check < 0) return false;
    if (check > 0) return refuse(errorCode, static_cast<uint32_t>(check));
    // Stored first: a name the disk did not take is refused and the device keeps its old one.
    char next[sizeof d->name];
    // The buffer has the size of the device's own field, so the text stored and the text kept in
    // memory are cut at the same length.
    safe_str_copy(next, sizeof next, name.c_str());
    if (!insert_bacnet_instance_db(d->instance, next)) return false;
    safe_str_copy(d->name, sizeof d->name, next);
    return true;
}

// Used by both macros below. The leading %s takes the function name, which the macros pass as #fn.
const char* const kUnservedFormat = "[%s]--deviceInstance:%06X,objectType:%d,objectInstance:%d,propertyIdentifier:%d";

// The variable arguments are the value parameters that stand between the property and the index
// pair. They stay unnamed because nothing is read or written through them:
// CallbackGetPropertyDouble gets a double* and leaves its target alone.
#define BACNET_UNSERVED_GET(fn, ...)                                                                          \
    bool fn(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, __VA_ARGS__, bool, uint32_t) {        \
        LOG_DEBUG(kUnservedFormat, #fn, dev, type, static_cast<int>(obj), static_cast<int>(prop));            \
        return false;                                                                                       \
    }
// The write form has two more parameters at the end, a uint8_t and the error code pointer. The
// error code is not set.
#define BACNET_UNSERVED_SET(fn, ...)                                                                          \
    bool fn(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, __VA_ARGS__, bool, uint32_t, uint8_t, \
            uint32_t*) {                                                                                    \
        LOG_DEBUG(kUnservedFormat, #fn, dev, type, static_cast<int>(obj), static_cast<int>(prop));            \
        return false;                                                                                       \
    }

BACNET_UNSERVED_GET(CallbackGetPropertyDate, uint8_t*, uint8_t*, uint8_t*, uint8_t*)
BACNET_UNSERVED_GET(CallbackGetPropertyDouble, double*)
BACNET_UNSERVED_GET(CallbackGetPropertySignedInteger, int32_t*)
BACNET_UNSERVED_GET(CallbackGetPropertyTime, uint8_t*, uint8_t*, uint8_t*, uint8_t*)
BACNET_UNSERVED_SET(CallbackSetPropertyBitString, const bool*, uint32_t)
BACNET_UNSERVED_SET(CallbackSetPropertyDate, uint8_t, uint8_t, uint8_t, uint8_t)
BACNET_UNSERVED_SET(CallbackSetPropertyDouble, double)

// These three log the object without the property.
bool CallbackSetPropertyNull(uint32_t dev, uint16_t type, uint32_t obj, uint32_t, bool, uint32_t, uint8_t, uint32_t*) {
    LOG_DEBUG("[%s]--deviceInstance:%06X,objectType:%d,objectInstance:%d", __func__, dev, type, static_cast<int>(obj));
    return false;
}
bool CallbackSetPropertySignedInteger(uint32_t dev, uint16_t type, uint32_t obj, uint32_t, int32_t, bool, uint32_t,
                                      uint8_t, uint32_t*) {
    LOG_DEBUG("[%s]--deviceInstance:%06X,objectType:%d,objectInstance:%d", __func__, dev, type, static_cast<int>(obj));
    return false;
}
bool CallbackSetPropertyTime(uint32_t dev, uint16_t type, uint32_t obj, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t,
                             bool, uint32_t, uint8_t, uint32_t*) {
    LOG_DEBUG("[%s]--deviceInstance:%06X,objectType:%d,objectInstance:%d", __func__, dev, type, static_cast<int>(obj));
    return false;
}

}  // namespace

bool CallbackSetPropertyUInt(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t value, bool useIndex,
                             uint32_t index, uint8_t, uint32_t* errorCode) {
    // Lets through just the network ports of the main device. Past this point the object is either
    // the main port or, by its instance, the port of a virtual network.
    if (dev != publicDatabase.mainDevice.instance || type != c.OBJECT_TYPE_NETWORK_PORT) return false;
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    if (bacnet_main_port(dev, type, obj)) {
        // The BBMD address is written in two elements: 1 is the host, taken by the octet string
        // and character string callbacks, and 2 is the UDP port. A write without an index matches
        // neither.
        if (prop == c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS && useIndex && index == 2) {
            if (value < 1 || value > 65535) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
            p.fdBbmdPort = static_cast<uint16_t>(value);
            return pending_changed();
        }
        if (prop == c.PROPERTY_IDENTIFIER_FD_SUBSCRIPTION_LIFETIME) {
            // The upper bound keeps the cast to 16 bits from wrapping: 65536 would otherwise be
            // stored as 0.
            if (value < 1 || value > 65535) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
            p.fdSubscriptionLifetime = static_cast<uint16_t>(value);
            return pending_changed();
        }
        return false;
    }
    // The object instance is the key to the virtual network. The main port has already returned
    // above, so its network number cannot be written here.
    if (prop == c.PROPERTY_IDENTIFIER_NETWORK_NUMBER) return set_network_number(obj, value, errorCode);
    return false;
}

bool CallbackSetPropertyOctetString(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, const uint8_t* value,
                                    uint32_t length, bool useIndex, uint32_t index, uint8_t, uint32_t* errorCode) {
    if (!bacnet_main_port(dev, type, obj) || prop != c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS || !useIndex || index != 1)
        return false;
    // An IPv4 address is exactly four bytes, and the copy below reads four, so a shorter value
    // must not get past this.
    if (length != 4) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
    DatabaseNetworkPort& p = publicDatabase.networkPort;
    // The host type records which form was written last, address or name. It has to change
    // together with the bytes it describes.
    p.fdBbmdHostType = c.HOST_TYPE_IP_ADDRESS;
    memcpy(p.fdBbmdAddress, value, 4);
    return pending_changed();
}

bool CallbackSetPropertyCharString(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, const char* value,
                                   uint32_t length, uint8_t, bool useIndex, uint32_t index, uint8_t,
                                   uint32_t* errorCode) {
    // The gateway's own handler goes first. Any result from 0 up is final, with 1 as success; a
    // negative one means the write is not its concern and the search goes on here.
    if (const int r = bacnet_gateway_set_chars(dev, type, obj, prop, value, length, errorCode); r >= 0) return r == 1;
    // The text as sent, up to the first NUL: names are kept as C strings.
    const std::string text(value, strnlen(value, length));
    if (dev == publicDatabase.mainDevice.instance) {
        DatabaseNetworkPort& p = publicDatabase.networkPort;
        if (bacnet_main_port(dev, type, obj)) {
            if (prop == c.PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS && useIndex && index == 1) {
                // A text as long as the field is refused as well, since the terminating NUL needs
                // the last byte. Refusing avoids storing a shortened host name.
                if (text.size() >= sizeof p.fdBbmdHostName) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
                safe_str_copy(p.fdBbmdHostName, sizeof p.fdBbmdHostName, text.c_str());
                p.fdBbmdHostType = c.HOST_TYPE_NAME;
                return pending_changed();
            }
            if (prop != c.PROPERTY_IDENTIFIER_OBJECT_NAME) return false;
            if (text.size() >= sizeof p.objInstance.objectName) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
            safe_str_copy(p.objInstance.objectName, sizeof p.objInstance.objectName, text.c_str());
            return true;
        }
        // A device object carries the instance of its device, so any other object number under
        // this type is refused.
        if (type != c.OBJECT_TYPE_DEVICE || obj != dev) return false;
        DatabaseDevice& m = publicDatabase.mainDevice;
        // The property selects the field, and null stands for a property that cannot be written
        // here.
        char* field = prop == c.PROPERTY_IDENTIFIER_OBJECT_NAME   ? m.name
                      : prop == c.PROPERTY_IDENTIFIER_DESCRIPTION ? m.description
                                                                  : nullptr;
        if (!field) return false;
        if (text.size() >= sizeof m.name) return refuse(errorCode, c.ERROR_VALUE_OUT_OF_RANGE);
        safe_str_copy(field, sizeof m.name, text.c_str());
        return true;
    }
    if (prop != c.PROPERTY_IDENTIFIER_OBJECT_NAME) return false;
    // The device is looked up by its instance in there; an unknown one gives false without an
    // error code.
    return set_virtual_device_name(dev, text, errorCode);
}

// The handlers are passed as plain function pointers, so their parameter lists, including those
// built by the macros, must match what each register call expects.
void bacnet_register_unserved_callbacks() {
    BACnetStack_RegisterCallbackGetPropertyDate(CallbackGetPropertyDate);
    BACnetStack_RegisterCallbackGetPropertyDouble(CallbackGetPropertyDouble);
    BACnetStack_RegisterCallbackGetPropertySignedInteger(CallbackGetPropertySignedInteger);
    BACnetStack_RegisterCallbackGetPropertyTime(CallbackGetPropertyTime);
    BACnetStack_RegisterCallbackSetPropertyBitString(CallbackSetPropertyBitString);
    BACnetStack_RegisterCallbackSetPropertyDate(CallbackSetPropertyDate);
    BACnetStack_RegisterCallbackSetPropertyDouble(CallbackSetPropertyDouble);
    BACnetStack_RegisterCallbackSetPropertyNull(CallbackSetPropertyNull);
    BACnetStack_RegisterCallbackSetPropertySignedInteger(CallbackSetPropertySignedInteger);
    BACnetStack_RegisterCallbackSetPropertyTime(CallbackSetPropertyTime);
}
