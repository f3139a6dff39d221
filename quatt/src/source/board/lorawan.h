// The start-up self-test of the board's LoRa concentrator: a register test through the
// concentrator access of platform/lora_hal.h.
#pragma once

// Resets the chip ("./resetLora.sh start", from the working directory), checks every writable
// register's reset value, then writes and reads back every plain one: 0 when both pass, -1
// otherwise. The chip is disconnected and the script's stop step run on every way out.
int lorawan_read_reg();
