/*
 * Answers BACnet/IP requests for one main device and for further devices on virtual networks
 * behind it, taking property values from registered callbacks. BACnetStack_Loop pulls one datagram
 * and hands it to handle_datagram, which works out the peer to answer, picks the target devices
 * and runs the service; the service goes through read_property or write_property and sends its
 * answer with reply. Configuration, callbacks and the foreign-device flag live in the global g,
 * subscriptions in g_subscriptions, and neither is guarded by a lock. Callbacks have to be
 * registered first, then the main device, then virtual networks, then the devices on them, because
 * later steps check for the earlier ones.
 */
#include "platform/bacnet_stack.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/bacnet_codec.h"

using namespace bacnet;

namespace {

// Standard enumerations this layer uses (ASHRAE 135).
enum : uint16_t {
    OBJ_ANALOG_INPUT = 0,
    OBJ_ANALOG_VALUE = 2,
    OBJ_BINARY_INPUT = 3,
    OBJ_BINARY_VALUE = 5,
    OBJ_DEVICE = 8,
    OBJ_CHARACTERSTRING_VALUE = 40,
    OBJ_NETWORK_PORT = 56,
};

enum : uint32_t {
    PROP_APDU_TIMEOUT = 11,
    PROP_APPLICATION_SOFTWARE_VERSION = 12,
    PROP_DESCRIPTION = 28,
    PROP_DEVICE_ADDRESS_BINDING = 30,
    PROP_EVENT_STATE = 36,
    PROP_FIRMWARE_REVISION = 44,
    PROP_MAX_APDU_LENGTH_ACCEPTED = 62,
    PROP_MAX_PRES_VALUE = 65,
    PROP_MIN_PRES_VALUE = 69,
    PROP_MODEL_NAME = 70,
    PROP_NUMBER_OF_APDU_RETRIES = 73,
    PROP_OBJECT_IDENTIFIER = 75,
    PROP_OBJECT_LIST = 76,
    PROP_OBJECT_NAME = 77,
    PROP_OBJECT_TYPE = 79,
    PROP_OUT_OF_SERVICE = 81,
    PROP_POLARITY = 84,
    PROP_PRESENT_VALUE = 85,
    PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED = 96,
    PROP_PROTOCOL_SERVICES_SUPPORTED = 97,
    PROP_PROTOCOL_VERSION = 98,
    PROP_RELIABILITY = 103,
    PROP_SEGMENTATION_SUPPORTED = 107,
    PROP_STATUS_FLAGS = 111,
    PROP_SYSTEM_STATUS = 112,
    PROP_UNITS = 117,
    PROP_VENDOR_IDENTIFIER = 120,
    PROP_VENDOR_NAME = 121,
    PROP_PROTOCOL_REVISION = 139,
    PROP_DATABASE_REVISION = 155,
    PROP_PROPERTY_LIST = 371,
    PROP_IP_ADDRESS = 400,
    PROP_IP_DEFAULT_GATEWAY = 401,
    PROP_IP_DNS_SERVER = 406,
    PROP_BACNET_IP_MODE = 408,
    PROP_IP_SUBNET_MASK = 411,
    PROP_BACNET_IP_UDP_PORT = 412,
    PROP_CHANGES_PENDING = 416,
    PROP_FD_BBMD_ADDRESS = 418,
    PROP_FD_SUBSCRIPTION_LIFETIME = 419,
    PROP_LINK_SPEED = 420,
    PROP_MAC_ADDRESS = 423,
    PROP_NETWORK_NUMBER = 425,
    PROP_NETWORK_NUMBER_QUALITY = 426,
    PROP_NETWORK_TYPE = 427,
    PROP_PROTOCOL_LEVEL = 482,
    // These last three are selectors, not stored properties. ReadPropertyMultiple expands them
    // into the object's own property list, while ReadProperty refuses them with unknown-property.
    PROP_ALL = 8,
    PROP_OPTIONAL = 80,
    PROP_REQUIRED = 105,
};

enum : uint32_t {
    ERROR_CLASS_DEVICE = 0,
    ERROR_CLASS_OBJECT = 1,
    ERROR_CLASS_PROPERTY = 2,
    ERROR_CLASS_RESOURCES = 3,
    ERROR_CLASS_SECURITY = 4,
    ERROR_CLASS_SERVICES = 5,
};

enum : uint32_t {
    ERROR_OTHER = 0,
    ERROR_INVALID_DATA_TYPE = 9,
    ERROR_PASSWORD_FAILURE = 26,
    ERROR_SERVICE_REQUEST_DENIED = 29,
    ERROR_UNKNOWN_OBJECT = 31,
    ERROR_UNKNOWN_PROPERTY = 32,
    ERROR_VALUE_OUT_OF_RANGE = 37,
    ERROR_WRITE_ACCESS_DENIED = 40,
    ERROR_INVALID_ARRAY_INDEX = 42,
    ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED = 45,
    ERROR_INVALID_CONFIGURATION_DATA = 46,
    ERROR_PROPERTY_IS_NOT_AN_ARRAY = 50,
    ERROR_NO_SPACE_TO_ADD_LIST_ELEMENT = 19,
    ERROR_NOT_COV_PROPERTY = 44,
};

enum : uint8_t {
    REJECT_OTHER = 0,
    REJECT_BUFFER_OVERFLOW = 1,
    REJECT_INVALID_PARAMETER_DATA_TYPE = 3,
    REJECT_INVALID_TAG = 4,
    REJECT_MISSING_REQUIRED_PARAMETER = 5,
    REJECT_PARAMETER_OUT_OF_RANGE = 6,
    REJECT_TOO_MANY_ARGUMENTS = 7,
    REJECT_UNRECOGNIZED_SERVICE = 9,
};

enum : uint8_t {
    ABORT_OTHER = 0,
    ABORT_SEGMENTATION_NOT_SUPPORTED = 4,
};

// Service choices as they stand in an unconfirmed APDU. The BACNET_SERVICE_ constants are another
// numbering, the bit positions of Protocol_Services_Supported, so the two must not be mixed.
enum : uint8_t {
    SERVICE_UNCONFIRMED_I_AM = 0,
    SERVICE_UNCONFIRMED_WHO_IS = 8,
};

// An instance has 22 bits: 4194303 is the largest pattern and serves as the wildcard, which leaves
// 4194302 as the highest real number.
constexpr uint32_t kMaxInstance = 4194302;
// Used in two ways: a request for the Device object with this instance matches whichever device it
// reached, and g.main_instance holds it while there is no main device. Since no device can be
// added with this number, the two uses don't collide.
constexpr uint32_t kWildcardInstance = 4194303;
// Upper limit for an answer, applied to the APDU alone without its NPDU and BVLL headers. The same
// number is advertised in I-Am and in Max_APDU_Length_Accepted, so a change reaches all of these
// together.
constexpr size_t kMaxApdu = 1476;
constexpr uint16_t kVendorId = 0;
// Revision 17 brought the network-port object.
constexpr uint8_t kProtocolRevision = 17;
// Length of the Protocol_Services_Supported bit string and also the exclusive upper bound that
// BACnetStack_SetServiceEnabled puts on a service number, so valid numbers are 0 to 40.
constexpr uint32_t kServiceBits = 41;
// Bits 0 to 56. The highest type set in the string is OBJ_NETWORK_PORT, 56, so the length has to
// stay above the largest type that read_property marks.
constexpr uint32_t kObjectTypeBits = 57;
// A port of this type is given no IP properties by props_of. BACnetStack_AddVirtualNetwork uses it
// for the port objects it creates.
constexpr uint8_t kNetworkTypeVirtual = 7;

// Value kinds: the callback that serves a property, or the layer itself.
enum Kind : uint8_t { K_BITS, K_BOOL, K_CHARS, K_DATE, K_DOUBLE, K_ENUM, K_OCTETS, K_SIGNED, K_REAL, K_TIME, K_UINT, K_LAYER };

// One row of a property table: which callback kind serves the property, and whether
// ReadPropertyMultiple counts it under the optional or the required selector.
struct PropDef {
    uint32_t id;
    Kind kind;
    bool optional;
};

// Table order is visible to clients: props_of keeps it, so Property_List and the expansion of the
// "all" selector come out in the same order. K_LAYER rows are computed in read_property and need a
// case there, otherwise they read as unknown-property.
const PropDef kDeviceProps[] = {
    {PROP_OBJECT_IDENTIFIER, K_LAYER, false},
    {PROP_OBJECT_NAME, K_CHARS, false},
    {PROP_OBJECT_TYPE, K_LAYER, false},
    {PROP_SYSTEM_STATUS, K_ENUM, false},
    {PROP_VENDOR_NAME, K_CHARS, false},
    {PROP_VENDOR_IDENTIFIER, K_LAYER, false},
    {PROP_MODEL_NAME, K_CHARS, false},
    {PROP_FIRMWARE_REVISION, K_CHARS, false},
    {PROP_APPLICATION_SOFTWARE_VERSION, K_CHARS, false},
    {PROP_DESCRIPTION, K_CHARS, true},
    {PROP_PROTOCOL_VERSION, K_LAYER, false},
    {PROP_PROTOCOL_REVISION, K_LAYER, false},
    {PROP_PROTOCOL_SERVICES_SUPPORTED, K_LAYER, false},
    {PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, K_LAYER, false},
    {PROP_OBJECT_LIST, K_LAYER, false},
    {PROP_MAX_APDU_LENGTH_ACCEPTED, K_LAYER, false},
    {PROP_SEGMENTATION_SUPPORTED, K_LAYER, false},
    {PROP_APDU_TIMEOUT, K_LAYER, false},
    {PROP_NUMBER_OF_APDU_RETRIES, K_LAYER, false},
    {PROP_DEVICE_ADDRESS_BINDING, K_LAYER, false},
    {PROP_DATABASE_REVISION, K_LAYER, false},
    {PROP_PROPERTY_LIST, K_LAYER, false},
};

// Common to each port type; props_of adds the IP rows after these unless the port is virtual.
const PropDef kPortProps[] = {
    {PROP_OBJECT_IDENTIFIER, K_LAYER, false},
    {PROP_OBJECT_NAME, K_CHARS, false},
    {PROP_OBJECT_TYPE, K_LAYER, false},
    {PROP_STATUS_FLAGS, K_BITS, false},
    {PROP_RELIABILITY, K_ENUM, false},
    {PROP_OUT_OF_SERVICE, K_BOOL, false},
    {PROP_NETWORK_TYPE, K_LAYER, false},
    {PROP_PROTOCOL_LEVEL, K_LAYER, false},
    {PROP_NETWORK_NUMBER, K_UINT, false},
    {PROP_NETWORK_NUMBER_QUALITY, K_LAYER, false},
    {PROP_CHANGES_PENDING, K_BOOL, false},
    {PROP_MAC_ADDRESS, K_OCTETS, false},
    {PROP_LINK_SPEED, K_REAL, false},
    {PROP_PROPERTY_LIST, K_LAYER, false},
};

// Further properties of a BACnet/IP port.
const PropDef kIpPortProps[] = {
    {PROP_BACNET_IP_MODE, K_ENUM, false},
    {PROP_IP_ADDRESS, K_OCTETS, false},
    {PROP_BACNET_IP_UDP_PORT, K_UINT, false},
    {PROP_IP_SUBNET_MASK, K_OCTETS, false},
    {PROP_IP_DEFAULT_GATEWAY, K_OCTETS, false},
    {PROP_IP_DNS_SERVER, K_OCTETS, false},
    {PROP_FD_BBMD_ADDRESS, K_OCTETS, false},
    {PROP_FD_SUBSCRIPTION_LIFETIME, K_UINT, false},
};

// Input and value objects; Present_Value's kind depends on the type.
const PropDef kPointProps[] = {
    {PROP_OBJECT_IDENTIFIER, K_LAYER, false},
    {PROP_OBJECT_NAME, K_CHARS, false},
    {PROP_OBJECT_TYPE, K_LAYER, false},
    {PROP_PRESENT_VALUE, K_LAYER, false},
    {PROP_STATUS_FLAGS, K_BITS, false},
    {PROP_EVENT_STATE, K_ENUM, false},
    {PROP_OUT_OF_SERVICE, K_BOOL, false},
    {PROP_RELIABILITY, K_ENUM, true},
    {PROP_DESCRIPTION, K_CHARS, true},
    {PROP_PROPERTY_LIST, K_LAYER, false},
};

bool is_analog(uint16_t t) { return t == OBJ_ANALOG_INPUT || t == OBJ_ANALOG_VALUE; }
bool is_binary(uint16_t t) { return t == OBJ_BINARY_INPUT || t == OBJ_BINARY_VALUE; }
// Types with a property table of their own besides the device. BACnetStack_AddObject relies on
// this and then excludes the network port, which needs a network type and a protocol level and so
// has its own function.
bool is_supported_type(uint16_t t) {
    return is_analog(t) || is_binary(t) || t == OBJ_CHARACTERSTRING_VALUE || t == OBJ_NETWORK_PORT;
}

// One object as the layer knows it: identity and permissions, no values, since those are fetched
// from callbacks on each read. The sets hold property identifiers. A property is served unless it
// is in disabled, but it is neither writable nor subscribable until it is put in the matching set.
struct Object {
    uint16_t type = 0;
    uint32_t instance = 0;
    uint8_t network_type = 0;    // network port
    uint8_t protocol_level = 0;  // network port
    std::set<uint32_t> disabled, writable, subscribable;
    std::set<uint32_t> enabled;  // optional properties served only when enabled
};

// A device with its objects. It is held by unique_ptr in State::devices, so its address survives a
// change of instance number, but pointers into the objects vector stop being valid when an object
// is added or removed.
struct Device {
    // Zero until BACnetStack_SetCOVSettings is called, and with zero each new subscription is
    // refused for lack of space. For max_lifetime, in contrast, zero means that there is no upper
    // limit.
    uint32_t max_subscriptions = 0;
    uint32_t max_lifetime = 0;
    uint32_t instance = 0;
    uint16_t network = 0;  // 0: the main device on the IP network
    bool main = false;
    // Enabled services by bit position. Empty for a new device, which then still answers
    // ReadProperty but sends no I-Am, because who_is looks for the I-Am service here.
    std::set<uint8_t> services;
    Object self;  // the device object
    std::vector<Object> objects;
};

// Where an answer goes. conn is the next hop on the IP network; when has_src is set, src is the
// requester on a remote network and becomes the destination in the NPDU, so that the router at
// conn passes the answer on.
struct Peer {
    uint8_t conn[6] = {0};  // B/IP address the reply goes to
    bool has_src = false;   // request came from a remote network: reply to it
    Address src;
    size_t max_apdu = kMaxApdu;
};

// Functions supplied by the application. A null getter makes the layer fall back to layer_default,
// a null setter turns the write into write-access-denied, and without send nothing leaves the
// stack.
struct Callbacks {
    BACnetStack_CallbackReceiveMessage receive = nullptr;
    BACnetStack_CallbackSendMessage send = nullptr;
    BACnetStack_CallbackGetSystemTime time = nullptr;
    BACnetStack_HookIAm hook_i_am = nullptr;
    BACnetStack_GetPropertyBitString get_bits = nullptr;
    BACnetStack_GetPropertyBool get_bool = nullptr;
    BACnetStack_GetPropertyCharString get_chars = nullptr;
    BACnetStack_GetPropertyDate get_date = nullptr;
    BACnetStack_GetPropertyDouble get_double = nullptr;
    BACnetStack_GetPropertyEnumerated get_enum = nullptr;
    BACnetStack_GetPropertyOctetString get_octets = nullptr;
    BACnetStack_GetPropertySignedInteger get_signed = nullptr;
    BACnetStack_GetPropertyReal get_real = nullptr;
    BACnetStack_GetPropertyTime get_time = nullptr;
    BACnetStack_GetPropertyUInt get_uint = nullptr;
    BACnetStack_SetPropertyBitString set_bits = nullptr;
    BACnetStack_SetPropertyBool set_bool = nullptr;
    BACnetStack_SetPropertyCharString set_chars = nullptr;
    BACnetStack_SetPropertyDate set_date = nullptr;
    BACnetStack_SetPropertyDouble set_double = nullptr;
    BACnetStack_SetPropertyEnumerated set_enum = nullptr;
    BACnetStack_SetPropertyNull set_null = nullptr;
    BACnetStack_SetPropertyOctetString set_octets = nullptr;
    BACnetStack_SetPropertySignedInteger set_signed = nullptr;
    BACnetStack_SetPropertyReal set_real = nullptr;
    BACnetStack_SetPropertyTime set_time = nullptr;
    BACnetStack_SetPropertyUInt set_uint = nullptr;
    BACnetStack_CallbackReinitializeDevice reinit = nullptr;
};

// All the configuration apart from the subscriptions. Assigning a fresh State, as
// BACnetStack_Reset does, therefore drops the callbacks and the foreign registration along with
// the devices.
struct State {
    Callbacks cb;
    // Keyed by instance number, so iteration runs in ascending order and I-Am answers leave in
    // that order. The key must equal Device::instance, which BACnetStack_UpdateDeviceInstance
    // keeps true by moving the entry.
    std::map<uint32_t, std::unique_ptr<Device>> devices;
    std::map<uint16_t, uint32_t> networks;  // virtual network number -> its port object instance
    uint32_t main_instance = kWildcardInstance;
    uint32_t database_revision = 0;
    // While set, broadcasts go to bbmd as Distribute-Broadcast-To-Network instead of being
    // broadcast locally. Set once a registration has been sent, cleared when that BBMD returns a
    // result other than success.
    bool foreign = false;
    uint8_t bbmd[6] = {0};
    uint8_t next_invoke = 0;
};

// A change-of-value subscription.
struct Subscription {
    // The owner is kept as an instance number, not a pointer, so renumbering a device has to
    // rewrite it and removing a device has to drop its entries.
    uint32_t device;
    uint8_t conn[6];
    bool has_src;
    Address src;
    uint32_t process_id;
    uint16_t type;
    uint32_t instance;
    int32_t property;  // -1: SubscribeCOV (Present_Value and Status_Flags)
    bool confirmed;
    uint32_t lifetime;  // seconds, 0: no end
    // Meaningful only when lifetime is not zero; drop_expired ignores it otherwise.
    time_t expires;
};
std::vector<Subscription> g_subscriptions;

State g;

Device* find_device(uint32_t instance) {
    auto it = g.devices.find(instance);
    return it == g.devices.end() ? nullptr : it->second.get();
}

// Null when no main device exists, because g.main_instance then holds the wildcard, a number that
// no entry in the map can have.
Device* main_device() { return find_device(g.main_instance); }

// Virtual devices have no real MAC, so one is derived from the instance: three bytes, high byte
// first. Instance 1001 is 0x0003E9 and gives 00 03 E9. Three bytes are enough for 22 bits.
// targets_of compares against the same derivation, so a client can send to the address it saw in
// an I-Am; renumbering a device changes its address too.
Address mac_of(const Device& d) {
    Address a;
    a.net = d.network;
    a.len = 3;
    a.mac[0] = static_cast<uint8_t>(d.instance >> 16);
    a.mac[1] = static_cast<uint8_t>(d.instance >> 8);
    a.mac[2] = static_cast<uint8_t>(d.instance);
    return a;
}

// The Device object is kept outside the vector and also answers to the wildcard instance, so
// callers that echo the identifier must put d.instance in place of the requested one. The returned
// pointer goes into d.objects and must not be kept across an addition or removal.
Object* find_object(Device& d, uint16_t type, uint32_t instance) {
    if (type == OBJ_DEVICE) return (instance == d.instance || instance == kWildcardInstance) ? &d.self : nullptr;
    for (auto& o : d.objects)
        if (o.type == type && o.instance == instance) return &o;
    return nullptr;
}

// Builds the effective property list of an object: the table for its type, then the type-specific
// additions, then everything disabled taken out. Reading, writing, Property_List and the selectors
// of ReadPropertyMultiple all start from this list, so a property absent here doesn't exist for a
// client.
std::vector<PropDef> props_of(const Object& o) {
    std::vector<PropDef> out;
    auto add = [&](const PropDef* p, size_t n) { out.insert(out.end(), p, p + n); };
    if (o.type == OBJ_DEVICE) {
        add(kDeviceProps, std::size(kDeviceProps));
    } else if (o.type == OBJ_NETWORK_PORT) {
        add(kPortProps, std::size(kPortProps));
        if (o.network_type != kNetworkTypeVirtual) add(kIpPortProps, std::size(kIpPortProps));
    } else {
        add(kPointProps, std::size(kPointProps));
        if (is_analog(o.type)) out.push_back({PROP_UNITS, K_ENUM, false});
        // The limits are the only rows that need an explicit enable; an analog object without one
        // simply doesn't have them.
        for (uint32_t limit : {PROP_MAX_PRES_VALUE, PROP_MIN_PRES_VALUE})
            if (is_analog(o.type) && o.enabled.count(limit)) out.push_back({limit, K_REAL, true});
        if (is_binary(o.type)) out.push_back({PROP_POLARITY, K_ENUM, false});
    }
    // Done last so that disabling works on the added rows as well as on the table rows.
    out.erase(std::remove_if(out.begin(), out.end(), [&](const PropDef& p) { return o.disabled.count(p.id) != 0; }),
              out.end());
    return out;
}

// The result points into props, so the caller has to keep that vector alive while it uses the
// pointer.
const PropDef* find_prop(const std::vector<PropDef>& props, uint32_t id) {
    for (const auto& p : props)
        if (p.id == id) return &p;
    return nullptr;
}

// Present_Value is marked K_LAYER in the shared point table only as a placeholder. Its real kind
// comes from the object type here, so reads and writes of it do reach the callbacks.
Kind kind_of(const Object& o, const PropDef& p) {
    if (p.id != PROP_PRESENT_VALUE) return p.kind;
    if (is_analog(o.type)) return K_REAL;
    if (is_binary(o.type)) return K_ENUM;
    return K_CHARS;
}

struct Failure {
    uint32_t error_class = ERROR_CLASS_PROPERTY;
    uint32_t error_code = ERROR_UNKNOWN_PROPERTY;
};

// Callbacks report an error code without a class, so the class is looked up from the code. Any
// code not listed is sent as a property error; a service that needs another class for the same
// code has to build its Failure directly, as subscribe_cov_service does.
uint32_t class_of(uint32_t code) {
    switch (code) {
        case ERROR_UNKNOWN_OBJECT:
            return ERROR_CLASS_OBJECT;
        case ERROR_PASSWORD_FAILURE:
            return ERROR_CLASS_SECURITY;
        case ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED:
        case ERROR_SERVICE_REQUEST_DENIED:
            return ERROR_CLASS_SERVICES;
        case ERROR_INVALID_CONFIGURATION_DATA:
        case ERROR_OTHER:
            return ERROR_CLASS_DEVICE;
        default:
            return ERROR_CLASS_PROPERTY;
    }
}

Failure fail(uint32_t code) { return Failure{class_of(code), code}; }

const std::set<uint8_t>& services_of(const Device& d) { return d.services; }

bool serves(const Device& d, uint8_t service) { return services_of(d).count(service) != 0; }

// Services this layer carries out, as advertised.
bool implemented(uint8_t service) {
    // An enabled service counts as advertised only if it is listed here, so enabling a number the
    // layer has no code for does not put a bit in Protocol_Services_Supported.
    return service == BACNET_SERVICE_READ_PROPERTY || service == BACNET_SERVICE_READ_PROPERTY_MULTIPLE ||
           service == BACNET_SERVICE_WRITE_PROPERTY || service == BACNET_SERVICE_WRITE_PROPERTY_MULTIPLE ||
           service == BACNET_SERVICE_REINITIALIZE_DEVICE || service == BACNET_SERVICE_I_AM ||
           service == BACNET_SERVICE_WHO_IS || service == BACNET_SERVICE_SUBSCRIBE_COV ||
           service == BACNET_SERVICE_SUBSCRIBE_COV_PROPERTY;
}

// The Device object comes first, so array index 1 of Object_List is the device itself and the
// other objects follow in the order they were added.
std::vector<uint32_t> object_list(const Device& d) {
    std::vector<uint32_t> ids{object_id(OBJ_DEVICE, d.instance)};
    for (const auto& o : d.objects) ids.push_back(object_id(o.type, o.instance));
    return ids;
}

// Properties a callback did not serve, with the value this layer gives.
bool layer_default(const Device& d, const Object& o, uint32_t prop, Value& v) {
    switch (prop) {
        case PROP_SYSTEM_STATUS:
        case PROP_EVENT_STATE:
        case PROP_RELIABILITY:
        case PROP_POLARITY:
            v = make_enum(0);
            return true;
        case PROP_UNITS:
            v = make_enum(95);  // no-units
            return true;
        case PROP_OUT_OF_SERVICE:
        case PROP_CHANGES_PENDING:
            v = make_bool(false);
            return true;
        case PROP_STATUS_FLAGS:
            v = make_bit_string({false, false, false, false});
            return true;
        case PROP_VENDOR_NAME:
            v = make_char_string("ORVANTIK");
            return true;
        case PROP_FIRMWARE_REVISION:
        case PROP_APPLICATION_SOFTWARE_VERSION:
            v = make_char_string("1.0.0");
            return true;
        case PROP_MODEL_NAME:
            v = make_char_string("gateway");
            return true;
        case PROP_DESCRIPTION:
            v = make_char_string("");
            return true;
        case PROP_NETWORK_NUMBER:
            if (o.type == OBJ_NETWORK_PORT) {
                // Reverse search: the map goes from network number to port instance, and here the
                // port is known. Only the main device owns virtual networks, hence d.main; a port
                // that carries none reports 0.
                for (const auto& [net, port] : g.networks)
                    if (port == o.instance && d.main) {
                        v = make_unsigned(net);
                        return true;
                    }
                v = make_unsigned(0);
                return true;
            }
            return false;
        case PROP_LINK_SPEED:
            v = make_real(0);
            return true;
        default:
            return false;
    }
}

// A one-number value from its callback; false when there is none or it did not serve.
template <typename T, typename Callback>
bool get_scalar(Callback cb, Value (*make)(T), uint32_t dev, uint16_t type, uint32_t oinst, uint32_t prop,
                bool use_index, uint32_t index, Value& v) {
    if (!cb) return false;
    // Zeroed first, so that a callback returning without writing leaves a defined value. v is
    // filled even when the callback did not serve; the returned flag, not v, says whether it
    // counts.
    T x{};
    const bool served = cb(dev, type, oinst, prop, &x, use_index, index);
    v = make(x);
    return served;
}

// A value from the callback of its kind; false when none served it.
bool get_from_callback(Kind kind, uint32_t dev, uint16_t type, uint32_t oinst, uint32_t prop, bool use_index,
                       uint32_t index, Value& v) {
    // Passes each kind to its callback with a buffer of fixed size and wraps the result. On a
    // false return v may hold a half-made value, so callers must go by the return value.
    const Callbacks& cb = g.cb;
    bool served = false;
    switch (kind) {
        case K_BITS:
            if (cb.get_bits) {
                bool bits[64] = {false};
                uint32_t n = 0;
                served = cb.get_bits(dev, type, oinst, prop, bits, &n, 64, use_index, index);
                // The callback reports its own count, which is clamped to the 64 bits that the
                // array holds before it is used as a range end.
                if (served) v = make_bit_string(std::vector<bool>(bits, bits + std::min<uint32_t>(n, 64)));
            }
            break;
        case K_BOOL:
            served = get_scalar<bool>(cb.get_bool, make_bool, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_CHARS:
            if (cb.get_chars) {
                std::vector<char> buf(1024, '\0');
                uint32_t n = 0;
                uint8_t enc = 0;
                served = cb.get_chars(dev, type, oinst, prop, buf.data(), &n, static_cast<uint32_t>(buf.size()), &enc,
                                      use_index, index);
                // The length comes from the count the callback gives, not from a terminator, and
                // is clamped to the buffer, so text longer than 1024 bytes is cut. The charset is
                // set afterwards because make_char_string takes only the text.
                v = make_char_string(std::string(buf.data(), std::min<size_t>(n, buf.size())));
                v.charset = enc;
            }
            break;
        case K_DATE:
        case K_TIME:
            // Both are four bytes: year, month, day, weekday; or hour, minute, second, hundredths.
            if (auto four = kind == K_DATE ? cb.get_date : cb.get_time) {
                v.tag = kind == K_DATE ? TAG_DATE : TAG_TIME;
                served = four(dev, type, oinst, prop, &v.date_time[0], &v.date_time[1], &v.date_time[2],
                              &v.date_time[3], use_index, index);
            }
            break;
        case K_DOUBLE:
            served = get_scalar<double>(cb.get_double, make_double, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_ENUM:
            served = get_scalar<uint32_t>(cb.get_enum, make_enum, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_OCTETS:
            if (cb.get_octets) {
                uint8_t buf[256] = {0};
                uint32_t n = 0;
                served = cb.get_octets(dev, type, oinst, prop, buf, &n, sizeof buf, use_index, index);
                v = make_octets(buf, std::min<uint32_t>(n, sizeof buf));
            }
            break;
        case K_SIGNED:
            served = get_scalar<int32_t>(cb.get_signed, make_signed, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_REAL:
            served = get_scalar<float>(cb.get_real, make_real, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_UINT:
            served = get_scalar<uint32_t>(cb.get_uint, make_unsigned, dev, type, oinst, prop, use_index, index, v);
            break;
        case K_LAYER:
            break;
    }
    return served;
}

// Whether a property may be read or written by array index: the arrays, and the two elements of
// FD_BBMD_Address (1 the host, 2 the port) that the callbacks serve.
bool indexable(const Object& o, uint32_t prop, uint32_t index) {
    // Object_List and Property_List accept any index at this stage; the range is checked once the
    // elements are known.
    if (prop == PROP_OBJECT_LIST || prop == PROP_PROPERTY_LIST) return true;
    if (o.type == OBJ_NETWORK_PORT && prop == PROP_IP_DNS_SERVER) return true;
    return o.type == OBJ_NETWORK_PORT && prop == PROP_FD_BBMD_ADDRESS && (index == 1 || index == 2);
}

// FD_BBMD_Address from the callbacks of its two elements: by index one element, else the
// BACnetHostNPort. No host served: the host is none.
bool read_bbmd_address(uint32_t dev, uint32_t port, bool use_index, uint32_t index, Value& v) {
    Value host, number;
    // The host is offered to the octet callback first and to the text callback second, so an
    // application serving an IP address through octets takes precedence over a name. Element 1 is
    // the host and element 2 the port.
    bool have_host = get_from_callback(K_OCTETS, dev, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS, true, 1, host);
    if (!have_host) have_host = get_from_callback(K_CHARS, dev, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS, true, 1, host);
    const bool have_port = get_from_callback(K_UINT, dev, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS, true, 2, number);
    if (use_index) {
        v = index == 1 ? host : number;
        return index == 1 ? have_host : have_port;
    }
    // A port is required for the whole structure, while a missing host is still encoded, as the
    // "none" choice.
    if (!have_port) return false;
    HostNPort h;
    if (have_host) {
        // The tag of the value tells which of the two callbacks answered, and that decides between
        // a name and an address.
        h.host = host.tag == TAG_CHARACTER_STRING ? HostNPort::NAME : HostNPort::IP_ADDRESS;
        h.address = host.bytes;
    }
    h.port = number.u;
    v = make_encoded(encode_host_n_port(h));
    return true;
}

// Reads one property into values (one element, or a list). Array index: 0 gives the count.
bool read_property(Device& d, uint16_t type, uint32_t instance, uint32_t prop, bool use_index, uint32_t index,
                   std::vector<Value>& out, Failure& f) {
    out.clear();
    // The lookup order fixes which error a client sees: unknown object, then unknown property,
    // then a bad index. f is set on each false return and left alone on success.
    Object* o = find_object(d, type, instance);
    if (!o) {
        f = fail(ERROR_UNKNOWN_OBJECT);
        return false;
    }
    // A local copy that has to outlive p, which points into it. Property_List is built from the
    // same copy further down.
    const auto props = props_of(*o);
    const PropDef* p = find_prop(props, prop);
    if (!p) {
        f = fail(ERROR_UNKNOWN_PROPERTY);
        return false;
    }
    // A request may carry the wildcard instance for the device; callbacks and replies get the real
    // number.
    const uint32_t oinst = type == OBJ_DEVICE ? d.instance : instance;
    if (use_index && !indexable(*o, prop, index)) {
        f = fail(ERROR_PROPERTY_IS_NOT_AN_ARRAY);
        return false;
    }
    // Shared index rule for arrays that are built in memory. With four elements, index 0 gives the
    // count 4, index 1 the first element, index 4 the last, and index 5 fails with
    // invalid-array-index; without an index all four are returned.
    auto array = [&](const std::vector<Value>& all) {
        if (!use_index) {
            out = all;
            return true;
        }
        if (index == 0) {
            out.push_back(make_unsigned(static_cast<uint32_t>(all.size())));
            return true;
        }
        if (index > all.size()) {
            f = fail(ERROR_INVALID_ARRAY_INDEX);
            return false;
        }
        out.push_back(all[index - 1]);
        return true;
    };
    const Kind kind = kind_of(*o, *p);
    if (kind == K_LAYER) {
        if (prop == PROP_OBJECT_LIST) {
            std::vector<Value> all;
            for (uint32_t id : object_list(d)) all.push_back(make_object_id(object_id_type(id), object_id_instance(id)));
            return array(all);
        }
        if (prop == PROP_PROPERTY_LIST) {
            std::vector<Value> all;
            // Property_List leaves out the identifier, name, type and itself, as the standard
            // asks. Disabled properties are already gone from props.
            for (const auto& q : props)
                if (q.id != PROP_OBJECT_IDENTIFIER && q.id != PROP_OBJECT_NAME && q.id != PROP_OBJECT_TYPE &&
                    q.id != PROP_PROPERTY_LIST)
                    all.push_back(make_enum(q.id));
            return array(all);
        }
        if (use_index) {
            f = fail(ERROR_PROPERTY_IS_NOT_AN_ARRAY);
            return false;
        }
        Value v;
        switch (prop) {
            case PROP_OBJECT_IDENTIFIER:
                v = make_object_id(type, oinst);
                break;
            case PROP_OBJECT_TYPE:
                v = make_enum(type);
                break;
            case PROP_VENDOR_IDENTIFIER:
                v = make_unsigned(kVendorId);
                break;
            case PROP_PROTOCOL_VERSION:
                v = make_unsigned(1);
                break;
            case PROP_PROTOCOL_REVISION:
                v = make_unsigned(kProtocolRevision);
                break;
            case PROP_PROTOCOL_SERVICES_SUPPORTED: {
                std::vector<bool> bits(kServiceBits, false);
                // ReadProperty and Who-Is are shown as supported whatever is enabled, matching
                // confirmed, which answers ReadProperty without checking the set.
                bits[BACNET_SERVICE_READ_PROPERTY] = true;
                bits[BACNET_SERVICE_WHO_IS] = true;
                for (uint8_t s : services_of(d))
                    if (s < kServiceBits && implemented(s)) bits[s] = true;
                v = make_bit_string(bits);
                break;
            }
            case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: {
                std::vector<bool> bits(kObjectTypeBits, false);
                for (uint16_t t : {OBJ_ANALOG_INPUT, OBJ_ANALOG_VALUE, OBJ_BINARY_INPUT, OBJ_BINARY_VALUE, OBJ_DEVICE,
                                   OBJ_CHARACTERSTRING_VALUE, OBJ_NETWORK_PORT})
                    bits[t] = true;
                v = make_bit_string(bits);
                break;
            }
            case PROP_MAX_APDU_LENGTH_ACCEPTED:
                v = make_unsigned(kMaxApdu);
                break;
            case PROP_SEGMENTATION_SUPPORTED:
                v = make_enum(3);  // no-segmentation
                break;
            case PROP_APDU_TIMEOUT:
                v = make_unsigned(3000);
                break;
            case PROP_NUMBER_OF_APDU_RETRIES:
                v = make_unsigned(3);
                break;
            case PROP_DEVICE_ADDRESS_BINDING:
                // Returns before the push at the end, so out stays empty and the reply has an
                // opening tag directly followed by the closing one.
                return true;  // an empty list
            case PROP_DATABASE_REVISION:
                // Counts changes to the set of devices and objects and renamed objects. Clients
                // can compare it to see whether their copy of the object list is stale.
                v = make_unsigned(g.database_revision);
                break;
            case PROP_NETWORK_TYPE:
                v = make_enum(o->network_type);
                break;
            case PROP_PROTOCOL_LEVEL:
                v = make_enum(o->protocol_level);
                break;
            case PROP_NETWORK_NUMBER_QUALITY:
                v = make_enum(3);  // configured
                break;
            default:
                f = fail(ERROR_UNKNOWN_PROPERTY);
                return false;
        }
        out.push_back(v);
        return true;
    }
    const uint32_t dev = d.instance;
    if (type == OBJ_NETWORK_PORT && prop == PROP_IP_DNS_SERVER) {
        // An array of addresses: its size from the unsigned callback (index 0), each element from
        // the octet-string one.
        Value count;
        if (!get_from_callback(K_UINT, dev, type, oinst, prop, true, 0, count)) {
            f = fail(ERROR_UNKNOWN_PROPERTY);
            return false;
        }
        if (use_index && index == 0) {
            out.push_back(count);
            return true;
        }
        if (use_index && index > count.u) {
            f = fail(ERROR_INVALID_ARRAY_INDEX);
            return false;
        }
        // One loop for both cases. With index 2 it runs for k = 2 only; without an index and with
        // a count of 3 it runs for k = 1 to 3. The cap of 16 limits how many callback calls one
        // read can cause. A count of 0 without an index gives an empty list and succeeds.
        for (uint32_t k = use_index ? index : 1; k <= (use_index ? index : std::min<uint32_t>(count.u, 16)); ++k) {
            Value e;
            if (!get_from_callback(K_OCTETS, dev, type, oinst, prop, true, k, e)) {
                f = fail(ERROR_INVALID_ARRAY_INDEX);
                return false;
            }
            out.push_back(e);
        }
        return true;
    }
    if (type == OBJ_NETWORK_PORT && prop == PROP_FD_BBMD_ADDRESS) {
        Value v;
        if (!read_bbmd_address(dev, oinst, use_index, index, v)) {
            f = fail(ERROR_UNKNOWN_PROPERTY);
            return false;
        }
        out.push_back(v);
        return true;
    }
    // The ordinary path: the callback first, then the layer's own value if the callback did not
    // serve it.
    Value v;
    const bool served = get_from_callback(kind, dev, type, oinst, prop, use_index, index, v);
    if (served) {
        out.push_back(v);
        return true;
    }
    if (use_index) {
        f = fail(ERROR_PROPERTY_IS_NOT_AN_ARRAY);
        return false;
    }
    if (!layer_default(d, *o, prop, v)) {
        f = fail(ERROR_UNKNOWN_PROPERTY);
        return false;
    }
    out.push_back(v);
    return true;
}

// FD_BBMD_Address as a BACnetHostNPort: the host (an address of 4 octets or a name) and the port
// go to the callbacks of the two elements, the port once the host is taken. What the layer can
// check is checked before either is written.
bool write_bbmd_address(Device& d, uint32_t port, const Value& v, uint8_t priority, Failure& f) {
    HostNPort h;
    Reader r(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
    // The value must be a constructed one that read_values kept as raw bytes, and the structure
    // has to use up those bytes completely; anything left over counts as a wrong data type.
    if (v.tag != TAG_ENCODED || !decode_host_n_port(r, h) || r.left()) {
        f = fail(ERROR_INVALID_DATA_TYPE);
        return false;
    }
    if (h.host == HostNPort::NONE || (h.host == HostNPort::IP_ADDRESS && h.address.size() != 4) || h.port == 0) {
        f = fail(ERROR_VALUE_OUT_OF_RANGE);
        return false;
    }
    const Callbacks& cb = g.cb;
    // A marker for "the callback set no code". If it is still there after a refusal, the client
    // gets write-access-denied, otherwise the application's own code.
    uint32_t code = 0xFFFFFFFFu;
    bool ok = false;
    if (h.host == HostNPort::NAME) {
        ok = cb.set_chars && cb.set_chars(d.instance, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS, h.address.c_str(),
                                          static_cast<uint32_t>(h.address.size()), 0, true, 1, priority, &code);
    } else {
        ok = cb.set_octets && cb.set_octets(d.instance, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS,
                                            reinterpret_cast<const uint8_t*>(h.address.data()), 4, true, 1, priority, &code);
    }
    // Runs only when the host was accepted. The two are separate callback calls, so a refusal of
    // the port comes after the host has already been handed over.
    if (ok) ok = cb.set_uint && cb.set_uint(d.instance, OBJ_NETWORK_PORT, port, PROP_FD_BBMD_ADDRESS, h.port, true, 2, priority, &code);
    if (!ok) {
        f = fail(code == 0xFFFFFFFFu ? ERROR_WRITE_ACCESS_DENIED : code);
        return false;
    }
    return true;
}

// Writes one property from the encoded value list at r (between its opening and closing tags).
bool write_property(Device& d, uint16_t type, uint32_t instance, uint32_t prop, bool use_index, uint32_t index,
                    const std::vector<Value>& values, uint8_t priority, Failure& f) {
    // Checks run from the general to the specific: object, property, index, permission, number of
    // values, type. Nothing is passed to a callback until all have passed. After the callback, o
    // is not used again, since the application may change the objects while it runs.
    Object* o = find_object(d, type, instance);
    if (!o) {
        f = fail(ERROR_UNKNOWN_OBJECT);
        return false;
    }
    const auto props = props_of(*o);
    const PropDef* p = find_prop(props, prop);
    if (!p) {
        f = fail(ERROR_UNKNOWN_PROPERTY);
        return false;
    }
    if (use_index && !indexable(*o, prop, index)) {
        f = fail(ERROR_PROPERTY_IS_NOT_AN_ARRAY);
        return false;
    }
    if (!o->writable.count(prop)) {
        f = fail(ERROR_WRITE_ACCESS_DENIED);
        return false;
    }
    // One value per write, so an empty list and a list of several are both refused as a wrong data
    // type.
    if (values.size() != 1) {
        f = fail(ERROR_INVALID_DATA_TYPE);
        return false;
    }
    const Value& v = values[0];
    Kind kind = kind_of(*o, *p);
    if (type == OBJ_NETWORK_PORT && prop == PROP_FD_BBMD_ADDRESS) {
        if (!use_index) return write_bbmd_address(d, instance, v, priority, f);
        // With an index the elements have their own kinds: 2 is the port as an unsigned, 1 the
        // host, taken as text or octets according to the tag the client sent.
        kind = index == 2 ? K_UINT : v.tag == TAG_CHARACTER_STRING ? K_CHARS : K_OCTETS;
    }
    // An object is never nameless.
    if (prop == PROP_OBJECT_NAME && v.tag == TAG_CHARACTER_STRING && v.bytes.empty()) {
        f = fail(ERROR_VALUE_OUT_OF_RANGE);
        return false;
    }
    // Indexed by Kind, so its order must follow that enumeration exactly: K_BITS is first and maps
    // to the bit string, K_LAYER is last. A new kind needs an entry at the same position.
    static const uint8_t tag_of_kind[] = {TAG_BIT_STRING,  TAG_BOOLEAN, TAG_CHARACTER_STRING, TAG_DATE,
                                          TAG_DOUBLE,      TAG_ENUMERATED, TAG_OCTET_STRING, TAG_SIGNED,
                                          TAG_REAL,        TAG_TIME,    TAG_UNSIGNED,         TAG_NULL};
    // Null is let through for any kind, since it relinquishes a commanded value rather than being
    // one; set_null then decides. Other values must carry exactly the tag of the property's kind,
    // with no conversion, so an unsigned sent to a real property is refused.
    if (v.tag != TAG_NULL && (kind == K_LAYER || v.tag != tag_of_kind[kind])) {
        f = fail(ERROR_INVALID_DATA_TYPE);
        return false;
    }
    const Callbacks& cb = g.cb;
    const uint32_t dev = d.instance;
    const uint32_t oinst = type == OBJ_DEVICE ? d.instance : instance;
    uint32_t code = 0xFFFFFFFFu;
    bool ok = false;
    bool have = true;
    if (v.tag == TAG_NULL) {
        if ((have = cb.set_null)) ok = cb.set_null(dev, type, oinst, prop, use_index, index, priority, &code);
    } else {
        switch (kind) {
            case K_BITS: {
                bool arr[64] = {false};
                const uint32_t n = std::min<uint32_t>(v.bit_count, 64);
                // Bits are packed from the high end of each byte. Bit 10 is in byte 1 (10 / 8)
                // under mask 0x20 (0x80 >> 2).
                for (uint32_t k = 0; k < n; ++k) arr[k] = (static_cast<uint8_t>(v.bytes[k / 8]) & (0x80 >> (k % 8))) != 0;
                if ((have = cb.set_bits)) ok = cb.set_bits(dev, type, oinst, prop, arr, n, use_index, index, priority, &code);
                break;
            }
            case K_BOOL:
                if ((have = cb.set_bool))
                    ok = cb.set_bool(dev, type, oinst, prop, v.boolean, use_index, index, priority, &code);
                break;
            case K_CHARS:
                if ((have = cb.set_chars))
                    ok = cb.set_chars(dev, type, oinst, prop, v.bytes.c_str(), static_cast<uint32_t>(v.bytes.size()),
                                      v.charset, use_index, index, priority, &code);
                break;
            case K_DATE:
            case K_TIME:
                if (auto four = kind == K_DATE ? cb.set_date : cb.set_time; (have = four))
                    ok = four(dev, type, oinst, prop, v.date_time[0], v.date_time[1], v.date_time[2], v.date_time[3],
                              use_index, index, priority, &code);
                break;
            case K_DOUBLE:
                if ((have = cb.set_double)) ok = cb.set_double(dev, type, oinst, prop, v.dbl, use_index, index, priority, &code);
                break;
            case K_ENUM:
                if ((have = cb.set_enum)) ok = cb.set_enum(dev, type, oinst, prop, v.u, use_index, index, priority, &code);
                break;
            case K_OCTETS:
                if ((have = cb.set_octets))
                    ok = cb.set_octets(dev, type, oinst, prop, reinterpret_cast<const uint8_t*>(v.bytes.data()),
                                       static_cast<uint32_t>(v.bytes.size()), use_index, index, priority, &code);
                break;
            case K_SIGNED:
                if ((have = cb.set_signed)) ok = cb.set_signed(dev, type, oinst, prop, v.i, use_index, index, priority, &code);
                break;
            case K_REAL:
                if ((have = cb.set_real)) ok = cb.set_real(dev, type, oinst, prop, v.real, use_index, index, priority, &code);
                break;
            case K_UINT:
                if ((have = cb.set_uint)) ok = cb.set_uint(dev, type, oinst, prop, v.u, use_index, index, priority, &code);
                break;
            case K_LAYER:
                have = false;
                break;
        }
    }
    // have is false when no setter of the needed kind is registered, which to a client looks the
    // same as a read-only property.
    if (!have) {
        f = fail(ERROR_WRITE_ACCESS_DENIED);
        return false;
    }
    if (!ok) {
        f = fail(code == 0xFFFFFFFFu ? ERROR_WRITE_ACCESS_DENIED : code);
        return false;
    }
    if (prop == PROP_OBJECT_NAME) ++g.database_revision;  // a renamed object; values do not count
    return true;
}

// ---- sending ----

void send_npdu(const uint8_t* conn, bool broadcast, const std::vector<uint8_t>& npdu) {
    if (!g.cb.send) return;
    Writer w;
    if (broadcast && g.foreign) {
        encode_bvll(w, BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK, npdu);
        // A foreign device can't reach the BBMD's network by a local broadcast, so the message
        // goes to the BBMD as a unicast for distribution. conn is ignored in that case.
        g.cb.send(w.out.data(), static_cast<uint16_t>(w.out.size()), g.bbmd, 6, 0, false);
        return;
    }
    encode_bvll(w, broadcast ? BVLC_ORIGINAL_BROADCAST_NPDU : BVLC_ORIGINAL_UNICAST_NPDU, npdu);
    g.cb.send(w.out.data(), static_cast<uint16_t>(w.out.size()), conn, 6, 0, broadcast);
}

// An APDU from device d back to the peer; too long for it: Abort segmentation-not-supported.
void reply(const Device* d, const Peer& peer, const std::vector<uint8_t>& apdu, uint8_t invoke_id) {
    std::vector<uint8_t> body = apdu;
    // The smaller of the two limits applies. The answer is replaced as a whole and not cut, since
    // segmentation isn't supported: 600 bytes for a peer that accepts 480 become a short Abort
    // with the same invoke id.
    if (body.size() > std::min(peer.max_apdu, kMaxApdu)) {
        Writer a;
        encode_abort(a, invoke_id, ABORT_SEGMENTATION_NOT_SUPPORTED, true);
        body = a.out;
    }
    Writer w;
    Address src;
    const bool routed = d && !d->main;
    if (routed) src = mac_of(*d);
    encode_npdu(w, peer.has_src ? &peer.src : nullptr, routed ? &src : nullptr, false);
    w.put_n(body.data(), body.size());
    send_npdu(peer.conn, false, w.out);
}

// Builds the frame itself instead of calling send_npdu because its caller BACnetStack_SendIAm
// needs to know whether the send callback accepted anything. dest null means no destination
// network in the header.
bool send_i_am(const Device& d, const uint8_t* conn, bool broadcast, const Address* dest) {
    if (!g.cb.send) return false;
    Writer w;
    Address src;
    if (!d.main) src = mac_of(d);
    encode_npdu(w, dest, d.main ? nullptr : &src, false);
    w.put(PDU_UNCONFIRMED_REQUEST << 4);
    w.put(SERVICE_UNCONFIRMED_I_AM);
    encode_app_value(w, make_object_id(OBJ_DEVICE, d.instance));
    encode_app_value(w, make_unsigned(kMaxApdu));
    // 3 is no-segmentation, the same value that Segmentation_Supported reads as; the two should
    // stay equal.
    encode_app_value(w, make_enum(3));
    encode_app_value(w, make_unsigned(kVendorId));
    Writer b;
    if (broadcast && g.foreign) {
        encode_bvll(b, BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK, w.out);
        return g.cb.send(b.out.data(), static_cast<uint16_t>(b.out.size()), g.bbmd, 6, 0, false) > 0;
    }
    encode_bvll(b, broadcast ? BVLC_ORIGINAL_BROADCAST_NPDU : BVLC_ORIGINAL_UNICAST_NPDU, w.out);
    return g.cb.send(b.out.data(), static_cast<uint16_t>(b.out.size()), conn, 6, 0, broadcast) > 0;
}

// Sent in the name of the router, so no source address is given. The payload follows the message
// type directly and has to be encoded by the caller.
void send_network_message(const uint8_t* conn, bool broadcast, const Address* dest, uint8_t type,
                          const std::vector<uint8_t>& payload) {
    Writer w;
    encode_npdu(w, dest, nullptr, false, type);
    w.put_n(payload.data(), payload.size());
    send_npdu(conn, broadcast, w.out);
}

// Two bytes per network, high byte first, in ascending order. Networks 5 and 300 give 00 05 01 2C.
std::vector<uint8_t> network_list() {
    std::vector<uint8_t> p;
    for (const auto& [net, port] : g.networks) {
        p.push_back(static_cast<uint8_t>(net >> 8));
        p.push_back(static_cast<uint8_t>(net));
    }
    return p;
}

// ---- services ----

void reject(const Device* d, const Peer& peer, uint8_t invoke, uint8_t reason) {
    Writer w;
    encode_reject(w, invoke, reason);
    reply(d, peer, w.out, invoke);
}

void error(const Device* d, const Peer& peer, uint8_t invoke, uint8_t service, const Failure& f) {
    Writer w;
    encode_error(w, invoke, service, f.error_class, f.error_code);
    reply(d, peer, w.out, invoke);
}

// Reads an optional context unsigned; a present tag with bad content fails.
bool optional_unsigned(Reader& r, uint8_t tag, bool& present, uint32_t& v) {
    // An absent parameter is a success with present false and v untouched, which is why callers
    // preset v with the default, for example priority 16. False means that the tag was there but
    // its content could not be read.
    Tag t;
    present = false;
    if (!peek_tag(r, t) || !t.context || t.opening || t.closing || t.number != tag) return true;
    present = decode_context_unsigned(r, tag, v);
    return present;
}

// The values between opening and closing tag n.
bool read_values(Reader& r, uint8_t n, std::vector<Value>& values) {
    // Collects values until the closing tag of the same number. Running out of bytes, an
    // undecodable value or more than 64 values makes it fail, and the caller then rejects the
    // request.
    if (!decode_opening(r, n)) return false;
    values.clear();
    while (!decode_closing(r, n)) {
        Value v;
        Tag t;
        if (!peek_tag(r, t)) return false;
        if (t.context) {
            // A value of context-tagged elements (a BACnetHostNPort): kept whole as it came.
            const size_t start = r.pos;
            Tag next;
            while (peek_tag(r, next) && next.context && !next.closing)
                if (!skip_element(r)) return false;
            v = make_encoded(std::vector<uint8_t>(r.data + start, r.data + r.pos));
        } else if (!decode_app_value(r, v)) {
            return false;
        }
        if (values.size() >= 64) return false;
        values.push_back(v);
    }
    return true;
}

void encode_values(Writer& w, const std::vector<Value>& vs) {
    for (const auto& v : vs) encode_app_value(w, v);
}

void read_property_service(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    uint32_t oid = 0, prop = 0, index = 0;
    bool use_index = false;
    if (!decode_context_object_id(r, 0, oid) || !decode_context_unsigned(r, 1, prop)) {
        // Bytes still left mean that something unexpected stands where the parameter should be;
        // none left means that the request ended too soon. The other services use the same
        // distinction.
        reject(&d, peer, a.invoke_id, r.left() ? REJECT_INVALID_TAG : REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    if (!optional_unsigned(r, 2, use_index, index)) {
        reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
        return;
    }
    if (r.left()) {
        reject(&d, peer, a.invoke_id, REJECT_TOO_MANY_ARGUMENTS);
        return;
    }
    std::vector<Value> values;
    Failure f;
    const uint16_t type = object_id_type(oid);
    const uint32_t inst = object_id_instance(oid);
    if (prop == PROP_ALL || prop == PROP_REQUIRED || prop == PROP_OPTIONAL) {
        error(&d, peer, a.invoke_id, a.service, fail(ERROR_UNKNOWN_PROPERTY));
        return;
    }
    if (!read_property(d, type, inst, prop, use_index, index, values, f)) {
        error(&d, peer, a.invoke_id, a.service, f);
        return;
    }
    Writer w;
    encode_complex_ack_header(w, a.invoke_id, a.service);
    // The real instance is put into the answer, so a client that asked for the wildcard learns the
    // device's number.
    encode_context_object_id(w, 0, type, type == OBJ_DEVICE ? d.instance : inst);
    encode_context_unsigned(w, 1, prop);
    if (use_index) encode_context_unsigned(w, 2, index);
    encode_opening(w, 3);
    encode_values(w, values);
    encode_closing(w, 3);
    reply(&d, peer, w.out, a.invoke_id);
}

void read_property_multiple_service(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    // The answer is built while the request is parsed. Nothing goes out before the end, so a
    // malformed later part still turns the whole request into a Reject.
    Writer w;
    encode_complex_ack_header(w, a.invoke_id, a.service);
    int specs = 0;
    while (r.left()) {
        uint32_t oid = 0;
        if (!decode_context_object_id(r, 0, oid) || !decode_opening(r, 1)) {
            reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
            return;
        }
        const uint16_t type = object_id_type(oid);
        const uint32_t inst = object_id_instance(oid);
        // The wildcard is resolved to the real instance only if the lookup succeeds; an unknown
        // object is echoed as it was asked for.
        const uint32_t shown = type == OBJ_DEVICE && find_object(d, type, inst) ? d.instance : inst;
        encode_context_object_id(w, 0, type, shown);
        encode_opening(w, 1);
        int refs = 0;
        while (!decode_closing(r, 1)) {
            uint32_t prop = 0, index = 0;
            bool use_index = false;
            // The limit of 256 references per object bounds the work one request can cause. The
            // count goes up only after both parameters were read.
            if (!decode_context_unsigned(r, 0, prop) || !optional_unsigned(r, 1, use_index, index) || ++refs > 256) {
                reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
                return;
            }
            std::vector<uint32_t> expand;
            Object* o = find_object(d, type, inst);
            if ((prop == PROP_ALL || prop == PROP_REQUIRED || prop == PROP_OPTIONAL) && o) {
                // For "required" the left side is false, so rows with optional false match; for
                // "optional" it is true, so rows with optional true match. "All" takes both. For
                // an unknown object the selector itself is kept and read_property reports the
                // unknown object.
                for (const auto& p : props_of(*o))
                    if (prop == PROP_ALL || (prop == PROP_OPTIONAL) == p.optional) expand.push_back(p.id);
            } else {
                expand.push_back(prop);
            }
            for (uint32_t id : expand) {
                std::vector<Value> values;
                Failure f;
                const bool ok = read_property(d, type, inst, id, use_index, index, values, f);
                // In an expanded selector a property that nobody serves is left out silently.
                // Asked for by itself it is reported as an error, because the client named it.
                if (!ok && expand.size() > 1 && f.error_code == ERROR_UNKNOWN_PROPERTY) continue;
                encode_context_unsigned(w, 2, id);
                if (use_index) encode_context_unsigned(w, 3, index);
                if (ok) {
                    encode_opening(w, 4);
                    encode_values(w, values);
                    encode_closing(w, 4);
                } else {
                    // A failed property becomes an error entry (tag 5) in place of its value (tag
                    // 4), and the rest of the request goes on.
                    encode_opening(w, 5);
                    encode_app_value(w, make_enum(f.error_class));
                    encode_app_value(w, make_enum(f.error_code));
                    encode_closing(w, 5);
                }
                if (w.out.size() > kMaxApdu + 64) break;  // bound the work: this reply is aborted anyway
            }
        }
        if (refs == 0) {
            reject(&d, peer, a.invoke_id, REJECT_MISSING_REQUIRED_PARAMETER);
            return;
        }
        encode_closing(w, 1);
        ++specs;
    }
    if (specs == 0) {
        reject(&d, peer, a.invoke_id, REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    reply(&d, peer, w.out, a.invoke_id);
}

void write_property_service(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    // Priority 16 is the lowest, and the one that applies if the client gives none.
    uint32_t oid = 0, prop = 0, index = 0, priority = 16;
    bool use_index = false, has_priority = false;
    std::vector<Value> values;
    if (!decode_context_object_id(r, 0, oid) || !decode_context_unsigned(r, 1, prop) ||
        !optional_unsigned(r, 2, use_index, index) || !read_values(r, 3, values) ||
        !optional_unsigned(r, 4, has_priority, priority)) {
        reject(&d, peer, a.invoke_id, r.left() ? REJECT_INVALID_TAG : REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    if (r.left()) {
        reject(&d, peer, a.invoke_id, REJECT_TOO_MANY_ARGUMENTS);
        return;
    }
    if (has_priority && (priority < 1 || priority > 16)) {
        reject(&d, peer, a.invoke_id, REJECT_PARAMETER_OUT_OF_RANGE);
        return;
    }
    Failure f;
    // The callback may renumber the device (it stays at its address in memory).
    if (!write_property(d, object_id_type(oid), object_id_instance(oid), prop, use_index, index, values,
                        static_cast<uint8_t>(priority), f)) {
        error(&d, peer, a.invoke_id, a.service, f);
        return;
    }
    Writer w;
    encode_simple_ack(w, a.invoke_id, a.service);
    reply(&d, peer, w.out, a.invoke_id);
}

// Writes are carried out as they are parsed, so when one fails, or a later part proves malformed,
// the earlier ones have already taken effect. The error answer names the first failed write, from
// which a client can tell how far it got.
void write_property_multiple_service(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    int specs = 0;
    while (r.left()) {
        uint32_t oid = 0;
        if (!decode_context_object_id(r, 0, oid) || !decode_opening(r, 1)) {
            reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
            return;
        }
        int refs = 0;
        while (!decode_closing(r, 1)) {
            uint32_t prop = 0, index = 0, priority = 16;
            bool use_index = false, has_priority = false;
            std::vector<Value> values;
            if (!decode_context_unsigned(r, 0, prop) || !optional_unsigned(r, 1, use_index, index) ||
                !read_values(r, 2, values) || !optional_unsigned(r, 3, has_priority, priority) || ++refs > 256) {
                reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
                return;
            }
            Failure f;
            const uint16_t type = object_id_type(oid);
            const uint32_t inst = object_id_instance(oid);
            if (!write_property(d, type, inst, prop, use_index, index, values, static_cast<uint8_t>(priority), f)) {
                Writer w;  // WritePropertyMultiple-Error: the error and the first failed write
                w.put(PDU_ERROR << 4);
                w.put(a.invoke_id);
                w.put(a.service);
                encode_opening(w, 0);
                encode_app_value(w, make_enum(f.error_class));
                encode_app_value(w, make_enum(f.error_code));
                encode_closing(w, 0);
                encode_opening(w, 1);
                // The failed reference is given as object, property and, when there was one,
                // index. For the device the instance is looked up again after the callback ran, so
                // a number changed by an earlier write in the same request is shown as it is now.
                encode_context_object_id(w, 0, type, type == OBJ_DEVICE && find_object(d, type, inst) ? d.instance : inst);
                encode_context_unsigned(w, 1, prop);
                if (use_index) encode_context_unsigned(w, 2, index);
                encode_closing(w, 1);
                reply(&d, peer, w.out, a.invoke_id);
                return;
            }
        }
        if (refs == 0) {
            reject(&d, peer, a.invoke_id, REJECT_MISSING_REQUIRED_PARAMETER);
            return;
        }
        ++specs;
    }
    if (specs == 0) {
        reject(&d, peer, a.invoke_id, REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    Writer w;
    encode_simple_ack(w, a.invoke_id, a.service);
    reply(&d, peer, w.out, a.invoke_id);
}

void reinitialize_service(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    uint32_t state = 0;
    if (!decode_context_unsigned(r, 0, state)) {
        reject(&d, peer, a.invoke_id, r.left() ? REJECT_INVALID_TAG : REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    std::string password;
    Tag t;
    if (peek_tag(r, t)) {
        Value v;
        // The password has context tag 1, while decode_app_content needs to know the type. The
        // header is therefore consumed and replaced by a character-string tag of the same length,
        // after which the content decodes as usual.
        if (!t.context || t.number != 1 || t.opening || t.closing || !decode_tag(r, t) || !decode_app_content(r, Tag{TAG_CHARACTER_STRING, false, false, false, t.length}, v)) {
            reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
            return;
        }
        password = v.bytes;
    }
    if (r.left()) {
        reject(&d, peer, a.invoke_id, REJECT_TOO_MANY_ARGUMENTS);
        return;
    }
    // The limit of 255 bytes comes from the callback, which takes the length as one byte; 256
    // would be passed as 0.
    if (state > 7 || password.size() > 255) {
        reject(&d, peer, a.invoke_id, REJECT_PARAMETER_OUT_OF_RANGE);
        return;
    }
    // Stands as the answer when no callback is registered or when the callback refuses without
    // giving a code.
    uint32_t code = ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED;
    if (!g.cb.reinit ||
        !g.cb.reinit(d.instance, state, password.c_str(), static_cast<uint8_t>(password.size()), &code)) {
        error(&d, peer, a.invoke_id, a.service, fail(code));
        return;
    }
    Writer w;
    encode_simple_ack(w, a.invoke_id, a.service);
    // The acknowledgement goes out only after the callback has returned, so a callback that
    // restarted the process at once would leave the client without an answer.
    reply(&d, peer, w.out, a.invoke_id);
}

// Expiry and the remaining time both use this clock. Changing the callback while subscriptions
// exist changes what their stored expiry times mean.
time_t now_s() { return g.cb.time ? g.cb.time() : time(nullptr); }

// There is no timer: ended subscriptions are removed when someone subscribes or a value is
// reported. With a lifetime of 60 taken at time 1000, the entry goes at the first such call from
// 1060 on. Lifetime 0 stays.
void drop_expired() {
    const time_t now = now_s();
    g_subscriptions.erase(std::remove_if(g_subscriptions.begin(), g_subscriptions.end(),
                                         [&](const Subscription& x) { return x.lifetime && now >= x.expires; }),
                          g_subscriptions.end());
}

// One notification of a subscription, with the values read now.
void notify(Device& d, const Subscription& x) {
    std::vector<uint32_t> props;
    // Status_Flags goes with each notification. If it is itself the watched property it is listed
    // once, not twice.
    if (x.property < 0) props = {PROP_PRESENT_VALUE, PROP_STATUS_FLAGS};
    else if (static_cast<uint32_t>(x.property) == PROP_STATUS_FLAGS) props = {PROP_STATUS_FLAGS};
    else props = {static_cast<uint32_t>(x.property), PROP_STATUS_FLAGS};
    Writer w;
    if (x.confirmed) {
        w.put(PDU_CONFIRMED_REQUEST << 4);
        // The second byte of a confirmed request states the largest answer accepted; code 5 stands
        // for 1476 bytes, in line with kMaxApdu.
        w.put(0x05);
        // An 8-bit counter shared by all devices, going from 255 back to 0. No answer is awaited
        // and nothing is sent again.
        w.put(g.next_invoke++);
        w.put(1);  // ConfirmedCOVNotification
    } else {
        w.put(PDU_UNCONFIRMED_REQUEST << 4);
        w.put(2);  // UnconfirmedCOVNotification
    }
    encode_context_unsigned(w, 0, x.process_id);
    encode_context_object_id(w, 1, OBJ_DEVICE, d.instance);
    encode_context_object_id(w, 2, x.type, x.instance);
    const time_t now = now_s();
    // Seconds left, not the lifetime that was asked for: with expiry at 1060 and the clock at 1045
    // it is 15. The comparison keeps a passed expiry from wrapping to a huge unsigned number. An
    // indefinite subscription reports 0.
    encode_context_unsigned(w, 3, x.lifetime ? static_cast<uint32_t>(x.expires > now ? x.expires - now : 0) : 0);
    encode_opening(w, 4);
    for (uint32_t p : props) {
        std::vector<Value> values;
        Failure f;
        // A property that can't be read is left out, and the notification still goes with the
        // others.
        if (!read_property(d, x.type, x.instance, p, false, 0, values, f)) continue;
        encode_context_unsigned(w, 0, p);
        encode_opening(w, 2);
        encode_values(w, values);
        encode_closing(w, 2);
    }
    encode_closing(w, 4);
    // A request of our own can't be answered with an Abort in place of its content, so one that is
    // too long is dropped.
    if (w.out.size() > kMaxApdu) return;
    Writer n;
    Address src;
    if (!d.main) src = mac_of(d);
    encode_npdu(n, x.has_src ? &x.src : nullptr, d.main ? nullptr : &src, x.confirmed);
    n.put_n(w.out.data(), w.out.size());
    send_npdu(x.conn, false, n.out);
}

// SubscribeCOV and SubscribeCOVProperty: no confirmed flag and no lifetime cancel.
void subscribe_cov_service(Device& d, const Peer& peer, const Apdu& a, Reader& r, bool property) {
    uint32_t pid = 0, oid = 0, lifetime = 0, prop = 0, index = 0;
    bool has_confirmed = false, confirmed_flag = false, has_lifetime = false, use_index = false;
    if (!decode_context_unsigned(r, 0, pid) || !decode_context_object_id(r, 1, oid)) {
        reject(&d, peer, a.invoke_id, r.left() ? REJECT_INVALID_TAG : REJECT_MISSING_REQUIRED_PARAMETER);
        return;
    }
    Tag t;
    if (peek_tag(r, t) && t.context && !t.opening && !t.closing && t.number == 2) {
        uint32_t b = 0;
        // A context-tagged Boolean has its value in one content byte, unlike an application
        // Boolean, whose value is in the tag header. So the length must be 1 and the content 0 or
        // 1.
        if (t.length != 1 || !decode_context_unsigned(r, 2, b) || b > 1) {
            reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
            return;
        }
        has_confirmed = true;
        confirmed_flag = b == 1;
    }
    if (!optional_unsigned(r, 3, has_lifetime, lifetime)) {
        reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
        return;
    }
    if (property) {
        if (!decode_opening(r, 4) || !decode_context_unsigned(r, 0, prop) || !optional_unsigned(r, 1, use_index, index) ||
            !decode_closing(r, 4)) {
            reject(&d, peer, a.invoke_id, r.left() ? REJECT_INVALID_TAG : REJECT_MISSING_REQUIRED_PARAMETER);
            return;
        }
        if (peek_tag(r, t) && t.context && t.number == 5) {
            Value inc;
            // The COV increment is decoded, through the same tag replacement as the password, to
            // check it and to move past it. It is not stored: when to notify is decided by whoever
            // calls BACnetStack_ValueUpdated.
            if (!decode_tag(r, t) || !decode_app_content(r, Tag{TAG_REAL, false, false, false, t.length}, inc)) {
                reject(&d, peer, a.invoke_id, REJECT_INVALID_TAG);
                return;
            }
        }
    }
    if (r.left()) {
        reject(&d, peer, a.invoke_id, REJECT_TOO_MANY_ARGUMENTS);
        return;
    }
    const uint16_t type = object_id_type(oid);
    const uint32_t inst = object_id_instance(oid);
    Object* o = find_object(d, type, inst);
    const int32_t watched = property ? static_cast<int32_t>(prop) : -1;
    // What makes two subscriptions the same: device, peer address, remote source if any, process
    // id, object and watched property. The confirmed flag and the lifetime are not part of it, so
    // a repeated request with other values changes the existing entry.
    auto same = [&](const Subscription& x) {
        return x.device == d.instance && memcmp(x.conn, peer.conn, 6) == 0 && x.has_src == peer.has_src &&
               (!x.has_src || (x.src.net == peer.src.net && x.src.len == peer.src.len &&
                               memcmp(x.src.mac, peer.src.mac, x.src.len) == 0)) &&
               x.process_id == pid && x.type == type && x.instance == inst && x.property == watched;
    };
    // Before the search and the count, so that ended entries neither use up room nor are found for
    // renewal.
    drop_expired();
    // Handled ahead of the object check, so a client can cancel even after the object has been
    // removed.
    if (!has_confirmed && !has_lifetime) {  // a cancellation; none to cancel is no error
        g_subscriptions.erase(std::remove_if(g_subscriptions.begin(), g_subscriptions.end(), same), g_subscriptions.end());
        Writer w;
        encode_simple_ack(w, a.invoke_id, a.service);
        reply(&d, peer, w.out, a.invoke_id);
        return;
    }
    if (!o) {
        error(&d, peer, a.invoke_id, a.service, fail(ERROR_UNKNOWN_OBJECT));
        return;
    }
    const uint32_t watched_prop = property ? prop : PROP_PRESENT_VALUE;
    if (!o->subscribable.count(watched_prop)) {
        // Both failures are built by hand because class_of would give other classes: it maps the
        // optional-functionality code to services, while here it goes out as an object error.
        error(&d, peer, a.invoke_id, a.service,
              property ? Failure{ERROR_CLASS_PROPERTY, ERROR_NOT_COV_PROPERTY}
                       : Failure{ERROR_CLASS_OBJECT, ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED});
        return;
    }
    // Lifetime 0, or none given, is an indefinite subscription.
    if (!has_confirmed || (d.max_lifetime && lifetime > d.max_lifetime)) {
        error(&d, peer, a.invoke_id, a.service, Failure{ERROR_CLASS_SERVICES, ERROR_VALUE_OUT_OF_RANGE});
        return;
    }
    auto it = std::find_if(g_subscriptions.begin(), g_subscriptions.end(), same);
    if (it == g_subscriptions.end()) {
        // Counted only for a new entry, so a renewal succeeds even when the device is at its
        // limit. The limit is per device, not per client.
        size_t mine = 0;
        for (const auto& x : g_subscriptions) mine += x.device == d.instance;
        if (mine >= d.max_subscriptions) {
            error(&d, peer, a.invoke_id, a.service, Failure{ERROR_CLASS_RESOURCES, ERROR_NO_SPACE_TO_ADD_LIST_ELEMENT});
            return;
        }
        Subscription x{};
        x.device = d.instance;
        memcpy(x.conn, peer.conn, 6);
        x.has_src = peer.has_src;
        x.src = peer.src;
        x.process_id = pid;
        x.type = type;
        x.instance = inst;
        x.property = watched;
        g_subscriptions.push_back(x);
        it = std::prev(g_subscriptions.end());
    }
    // Shared by new and renewed entries. A renewal starts the full lifetime again from now.
    it->confirmed = confirmed_flag;
    it->lifetime = lifetime;
    it->expires = now_s() + lifetime;
    Writer w;
    encode_simple_ack(w, a.invoke_id, a.service);
    reply(&d, peer, w.out, a.invoke_id);
    // Comes after the acknowledgement, so the client knows that the subscription is accepted
    // before the first values arrive.
    notify(d, *it);  // the initial notification
}

// Sends a confirmed request to its service. A service that is implemented but not enabled on the
// device is rejected in the same way as an unknown one.
void confirmed(Device& d, const Peer& peer, const Apdu& a, Reader& r) {
    if (a.segmented) {
        Writer w;
        encode_abort(w, a.invoke_id, ABORT_SEGMENTATION_NOT_SUPPORTED, true);
        reply(&d, peer, w.out, a.invoke_id);
        return;
    }
    const uint8_t s = a.service;
    if (s == BACNET_SERVICE_READ_PROPERTY) return read_property_service(d, peer, a, r);
    if (s == BACNET_SERVICE_READ_PROPERTY_MULTIPLE && serves(d, s)) return read_property_multiple_service(d, peer, a, r);
    if (s == BACNET_SERVICE_WRITE_PROPERTY && serves(d, s)) return write_property_service(d, peer, a, r);
    if (s == BACNET_SERVICE_WRITE_PROPERTY_MULTIPLE && serves(d, s)) return write_property_multiple_service(d, peer, a, r);
    if (s == BACNET_SERVICE_REINITIALIZE_DEVICE && serves(d, s)) return reinitialize_service(d, peer, a, r);
    if (s == BACNET_SERVICE_SUBSCRIBE_COV && serves(d, s)) return subscribe_cov_service(d, peer, a, r, false);
    // 28 is the service choice on the wire, whereas the enable set is keyed by bit position, which
    // for SubscribeCOVProperty is a different number. For the services above the two coincide.
    if (s == 28 && serves(d, BACNET_SERVICE_SUBSCRIBE_COV_PROPERTY)) return subscribe_cov_service(d, peer, a, r, true);
    reject(&d, peer, a.invoke_id, REJECT_UNRECOGNIZED_SERVICE);
}

// I-Am answers to one Who-Is go in runs with a pause between: 257 back to back overran the
// receive buffer of a client on the LAN, and the last devices were never found.
constexpr unsigned kIAmRun = 32;
constexpr useconds_t kIAmPauseUs = 1000;

void who_is(const std::vector<Device*>& targets, const Peer& peer, bool was_broadcast, Reader& r) {
    WhoIs w;
    // Limits that don't decode leave the request unanswered; an unconfirmed request has no error
    // reply.
    if (!decode_who_is(r, w)) return;
    unsigned sent = 0;
    for (Device* d : targets) {
        if (!serves(*d, BACNET_SERVICE_I_AM)) continue;
        if (w.ranged && (d->instance < w.low || d->instance > w.high)) continue;
        // The first answer goes without a delay, and a pause comes before the 33rd, the 65th and
        // so on. With 257 devices that makes 8 pauses, about 8 ms during which the calling thread
        // is blocked.
        if (sent && sent % kIAmRun == 0) usleep(kIAmPauseUs);
        ++sent;
        if (peer.has_src) {
            // A requester behind a router is answered by unicast to that router with the
            // requester's own address as destination. One on the local network is answered in the
            // way it asked, by broadcast or directly.
            send_i_am(*d, peer.conn, false, &peer.src);
        } else {
            send_i_am(*d, peer.conn, was_broadcast, nullptr);
        }
    }
}

void i_am_heard(const Peer& peer, const Npdu& n, Reader& r) {
    Value id, max, seg, vendor;
    // The four fields have a fixed order and fixed types; one wrong tag and the message is
    // ignored. The vendor is checked against 0xFFFF because the hook takes it as 16 bits.
    if (!decode_app_value(r, id) || id.tag != TAG_OBJECT_ID || !decode_app_value(r, max) || max.tag != TAG_UNSIGNED ||
        !decode_app_value(r, seg) || seg.tag != TAG_ENUMERATED || !decode_app_value(r, vendor) ||
        vendor.tag != TAG_UNSIGNED || vendor.u > 0xFFFF)
        return;
    if (g.cb.hook_i_am)
        g.cb.hook_i_am(object_id_instance(id.u), max.u, static_cast<uint8_t>(seg.u), static_cast<uint16_t>(vendor.u),
                       peer.conn, 6, 0, n.has_src ? n.src.net : 0, n.has_src ? n.src.mac : nullptr,
                       n.has_src ? n.src.len : 0);
}

void network_message(const Peer& peer, const Npdu& n, Reader& r) {
    if (n.message_type == NL_WHO_IS_ROUTER_TO_NETWORK) {
        if (g.networks.empty() || !main_device()) return;
        uint16_t net = 0;
        // With a network number in the message, only a router to that network should speak up;
        // without one, all routers should. The answer lists all our networks in both cases.
        if (r.left() >= 2) {
            r.get16(net);
            if (!g.networks.count(net)) return;
        }
        // Answered as a broadcast on the local network, as routers do.
        send_network_message(peer.conn, true, nullptr, NL_I_AM_ROUTER_TO_NETWORK, network_list());
        return;
    }
    switch (n.message_type) {
        // Known: heard, and nothing to do for a router of virtual networks only. The network number
        // of the IP side is not configured, so What-Is-Network-Number gets no answer.
        case NL_I_AM_ROUTER_TO_NETWORK:
        case NL_I_COULD_BE_ROUTER_TO_NETWORK:
        case NL_REJECT_MESSAGE_TO_NETWORK:
        case NL_ROUTER_BUSY_TO_NETWORK:
        case NL_ROUTER_AVAILABLE_TO_NETWORK:
        case NL_WHAT_IS_NETWORK_NUMBER:
        case NL_NETWORK_NUMBER_IS:
            return;
        default: {
            if (!main_device()) return;
            // The reject reports the network the message was addressed to, or 0 if it had no
            // destination.
            const uint16_t net = n.has_dest ? n.dest.net : 0;
            const std::vector<uint8_t> p = {NL_REJECT_UNKNOWN_MESSAGE_TYPE, static_cast<uint8_t>(net >> 8),
                                            static_cast<uint8_t>(net)};
            send_network_message(peer.conn, false, peer.has_src ? &peer.src : nullptr, NL_REJECT_MESSAGE_TO_NETWORK, p);
        }
    }
}

// Devices a message reaches: the main device, the devices of one virtual network or one of them.
std::vector<Device*> targets_of(const Npdu& n, bool& unknown_network, bool broadcast_only) {
    std::vector<Device*> out;
    // Distinguishes "no such network", which earns a reject to the sender, from "no such device on
    // a known network", which gives an empty list and silence.
    unknown_network = false;
    Device* m = main_device();
    auto all_on = [&](uint16_t net) {
        for (auto& [inst, d] : g.devices)
            if (!d->main && (net == 0xFFFF || d->network == net)) out.push_back(d.get());
    };
    if (!n.has_dest) {
        if (m) out.push_back(m);
        // The parameter is true for a Who-Is, however it arrived. Without a destination other
        // requests reach only the main device, but a Who-Is also reaches the virtual devices, so
        // clients that send a plain local one still find them.
        if (broadcast_only) all_on(0xFFFF);
        return out;
    }
    if (n.dest.net == 0xFFFF) {
        if (m) out.push_back(m);
        all_on(0xFFFF);
        return out;
    }
    if (!g.networks.count(n.dest.net)) {
        unknown_network = true;
        return out;
    }
    if (n.dest.len == 0) {
        // A zero-length MAC is a broadcast on that one network.
        all_on(n.dest.net);
        return out;
    }
    for (auto& [inst, d] : g.devices) {
        // The main device sits on the IP network and has no derived address, so it can't be
        // addressed through a virtual network.
        if (d->main || d->network != n.dest.net) continue;
        const Address a = mac_of(*d);
        if (a.len == n.dest.len && memcmp(a.mac, n.dest.mac, a.len) == 0) out.push_back(d.get());
    }
    return out;
}

// Takes a datagram from the BVLL inward: decides where answers go, handles what ends at the BVLL
// or network layer, then passes the APDU to its targets. Lengths come from the decoded datagram,
// so bytes after the BVLL end are ignored.
void handle_datagram(const uint8_t* data, size_t size, const uint8_t* sender) {
    Datagram dg;
    if (!decode_datagram(data, size, dg)) return;
    const Bvll& b = dg.bvll;
    Peer peer;
    memcpy(peer.conn, sender, 6);
    switch (b.function) {
        case BVLC_RESULT:
            // Only the BBMD we registered with can end the registration. After that, broadcasts go
            // out locally again until BACnetStack_SendRegisterForeignDevice is called anew.
            if (memcmp(sender, g.bbmd, 6) == 0 && b.value != BVLC_RESULT_SUCCESS) g.foreign = false;
            return;
        case BVLC_FORWARDED_NPDU:
            // The datagram came from a BBMD, but the request was made by the address inside it, so
            // the answer goes there directly.
            memcpy(peer.conn, b.origin, 6);
            break;
        case BVLC_ORIGINAL_UNICAST_NPDU:
        case BVLC_ORIGINAL_BROADCAST_NPDU:
            break;
        case BVLC_WRITE_BDT:
        case BVLC_READ_BDT:
        case BVLC_REGISTER_FOREIGN_DEVICE:
        case BVLC_READ_FDT:
        case BVLC_DELETE_FDT_ENTRY:
        case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK: {
            // Not a BBMD: each request gets its NAK.
            static const std::map<uint8_t, uint16_t> nak = {
                {BVLC_WRITE_BDT, BVLC_RESULT_WRITE_BDT_NAK},
                {BVLC_READ_BDT, BVLC_RESULT_READ_BDT_NAK},
                {BVLC_REGISTER_FOREIGN_DEVICE, BVLC_RESULT_REGISTER_FD_NAK},
                {BVLC_READ_FDT, BVLC_RESULT_READ_FDT_NAK},
                {BVLC_DELETE_FDT_ENTRY, BVLC_RESULT_DELETE_FDT_NAK},
                {BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK, BVLC_RESULT_DISTRIBUTE_BROADCAST_NAK}};
            const auto res = bvlc_result(nak.at(b.function));
            if (g.cb.send) g.cb.send(res.data(), static_cast<uint16_t>(res.size()), sender, 6, 0, false);
            return;
        }
        default:
            return;
    }
    // A Forwarded-NPDU counts as a broadcast too, since BBMDs use it to spread broadcasts.
    // Confirmed requests inside one are therefore dropped below.
    const bool was_broadcast = b.function != BVLC_ORIGINAL_UNICAST_NPDU;
    if (!dg.has_npdu) return;
    const Npdu& n = dg.npdu;
    // The hop count is not checked: the virtual networks end here, so nothing can loop, and
    // clients in use (@bacnet-js/client among them) send routed requests with hop count 0.
    if (n.has_src) {
        peer.has_src = true;
        peer.src = n.src;
    }
    if (n.network_message) {
        // body_offset counts from the start of the NPDU, so the payload begins at the sum of both
        // offsets and runs to the end of the BVLL.
        Reader r(data + dg.npdu_offset + n.body_offset, dg.end - dg.npdu_offset - n.body_offset);
        // Accepted when meant for us, for everyone or for one of our networks. Messages for other
        // networks are ignored without a reject.
        if (!n.has_dest || n.dest.net == 0xFFFF || g.networks.count(n.dest.net)) network_message(peer, n, r);
        return;
    }
    if (!dg.has_apdu) return;  // cut inside its header: no invoke id to answer
    const Apdu& a = dg.apdu;
    Reader r(data + dg.apdu_offset + a.body_offset, dg.end - dg.apdu_offset - a.body_offset);
    const bool unconfirmed_broadcast = a.type == PDU_UNCONFIRMED_REQUEST && a.service == SERVICE_UNCONFIRMED_WHO_IS;
    bool unknown = false;
    std::vector<Device*> targets = targets_of(n, unknown, unconfirmed_broadcast);
    if (unknown) {
        if (!main_device()) return;
        std::vector<uint8_t> p = {NL_REJECT_UNKNOWN_NETWORK, static_cast<uint8_t>(n.dest.net >> 8),
                                  static_cast<uint8_t>(n.dest.net)};
        send_network_message(peer.conn, false, peer.has_src ? &peer.src : nullptr, NL_REJECT_MESSAGE_TO_NETWORK, p);
        return;
    }
    if (a.type == PDU_UNCONFIRMED_REQUEST) {
        if (a.service == SERVICE_UNCONFIRMED_WHO_IS) who_is(targets, peer, was_broadcast, r);
        else if (a.service == SERVICE_UNCONFIRMED_I_AM) i_am_heard(peer, n, r);
        return;
    }
    // Acknowledgements, errors and the like end here, which includes a client's answer to a
    // confirmed notification.
    if (a.type != PDU_CONFIRMED_REQUEST) return;  // no request of ours is outstanding
    // A confirmed request to one device only; broadcasts of confirmed requests are dropped.
    if (targets.size() != 1 || was_broadcast || (n.has_dest && n.dest.len == 0)) return;
    peer.max_apdu = max_apdu_for_code(a.max_apdu_code);
    // A reserved code has no size; 50 bytes is the smallest maximum the standard allows, so each
    // peer can take that much. An answer that doesn't fit becomes an Abort.
    if (peer.max_apdu == 0) peer.max_apdu = 50;
    confirmed(*targets[0], peer, a, r);
}

// Lookup for the configuration functions. Unlike find_object it doesn't accept the wildcard for
// the device: the caller has to name the real instance.
Object* object_of(uint32_t device, uint16_t type, uint32_t instance) {
    Device* d = find_device(device);
    if (!d) return nullptr;
    if (type == OBJ_DEVICE) return instance == device ? &d->self : nullptr;
    return find_object(*d, type, instance);
}

}  // namespace

uint32_t BACnetStack_GetAPIMajorVersion() { return 1; }
uint32_t BACnetStack_GetAPIMinorVersion() { return 0; }
uint32_t BACnetStack_GetAPIPatchVersion() { return 0; }
uint32_t BACnetStack_GetAPIBuildVersion() { return 1; }

// Each registration replaces the previous function, and null switches that callback off.
// BACnetStack_Reset clears them all, so they have to be registered again afterwards.
void BACnetStack_RegisterCallbackReceiveMessage(BACnetStack_CallbackReceiveMessage cb) { g.cb.receive = cb; }
void BACnetStack_RegisterCallbackSendMessage(BACnetStack_CallbackSendMessage cb) { g.cb.send = cb; }
void BACnetStack_RegisterCallbackGetSystemTime(BACnetStack_CallbackGetSystemTime cb) { g.cb.time = cb; }
void BACnetStack_RegisterHookIAm(BACnetStack_HookIAm cb) { g.cb.hook_i_am = cb; }
void BACnetStack_RegisterCallbackGetPropertyBitString(BACnetStack_GetPropertyBitString cb) { g.cb.get_bits = cb; }
void BACnetStack_RegisterCallbackGetPropertyBool(BACnetStack_GetPropertyBool cb) { g.cb.get_bool = cb; }
void BACnetStack_RegisterCallbackGetPropertyCharacterString(BACnetStack_GetPropertyCharString cb) { g.cb.get_chars = cb; }
void BACnetStack_RegisterCallbackGetPropertyDate(BACnetStack_GetPropertyDate cb) { g.cb.get_date = cb; }
void BACnetStack_RegisterCallbackGetPropertyDouble(BACnetStack_GetPropertyDouble cb) { g.cb.get_double = cb; }
void BACnetStack_RegisterCallbackGetPropertyEnumerated(BACnetStack_GetPropertyEnumerated cb) { g.cb.get_enum = cb; }
void BACnetStack_RegisterCallbackGetPropertyOctetString(BACnetStack_GetPropertyOctetString cb) { g.cb.get_octets = cb; }
void BACnetStack_RegisterCallbackGetPropertySignedInteger(BACnetStack_GetPropertySignedInteger cb) { g.cb.get_signed = cb; }
void BACnetStack_RegisterCallbackGetPropertyReal(BACnetStack_GetPropertyReal cb) { g.cb.get_real = cb; }
void BACnetStack_RegisterCallbackGetPropertyTime(BACnetStack_GetPropertyTime cb) { g.cb.get_time = cb; }
void BACnetStack_RegisterCallbackGetPropertyUnsignedInteger(BACnetStack_GetPropertyUInt cb) { g.cb.get_uint = cb; }
void BACnetStack_RegisterCallbackSetPropertyBitString(BACnetStack_SetPropertyBitString cb) { g.cb.set_bits = cb; }
void BACnetStack_RegisterCallbackSetPropertyBool(BACnetStack_SetPropertyBool cb) { g.cb.set_bool = cb; }
void BACnetStack_RegisterCallbackSetPropertyCharacterString(BACnetStack_SetPropertyCharString cb) { g.cb.set_chars = cb; }
void BACnetStack_RegisterCallbackSetPropertyDate(BACnetStack_SetPropertyDate cb) { g.cb.set_date = cb; }
void BACnetStack_RegisterCallbackSetPropertyDouble(BACnetStack_SetPropertyDouble cb) { g.cb.set_double = cb; }
void BACnetStack_RegisterCallbackSetPropertyEnumerated(BACnetStack_SetPropertyEnumerated cb) { g.cb.set_enum = cb; }
void BACnetStack_RegisterCallbackSetPropertyNull(BACnetStack_SetPropertyNull cb) { g.cb.set_null = cb; }
void BACnetStack_RegisterCallbackSetPropertyOctetString(BACnetStack_SetPropertyOctetString cb) { g.cb.set_octets = cb; }
void BACnetStack_RegisterCallbackSetPropertySignedInteger(BACnetStack_SetPropertySignedInteger cb) { g.cb.set_signed = cb; }
void BACnetStack_RegisterCallbackSetPropertyReal(BACnetStack_SetPropertyReal cb) { g.cb.set_real = cb; }
void BACnetStack_RegisterCallbackSetPropertyTime(BACnetStack_SetPropertyTime cb) { g.cb.set_time = cb; }
void BACnetStack_RegisterCallbackSetPropertyUnsignedInteger(BACnetStack_SetPropertyUInt cb) { g.cb.set_uint = cb; }
void BACnetStack_RegisterCallbackReinitializeDevice(BACnetStack_CallbackReinitializeDevice cb) { g.cb.reinit = cb; }

// Handles at most one datagram per call, so the application has to call it repeatedly. The device
// callbacks run inside this call.
void BACnetStack_Loop() {
    if (!g.cb.receive) return;
    uint8_t buf[1600];
    uint8_t conn[16] = {0};
    uint8_t conn_len = 0, net_type = 0;
    const uint16_t n = g.cb.receive(buf, sizeof buf, conn, sizeof conn, &conn_len, &net_type);
    // Drops a read of zero bytes, a length beyond the buffer, and any sender that isn't a 6-byte
    // IP address with port on network type 0; the rest of the code copies exactly 6 bytes of the
    // address.
    if (n == 0 || n > sizeof buf || conn_len != 6 || net_type != 0) return;
    handle_datagram(buf, n, conn);
}

bool BACnetStack_AddDevice(uint32_t instance) {
    // There can be one main device. A second call fails until the first is removed, whatever
    // instance it gives.
    if (instance > kMaxInstance || g.devices.count(instance) || g.main_instance != kWildcardInstance) return false;
    auto d = std::make_unique<Device>();
    d->instance = instance;
    d->main = true;
    d->self.type = OBJ_DEVICE;
    d->self.instance = instance;
    g.devices[instance] = std::move(d);
    g.main_instance = instance;
    ++g.database_revision;
    return true;
}

bool BACnetStack_RemoveDevice(uint32_t instance) {
    auto it = g.devices.find(instance);
    if (it == g.devices.end()) return false;
    // Frees the place for a new main device. Virtual networks and their devices stay registered,
    // but without a main device the layer no longer answers as their router.
    if (it->second->main) g.main_instance = kWildcardInstance;
    g.devices.erase(it);
    g_subscriptions.erase(std::remove_if(g_subscriptions.begin(), g_subscriptions.end(),
                                         [&](const Subscription& x) { return x.device == instance; }),
                          g_subscriptions.end());
    ++g.database_revision;
    return true;
}

// service is a bit position of Protocol_Services_Supported, not the choice on the wire. Returns
// false for an unknown device or a number above 40; switching the same way twice does no harm.
bool BACnetStack_SetServiceEnabled(uint32_t instance, uint8_t service, bool enabled) {
    Device* d = find_device(instance);
    if (!d || service >= kServiceBits) return false;
    if (enabled) d->services.insert(service);
    else d->services.erase(service);
    return true;
}

bool BACnetStack_SetCOVSettings(uint32_t instance, uint32_t maxSubscriptions, uint32_t maxLifetimeSeconds) {
    Device* d = find_device(instance);
    if (!d) return false;
    d->max_subscriptions = maxSubscriptions;
    d->max_lifetime = maxLifetimeSeconds;
    return true;
}

bool BACnetStack_AddNetworkPortObject(uint32_t device, uint32_t object, uint8_t networkType, uint8_t protocolLevel,
                                      uint32_t) {
    Device* d = find_device(device);
    if (!d || object > kMaxInstance || find_object(*d, OBJ_NETWORK_PORT, object)) return false;
    Object o;
    o.type = OBJ_NETWORK_PORT;
    o.instance = object;
    o.network_type = networkType;
    o.protocol_level = protocolLevel;
    d->objects.push_back(o);
    ++g.database_revision;
    return true;
}

bool BACnetStack_AddVirtualNetwork(uint32_t device, uint16_t network, uint32_t port) {
    Device* d = find_device(device);
    // Networks belong to the main device. 0 means the local network and 0xFFFF the global
    // broadcast, so neither can be the number of a network.
    if (!d || !d->main || network == 0 || network == 0xFFFF || g.networks.count(network)) return false;
    // An existing port object is used as it is, with its own type; a missing one is created as a
    // virtual port.
    if (!find_object(*d, OBJ_NETWORK_PORT, port)) {
        if (!BACnetStack_AddNetworkPortObject(device, port, kNetworkTypeVirtual, 2, 0)) return false;
    }
    g.networks[network] = port;
    return true;
}

bool BACnetStack_AddDeviceToVirtualNetwork(uint32_t instance, uint16_t network) {
    // The network must exist first. Instance numbers are unique across all networks and the main
    // device, since they share one map.
    if (instance > kMaxInstance || g.devices.count(instance) || !g.networks.count(network)) return false;
    auto d = std::make_unique<Device>();
    d->instance = instance;
    d->network = network;
    d->self.type = OBJ_DEVICE;
    d->self.instance = instance;
    g.devices[instance] = std::move(d);
    ++g.database_revision;
    return true;
}

bool BACnetStack_UpdateVirtualNetworkNumber(uint16_t oldNet, uint16_t newNet) {
    // Checked before the shortcut for equal numbers, so renaming an unknown network to itself
    // still fails.
    if (!g.networks.count(oldNet) || newNet == 0 || newNet == 0xFFFF) return false;
    if (oldNet == newNet) return true;
    if (g.networks.count(newNet)) return false;
    g.networks[newNet] = g.networks[oldNet];
    g.networks.erase(oldNet);
    // The devices move with their network. Their derived MACs stay, but their full addresses
    // change, so clients have to find them again.
    for (auto& [inst, d] : g.devices)
        if (d->network == oldNet) d->network = newNet;
    return true;
}

bool BACnetStack_UpdateDeviceInstance(uint32_t oldInstance, uint32_t newInstance) {
    auto it = g.devices.find(oldInstance);
    if (it == g.devices.end() || newInstance > kMaxInstance) return false;
    if (oldInstance == newInstance) return true;
    if (g.devices.count(newInstance)) return false;
    // Moving the pointer, not the Device, keeps references valid while a service is running: a
    // write callback may renumber the very device that is being written, and
    // write_property_service goes on using d to send its answer.
    std::unique_ptr<Device> d = std::move(it->second);  // the Device stays where it is
    g.devices.erase(it);
    d->instance = newInstance;
    d->self.instance = newInstance;
    // Subscriptions name their device by number; without this they would be lost to the renumbered
    // device.
    for (auto& x : g_subscriptions)
        if (x.device == oldInstance) x.device = newInstance;
    if (d->main) g.main_instance = newInstance;
    g.devices[newInstance] = std::move(d);
    ++g.database_revision;
    return true;
}

bool BACnetStack_AddObject(uint32_t device, uint16_t type, uint32_t instance) {
    Device* d = find_device(device);
    if (!d || !is_supported_type(type) || type == OBJ_NETWORK_PORT || instance > kMaxInstance ||
        find_object(*d, type, instance))
        return false;
    Object o;
    o.type = type;
    o.instance = instance;
    d->objects.push_back(o);
    ++g.database_revision;
    return true;
}

// Existing subscriptions to the object stay in the list. BACnetStack_ValueUpdated checks that the
// object exists before it notifies anyone. The Device object isn't in the vector and can't be
// removed here.
bool BACnetStack_RemoveObject(uint32_t device, uint16_t type, uint32_t instance) {
    Device* d = find_device(device);
    if (!d) return false;
    for (auto it = d->objects.begin(); it != d->objects.end(); ++it)
        if (it->type == type && it->instance == instance) {
            d->objects.erase(it);
            ++g.database_revision;
            return true;
        }
    return false;
}

// A property is kept in one of the two sets at most. Disabling hides it from reads, writes and
// Property_List; enabling adds a row only for the analog limits and otherwise just undoes a
// disable.
bool BACnetStack_SetPropertyEnabled(uint32_t device, uint16_t type, uint32_t instance, uint32_t prop, bool enabled) {
    Object* o = object_of(device, type, instance);
    if (!o) return false;
    if (enabled) {
        o->disabled.erase(prop);
        o->enabled.insert(prop);
    } else {
        o->disabled.insert(prop);
        o->enabled.erase(prop);
    }
    return true;
}

// Gives permission only: the write also needs a setter callback for the kind, and the property
// must exist in the object's list.
bool BACnetStack_SetPropertyWritable(uint32_t device, uint16_t type, uint32_t instance, uint32_t prop, bool writable) {
    Object* o = object_of(device, type, instance);
    if (!o) return false;
    if (writable) o->writable.insert(prop);
    else o->writable.erase(prop);
    return true;
}

// For SubscribeCOV the permission looked at is that of Present_Value; SubscribeCOVProperty looks
// at the property the client names. Taking the permission away doesn't end subscriptions already
// made.
bool BACnetStack_SetPropertySubscribable(uint32_t device, uint16_t type, uint32_t instance, uint32_t prop,
                                         bool subscribable) {
    Object* o = object_of(device, type, instance);
    if (!o) return false;
    if (subscribable) o->subscribable.insert(prop);
    else o->subscribable.erase(prop);
    return true;
}

// The application calls this after a value has changed; the layer doesn't compare values itself. A
// SubscribeCOV entry is notified for Present_Value and Status_Flags, a property entry for its own
// property and Status_Flags. Returns true even if nobody subscribed.
bool BACnetStack_ValueUpdated(uint32_t device, uint16_t type, uint32_t instance, uint32_t property) {
    Device* d = find_device(device);
    if (!d || !object_of(device, type, instance)) return false;
    drop_expired();
    const std::vector<Subscription> now = g_subscriptions;  // a callback may change the list
    for (const auto& x : now)
        if (x.device == device && x.type == type && x.instance == instance &&
            (x.property < 0 ? (property == PROP_PRESENT_VALUE || property == PROP_STATUS_FLAGS)
                            : (static_cast<uint32_t>(x.property) == property || property == PROP_STATUS_FLAGS)))
            notify(*d, x);
    return true;
}

bool BACnetStack_SendIAm(uint32_t instance, const uint8_t* conn, uint8_t connLen, uint8_t networkType, bool broadcast,
                         uint16_t network, const uint8_t* address, uint8_t addressLength) {
    Device* d = find_device(instance);
    if (!d || !conn || connLen != 6 || networkType != 0 || addressLength > 8) return false;
    Address dest;
    dest.net = network;
    dest.len = addressLength;
    if (address && addressLength) memcpy(dest.mac, address, addressLength);
    // Network 0 means no destination in the header, that is, the local network only; then the
    // given address is not used.
    return send_i_am(*d, conn, broadcast, network != 0 ? &dest : nullptr);
}

bool BACnetStack_SendIAmRouterToNetwork(const uint8_t* conn, uint8_t connLen, uint8_t networkType, bool broadcast,
                                        uint16_t, const uint8_t*, uint8_t) {
    if (!conn || connLen != 6 || networkType != 0 || g.networks.empty() || !g.cb.send) return false;
    send_network_message(conn, broadcast, nullptr, NL_I_AM_ROUTER_TO_NETWORK, network_list());
    return true;
}

bool BACnetStack_SendRegisterForeignDevice(uint16_t ttl, const uint8_t* conn, uint8_t connLen) {
    if (!conn || connLen != 6 || !g.cb.send) return false;
    const auto msg = register_foreign_device(ttl);
    // The registration is remembered only if the callback sent something, so a failed send leaves
    // the former BBMD and state in place.
    if (g.cb.send(msg.data(), static_cast<uint16_t>(msg.size()), conn, 6, 0, false) == 0) return false;
    memcpy(g.bbmd, conn, 6);
    // Set without waiting for the BBMD's result; a refusal that arrives later clears it in
    // handle_datagram. Nothing here repeats the registration, so the caller has to send it again
    // before the time to live runs out.
    g.foreign = true;
    return true;
}

void BACnetStack_Reset() {
    // The subscriptions are a separate global and need their own clearing, otherwise they would
    // outlast their devices. The database revision starts from 0 again.
    g = State{};
    g_subscriptions.clear();
}
