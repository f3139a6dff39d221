// BACnet interface of the four-channel program: the gateway's main device on BACnet/IP (UDP
// 47808) routing one virtual network per DALI channel with one virtual device per DALI device,
// the service thread that drives the stack, the UDP transport with its Who-Is flood filter, and
// the BACnet database /DALI/bacnet.db with the device-instance base.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"

// ---- called by the rest of the program ----

// Binds the stack, opens the transport, registers the callbacks; from main, before the registry loads.
int bacnet_base_init();
// Opens /DALI/bacnet.db and loads the instance base, visibility mask and network-port settings.
void bacnet_database_init();
// type 1: creates the main device, registers everything and starts the service thread (once the
// gateway has an address); type 0: the refresh body the service thread runs.
void bacnetDbInit(int type);
// Marks the BACnet object model for a rebuild on the service thread's next pass. Any thread.
void bacnetRequestRefresh();
// Creates or completes the virtual device of a DALI device.
int add_bacnet_base_db(device_infor_class deviceInfor);
// Present values of a device's BACnet objects from its registry record.
void update_bacnet_device_status(channel_device_t channel_device);
// Lamp, gear and communication failure objects of a gear from its registry record.
void update_bacnet_device_fault_status(channel_device_t channel_device);

// Visibility mask: 1 devices, 2 groups, 4 scenes.
uint8_t bacnet_get_data_back();
bool bacnet_set_data_back(uint8_t mask);
// Renumbers the main device and every virtual device from a new base; true when done. A mask
// (1..7, 0 for none) is stored in the same change and taken with the base. The rows are
// committed before the model takes the numbers; a failed commit puts the stack back (false).
bool update_bacnet_start_instance(uint32_t base, uint8_t mask = 0);

// ---- inside the BACnet interface (its files and tests) ----

constexpr uint32_t BACNET_MAX_INSTANCE = 4194302;

// The stack's operations, bound once at start-up.
struct bacnet_stack_api_t {
    uint32_t (*GetAPIMajorVersion)();
    uint32_t (*GetAPIMinorVersion)();
    uint32_t (*GetAPIPatchVersion)();
    uint32_t (*GetAPIBuildVersion)();
    void (*Loop)();
    bool (*AddDevice)(uint32_t);
    bool (*RemoveDevice)(uint32_t);
    bool (*SetServiceEnabled)(uint32_t, uint8_t, bool);
    bool (*SetCOVSettings)(uint32_t, uint32_t, uint32_t);
    bool (*AddNetworkPortObject)(uint32_t, uint32_t, uint8_t, uint8_t, uint32_t);
    bool (*AddVirtualNetwork)(uint32_t, uint16_t, uint32_t);
    bool (*AddDeviceToVirtualNetwork)(uint32_t, uint16_t);
    bool (*UpdateVirtualNetworkNumber)(uint16_t, uint16_t);
    bool (*UpdateDeviceInstance)(uint32_t, uint32_t);
    bool (*AddObject)(uint32_t, uint16_t, uint32_t);
    bool (*RemoveObject)(uint32_t, uint16_t, uint32_t);
    bool (*SetPropertyEnabled)(uint32_t, uint16_t, uint32_t, uint32_t, bool);
    bool (*SetPropertyWritable)(uint32_t, uint16_t, uint32_t, uint32_t, bool);
    bool (*SetPropertySubscribable)(uint32_t, uint16_t, uint32_t, uint32_t, bool);
    bool (*ValueUpdated)(uint32_t, uint16_t, uint32_t, uint32_t);
    bool (*SendIAm)(uint32_t, const uint8_t*, uint8_t, uint8_t, bool, uint16_t, const uint8_t*, uint8_t);
    bool (*SendIAmRouterToNetwork)(const uint8_t*, uint8_t, uint8_t, bool, uint16_t, const uint8_t*, uint8_t);
    bool (*SendRegisterForeignDevice)(uint16_t, const uint8_t*, uint8_t);
};
extern bacnet_stack_api_t bacnetStack;

// Standard enumerations of ASHRAE 135 the interface names.
struct bacnetConstants_t {
    uint16_t OBJECT_TYPE_ANALOG_INPUT = 0, OBJECT_TYPE_ANALOG_VALUE = 2, OBJECT_TYPE_BINARY_INPUT = 3,
             OBJECT_TYPE_BINARY_VALUE = 5, OBJECT_TYPE_DEVICE = 8, OBJECT_TYPE_CHARACTERSTRING_VALUE = 40,
             OBJECT_TYPE_NETWORK_PORT = 56;
    uint32_t PROPERTY_IDENTIFIER_COV_INCREMENT = 22, PROPERTY_IDENTIFIER_MAX_PRES_VALUE = 65,
             PROPERTY_IDENTIFIER_MIN_PRES_VALUE = 69, PROPERTY_IDENTIFIER_PRESENT_VALUE = 85,
             PROPERTY_IDENTIFIER_RELIABILITY = 103, PROPERTY_IDENTIFIER_STATUS_FLAGS = 111;
    uint32_t PROPERTY_IDENTIFIER_DESCRIPTION = 28, PROPERTY_IDENTIFIER_MODEL_NAME = 70,
             PROPERTY_IDENTIFIER_OBJECT_NAME = 77, PROPERTY_IDENTIFIER_SYSTEM_STATUS = 112,
             PROPERTY_IDENTIFIER_IP_ADDRESS = 400, PROPERTY_IDENTIFIER_IP_DEFAULT_GATEWAY = 401,
             PROPERTY_IDENTIFIER_IP_DNS_SERVER = 406, PROPERTY_IDENTIFIER_BACNET_IP_MODE = 408,
             PROPERTY_IDENTIFIER_IP_SUBNET_MASK = 411, PROPERTY_IDENTIFIER_BACNET_IP_UDP_PORT = 412,
             PROPERTY_IDENTIFIER_CHANGES_PENDING = 416, PROPERTY_IDENTIFIER_FD_BBMD_ADDRESS = 418,
             PROPERTY_IDENTIFIER_FD_SUBSCRIPTION_LIFETIME = 419, PROPERTY_IDENTIFIER_LINK_SPEED = 420,
             PROPERTY_IDENTIFIER_MAC_ADDRESS = 423, PROPERTY_IDENTIFIER_NETWORK_NUMBER = 425;
    uint8_t SERVICE_SUBSCRIBE_COV = 5, SERVICE_READ_PROPERTY_MULTIPLE = 14, SERVICE_WRITE_PROPERTY = 15,
            SERVICE_WRITE_PROPERTY_MULTIPLE = 16, SERVICE_REINITIALIZE_DEVICE = 20, SERVICE_I_AM = 26,
            SERVICE_SUBSCRIBE_COV_PROPERTY = 38;
    uint32_t ERROR_PASSWORD_FAILURE = 26, ERROR_VALUE_OUT_OF_RANGE = 37,
             ERROR_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED = 45, ERROR_INVALID_CONFIGURATION_DATA = 46;
    uint32_t REINITIALIZED_STATE_COLDSTART = 0, REINITIALIZED_STATE_WARMSTART = 1,
             REINITIALIZED_STATE_ACTIVATE_CHANGES = 7;
    uint8_t HOST_TYPE_IP_ADDRESS = 1, HOST_TYPE_NAME = 2;
    uint8_t NETWORK_TYPE_IPV4 = 5;
    uint8_t PROTOCOL_LEVEL_BACNET_APPLICATION = 2;
};
extern const bacnetConstants_t bacnetConstants;

struct DatabaseDevice {
    uint32_t instance;
    uint32_t systemStatus;
    char description[128];
    char modelName[128];
    char name[128];
};

struct object_instance_t {
    char objectName[128];
    uint32_t instance;
};

struct DatabaseNetworkPort {
    uint16_t BACnetIPUDPPort;
    uint8_t IPAddress[4];
    uint8_t IPAddressLength;
    uint8_t IPDefaultGateway[4];
    uint8_t IPDefaultGatewayLength;
    uint8_t IPSubnetMask[4];
    uint8_t IPSubnetMaskLength;
    uint8_t IPDNSServerLength;
    uint8_t BroadcastIPAddress[4];
    char IPDNSServers[128];
    uint32_t ipMode;
    bool changesPending;
    uint8_t fdBbmdHostType;
    uint8_t fdBbmdAddress[4];
    char fdBbmdHostName[150];
    uint16_t fdBbmdPort;
    uint16_t fdSubscriptionLifetime;
    uint32_t appliedIpMode;
    uint8_t appliedFdBbmdHostType;
    uint8_t appliedFdBbmdAddress[4];
    char appliedFdBbmdHostName[150];
    uint16_t appliedFdBbmdPort;
    uint16_t appliedFdSubscriptionLifetime;
    object_instance_t objInstance;
};

struct publicDatabase_t {
    uint16_t networkNo;
    uint32_t objInstance;
    DatabaseDevice mainDevice;
    DatabaseNetworkPort networkPort;
};
extern publicDatabase_t publicDatabase;

// The model: virtual networks and their devices, under the recursive model lock.
struct DeviceObjInstance_t {
    uint32_t instance;
    uint32_t Constants;  // object type
    double constans_min, constans_max;
    float presentValue;
    uint64_t identifyResetDeadlineMs;
    uint32_t reliability;
    char name[128];
    uint8_t isAddObjNo;  // registered with the stack
    DeviceObjInstance_t* next;
};
// Object instances of the virtual devices' objects.
enum bacnet_object_instance_e : uint32_t {
    OBJECT_INSTANCE_OnOff = 0,
    OBJECT_INSTANCE_CurrentLevel = 1,
    OBJECT_INSTANCE_ColorTemperature = 4,
    OBJECT_INSTANCE_RedColor = 11,
    OBJECT_INSTANCE_GreenColor = 12,
    OBJECT_INSTANCE_BlueColor = 13,
    OBJECT_INSTANCE_WhiteColor = 14,
    OBJECT_INSTANCE_AmberColor = 15,
    OBJECT_INSTANCE_XColor = 18,
    OBJECT_INSTANCE_YColor = 19,
    OBJECT_INSTANCE_OccupancyState = 36,
    OBJECT_INSTANCE_IllumMeasuredValue = 37,
    OBJECT_INSTANCE_DeviceIdentify = 38,
    OBJECT_INSTANCE_KeyId = 43,
    OBJECT_INSTANCE_ShortPressEvent = 44,
    OBJECT_INSTANCE_LongPressStartEvent = 45,
    OBJECT_INSTANCE_LongPressStopEvent = 46,
    OBJECT_INSTANCE_DoublePressEvent = 47,
    OBJECT_INSTANCE_LampFailure = 53,
    OBJECT_INSTANCE_GearFailure = 54,
    OBJECT_INSTANCE_CommunicationFailure = 55,
};
struct BacnetDevice_t {
    uint8_t status;        // on/off as last known
    float presentValue;    // level in 0.1 % as last known
    float presentValueOld; // last level above 0
    uint8_t isAddDeviceNo;
    uint8_t addr;
    uint16_t devType;
    uint16_t channel;
    uint32_t instance;
    char modelName[32];
    char name[256];
    BacnetDevice_t* next;
    DeviceObjInstance_t* DeviceObjInstance;
};
struct BacnetVirtualNetWork_t {
    uint8_t isAddNetNo;
    uint16_t networkNo;
    uint16_t sourceNetworkNo;
    uint16_t pendingNetworkNo;
    bool changesPending;
    uint32_t networkPortInstance;
    BacnetDevice_t* BacnetDevice;
    BacnetVirtualNetWork_t* next;
};
struct PublicBacnetBase_t {
    BacnetVirtualNetWork_t* BacnetVirtualNetWork;
    std::recursive_mutex mutex;
};
extern PublicBacnetBase_t PublicBacnetBase;

// The device control a Present_Value write of an analog-value object of a virtual device asks
// for: the 32-byte value block, the data-point mask and the control type; false for objects with
// no action.
bool bacnet_real_write_control(uint32_t objectInstance, float value, uint8_t data[32], uint32_t* mask, uint8_t* type);
// The object's present value from the registry's reported values; false when the object takes none.
bool bacnet_reported_value(uint32_t objectInstance, const device_data_class& data, float* value);
// Reliability of a gear's objects from its registry record: 12 offline, 8 gear failure, 14 lamp
// failure, else 0.
uint32_t bacnet_device_reliability(const channel_device_t& device);
// Whether a virtual device may take a new name over BACnet: 0 taken, ERROR_VALUE_OUT_OF_RANGE for
// 256 characters or more, -1 refused (either name under 4 characters or a different last 4).
int bacnet_device_name_check(const char* current, const char* name, size_t length);

// The main device's network-port object.
constexpr uint32_t BACNET_MAIN_PORT_INSTANCE = 1;
bool bacnet_main_port(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance);
// Model look-ups; the caller holds the model lock.
BacnetDevice_t* bacnet_model_device(uint32_t instance);
DeviceObjInstance_t* bacnet_model_object(BacnetDevice_t* device, uint16_t type, uint32_t objectInstance);
BacnetVirtualNetWork_t* bacnet_model_network_by_port(uint32_t portInstance);
// Identify objects whose reset time has passed go back to 0; with queue, a present-value update of
// each registered one is queued.
void bacnet_identify_expiry(uint64_t now_ms, bool queue);

// Get callbacks of the names, the network ports and the virtual devices' objects (bacnet.cpp),
// registered by bacnet_base_init; the stack reads every value through them.
bool CallbackGetPropertyCharString(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                   uint32_t propertyIdentifier, char* value, uint32_t* count, uint32_t max,
                                   uint8_t* encoding, bool useArrayIndex, uint32_t propertyArrayIndex);
bool CallbackGetPropertyOctetString(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                    uint32_t propertyIdentifier, uint8_t* value, uint32_t* count, uint32_t max,
                                    bool useArrayIndex, uint32_t propertyArrayIndex);
bool CallbackGetPropertyUInt(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, uint32_t* value, bool useArrayIndex, uint32_t propertyArrayIndex);
bool CallbackGetPropertyEnumerated(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                   uint32_t propertyIdentifier, uint32_t* value, bool useArrayIndex,
                                   uint32_t propertyArrayIndex);
bool CallbackGetPropertyBool(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, bool* value, bool useArrayIndex, uint32_t propertyArrayIndex);
bool CallbackGetPropertyReal(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, float* value, bool useArrayIndex, uint32_t propertyArrayIndex);
bool CallbackGetPropertyBitString(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                  uint32_t propertyIdentifier, bool* value, uint32_t* count, uint32_t max,
                                  bool useArrayIndex, uint32_t propertyArrayIndex);
// Present_Value writes of the virtual devices' objects (bacnet.cpp); the main device's own objects
// go to bacnet_gateway_set_real and bacnet_gateway_set_binary.
bool CallbackSetPropertyReal(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, float value, bool useArrayIndex, uint32_t propertyArrayIndex,
                             uint8_t priority, uint32_t* errorCode);
bool CallbackSetPropertyEnum(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, uint32_t value, bool useArrayIndex, uint32_t propertyArrayIndex,
                             uint8_t priority, uint32_t* errorCode);
bool CallbackSetPropertyBool(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, bool value, bool useArrayIndex, uint32_t propertyArrayIndex,
                             uint8_t priority, uint32_t* errorCode);
// Property callbacks of bacnet_properties.cpp, registered by bacnet_base_init.
bool CallbackSetPropertyUInt(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                             uint32_t propertyIdentifier, uint32_t value, bool useArrayIndex, uint32_t propertyArrayIndex,
                             uint8_t priority, uint32_t* errorCode);
bool CallbackSetPropertyOctetString(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                    uint32_t propertyIdentifier, const uint8_t* value, uint32_t length,
                                    bool useArrayIndex, uint32_t propertyArrayIndex, uint8_t priority,
                                    uint32_t* errorCode);
bool CallbackSetPropertyCharString(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                   uint32_t propertyIdentifier, const char* value, uint32_t length, uint8_t encodingType,
                                   bool useArrayIndex, uint32_t propertyArrayIndex, uint8_t priority,
                                   uint32_t* errorCode);
// The value kinds no object serves: each logs the request and refuses it.
void bacnet_register_unserved_callbacks();

// Database (bacnetDb.cpp).
extern sqlite3* bacnetSql;
extern std::atomic<uint8_t> bacnetDataBack;
extern uint32_t baseDeviceInstance;
void bacnet_network_config_defaults();
// The applied network-port settings take the pending ones (in memory only).
void bacnet_copy_pending_network_config();
bool bacnet_save_network_config();
bool bacnet_save_active_network_config();
void add_bacnet_baseaddr_db(uint32_t value);
// Replaces the virtual device's stored name (both rows or neither); false when it is not on disk.
bool insert_bacnet_instance_db(uint32_t instance, const char* name);
// 1 with name filled when a row was found, 255 otherwise; name holds BACNET_NAME_ROOM characters
// (a virtual device's name).
constexpr size_t BACNET_NAME_ROOM = 256;
int get_bacnet_instance_db(uint32_t instance, char* name);
// The instance of a new virtual device: the one the DALI device had before (stored in
// tb_bacnet_device_instance) while no other device has it, else the next instance from
// baseDeviceInstance that no device has or had; the choice is stored. The caller holds the model lock.
uint32_t bacnet_take_device_instance(uint16_t channel, uint16_t address, uint16_t devType);
void bacnet_virtual_network_config_load(BacnetVirtualNetWork_t* network, uint16_t defaultNumber);
bool bacnet_virtual_network_config_save(const BacnetVirtualNetWork_t* network);
// Base-change request served by the service thread (first step of each pass).
void bacnet_process_base_request();
bool bacnet_apply_start_instance(uint32_t start, uint8_t mask = 0);

// Service thread and start-up (bacnet.cpp).
uint64_t bacnet_monotonic_ms();
bool bacnet_service_thread_running();
bool bacnet_on_service_thread();
// Begins an I-Am batch: the main device's at once, then each virtual device's 10 ms after the
// one before, sent by the service thread between the requests it serves (a batch begun again
// replaces the one in progress).
void bacnet_send_all_instance_i_am();
bool bacnet_send_foreign_registration();
// The BBMD host name's IPv4 address (network order) once a lookup of it has succeeded; the
// lookups run off the calling thread, one at a time, again after 1 s, 2 s, ... up to 60 s while
// they fail. False while none has succeeded (the first lookup of a name is waited for 250 ms).
bool bacnet_bbmd_address(const char* name, uint64_t now_ms, uint8_t address[4]);
// Schedules count I-Am batches, the first one delay_ms from now.
void bacnet_schedule_i_am(uint8_t count, uint64_t delay_ms);
bool CallbackReinitializeDevice(uint32_t deviceInstance, uint32_t reinitializedState, const char* password,
                                uint8_t passwordLength, uint32_t* errorCode);
// Value-update queue: the service thread hands each entry to the stack (up to 64 a pass). Only
// entries of the main device, or of any device while devices are visible, are queued; false when
// dropped (full: logged "BACnet value update queue full").
bool bacnet_queue_value_updated(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance);
bool bacnet_queue_property_updated(uint32_t deviceInstance, uint16_t objectType, uint32_t objectInstance,
                                   uint32_t propertyIdentifier);
// Delivers up to max queued updates; the number delivered.
int bacnet_deliver_value_updates(int max);
void bacnet_value_update_queue_clear();
// The process end after a warm or cold start (the restart hook; ota_end_process on the board).
extern void (*bacnet_process_exit)(int status);

// Transport (bacnet_udp.cpp).
struct bacnet_udp_t {
    bool m_connected;
    int sockFd;
    int port;
    int (*Connect)(int port);
    int (*Reconnect)();
    void (*Disconect)();
    bool (*SendMessage)(const char* address, int port, const uint8_t* buffer, size_t length);
    int (*GetMessage)(uint8_t* buffer, size_t maxLength, char* address, uint16_t* port);
};
extern bacnet_udp_t bacnet_udp;
void bacnetInit();
// 0 not a Who-Is, 1 a global Who-Is, 2 a ranged one.
int bacnet_who_is_type(const uint8_t* data, size_t length);
// true when the Who-Is from address (network order) at now_ms is dropped; the outcome text in *why.
bool bacnet_drop_repeated_who_is(uint32_t address, bool global, uint64_t now_ms, const char** why);
void bacnet_who_is_filter_reset();

// ---- the main device's group and scene objects (bacnet_group.cpp), group faults
// (bacnet_group_fault.cpp) and the point-list export (bacnet_export.cpp) ----

// True once the first I-Am batch has gone out (bacnet.cpp).
bool bacnet_initial_i_am_sent();

// Adds and removes the group and scene objects of the main device for a visibility mask.
void bacnet_add_group_scene_objects(uint8_t mask);
// The mask the objects were last set up for, and whether some are still missing.
uint8_t bacnet_gateway_objects_target_mask();
bool bacnet_gateway_objects_pending();
// True when objects are pending and their retry time has come.
bool bacnet_gateway_objects_retry_due(uint64_t now_ms);

// The property callbacks route the main device's group, scene and group-fault objects here. A
// get returns true when it served the property; a set returns -1 when the object is none of
// these, 0 when the write is refused (*errorCode set where a code applies) and 1 when taken.
bool bacnet_gateway_get_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float* value);
bool bacnet_gateway_get_enum(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t* value, bool useIndex);
bool bacnet_gateway_get_bits(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, bool* value, uint32_t* count,
                             uint32_t max, bool useIndex);
bool bacnet_gateway_get_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, char* value, uint32_t* count,
                              uint32_t max, uint8_t* encoding);
int bacnet_gateway_set_real(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, float value, uint32_t* errorCode);
int bacnet_gateway_set_binary(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, uint32_t value,
                              uint32_t* errorCode);
int bacnet_gateway_set_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, const char* value,
                             uint32_t length, uint32_t* errorCode);

// The edit state behind the edit objects, as the edits and the export see it.
struct bacnet_edit_state_t {
    uint32_t id, device, action, result;
    char name[128];
    uint32_t pending[64];
    uint32_t pendingCount;
    uint32_t batchAction;
};
struct bacnet_gateway_state_t {
    uint32_t groupSelected, sceneSelected;
    bool groupOnOff;
    float groupLevel, groupCct;
    bacnet_edit_state_t group, scene;
};
bacnet_gateway_state_t bacnet_gateway_state();
// Forgets every selection, edit and list, and the objects' set-up (a test's restart).
void bacnet_gateway_state_reset();
bool bacnet_execute_group_edit(uint32_t* errorCode);
bool bacnet_execute_scene_edit(uint32_t* errorCode);
// Batch operations on the pending list of groups (scene false) or scenes: 1 add, 2 remove,
// 3 clear, 4 run; true when done.
bool bacnet_pending_action(uint32_t action, uint32_t device, bool scene, uint32_t* errorCode);
// "id|name;id|name..." of every group (scene) id, ";MORE" when cut, "NONE" when there is none;
// false only when the arguments are missing or "NONE" does not fit. room counts characters.
bool bacnet_get_compact_group_list(char* text, uint32_t* length, uint32_t room);
bool bacnet_get_compact_scene_list(char* text, uint32_t* length, uint32_t room);
// "NONE", or the device instances joined by ";"; false when it does not fit in room characters.
bool bacnet_pending_text(const uint32_t* list, uint32_t count, char* text, uint32_t room);

// Group faults: four binary inputs per group (fault, lamp, gear, communication failure).
constexpr uint32_t BACNET_GROUP_FAULT_BASE = 1000000;
enum bacnet_group_fault_kind : uint8_t {
    BACNET_GROUP_FAULT = 1,
    BACNET_GROUP_LAMP_FAILURE = 2,
    BACNET_GROUP_GEAR_FAILURE = 4,
    BACNET_GROUP_COMMUNICATION_FAILURE = 8,
};
struct fault_group_t {
    uint16_t id, type, channel, address;
    uint8_t faults;
    char name[64];
};
struct fault_device_t {
    uint16_t channel, address;
    uint8_t faults;
};
// Marks the group faults for a fresh poll (every device fault update).
void bacnet_group_fault_mark_dirty();
// Rebuilds the cache and the objects; without force at most every 100 ms when dirty, else
// every second.
void bacnet_group_fault_poll(bool force);
bool bacnet_group_fault_read(uint32_t device, uint16_t type, uint32_t instance, uint32_t* value, uint32_t* reliability);
bool bacnet_group_fault_text(uint32_t device, uint16_t type, uint32_t instance, bool description, char* text,
                             uint32_t* length, uint32_t room);
// One record per group id with its merged fault bits; false when it cannot be taken now (a bus
// search, a busy group or registry lock).
bool fault_snapshot(std::vector<fault_group_t>& groups);
// The merge behind the snapshot: per-group entries (type 0) and member entries with the gear's
// faults; a member not found among devices counts as a communication failure.
std::vector<fault_group_t> fault_merge(std::vector<fault_group_t> entries, std::vector<fault_device_t> devices);
uint32_t fault_reliability(uint8_t faults);
// Forgets the cache and the objects (a test's restart).
void bacnet_group_fault_reset();

// The point-list CSV: rows written (header not counted) or -1.
int export_bacnet_data_csv(const char* path);
int bacnet_group_fault_export(FILE* file, uint8_t mask);
void bacnet_csv_write_text(FILE* file, const char* text);
const char* bacnet_object_type_name(uint32_t type);
// "<host>_bacnet.csv" of the gateway's address ("unknown" when it has none).
std::string bacnet_export_file_name();
// Marks the object list changed: the service thread rewrites an existing export file.
void bacnet_export_mark_dirty();
// Rewrites the export file (when there is one) after the object list changed; service thread.
void bacnet_export_refresh_poll(uint64_t now_ms);
