// printf-style text for a module's log sink, without a buffer of the caller's own.
#pragma once
#include <string>

// The formatted text, cut at 511 characters.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
