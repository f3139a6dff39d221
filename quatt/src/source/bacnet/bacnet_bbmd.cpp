// The BBMD's host name, looked up off the BACnet service thread: a resolver that never answers
// would otherwise hold every BACnet service for its whole timeout on each pass.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "bacnet/bacnet.h"
#include "common/log.h"

namespace {

constexpr uint64_t kFirstRetryMs = 1000;
constexpr uint64_t kLongestRetryMs = 60000;
// A first lookup of a name is waited for this long, so a resolver that answers at once registers
// at once (an activation is answered by whether the registration went out).
constexpr uint64_t kFirstWaitMs = 250;

struct bbmd_lookup_t {
    std::mutex mutex;
    std::condition_variable done;
    std::string name;          // the name the state is about
    uint32_t generation = 0;   // grows with each new name: a lookup of an older one is ignored
    bool running = false;
    bool resolved = false;
    uint8_t address[4] = {0, 0, 0, 0};
    uint64_t retryAtMs = 0;    // after a failed lookup, no new one before this
    uint64_t retryMs = 0;      // the current back-off
    uint32_t failures = 0;     // failed lookups of this name since it last resolved
    uint32_t failuresLogged = 0;
};

// Never destroyed: a lookup still blocked in the resolver when the process ends finds it there.
bbmd_lookup_t& state() {
    static bbmd_lookup_t* s = new bbmd_lookup_t;
    return *s;
}

void lookup(std::string name, uint32_t generation) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res;
    uint8_t address[4] = {0, 0, 0, 0};
    if (ok) memcpy(address, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, 4);
    if (res) freeaddrinfo(res);
    bbmd_lookup_t& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (generation != s.generation) return;
    s.running = false;
    if (ok) {
        memcpy(s.address, address, 4);
        s.resolved = true;
        s.failures = 0;
        s.failuresLogged = 0;
        s.retryMs = 0;
    } else {
        // A failed refresh keeps the address that worked.
        ++s.failures;
        s.retryMs = s.retryMs ? std::min(s.retryMs * 2, kLongestRetryMs) : kFirstRetryMs;
        s.retryAtMs = bacnet_monotonic_ms() + s.retryMs;
    }
    s.done.notify_all();
}

// Under the state's lock.
bool start_lookup(bbmd_lookup_t& s) {
    try {
        std::thread(lookup, s.name, s.generation).detach();
    } catch (const std::system_error&) {
        return false;
    }
    s.running = true;
    return true;
}

}  // namespace

bool bacnet_bbmd_address(const char* name, uint64_t now, uint8_t address[4]) {
    bbmd_lookup_t& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    bool first = false;
    if (s.name != name) {
        s.name = name;
        ++s.generation;
        s.running = s.resolved = false;
        s.retryAtMs = s.retryMs = 0;
        s.failures = s.failuresLogged = 0;
        first = true;
    }
    if (s.resolved) {
        memcpy(address, s.address, 4);
        // Each registration looks the name up again for the next one.
        if (!s.running) start_lookup(s);
        return true;
    }
    if (s.failures != s.failuresLogged) {
        s.failuresLogged = s.failures;
        LOG_INFO("BACnet BBMD host %s not resolved (%u tries), next try in %llu ms", s.name.c_str(), s.failures,
                 static_cast<unsigned long long>(s.retryMs));
    }
    if (s.running || now < s.retryAtMs || !start_lookup(s)) return false;
    if (first) s.done.wait_for(lock, std::chrono::milliseconds(kFirstWaitMs), [&] { return !s.running; });
    if (!s.resolved) return false;
    memcpy(address, s.address, 4);
    return true;
}
