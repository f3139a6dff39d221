// Gateway identity and settings: the process-wide record and the gateway database handle.
#include "board/board.h"

board_common_t board_common_infor{};
sqlite3* gwSql = nullptr;
