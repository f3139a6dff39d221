// DALI bus monitor on /dev/ttyS7.
#pragma once

// 0 when the monitor port is open and its thread runs, else -1.
int uart7_dali_init();
