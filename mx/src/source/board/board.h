// Gateway identity and settings of the single-bus program: the record board_common_infor and
// the database /gateway.db with the project rows, the poll and energy switches and the stored
// serial number and gateway type.
#pragma once
#include <sqlite3.h>

#include <cstdint>

struct board_common_t {
    uint32_t local_ip;      // address of br-lan, network order
    char dhcpType[8];       // "dhcp" or "static"
    char ipAddr[16];
    char netmask[16];
    uint8_t mac[6];
    char boardSn[17];       // 16 characters at most
    char boardMacStr[18];
    char broadcastAddr[16];
    char defaultGwAddr[16];
    char dns1[16];
    char dns2[16];
    char gwName[64];
    char cpu_s_ver[20];
    char mcu_s_ver[10];
    char timeZone[10];
    char gatewayType[8];
    char areaId[64];
    char areaName[64];
    char floorId[64];
    char floorName[64];
    char projUuid[64];
    uint8_t otaFileSdaPathFlag;
    uint8_t otaVerFalg;
    int sda_status;
};
extern board_common_t board_common_infor;

// Handle of /gateway.db, opened once by gateway_db_init (null until then).
extern sqlite3* gwSql;

constexpr int GATEWAY_SN_MAX = 16;       // characters of a serial number
constexpr int GATEWAY_TYPE_MAX = 7;      // characters of a gateway type

void gateway_db_init();
void delete_project_infor(int index);
// Replaces one project row; 0 once it is on disk, -1 when the write failed (the old row stays).
int add_project_infor(int index, const char* infor, const char* inforValue);
int gateway_poll_enable_write(uint8_t enable);
int gateway_energy_gather_enable_write(uint8_t enable);
// Program and MCU firmware version texts, set into board_common_infor by get_gw_sw_version.
#define MX_CPU_SW_VERSION "3.87"
#define MX_MCU_SW_VERSION "1.39"
int get_gw_sw_version();
// 1 when sn has 1 to 16 characters; a longer one would not fit boardSn and is refused.
int gateway_sn_valid(const char* sn);
int create_gateway_infor_table_by_db(sqlite3* db);
int write_gateway_infor_to_db(sqlite3* db, const char* sn, const char* gatewayType);
int sync_gateway_infor_to_db();
// Row 0 of tb_gw_infor (boardSn and the type) written into the gateway database file at
// host_path only; 0 or -1.
int stamp_gateway_infor(const char* host_path);
int load_gateway_sn_from_db();
