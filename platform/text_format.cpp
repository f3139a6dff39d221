// printf-style text (see text_format.h).
#include "platform/text_format.h"

#include <cstdarg>
#include <cstdio>

// Formats into a 512-byte stack buffer and returns a copy; a formatting error gives an empty
// string.
std::string text_printf(const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(line);
}
