// Small text helpers both programs use: bounded copies, hexadecimal text and bytes, dotted IPv4
// text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Bounded copy that always terminates dst. -1 for a missing destination or size 0; a missing
// source gives an empty string and 0; a source that fits is copied with 0; a longer one is cut
// to dst_size - 1 characters, terminated, and -1.
int safe_str_copy(char* dst, size_t dst_size, const char* src);

// Heap copy (free with free()) of a text of at most max_len characters; null for a missing or
// longer text.
char* safe_strdup_limited(const char* src, size_t max_len);

// 1 when text is a dotted-quad IPv4 address of 7 to 15 characters that inet_pton accepts,
// else 0.
int is_valid_ipv4_string(const char* text);

// Value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// Pairs of hexadecimal digits (either case) into bytes. -1 for missing buffers, negative or odd
// lengths, a destination shorter than sourceLen / 2, or a character that is not a hexadecimal
// digit (bytes converted before it stay written); 0 for sourceLen 0.
int HexStrToByteSafe(const char* source, uint8_t* dest, int sourceLen, int destLen);
// The same with destLen = sourceLen / 2.
int HexStrToByte(const char* source, uint8_t* dest, int sourceLen);

// Value of the first len hexadecimal digits of text, most significant first, stopping at the end
// of the text; a character that is not a digit counts as 0.
int hexStrToInt(const char* text, int len);

// "A3 3A 1F ..." : each byte as two upper-case digits and a blank.
std::string hex_text(const uint8_t* data, size_t len);
// "A33A1F..." : upper-case digits, no separator.
std::string hex_digits(const uint8_t* data, size_t len);
// "a33a1f..." : lower-case digits, no separator.
std::string hex_digits_lower(const uint8_t* data, size_t len);

struct tm;
// A local date and time "YYYY-MM-DD HH:MM:SS": digits at their places, "-", "-", blank, ":", ":"
// between them, a year 2000..2099 and a time that exists in the local zone. 0 with out filled
// (tm_isdst as the zone gives it), -1 otherwise.
int parse_datetime_ymdhms(const char* text, struct tm* out);
