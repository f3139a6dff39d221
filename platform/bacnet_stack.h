// Our BACnet/IP stack layer: a device server with a main device that routes virtual networks of
// virtual devices. It speaks BVLL, NPDU and APDU on the wire (platform/bacnet_codec.h) and asks
// the program for datagrams, the clock and property values through the callbacks registered
// here; it calls them only from inside BACnetStack_Loop, on the calling thread. Not thread-safe:
// one thread drives it.
//
// Choices of this layer:
// - Service numbers (SetServiceEnabled) are the bit positions of Protocol_Services_Supported.
//   Who-Is and ReadProperty are always served; ReadPropertyMultiple, WriteProperty,
//   WritePropertyMultiple, ReinitializeDevice, SubscribeCOV and SubscribeCOVProperty when enabled
//   on the device; Protocol_Services_Supported lists exactly these.
// - Change of value: a subscription has a lifetime up to the device's maximum (SetCOVSettings),
//   or none (0: indefinite), and a subscribable property; each ValueUpdated of a watched property (or of
//   Status_Flags) sends the subscriber its Present_Value (or the watched property) and
//   Status_Flags, as asked, confirmed or not (the acknowledgement is not waited for).
// - Max_Pres_Value and Min_Pres_Value of analog objects are served once enabled (SetPropertyEnabled).
// - A virtual device's MAC on its network is its device instance in 3 bytes, high byte first.
// - A virtual device answers a Who-Is without DNET, with DNET 0xFFFF and with its own network.
// - The I-Am answers to one Who-Is go in runs of 32 with 1 ms between (that Loop pass lasts as
//   long), so a client's receive buffer keeps up with a full gateway's 257.
// - No segmentation: a reply longer than the requester accepts is answered with Abort
//   segmentation-not-supported.
// - FD_BBMD_Address is a BACnetHostNPort on the wire; the callbacks serve it by element (index 1
//   the host: octets of an address or a name; index 2 the port), and clients may also read and
//   write those two elements by index. Any other array index on a property that is not an array
//   is answered property-is-not-an-array.
// - Routing: an unknown network-layer message is answered Reject-Message-To-Network, reason 3.
//   The hop count is not checked (the virtual networks end here).
// - Database_Revision counts objects and devices added, removed, renumbered or renamed.
#pragma once
#include <cstdint>
#include <ctime>

// Service choices (the bit positions of Protocol_Services_Supported).
enum BACnetStack_Service : uint8_t {
    BACNET_SERVICE_SUBSCRIBE_COV = 5,
    BACNET_SERVICE_READ_PROPERTY = 12,
    BACNET_SERVICE_READ_PROPERTY_MULTIPLE = 14,
    BACNET_SERVICE_WRITE_PROPERTY = 15,
    BACNET_SERVICE_WRITE_PROPERTY_MULTIPLE = 16,
    BACNET_SERVICE_REINITIALIZE_DEVICE = 20,
    BACNET_SERVICE_I_AM = 26,
    BACNET_SERVICE_WHO_IS = 34,
    BACNET_SERVICE_SUBSCRIBE_COV_PROPERTY = 38,
};

// Transport and clock.
typedef uint16_t (*BACnetStack_CallbackReceiveMessage)(uint8_t* message, uint16_t maxMessageLength,
                                                       uint8_t* receivedConnectionString,
                                                       uint8_t maxConnectionStringLength,
                                                       uint8_t* receivedConnectionStringLength,
                                                       uint8_t* networkType);
typedef uint16_t (*BACnetStack_CallbackSendMessage)(const uint8_t* message, uint16_t messageLength,
                                                    const uint8_t* connectionString, uint8_t connectionStringLength,
                                                    uint8_t networkType, bool broadcast);
typedef time_t (*BACnetStack_CallbackGetSystemTime)();
// An I-Am heard on the network.
typedef void (*BACnetStack_HookIAm)(uint32_t deviceInstance, uint32_t maxApduLengthAccepted, uint8_t segmentationSupported,
                                    uint16_t vendorIdentifier, const uint8_t* connectionString,
                                    uint8_t connectionStringLength, uint8_t networkType, uint16_t network,
                                    const uint8_t* sourceAddress, uint8_t sourceAddressLength);

// Get callbacks: true when the property was served. The stack picks the callback by the
// property's datatype.
#define BACNET_GET_ARGS uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance, uint32_t propertyIdentifier
typedef bool (*BACnetStack_GetPropertyBitString)(BACNET_GET_ARGS, bool* value, uint32_t* valueElementCount,
                                                 uint32_t maxElementCount, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyBool)(BACNET_GET_ARGS, bool* value, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyCharString)(BACNET_GET_ARGS, char* value, uint32_t* valueElementCount,
                                                  uint32_t maxElementCount, uint8_t* encodingType, bool useArrayIndex,
                                                  uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyDate)(BACNET_GET_ARGS, uint8_t* year, uint8_t* month, uint8_t* day,
                                            uint8_t* weekday, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyDouble)(BACNET_GET_ARGS, double* value, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyEnumerated)(BACNET_GET_ARGS, uint32_t* value, bool useArrayIndex,
                                                  uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyOctetString)(BACNET_GET_ARGS, uint8_t* value, uint32_t* valueElementCount,
                                                   uint32_t maxElementCount, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertySignedInteger)(BACNET_GET_ARGS, int32_t* value, bool useArrayIndex,
                                                     uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyReal)(BACNET_GET_ARGS, float* value, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyTime)(BACNET_GET_ARGS, uint8_t* hour, uint8_t* minute, uint8_t* second,
                                            uint8_t* hundredths, bool useArrayIndex, uint32_t propertyArrayIndex);
typedef bool (*BACnetStack_GetPropertyUInt)(BACNET_GET_ARGS, uint32_t* value, bool useArrayIndex, uint32_t propertyArrayIndex);

// Set callbacks: true when the write was taken; on a refusal *errorCode may carry a BACnet error
// code (left at its initial 0xFFFFFFFF, the write is answered write-access-denied).
#define BACNET_SET_TAIL bool useArrayIndex, uint32_t propertyArrayIndex, uint8_t priority, uint32_t* errorCode
typedef bool (*BACnetStack_SetPropertyBitString)(BACNET_GET_ARGS, const bool* value, uint32_t length, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyBool)(BACNET_GET_ARGS, bool value, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyCharString)(BACNET_GET_ARGS, const char* value, uint32_t length, uint8_t encodingType,
                                                  BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyDate)(BACNET_GET_ARGS, uint8_t year, uint8_t month, uint8_t day, uint8_t weekday,
                                            BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyDouble)(BACNET_GET_ARGS, double value, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyEnumerated)(BACNET_GET_ARGS, uint32_t value, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyNull)(BACNET_GET_ARGS, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyOctetString)(BACNET_GET_ARGS, const uint8_t* value, uint32_t length, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertySignedInteger)(BACNET_GET_ARGS, int32_t value, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyReal)(BACNET_GET_ARGS, float value, BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyTime)(BACNET_GET_ARGS, uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths,
                                            BACNET_SET_TAIL);
typedef bool (*BACnetStack_SetPropertyUInt)(BACNET_GET_ARGS, uint32_t value, BACNET_SET_TAIL);

// ReinitializeDevice: true to accept (answered Simple-ACK); false with *errorCode to refuse.
typedef bool (*BACnetStack_CallbackReinitializeDevice)(uint32_t deviceInstance, uint32_t reinitializedState,
                                                       const char* password, uint8_t passwordLength, uint32_t* errorCode);

uint32_t BACnetStack_GetAPIMajorVersion();
uint32_t BACnetStack_GetAPIMinorVersion();
uint32_t BACnetStack_GetAPIPatchVersion();
uint32_t BACnetStack_GetAPIBuildVersion();

void BACnetStack_RegisterCallbackReceiveMessage(BACnetStack_CallbackReceiveMessage cb);
void BACnetStack_RegisterCallbackSendMessage(BACnetStack_CallbackSendMessage cb);
void BACnetStack_RegisterCallbackGetSystemTime(BACnetStack_CallbackGetSystemTime cb);
void BACnetStack_RegisterHookIAm(BACnetStack_HookIAm cb);
void BACnetStack_RegisterCallbackGetPropertyBitString(BACnetStack_GetPropertyBitString cb);
void BACnetStack_RegisterCallbackGetPropertyBool(BACnetStack_GetPropertyBool cb);
void BACnetStack_RegisterCallbackGetPropertyCharacterString(BACnetStack_GetPropertyCharString cb);
void BACnetStack_RegisterCallbackGetPropertyDate(BACnetStack_GetPropertyDate cb);
void BACnetStack_RegisterCallbackGetPropertyDouble(BACnetStack_GetPropertyDouble cb);
void BACnetStack_RegisterCallbackGetPropertyEnumerated(BACnetStack_GetPropertyEnumerated cb);
void BACnetStack_RegisterCallbackGetPropertyOctetString(BACnetStack_GetPropertyOctetString cb);
void BACnetStack_RegisterCallbackGetPropertySignedInteger(BACnetStack_GetPropertySignedInteger cb);
void BACnetStack_RegisterCallbackGetPropertyReal(BACnetStack_GetPropertyReal cb);
void BACnetStack_RegisterCallbackGetPropertyTime(BACnetStack_GetPropertyTime cb);
void BACnetStack_RegisterCallbackGetPropertyUnsignedInteger(BACnetStack_GetPropertyUInt cb);
void BACnetStack_RegisterCallbackSetPropertyBitString(BACnetStack_SetPropertyBitString cb);
void BACnetStack_RegisterCallbackSetPropertyBool(BACnetStack_SetPropertyBool cb);
void BACnetStack_RegisterCallbackSetPropertyCharacterString(BACnetStack_SetPropertyCharString cb);
void BACnetStack_RegisterCallbackSetPropertyDate(BACnetStack_SetPropertyDate cb);
void BACnetStack_RegisterCallbackSetPropertyDouble(BACnetStack_SetPropertyDouble cb);
void BACnetStack_RegisterCallbackSetPropertyEnumerated(BACnetStack_SetPropertyEnumerated cb);
void BACnetStack_RegisterCallbackSetPropertyNull(BACnetStack_SetPropertyNull cb);
void BACnetStack_RegisterCallbackSetPropertyOctetString(BACnetStack_SetPropertyOctetString cb);
void BACnetStack_RegisterCallbackSetPropertySignedInteger(BACnetStack_SetPropertySignedInteger cb);
void BACnetStack_RegisterCallbackSetPropertyReal(BACnetStack_SetPropertyReal cb);
void BACnetStack_RegisterCallbackSetPropertyTime(BACnetStack_SetPropertyTime cb);
void BACnetStack_RegisterCallbackSetPropertyUnsignedInteger(BACnetStack_SetPropertyUInt cb);
void BACnetStack_RegisterCallbackReinitializeDevice(BACnetStack_CallbackReinitializeDevice cb);

// One receive-and-dispatch pass: at most one datagram.
void BACnetStack_Loop();

bool BACnetStack_AddDevice(uint32_t deviceInstance);
bool BACnetStack_RemoveDevice(uint32_t deviceInstance);
bool BACnetStack_SetServiceEnabled(uint32_t deviceInstance, uint8_t service, bool enabled);
bool BACnetStack_SetCOVSettings(uint32_t deviceInstance, uint32_t maxSubscriptions, uint32_t maxLifetimeSeconds);
bool BACnetStack_AddNetworkPortObject(uint32_t deviceInstance, uint32_t objectInstance, uint8_t networkType,
                                      uint8_t protocolLevel, uint32_t lowestProtocolLayer);
bool BACnetStack_AddVirtualNetwork(uint32_t deviceInstance, uint16_t networkNumber, uint32_t portInstance);
bool BACnetStack_AddDeviceToVirtualNetwork(uint32_t deviceInstance, uint16_t networkNumber);
bool BACnetStack_UpdateVirtualNetworkNumber(uint16_t oldNetworkNumber, uint16_t newNetworkNumber);
// Renumbers a device; it keeps its objects. May be called from inside a set callback.
bool BACnetStack_UpdateDeviceInstance(uint32_t oldInstance, uint32_t newInstance);
bool BACnetStack_AddObject(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance);
bool BACnetStack_RemoveObject(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance);
bool BACnetStack_SetPropertyEnabled(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                    uint32_t propertyIdentifier, bool enabled);
bool BACnetStack_SetPropertyWritable(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                     uint32_t propertyIdentifier, bool writable);
bool BACnetStack_SetPropertySubscribable(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                         uint32_t propertyIdentifier, bool subscribable);
bool BACnetStack_ValueUpdated(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                              uint32_t propertyIdentifier);

// Announcements. network 65535 and no address: a global broadcast.
bool BACnetStack_SendIAm(uint32_t deviceInstance, const uint8_t* connectionString, uint8_t connectionStringLength,
                         uint8_t networkType, bool broadcast, uint16_t network, const uint8_t* address,
                         uint8_t addressLength);
bool BACnetStack_SendIAmRouterToNetwork(const uint8_t* connectionString, uint8_t connectionStringLength,
                                        uint8_t networkType, bool broadcast, uint16_t network, const uint8_t* address,
                                        uint8_t addressLength);
// Registers with the BBMD at the connection; from then on broadcasts go to it as
// Distribute-Broadcast-To-Network, until it answers with a NAK.
bool BACnetStack_SendRegisterForeignDevice(uint16_t timeToLiveSeconds, const uint8_t* connectionString,
                                           uint8_t connectionStringLength);

// Test tool: forgets every device, network and callback.
void BACnetStack_Reset();
