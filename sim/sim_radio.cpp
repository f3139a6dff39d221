// The RF radio module and its remote nodes (see sim_radio.h).
#include "sim/sim_radio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/sim_mcu.h"

namespace orvsim {

namespace {

uint64_t mono_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Both directions use this length: on_input waits for so many bytes after an A5, and answer cuts
// or pads its frame to it.
constexpr size_t kFrame = 10;
// Applies only while no CR LF has been found. Once more than 64 unfinished bytes have gathered,
// on_input logs and drops them, so the buffer cannot grow without end.
constexpr size_t kMaxLine = 64;

// The answer type of the radio search for a gear, by its colour kind.
uint8_t search_type(const ControlGear& g) {
    // The colour tests compare the whole feature byte, not single bits, so a gear with 0x03
    // matches neither and is judged by its channel count.
    if (g.device_type != 8) return 0xA0;
    if (g.colour_features == 0x02) return 0xA2;
    if (g.colour_features == 0x01) return 0xA1;
    if (g.rgbwaf_channels() >= 4) return 0xA3;
    return 0xA0;
}

// Linear share of 254, rounded by the added 127: 254 gives 100, 127 gives 50 and level 1 gives 0.
uint8_t percent_of(uint8_t arc) { return static_cast<uint8_t>((arc * 100 + 127) / 254); }

}  // namespace

// Time zero is taken here, not in start, so the times in the transcript count from construction.
RadioModule::RadioModule(std::string link, std::string entry_code)
    : link_(std::move(link)), code_(std::move(entry_code)), t0_ms_(mono_ms()) {}

// The thread has to be joined before the members go, since destroying a joinable std::thread ends
// the program.
RadioModule::~RadioModule() { stop(); }

uint64_t RadioModule::now_ms() const { return mono_ms() - t0_ms_; }

void RadioModule::set_nodes(std::map<uint16_t, DaliBus> nodes) {
    std::lock_guard<std::mutex> lk(mu_);
    nodes_ = std::move(nodes);
}

void RadioModule::set_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(mu_);
    sink_ = std::move(sink);
}

bool RadioModule::start(std::string* error) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (running_) return true;
        if (!open_linked_pty(link_, &master_, &slave_, error)) return false;
        record("-- radio module on " + link_);
    }
    // Must be set before the thread begins, because run leaves its loop as soon as it reads false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void RadioModule::stop() {
    // The exchange lets only one caller join. The mutex is not held here because run needs it to
    // finish its current pass.
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
    hangup();
}

// Returns the line to its starting state: partial input and AT mode are dropped, so the next pty
// begins in data mode. The destination is kept. lstat looks at the link itself, so an ordinary
// file at that path is left alone.
void RadioModule::hangup() {
    std::lock_guard<std::mutex> lk(mu_);
    struct stat st{};
    if (lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link_.c_str());
    if (master_ >= 0) {
        close(master_);
        record("-- hung up");
    }
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
    in_.clear();
    at_mode_ = false;
}

// Works only after a hangup; an open line returns false. A running reader thread finds the new
// descriptor on its next pass and needs no restart.
bool RadioModule::replug() {
    std::lock_guard<std::mutex> lk(mu_);
    if (master_ >= 0) return false;
    if (!open_linked_pty(link_, &master_, &slave_, nullptr)) return false;
    record("-- plugged in");
    return true;
}

void RadioModule::set_silent(bool silent) {
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = silent;
}

uint16_t RadioModule::destination() const {
    std::lock_guard<std::mutex> lk(mu_);
    return destination_;
}

// The callback runs with mu_ held, so the node cannot change under it, but it must not call a
// method that locks the mutex again. now_ms takes no lock and may be used.
bool RadioModule::with_node(uint16_t node, const std::function<void(DaliBus&, uint64_t)>& f) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return false;
    f(it->second, now_ms());
    return true;
}

std::vector<RadioLine> RadioModule::transcript() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
}

size_t RadioModule::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The predicate gets a copy of the transcript and runs without the lock, so it may call other
// methods of the module. The last test after the deadline means that even a timeout of 0 checks
// once.
bool RadioModule::wait_for(const std::function<bool(const std::vector<RadioLine>&)>& pred, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred(transcript())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(transcript());
}

// The caller holds mu_, and so does the sink while it runs: a sink that calls a locking method of
// this module would deadlock.
void RadioModule::record(const std::string& text) {
    lines_.push_back({now_ms(), text});
    if (sink_) sink_("RF " + text);
}

// Needs mu_ held. Bytes for a hung-up line are dropped without a note, though the callers have
// already recorded their "<<" line.
void RadioModule::out(const Bytes& b) {
    if (master_ < 0 || b.empty()) return;
    if (write(master_, b.data(), b.size()) < 0) record("-- write failed: " + std::string(strerror(errno)));
}

void RadioModule::send_raw(const Bytes& bytes, const std::string& note) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!note.empty()) record("-- " + note);
    record("<< " + hex(bytes));
    out(bytes);
}

// Builds one ten-byte answer, cutting surplus data and filling the rest with FF. Gear 3 at level
// 254 without failures is reported by status_of as 5A 00 03 04 FE FF FF FF FF FF.
void RadioModule::answer(uint8_t type, uint8_t addr, const Bytes& rest) {
    Bytes f{0x5A, type, addr};
    for (uint8_t b : rest) {
        if (f.size() == kFrame) break;
        f.push_back(b);
    }
    while (f.size() < kFrame) f.push_back(0xFF);
    record("<< " + hex(f));
    out(f);
}

void RadioModule::status_of(const ControlGear& g, uint64_t now) {
    const uint8_t level = g.level_at(now);
    // The DALI status byte: bit 0 gear failure, bit 1 lamp failure, bit 2 lamp arc power on.
    const uint8_t status = static_cast<uint8_t>((g.gear_failure ? 1 : 0) | (g.lamp_failure ? 2 : 0) | (level ? 4 : 0));
    answer(0x00, g.short_addr, {status, level});
}

// Takes the node from the argument, not from destination_, and sends even while the module is set
// silent.
bool RadioModule::report_status(uint16_t node, uint8_t short_addr) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return false;
    ControlGear* g = it->second.find(short_addr);
    if (!g) return false;
    record("-- node " + std::to_string(node) + " reports gear " + std::to_string(short_addr));
    status_of(*g, now_ms());
    return true;
}

void RadioModule::run() {
    while (running_) {
        int fd;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // The descriptor is copied so that poll can wait without the mutex. The 20 ms limit
            // keeps stop from waiting long for the thread.
            fd = master_;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1 || !(p.revents & POLLIN)) continue;
        uint8_t buf[512];
        std::lock_guard<std::mutex> lk(mu_);
        // The line may have been hung up or replugged during the poll. Reading the old descriptor
        // then could fail, or block with the mutex held.
        if (master_ != fd) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        in_.insert(in_.end(), buf, buf + n);
        on_input();
    }
}

// Takes as many complete lines and frames from in_ as it holds; a return leaves an unfinished one
// there for the next read. In AT mode even an A5 counts as text.
void RadioModule::on_input() {
    while (!in_.empty()) {
        if (at_mode_ || in_[0] == '#') {
            size_t end = std::string::npos;
            for (size_t i = 0; i + 1 < in_.size(); ++i)
                if (in_[i] == '\r' && in_[i + 1] == '\n') {
                    end = i;
                    break;
                }
            if (end == std::string::npos) {
                if (in_.size() > kMaxLine) {
                    record("?? " + hex(in_));
                    in_.clear();
                }
                return;
            }
            const std::string line(in_.begin(), in_.begin() + static_cast<long>(end));
            in_.erase(in_.begin(), in_.begin() + static_cast<long>(end + 2));
            on_text(line);
            continue;
        }
        if (in_[0] == 0xA5) {
            if (in_.size() < kFrame) return;
            Bytes f(in_.begin(), in_.begin() + kFrame);
            in_.erase(in_.begin(), in_.begin() + kFrame);
            record(">> " + hex(f));
            on_frame(f.data());
            continue;
        }
        // The first byte is known to start nothing, so at least one is removed on each pass. With
        // 00 13 A5, two bytes are logged as noise and the A5 stays to begin a frame.
        size_t k = 1;
        while (k < in_.size() && in_[k] != 0xA5 && in_[k] != '#') ++k;
        record("?? " + hex(in_.data(), k));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(k));
    }
}

void RadioModule::on_text(const std::string& line) {
    const Bytes ok{'O', 'K', '\r', '\n'}, err{'E', 'R', 'R', 'O', 'R', '\r', '\n'};
    if (!at_mode_) {
        // A wrong code gets no answer and leaves the module in data mode. The log line leaves the
        // code out in both cases.
        if (line == "###" + code_) {
            at_mode_ = true;
            record("AT> ### (entry code accepted)");
            if (!silent_) out(ok);
        } else {
            record("AT> ### (wrong entry code)");
        }
        return;
    }
    record("AT> " + line);
    unsigned v = 0;
    char tail = 0;
    // The trailing %c catches anything after the number: "0x12" converts one item and passes,
    // "0x12z" converts two and is answered with ERROR, as is a value above 0xFFFF.
    if (std::sscanf(line.c_str(), "AT+DstAddr=0x%x%c", &v, &tail) == 1 && v <= 0xFFFF) {
        destination_ = static_cast<uint16_t>(v);
        if (!silent_) out(ok);
    } else if (line == "AT+EXIT") {
        at_mode_ = false;
        if (!silent_) out(ok);
    } else if (!silent_) {
        out(err);
    }
}

void RadioModule::on_frame(const uint8_t* f) {
    auto it = nodes_.find(destination_);
    if (it == nodes_.end()) {
        record("-- no node " + std::to_string(destination_) + " answers");
        return;
    }
    if (silent_) return;
    DaliBus& bus = it->second;
    const uint64_t now = now_ms();
    // The address byte sits between the two command bytes: A5 02 FF 00 FE is command 0x0200 to
    // address FF with v[0] = FE.
    const uint16_t cmd = static_cast<uint16_t>(f[1] << 8 | f[3]);
    const uint8_t addr = f[2];
    const uint8_t* v = f + 4;
    // Address FF means all gear, so the DALI_MASK test is needed to keep gear without a short
    // address out of a broadcast.
    auto addressed = [&](const ControlGear& g) {
        return g.short_addr != DALI_MASK && !g.unplugged && (addr == 0xFF || g.short_addr == addr);
    };
    // Only the high byte selects the search. Each gear sends two frames, its type and then its
    // serial.
    if (f[1] == 0xA0) {  // the radio search
        for (const ControlGear& g : bus.gear) {
            if (g.short_addr == DALI_MASK || g.unplugged) continue;
            const uint8_t t = search_type(g);
            const uint8_t level = g.level_at(now);
            if (t == 0xA0)
                answer(t, g.short_addr,
                       {0xFF, percent_of(level), g.max_level, g.min_level, static_cast<uint8_t>(g.fade_time << 4),
                        g.power_on_level, g.system_failure_level});
            else if (t == 0xA2)
                answer(t, g.short_addr, {static_cast<uint8_t>(g.tc >> 8), static_cast<uint8_t>(g.tc)});
            else if (t == 0xA1)
                answer(t, g.short_addr,
                       {static_cast<uint8_t>(g.x >> 8), static_cast<uint8_t>(g.x), static_cast<uint8_t>(g.y >> 8),
                        static_cast<uint8_t>(g.y)});
            else
                answer(t, g.short_addr, {g.rgbwaf[0], g.rgbwaf[1], g.rgbwaf[2], g.rgbwaf[3]});
            // The first serial byte sent takes the place of the address, so the receiver can match
            // this frame to its gear only by the order: it follows that gear's type frame.
            answer(0xB2, g.serial[6], Bytes(g.serial.begin() + 7, g.serial.end()));
        }
        // Sent even when no gear answered, so the gateway can tell an empty node from a silent
        // one.
        answer(0xAF, 0xFF, {});
        return;
    }
    switch (cmd) {
        case 0x0200:  // level (direct arc power)
            // The bus wants the DALI address byte, with the short address shifted up one bit: 5
            // becomes 0x0A, and a broadcast becomes 0xFE.
            bus.forward(addr == 0xFF ? 0xFE : static_cast<uint8_t>(addr * 2), v[0], now);
            for (const ControlGear& g : bus.gear)
                if (addressed(g)) status_of(g, now);
            return;
        case 0x0301:  // presence
            for (const ControlGear& g : bus.gear)
                if (addressed(g)) answer(0x01, g.short_addr, {0xFF});
            return;
        default: break;
    }
    if (f[1] != 0x01) {
        record("-- command " + hex(f, 4) + " not understood");
        return;
    }
    for (ControlGear& g : bus.gear) {
        if (!addressed(g)) continue;
        switch (cmd) {
            case 0x0101: g.max_level = v[0]; break;
            case 0x0102: g.min_level = v[0]; break;
            case 0x0105: g.fade_time = static_cast<uint8_t>(v[0] & 0x0F); break;
            case 0x0108:
                // Group and scene numbers run from 0 to 15. A larger one changes nothing but is
                // still acknowledged below, as is an unknown 0x01xx command. Group 3 sets bit
                // 0x0008.
                if (v[0] < 16) g.groups = static_cast<uint16_t>(g.groups | (1u << v[0]));
                break;
            case 0x010F:
                // DALI_MASK as the stored level means that the gear is not part of the scene.
                if (v[0] < 16) g.scenes[v[0]] = DALI_MASK;
                break;
            case 0x0135:
                if (v[0] < 16) g.scenes[v[0]] = v[1];
                break;
            default: break;
        }
        answer(0x80, g.short_addr, {});
    }
}

}  // namespace orvsim
