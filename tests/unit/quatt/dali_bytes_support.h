// Byte strings of MCU frames written as hex text ("A3 3A 1F 02"), for table-driven tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> hex_bytes(const std::string& text);  // blanks between bytes are ignored
std::string hex_text(const std::vector<uint8_t>& bytes);   // "A3 3A ..." upper case, one blank apart
// Code, declared length, payload (hex text): the frame as the parse thread hands it in.
std::vector<uint8_t> code_frame(uint16_t cmd, const std::string& payload);
