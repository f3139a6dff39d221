// Logging of the four-channel program (console trace and file log writer).
#include "common/log.h"

#include <cstdarg>
#include <cstdio>

// Minimal bodies until the log ring and writer land.
void append_history(const char* file, int lineno, int type, const char* format, ...) {
    if (type > HISTORY_TYPE_INFO) return;
    char msg[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    printf("[%-6s][%s][%d]:%s\n", type == HISTORY_TYPE_DEBUG ? "DEBUG" : "INFO", file, lineno, msg);
}

int printf_log(const char*, int, int, const char*, ...) { return 255; }  // placeholder

void log_file_init() {}  // placeholder

int write_log_route() { return 0; }  // placeholder
