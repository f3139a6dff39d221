/*
 * Gives a test its own directory under /tmp as the process-wide root; the destructor resets that
 * root to empty, not to an earlier one, so instances must not overlap.
 */
#include "testutil/temp_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace fs = std::filesystem;

TempRoot::TempRoot() {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/orv-unit-XXXXXX";
    char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp/orv-unit-fallback";
    plat_set_root(dir_);
}

TempRoot::~TempRoot() {
    plat_set_root("");
    // With an error code, remove_all does not throw file-system errors out of the destructor.
    std::error_code ec;
    if (!getenv("ORV_UNIT_KEEP")) fs::remove_all(dir_, ec);
}

void TempRoot::write(const std::string& abs, const std::string& text) const {
    // ofstream does not create missing parent directories.
    fs::create_directories(fs::path(path(abs)).parent_path());
    std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << text;
}

std::string TempRoot::read(const std::string& abs) const {
    std::ifstream in(path(abs), std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& abs) const { return fs::exists(path(abs)); }

void TempRoot::mkdir(const std::string& abs) const { fs::create_directories(path(abs)); }
