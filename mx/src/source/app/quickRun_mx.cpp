// One-click runs of the single-bus program: stored in "/quickRun.db", listed, switched and
// deleted by the shared module, but never stepped through (this program drives no output from
// them and its main loop does not tick them).
#include <cstring>
#include <string>

#include "app/app_shared.h"
#include "board/board.h"
#include "common/log.h"
#include "quickRun/quickRun.h"

namespace {

const char* gw_sn() {
    static thread_local std::string sn;
    sn.assign(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    return sn.c_str();
}

void log_line(const char* text) { LOG_DEBUG("%s", text); }

}  // namespace

void quickRun_gloable_init() {
    quick_run_ops_t ops{};
    ops.db_path = "/quickRun.db";
    ops.executes = false;
    ops.gw_sn = gw_sn;
    ops.log = log_line;
    quickRun_gloable_init(ops);
}
