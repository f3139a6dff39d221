// Gateway-program and MCU firmware updates: the parts other modules call.
#pragma once

// "UPDATING" report with the reason "MCU OTA in progress" to one client (the dispatcher's busy answer).
void mcu_update_report_busy(int client, int transport);
