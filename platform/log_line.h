// Pieces of a console trace line's prefix, put together by hand: a command writes a dozen trace
// lines, and each printf of a prefix costs more than the rest of the line.
#pragma once
#include <ctime>

// v in decimal at out, as printf's %d or %ld writes it; the end of what was written.
char* log_put_int(char* out, long v);

// "MM-DD hh:mm:ss" of t in local time at out (14 characters, no terminator), as
// "%02d-%02d %02d:%02d:%02d" writes it; the end of what was written. The text of the last second
// the calling thread asked for is kept: most lines of a command fall into the same second.
char* log_put_date(char* out, time_t t);
