// Path root seam: one place that decides where absolute paths really live.
#include "platform/paths.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_root_mutex;
std::string g_root;
bool g_root_loaded = false;

std::string normalised(std::string_view root) {
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}
}  // namespace

std::string plat_root() {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    if (!g_root_loaded) {
        const char* env = std::getenv("ORVANTIK_ROOT");
        g_root = normalised(env ? env : "");
        g_root_loaded = true;
    }
    return g_root;
}

void plat_set_root(std::string_view root) {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = normalised(root);
    g_root_loaded = true;
}

std::string plat_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::string(path);
    std::string root = plat_root();
    if (root.empty()) return std::string(path);
    // A path already inside the root (passed through twice) is not prefixed again.
    if (path.size() >= root.size() && path.substr(0, root.size()) == root &&
        (path.size() == root.size() || path[root.size()] == '/'))
        return std::string(path);
    return root + std::string(path);
}
