// Gateway identity and settings of the four-channel program: the process-wide record
// board_common_infor, the gateway database /DALI/gateway.db, the eth0 address (DHCP or static),
// the system time zone, the factory reset and the digest check of update images.
#pragma once
#include <sqlite3.h>

#include <cstdint>

class staged_files;

enum board_dali_bus_e : uint8_t {
    ONE_BUS = 1,
    FOUR_BUS = 4,
};

// Written at start-up and by the setting commands, read everywhere; no lock (whole fields).
struct board_common_t {
    uint8_t boardBusType;         // board_dali_bus_e, 0 when the bus-count file gave neither
    uint16_t gwType;              // 0xF1 one bus, 0xF4 four buses
    uint32_t local_ip;            // eth0 address, network byte order
    uint32_t bacnetInstanceBase;  // kept by the BACnet interface
    uint32_t bacnetMainInstance;  // CRC-32/JAMCRC of the MAC
    char dhcpType[8];             // "dhcp" or "static"
    char ipAddr[17];
    char netmask[17];
    uint8_t mac[6];
    char boardSn[33];
    char boardMacStr[18];
    char broadcastAddr[17];
    char defaultGwAddr[17];
    char dns1[17];
    char dns2[17];
    char gwName[64];
    char cpu_s_ver[10];
    char mcu_s_ver[10];
    char timeZone[10];            // label such as "UTC+08:00"
    char gatewayType[16];
    char areaId[64];
    char areaName[64];
    char floorId[64];
    char floorName[64];
    char projUuid[64];
    uint8_t frequency[6];
    uint8_t nodeAddr[5];
    uint8_t destAddr[5];
    uint8_t gwGetIpFlag;          // 1 when start-up obtained an address
    // Numeric forms for the BACnet network port.
    uint8_t IPAddress[4];
    uint8_t IPAddressLength;
    uint8_t IPDefaultGateway[4];
    uint8_t IPDefaultGatewayLength;
    uint8_t IPSubnetMask[4];
    uint8_t IPSubnetMaskLength;
    uint8_t IPDNSServerLength;
    uint8_t BroadcastIPAddress[4];
    uint8_t IPDNSServers[2][4];   // resolver 2, then resolver 1
};

extern board_common_t board_common_infor;
extern sqlite3* gwSql;  // /DALI/gateway.db, open for the life of the process

// Program version text.
#define GATEWAY_CPU_SW_VERSION "1.27"

// DNS resolvers written by the factory reset and reported to the BACnet network port.
extern const char* const DNS_RESOLVER_1;
extern const char* const DNS_RESOLVER_2;

// Start-up: clears the record, opens and upgrades gateway.db and loads the settings rows.
void gateway_db_init();
// Version, IP mode, address (up to 10 tries) and time zone; the time-zone result.
int board_comm_init();
// Resets tb_ipCount row 0 to (0, 0); 0.
int clear_gateway_ip_retry_count();
// Copies the interface file without blank and comment lines and sets dhcpType from it.
void get_ip_mode();
// Reads eth0 into the record (DHCP or static path); 0 / the readiness result, -1 when unusable.
int get_local_network();
// Loads timeZone from /DALI/tzConfig (creating it when missing); 1, or 0 when it cannot be created.
int get_system_timezone();
// Points the system clock at the named zone of a time-zone label (daylight saving included); 0, or -1.
int update_system_timezone(const char* label);
// The same, staged: the zone's /etc/timezone and /etc/localtime are written beside their places
// into files (renamed by its commit); -1 for a label not in the table, a zone the system lacks,
// or a file that could not be written.
int stage_system_timezone(const char* label, staged_files& files);
// Stores boardSn and the gateway type text in tb_gw_infor row 0; 0 or -1.
int sync_gateway_infor_to_db();
// The same row written into the gateway database file at host_path only; 0 or -1.
int stamp_gateway_infor(const char* host_path);
// Replaces boardSn with the stored serial number; 0 when one was found, else -1.
int load_gateway_sn_from_db();
// projectTable rows by id.
// Stores one project row; 0 once it is on disk, -1 when the write failed.
int add_project_infor(int index, const char* infor, const char* inforValue);
void delete_project_infor(int index);
// Announces the factory reset to the other gateways by UDP multicast.
void makeFrameGwResetUdp();
// One step of the DALI group and scene clean-up of a reset; 0 while running, 1 when finished.
int reset_gateway_loop();
// Factory reset of the stored data; 0, or -1 when a step failed.
int reset_gw_clear_db();
// The digest check of update images (check_ota_file_spot, sha256_file) is the encryption
// module's: encrypt/encrypt.h.
