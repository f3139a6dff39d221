// The simulated MCU: pseudo-terminal, frame protocol, DALI buses, transcript and injections.
#include "sim/sim_mcu.h"
#include "dali/mcu_cmd.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/sim_view.h"

namespace orvsim {

namespace {

// Plays the MCU at the far end of the gateway's serial line. A thread reads the pseudo-terminal
// and feeds the decoder; each complete frame is recorded and goes to the DALI or the maintenance
// handlers, which act on the described buses and answer at once or through the pending queue.
// Other threads inject events, faults and line failures through the public methods. Lines, buses,
// queue and transcript are shared under the recursive mutex mu_, so a method holding it may call
// another that takes it. Load the description and set options before start; stop joins the thread
// before closing anything.
uint64_t mono_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The speed constants are codes and not rates, so they need a table. A speed not listed gives 0,
// the value line_baud also returns when there is no line.
int baud_of(speed_t s) {
    switch (s) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        case B1000000: return 1000000;
        case B1500000: return 1500000;
        default: return 0;
    }
}

void mkdirs(const std::string& dir) {
    // Makes each parent in turn: "/tmp/r/dev" gives /tmp, /tmp/r and /tmp/r/dev. Starting at 1
    // skips the root slash. Errors are ignored because a directory that exists is one of them; a
    // real failure shows when the link is made.
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0755);
    }
}

std::string dir_of(const std::string& path) {
    size_t s = path.rfind('/');
    // A plain name lies in the current directory. A name directly under the root gives an empty
    // text, for which mkdirs does nothing.
    return s == std::string::npos ? "." : path.substr(0, s);
}

// Lets a unique_ptr free the whole JSON tree on each of the early returns in load_json.
struct JsonDel {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Reads an optional number. A missing key is a success and leaves *out alone, so callers put their
// default there first; a value such as 1.5 or one outside lo to hi fails with a message. The range
// is tested before the cast, since converting a double that does not fit an int is undefined.
bool json_int(const cJSON* obj, const char* key, int lo, int hi, int* out, std::string* err) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v) return true;
    if (!cJSON_IsNumber(v) || v->valuedouble < lo || v->valuedouble > hi ||
        v->valuedouble != static_cast<double>(static_cast<int>(v->valuedouble))) {
        *err = std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
        return false;
    }
    *out = v->valueint;
    return true;
}

}  // namespace

// *out changes only when the word is known, so a caller keeps its old mode on failure.
bool parse_ack_mode(const std::string& s, AckMode* out) {
    if (s == "immediate") *out = AckMode::Immediate;
    else if (s == "late") *out = AckMode::Late;
    else if (s == "short") *out = AckMode::Short;
    else if (s == "none") *out = AckMode::None;
    else return false;
    return true;
}

// The decoder is built from opt_ because options has already been moved from. This needs opt_ to
// be initialised before decoder_.
Simulator::Simulator(SimOptions options) : opt_(std::move(options)), decoder_(opt_.variant) {
    t0_ns_ = mono_ns();
    if (!opt_.radio.empty()) {
        radio_ = std::make_unique<RadioModule>(opt_.radio, ORV_RF_ENTRY_CODE);
        radio_->set_sink([this](const std::string& line) {
            // record writes to the shared transcript and log, so a line from the radio module
            // takes the lock as the other callers do.
            std::lock_guard<std::recursive_mutex> lk(mu_);
            record(line);
        });
    }
}

// The thread uses this object, so it must have ended before the members go. A second stop after an
// explicit one finds nothing left to close.
Simulator::~Simulator() { stop(); }

// Milliseconds since construction. Due times in the queue, bus timing and transcript stamps all
// use this scale.
uint64_t Simulator::now_ms() const { return (mono_ns() - t0_ns_) / 1000000u; }

bool Simulator::load_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return load_json(ss.str(), error);
}

// One gear of a bus description; ch and the bus give the defaults (serial) and the checks.
bool gear_from_json(const cJSON* gj, int ch, bool duplicates, DaliBus& bus, ControlGear* out,
                    std::string* error) {
    // *out is filled step by step, so after a false return it may be half done; the callers then
    // drop it.
    ControlGear& g = *out;
    g = ControlGear{};
    // Values for keys that are missing. 255 stands for a gear without a short address, which the
    // description cannot give as a number since "short" ends at 63.
    int sa = 255, type = 6, level = 254, mn = 1, mx = 254, pm = 1, ft = 0, tc = 250, tcc = 153, tcw = 370;
    int rnd = 0xFFFFFF;  // "random": the gear's random address (gear sharing one answer as one)
    if (!json_int(gj, "short", 0, 63, &sa, error) || !json_int(gj, "type", 0, 255, &type, error) ||
        !json_int(gj, "level", 0, 254, &level, error) || !json_int(gj, "min", 1, 254, &mn, error) ||
        !json_int(gj, "max", 1, 254, &mx, error) || !json_int(gj, "phys_min", 1, 254, &pm, error) ||
        !json_int(gj, "fade_time", 0, 15, &ft, error) || !json_int(gj, "tc", 1, 65534, &tc, error) ||
        !json_int(gj, "tc_coolest", 1, 65534, &tcc, error) ||
        !json_int(gj, "tc_warmest", 1, 65534, &tcw, error) || !json_int(gj, "random", 0, 0xFFFFFE, &rnd, error))
        return false;
    if (type != 1 && type != 6 && type != 8) {
        *error = "gear \"type\" must be 1, 6 or 8";
        return false;
    }
    // With min 100 and phys_min 170 the gear is refused, because its lowest level would lie below
    // what it can physically do.
    if (mn > mx || pm > mn || tcc > tcw) {
        *error = "gear limits out of order (phys_min <= min <= max, tc_coolest <= tc_warmest)";
        return false;
    }
    // bus holds the gear read so far, so the second of two equal addresses is the one reported.
    // Gear without a short address is not compared.
    if (sa != 255 && !duplicates && bus.find(static_cast<uint8_t>(sa))) {
        *error = "short address " + std::to_string(sa) + " used twice on channel " + std::to_string(ch);
        return false;
    }
    if (const cJSON* n = cJSON_GetObjectItemCaseSensitive(gj, "name"); cJSON_IsString(n)) g.name = n->valuestring;
    // Colour type of device type 8 gear: "tc" (default), "xy", "rgb", "rgbw", "rgbwa".
    if (const cJSON* c = cJSON_GetObjectItemCaseSensitive(gj, "colour"); cJSON_IsString(c)) {
        const std::string kind = c->valuestring;
        // The low bits mark colour temperature and xy; for the RGB kinds the number of channels
        // sits in the top three bits, so rgbw is 4 << 5 = 0x80. The status read tests these same
        // bits to choose which colour bytes to send.
        if (kind == "tc") g.colour_features = 0x02;
        else if (kind == "xy") g.colour_features = 0x01;
        else if (kind == "rgb") g.colour_features = 3 << 5;
        else if (kind == "rgbw") g.colour_features = 4 << 5;
        else if (kind == "rgbwa") g.colour_features = 5 << 5;
        else {
            *error = "gear \"colour\" must be tc, xy, rgb, rgbw or rgbwa";
            return false;
        }
    }
    // The casts lose nothing, since each value has passed its range check above.
    g.short_addr = static_cast<uint8_t>(sa);
    g.random_addr = static_cast<uint32_t>(rnd);
    g.device_type = static_cast<uint8_t>(type);
    g.min_level = static_cast<uint8_t>(mn);
    g.max_level = static_cast<uint8_t>(mx);
    g.phys_min = static_cast<uint8_t>(pm);
    g.fade_time = static_cast<uint8_t>(ft);
    // All three levels start equal, so the gear begins at rest and not in a fade.
    g.actual = g.fade_to = g.fade_from = static_cast<uint8_t>(level);
    g.tc = static_cast<uint16_t>(tc);
    // The limits in force and the physical ones start out the same.
    g.tc_coolest = g.tc_phys_coolest = static_cast<uint16_t>(tcc);
    g.tc_warmest = g.tc_phys_warmest = static_cast<uint16_t>(tcw);
    const cJSON* gr = cJSON_GetObjectItemCaseSensitive(gj, "groups");
    const cJSON* gi = nullptr;
    // The loop macro accepts a null list, so a missing "groups" leaves the gear in no group.
    cJSON_ArrayForEach(gi, gr) {
        if (!cJSON_IsNumber(gi) || gi->valueint < 0 || gi->valueint > 15) {
            *error = "groups are numbers from 0 to 15";
            return false;
        }
        // One bit for each group: groups 0 and 3 give 0x0009.
        g.groups = static_cast<uint16_t>(g.groups | (1u << gi->valueint));
    }
    const cJSON* sc = cJSON_GetObjectItemCaseSensitive(gj, "scenes");
    const cJSON* si = nullptr;
    cJSON_ArrayForEach(si, sc) {
        // Scenes are an object such as {"3": 128}, and the macro walks its members. An array has
        // no keys, so it fails here; *end catches a key with something after the digits, such as
        // "3x".
        char* end = nullptr;
        long n = si->string ? std::strtol(si->string, &end, 10) : -1;
        if (!si->string || *end || n < 0 || n > 15 || !cJSON_IsNumber(si) || si->valueint < 0 ||
            si->valueint > 255) {
            *error = "scenes map \"0\"..\"15\" to levels 0..255";
            return false;
        }
        // A level of 255 is allowed because DALI uses it, as MASK, for a scene the gear takes no
        // part in.
        g.scenes[static_cast<size_t>(n)] = static_cast<uint8_t>(si->valueint);
    }
    if (const cJSON* lf = cJSON_GetObjectItemCaseSensitive(gj, "lamp_failure"); cJSON_IsTrue(lf))
        g.lamp_failure = true;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(gj, "emergency_lamp_failure"))) g.em.lamp_failed = true;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(gj, "battery_failure"))) g.em.battery_failed = true;
    // Zero, a negative number or a value of another kind leaves the duration that ControlGear
    // starts with.
    if (const cJSON* tm = cJSON_GetObjectItemCaseSensitive(gj, "test_ms"); cJSON_IsNumber(tm) && tm->valueint > 0)
        g.em.test_ms = static_cast<uint64_t>(tm->valueint);
    // "serial" has three forms: false for gear without one, 28 digits for a given one, and left
    // out for one made up from channel and position.
    if (cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(gj, "serial"))) {
        g.has_serial = false;
    } else if (const cJSON* sn = cJSON_GetObjectItemCaseSensitive(gj, "serial"); sn) {
        const char* t = cJSON_IsString(sn) ? sn->valuestring : nullptr;
        bool ok = t && std::strlen(t) == 28;
        // Two digits make one byte, so the 28 digits fill the 14 bytes. The loop ends at the first
        // pair that is not hexadecimal.
        for (size_t i = 0; ok && i < 14; ++i) {
            unsigned v = 0;
            ok = std::sscanf(t + 2 * i, "%2x", &v) == 1;
            g.serial[i] = static_cast<uint8_t>(v);
        }
        if (!ok) {
            *error = "gear \"serial\" is 28 hexadecimal digits";
            return false;
        }
    } else {
        // A serial of its own for every gear: channel, position on the bus.
        g.serial[12] = static_cast<uint8_t>(ch);
        // The gear is not in the list yet, so the first one gets 1: the first gear on channel 2
        // ends in 02 01.
        g.serial[13] = static_cast<uint8_t>(bus.gear.size() + 1);
    }
    return true;
}

// Reads and checks the whole description into local values and takes them over at the end. A
// mistake anywhere therefore leaves the buses and options as they were.
bool Simulator::load_json(const std::string& text, std::string* error) {
    std::unique_ptr<cJSON, JsonDel> root(cJSON_Parse(text.c_str()));
    if (!root || !cJSON_IsObject(root.get())) {
        *error = "bus description is not a JSON object";
        return false;
    }
    const cJSON* r = root.get();
    // The options in force are the defaults, so a description without these keys changes nothing
    // there.
    int baud = opt_.baud;
    if (!json_int(r, "baud", 0, 4000000, &baud, error)) return false;
    if (baud != 115200 && baud != 1500000) {
        *error = "\"baud\" must be 115200 or 1500000";
        return false;
    }
    int major = opt_.ver_major, minor = opt_.ver_minor;
    if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(r, "version")) {
        unsigned a = 0, b = 0;
        // Catches text after the number: "1.27" fills two values and passes, "1.27b" fills three
        // and is refused.
        char tail = 0;
        if (!cJSON_IsString(v) || std::sscanf(v->valuestring, "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) {
            *error = "\"version\" must look like \"1.27\"";
            return false;
        }
        major = static_cast<int>(a);
        minor = static_cast<int>(b);
    }
    AckConfig ack = opt_.ack;
    if (const cJSON* a = cJSON_GetObjectItemCaseSensitive(r, "ack")) {
        if (const cJSON* m = cJSON_GetObjectItemCaseSensitive(a, "mode")) {
            if (!cJSON_IsString(m) || !parse_ack_mode(m->valuestring, &ack.mode)) {
                *error = "\"ack.mode\" must be immediate, late, short or none";
                return false;
            }
        }
        // Held as int for the range checks and narrowed afterwards; missing keys keep the present
        // setting.
        int f = ack.free, sf = ack.short_free, d = ack.delay_ms;
        if (!json_int(a, "free", 0, 65535, &f, error) || !json_int(a, "short_free", 0, 65535, &sf, error) ||
            !json_int(a, "delay_ms", 0, 60000, &d, error))
            return false;
        ack.free = static_cast<uint16_t>(f);
        ack.short_free = static_cast<uint16_t>(sf);
        ack.delay_ms = d;
    }
    std::map<uint8_t, DaliBus> buses;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(r, "buses");
    if (list && !cJSON_IsArray(list)) {
        *error = "\"buses\" must be an array";
        return false;
    }
    const cJSON* b = nullptr;
    cJSON_ArrayForEach(b, list) {
        // -1 is outside the allowed range, so it still being there means the key was missing.
        int ch = -1;
        if (!json_int(b, "channel", 0, 255, &ch, error)) return false;
        if (ch < 0) {
            *error = "every bus needs a \"channel\"";
            return false;
        }
        if (buses.count(static_cast<uint8_t>(ch))) {
            *error = "channel " + std::to_string(ch) + " is described twice";
            return false;
        }
        // Creates the bus in the map and fills it in place. References into a std::map stay valid
        // when more buses are added.
        DaliBus& bus = buses[static_cast<uint8_t>(ch)];
        // A bus may be described with gear sharing a short address, as found after a bad install.
        const bool duplicates = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(b, "duplicates"));
        // The MCU of this bus reports presence changes (0x1401) on its own.
        bus.presence_reports = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(b, "presence"));
        const cJSON* gl = cJSON_GetObjectItemCaseSensitive(b, "gear");
        const cJSON* gj = nullptr;
        cJSON_ArrayForEach(gj, gl) {
            ControlGear g;
            // The bus is passed along with the gear added so far, which the address check and the
            // made-up serial both depend on.
            if (!gear_from_json(gj, ch, duplicates, bus, &g, error)) return false;
            bus.gear.push_back(g);
        }
        const cJSON* il = cJSON_GetObjectItemCaseSensitive(b, "inputs");
        const cJSON* ij = nullptr;
        cJSON_ArrayForEach(ij, il) {
            InputDevice d;
            int sa = 255;
            if (!json_int(ij, "short", 0, 63, &sa, error)) return false;
            d.short_addr = static_cast<uint8_t>(sa);
            const cJSON* inst = cJSON_GetObjectItemCaseSensitive(ij, "instances");
            const cJSON* t = nullptr;
            cJSON_ArrayForEach(t, inst) {
                if (!cJSON_IsNumber(t) || t->valueint < 1 || t->valueint > 4) {
                    *error = "input \"instances\" are types 1 to 4";
                    return false;
                }
                d.instances.push_back(static_cast<uint8_t>(t->valueint));
            }
            // DALI-2 numbers the instances of a device from 0 to 31, hence the limit of 32.
            if (d.instances.empty() || d.instances.size() > 32) {
                *error = "an input device has 1 to 32 instances";
                return false;
            }
            // inst runs parallel to instances: the same index means the same instance in both.
            for (uint8_t type : d.instances) {
                InputInstance i;
                i.type = type;
                d.inst.push_back(i);
            }
            d.serial[11] = 0xD2;  // input devices: their own serial range
            d.serial[12] = static_cast<uint8_t>(ch);
            d.serial[13] = static_cast<uint8_t>(bus.inputs.size() + 1);
            if (cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(ij, "serial"))) d.has_serial = false;
            if (const cJSON* n = cJSON_GetObjectItemCaseSensitive(ij, "name"); cJSON_IsString(n)) d.name = n->valuestring;
            bus.inputs.push_back(d);
        }
    }
    // Remote nodes of the radio module: {"node": 5..255, "gear": [...]} each.
    std::map<uint16_t, DaliBus> nodes;
    const cJSON* rl = cJSON_GetObjectItemCaseSensitive(r, "radio");
    if (rl && !cJSON_IsArray(rl)) {
        *error = "\"radio\" must be an array";
        return false;
    }
    const cJSON* nj = nullptr;
    cJSON_ArrayForEach(nj, rl) {
        int node = -1;
        if (!json_int(nj, "node", 5, 255, &node, error)) return false;
        // Covers a missing "node", which leaves -1, and a number already used. The order matters,
        // since -1 must not reach the cast.
        if (node < 0 || nodes.count(static_cast<uint16_t>(node))) {
            *error = "every radio node needs a \"node\" of its own";
            return false;
        }
        DaliBus& bus = nodes[static_cast<uint16_t>(node)];
        const cJSON* gj = nullptr;
        cJSON_ArrayForEach(gj, cJSON_GetObjectItemCaseSensitive(nj, "gear")) {
            ControlGear g;
            // The node number takes the place of the channel in messages and made-up serials, and
            // gear sharing a short address is refused.
            if (!gear_from_json(gj, node, false, bus, &g, error)) return false;
            g.serial[11] = 0xF5;  // radio gear: their own serial range
            bus.gear.push_back(g);
        }
    }
    // Done after all checks, so a faulty description does not reach the radio module either, and
    // before mu_ is taken, the lock the radio's sink takes for itself. Without a radio module the
    // nodes are checked and then dropped.
    if (radio_) radio_->set_nodes(std::move(nodes));
    // From here on the running thread may be using the old buses, so the exchange happens under
    // the lock.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    opt_.baud = baud;
    opt_.ver_major = static_cast<uint8_t>(major);
    opt_.ver_minor = static_cast<uint8_t>(minor);
    opt_.ack = ack;
    buses_ = std::move(buses);
    return true;
}

// A raw pty whose slave is linked at path; master non-blocking.
bool open_linked_pty(const std::string& path, int* master, int* slave, std::string* error) {
    // Close-on-exec, so a gateway started by the same test process does not inherit the MCU
    // side of the line (a hang-up would never reach it).
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave end cannot be opened until grantpt and unlockpt have been called on the master.
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (error) *error = std::string("pty: ") + strerror(errno);
        if (m >= 0) close(m);
        return false;
    }
    // The name lies in a static buffer of the C library and is needed again for the link, so no
    // other ptsname call may come in between.
    const char* name = ptsname(m);
    // The simulator keeps the slave end open itself. The master then sees no hang-up when the
    // gateway closes the line, and line_baud and stall have a descriptor to work on.
    int s = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (s < 0) {
        if (error) *error = std::string("pty slave: ") + strerror(errno);
        close(m);
        return false;
    }
    // Raw from the start, so nothing is echoed before the gateway configures the line.
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    // A start at 9600 matches neither rate a bus description allows, so frames count as understood
    // only after the gateway has set the speed.
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(s, TCSANOW, &t);
    // Writes to a full line then return EAGAIN, which write_out handles, instead of blocking the
    // thread.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    mkdirs(dir_of(path));
    // symlink does not replace an existing name, so a link from an earlier run or from unplug has
    // to go first.
    unlink(path.c_str());
    if (symlink(name, path.c_str()) != 0) {
        if (error) *error = "link " + path + ": " + strerror(errno);
        close(s);
        close(m);
        return false;
    }
    *master = m;
    *slave = s;
    // The descriptors are handed over only on success; each failure above closes what it had
    // opened.
    return true;
}

bool Simulator::open_pty(std::string* error) { return open_linked_pty(opt_.link, &master_, &slave_, error); }

void Simulator::close_pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    // -1 marks the line as down, the state that write_out, unplug and replug test for.
    master_ = slave_ = -1;
}

// Opens the log, the line and, if wanted, the monitor line and the radio, then starts the thread.
// A second call while running succeeds and does nothing. The new thread may begin at once, but it
// waits for mu_ until this method has returned.
bool Simulator::start(std::string* error) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (running_) return true;
    if (!opt_.log_path.empty()) {
        log_ = std::fopen(opt_.log_path.c_str(), "a");
        if (!log_) {
            if (error) *error = "cannot open log " + opt_.log_path;
            return false;
        }
    }
    if (!open_pty(error)) return false;
    if (!opt_.monitor.empty() && !open_linked_pty(opt_.monitor, &mon_master_, &mon_slave_, error)) {
        close_pty();
        return false;
    }
    // What was opened before is closed again in each failing branch, so the lines do not stay half
    // up.
    if (radio_ && !radio_->start(error)) {
        close_pty();
        monitor_hangup();
        return false;
    }
    // Used to notice programs opening the link while the line is unplugged. Without it the
    // simulator still works, since each use checks for -1.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    note("MCU " + opt_.variant.name + " at " + std::to_string(opt_.baud) + " baud, version " +
         std::to_string(opt_.ver_major) + "." + std::to_string(opt_.ver_minor));
    // Must be set before the thread is made, as run ends as soon as it finds it false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Simulator::stop() {
    // Joined before mu_ is taken: run needs that lock on every turn, so waiting for it with the
    // lock held would not end. The exchange lets just one caller do the join.
    if (running_.exchange(false) && thread_.joinable()) thread_.join();
    if (radio_) radio_->stop();
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // The link goes first: a program that opens it again after the pty is closed must not reach
    // the pty another simulator has been given under the same number meanwhile.
    if (!opt_.link.empty()) {
        // Only a symbolic link is removed; a real file or device under that name stays.
        struct stat st{};
        if (lstat(opt_.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(opt_.link.c_str());
    }
    close_pty();
    monitor_hangup();
    // Still open when the line was unplugged and not plugged in again.
    if (old_master_ >= 0) close(old_master_);
    if (old_slave_ >= 0) close(old_slave_);
    old_master_ = old_slave_ = -1;
    if (inotify_ >= 0) close(inotify_);
    // Closing the inotify descriptor drops its watches, so the watch number goes with it.
    inotify_ = watch_ = -1;
    if (!down_file_.empty()) unlink(down_file_.c_str());
    if (log_) std::fclose(log_);
    log_ = nullptr;
}

// Adds one line to the transcript and, if asked for, to the log file and stdout. mu_ must be held.
// Each line carries the time since construction and the raw steady clock in microseconds, which
// can be compared with other steady times taken on the same machine.
void Simulator::record(const std::string& text) {
    uint64_t ms = now_ms();
    const uint64_t steady_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::steady_clock::now().time_since_epoch())
                                                         .count());
    lines_.push_back({ms, text, steady_us});
    if (log_ || opt_.log_stdout) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm lt{};
        localtime_r(&ts.tv_sec, &lt);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", lt.tm_hour, lt.tm_min, lt.tm_sec,
                      ts.tv_nsec / 1000000);
        if (log_) {
            std::fprintf(log_, "[%s +%llu ms] %s\n", stamp, static_cast<unsigned long long>(ms), text.c_str());
            // Flushed after each line, so the log can be followed while running and is complete if
            // the process is killed.
            std::fflush(log_);
        }
        if (opt_.log_stdout) {
            std::printf("[%s +%llu ms] %s\n", stamp, static_cast<unsigned long long>(ms), text.c_str());
            std::fflush(stdout);
        }
    }
}

void Simulator::note(const std::string& text) { record("-- " + text); }

// Sends all bytes, in several writes if the line takes only part. mu_ must be held, so that two
// frames do not mix on the line. With the line down the bytes are noted and dropped, not kept for
// later.
void Simulator::write_out(const Bytes& b, const std::string& line) {
    if (master_ < 0) {
        note("not sent, line down: " + hex(b));
        return;
    }
    // Recorded before the write, so a failure note follows the line it belongs to.
    record(line);
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = write(master_, b.data() + off, b.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // The line is full because the gateway has not read yet; poll waits for room instead
            // of trying again in a tight loop.
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 50);
        } else {
            note(std::string("write failed: ") + strerror(errno));
            return;
        }
    }
}

// Puts bytes aside until now_ms reaches due; run sends them, checking about every 5 ms. mu_ must
// be held.
void Simulator::schedule(uint64_t due, const Bytes& b, const std::string& line) { pending_.push_back({due, b, line}); }

void Simulator::send_raw(const Bytes& bytes, const std::string& n) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (!n.empty()) note(n);
    write_out(bytes, "<< " + hex(bytes));
}

void Simulator::send_frame_with(uint8_t s1, uint8_t s2, uint16_t cmd, const Bytes& payload) {
    // The handlers call this with the lock already held, which works because mu_ is recursive.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    Bytes f = pack_frame(s1, s2, cmd, payload);
    write_out(f, "<< " + hex(f));
}

void Simulator::send_frame(uint16_t cmd, const Bytes& payload) {
    send_frame_with(opt_.variant.reply_s1, opt_.variant.reply_s2, cmd, payload);
}

// Sends an answer that comes from a bus, with the poll pair for status and background reads and
// the reply pair for others. The set answer delay applies to what passes through here;
// acknowledgements have a delay of their own.
void Simulator::bus_reply(bool poll_pair, uint16_t cmd, const Bytes& payload) {
    Bytes f = poll_pair ? pack_frame(0xA4, 0x4A, cmd, payload)
                        : pack_frame(opt_.variant.reply_s1, opt_.variant.reply_s2, cmd, payload);
    if (answer_delay_ms_ > 0)
        schedule(now_ms() + static_cast<uint64_t>(answer_delay_ms_), f, "<< " + hex(f));
    else
        write_out(f, "<< " + hex(f));
}

// The last two bytes are the kind (3 input device, 2 gear) and the state (2 present, 1 gone): gear
// 5 on channel 0 being unplugged gives 00 00 05 02 01. It goes through bus_reply, so a delayed
// answer queued before it is also sent before it.
void Simulator::presence_report(uint8_t channel, uint8_t short_addr, bool input, bool present) {
    bus_reply(true, 0x1401, Bytes{0x00, channel, short_addr, static_cast<uint8_t>(input ? 3 : 2),
                                  static_cast<uint8_t>(present ? 2 : 1)});
}

bool Simulator::set_plugged(uint8_t channel, bool input, uint8_t short_addr, bool plugged) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    auto it = buses_.find(channel);
    if (it == buses_.end()) return false;
    DaliBus& bus = it->second;
    bool found = false;
    if (input) {
        // The comma makes both assignments part of the if. All devices sharing the address are
        // switched, not just the first.
        for (auto& d : bus.inputs)
            if (d.short_addr == short_addr) d.unplugged = !plugged, found = true;
    } else {
        for (auto& g : bus.gear)
            if (g.short_addr == short_addr) g.unplugged = !plugged, found = true;
    }
    if (!found) return false;
    note(std::string(input ? "input device " : "gear ") + std::to_string(channel) + "/" + std::to_string(short_addr) +
         (plugged ? " plugged in" : " unplugged"));
    // The unasked report needs a bus described with "presence", a line that is up and an MCU that
    // is not silent. The plug state has changed in any case.
    if (bus.presence_reports && master_ >= 0 && !silent_) presence_report(channel, short_addr, input, plugged);
    return true;
}

bool Simulator::set_emergency_fault(uint8_t channel, uint8_t short_addr, bool lamp, bool failed) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    auto it = buses_.find(channel);
    if (it == buses_.end()) return false;
    ControlGear* g = it->second.find(short_addr);
    // Only gear of device type 1 has these faults; for other gear nothing changes and the caller
    // gets false.
    if (!g || g->device_type != 1) return false;
    (lamp ? g->em.lamp_failed : g->em.battery_failed) = failed;
    note("emergency gear " + std::to_string(channel) + "/" + std::to_string(short_addr) + (lamp ? " lamp " : " battery ") +
         (failed ? "failed" : "ok"));
    return true;
}

void Simulator::set_answer_delay(int ms) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Zero or a negative number means answers go out at once.
    answer_delay_ms_ = ms > 0 ? ms : 0;
    note("bus answers after " + std::to_string(answer_delay_ms_) + " ms");
}

void Simulator::send_input_event(uint8_t channel, uint8_t short_addr, uint8_t instance, uint8_t type, uint8_t e1,
                                 uint8_t e2) {
    {
        // The text is kept for the view page only. The lock ends with this block and send_frame
        // takes it again; the frame goes out even if no such device is described.
        std::lock_guard<std::recursive_mutex> lk(mu_);
        auto it = buses_.find(channel);
        if (it != buses_.end())
            for (auto& d : it->second.inputs)
                if (d.short_addr == short_addr) {
                    char text[96];
                    std::snprintf(text, sizeof text, "instance %u, type %u, event %u %u at %.1f s", instance, type, e1,
                                  e2, static_cast<double>(now_ms()) / 1000.0);
                    d.last_event = text;
                }
    }
    send_frame(MCU_CMD_INPUT_EVENT, Bytes{0x00, channel, short_addr, instance, type, 0x00, e1, e2});
}

std::string Simulator::render_view() const {
    // Drawn under the lock, so the page shows all buses at one moment.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return orvsim::render_view(buses_, now_ms(), opt_.variant.name);
}

bool Simulator::send_malformed(const std::string& kind, uint16_t cmd, const Bytes& payload) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Starts from a correct frame and damages one thing, so the gateway's reaction can be put down
    // to that. An unknown kind returns false with nothing sent.
    Bytes f = pack_frame(opt_.variant.reply_s1, opt_.variant.reply_s2, cmd, payload);
    if (kind == "crc") {
        // Six bytes precede the payload, so this is the high CRC byte: index 9 for a payload of 3.
        // An XOR with a value other than 0 is sure to change it.
        f[6 + payload.size()] ^= 0x5A;
    } else if (kind == "end") {
        f[f.size() - 1] = 0x0D;  // 0D 0D in place of 0D 13
    } else if (kind == "length") {
        // The length field now says 1 whatever the payload holds, while the CRC still belongs to
        // the true length.
        f[4] = 0x00;
        f[5] = 0x01;
    } else if (kind == "split") {
        // The bytes are all correct, but the second half follows 30 ms later: a frame of 13 bytes
        // goes out as 6 and then 7. The gateway has to keep the first part until then.
        size_t half = f.size() / 2;
        Bytes a(f.begin(), f.begin() + static_cast<long>(half)), b(f.begin() + static_cast<long>(half), f.end());
        note("split frame");
        write_out(a, "<< " + hex(a));
        schedule(now_ms() + 30, b, "<< " + hex(b));
        return true;
    } else if (kind == "garbage") {
        // A2 and A4 are first bytes of start pairs, but other bytes follow them here. A decoder
        // must give them up and still find the good frame sent right behind.
        Bytes noise{0x00, 0xA2, 0x13, 0x0D, 0xFF, 0xA4, 0x11};
        note("garbage between frames");
        write_out(noise, "<< " + hex(noise));
        write_out(f, "<< " + hex(f));
        return true;
    } else {
        return false;
    }
    note("malformed frame (" + kind + ")");
    write_out(f, "<< " + hex(f));
    return true;
}

void Simulator::set_silent(bool silent) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    silent_ = silent;
    note(silent ? "silent" : "answering");
}

void Simulator::set_ack(const AckConfig& ack) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    opt_.ack = ack;
    // A new setting starts counting its short acknowledgements from zero.
    acks_short_sent_ = 0;
}

AckConfig Simulator::ack() const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return opt_.ack;
}

void Simulator::set_baud(int baud) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Changes what the MCU expects and leaves the terminal's speed alone. on_frame compares the
    // two, so frames are refused until the gateway changes its rate as well.
    opt_.baud = baud;
    note("MCU baud " + std::to_string(baud));
}

void Simulator::stall(bool on) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Stops output at the slave end, the side the gateway writes to. Its bytes back up there and
    // do not reach the master until output is resumed.
    if (slave_ >= 0) tcflow(slave_, on ? TCOOFF : TCOON);
    note(on ? "line output stalled" : "line output resumed");
}

// Makes the link point at an ordinary file. The gateway can then still open the name but finds no
// terminal behind it, and each attempt is noted through inotify.
void Simulator::unplug() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (master_ < 0) return;  // already unplugged
    down_file_ = opt_.link + ".down";
    int fd = open(down_file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    // The watch is added after the file has been created, so the simulator's own open is not taken
    // for an attempt by the gateway.
    if (inotify_ >= 0) watch_ = inotify_add_watch(inotify_, down_file_.c_str(), IN_OPEN);
    unlink(opt_.link.c_str());
    if (symlink(down_file_.c_str(), opt_.link.c_str()) != 0) note(std::string("unplug link: ") + strerror(errno));
    // The old line stays open (and stalled, if it was) until replug, so a write in progress
    // runs into its deadline rather than a hang-up.
    old_master_ = master_;
    old_slave_ = slave_;
    master_ = slave_ = -1;
    note("unplugged");
}

void Simulator::hangup() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Does nothing if the line is already unplugged; the pair kept from then is closed below all
    // the same. Closing the master is what the gateway sees as a hang-up.
    unplug();
    if (old_master_ >= 0) close(old_master_);
    if (old_slave_ >= 0) close(old_slave_);
    old_master_ = old_slave_ = -1;
    note("hung up");
}

void Simulator::replug() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (master_ >= 0) return;
    // The watch goes before the link is changed, so that opening the new line is not noted as an
    // attempt while unplugged.
    if (watch_ >= 0 && inotify_ >= 0) inotify_rm_watch(inotify_, watch_);
    watch_ = -1;
    std::string err;
    // If this fails, the old pair and the unplugged state stay, so replug can be called again.
    if (!open_pty(&err)) {
        note("replug failed: " + err);
        return;
    }
    if (old_master_ >= 0) close(old_master_);
    if (old_slave_ >= 0) close(old_slave_);
    old_master_ = old_slave_ = -1;
    if (!down_file_.empty()) unlink(down_file_.c_str());
    // A fresh decoder forgets the half frame that may have been cut off by the unplugging.
    decoder_ = FrameDecoder(opt_.variant);
    note("plugged in");
}

// The rate the gateway has chosen. Both ends of a pseudo-terminal share one set of line settings,
// so it can be read through the simulator's own slave descriptor.
int Simulator::line_baud() const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (slave_ < 0) return 0;
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return 0;
    return baud_of(cfgetospeed(&t));
}

std::vector<TranscriptLine> Simulator::transcript() const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // Returned as a copy, so the caller can go through it without the lock while new lines are
    // added.
    return lines_;
}

std::vector<std::string> Simulator::transcript_text() const {
    std::vector<std::string> out;
    for (auto& l : transcript()) out.push_back(l.text);
    return out;
}

void Simulator::clear_transcript() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    lines_.clear();
}

// Calls pred on a fresh copy of the transcript every 5 ms until it holds or the time is up. pred
// runs at least once, even with a timeout of 0, and runs without the lock, so the simulator goes
// on meanwhile.
bool Simulator::wait_for(const std::function<bool(const std::vector<TranscriptLine>&)>& pred, int timeout_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred(transcript())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Counts lines by their beginning: ">> A7 7A" gives the maintenance frames received, and an empty
// prefix counts all lines.
size_t Simulator::count(const std::string& prefix) const {
    size_t n = 0;
    for (auto& l : transcript())
        if (l.text.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// f runs under the lock with the bus and the current time. It must not keep the reference, since
// load_json replaces the buses.
bool Simulator::with_bus(uint8_t channel, const std::function<void(DaliBus&, uint64_t)>& f) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    auto it = buses_.find(channel);
    if (it == buses_.end()) return false;
    f(it->second, now_ms());
    return true;
}

std::vector<uint8_t> Simulator::channels() const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    std::vector<uint8_t> c;
    for (auto& b : buses_) c.push_back(b.first);
    return c;
}

// Confirms a frame with its own code and the payload 00 and the free count, high byte first: 300
// free gives 00 01 2C. mu_ must be held.
void Simulator::send_ack(uint16_t cmd) {
    const AckConfig& a = opt_.ack;
    if (a.mode == AckMode::None) {
        note("no acknowledgement");
        return;
    }
    uint16_t free = a.free;
    // With short_count 2 the first two acknowledgements carry short_free and the third the usual
    // number again. A negative count has no end.
    if (a.mode == AckMode::Short && (a.short_count < 0 || acks_short_sent_ < a.short_count)) {
        free = a.short_free;
        ++acks_short_sent_;
    }
    Bytes f = pack_frame(opt_.variant.reply_s1, opt_.variant.reply_s2, cmd,
                         Bytes{0x00, static_cast<uint8_t>(free >> 8), static_cast<uint8_t>(free)});
    if (a.mode == AckMode::Late && a.delay_ms > 0)
        schedule(now_ms() + static_cast<uint64_t>(a.delay_ms), f, "<< " + hex(f));
    else
        write_out(f, "<< " + hex(f));
}

// Bytes of a memory bank from offset: bank 203 (energy: scale at 4, counter at 5-10), 205 and
// 206 (diagnostics from offset 3) and bank 128 (two bytes at 240, as last written). False for
// anything else.
bool Simulator::bank_bytes(const ControlGear& g, uint8_t bank, uint8_t offset, uint8_t length, Bytes* out) {
    // A zeroed copy of the whole bank is filled where the model has data, and lo and hi bound that
    // part, hi being one past its last byte.
    uint8_t mem[256] = {};
    size_t lo = 0, hi = 0;
    if (bank == 203) {
        mem[4] = static_cast<uint8_t>(g.energy_scale);
        // Six bytes with the highest first: a counter of 0x0102 is read as 00 00 00 00 01 02.
        for (int i = 0; i < 6; ++i) mem[5 + i] = static_cast<uint8_t>(g.energy_counter >> (8 * (5 - i)));
        lo = 4, hi = 11;
    } else if (bank == 205) {
        std::memcpy(mem + 3, g.bank205.data(), g.bank205.size());
        lo = 3, hi = 29;
    } else if (bank == 206) {
        std::memcpy(mem + 3, g.bank206.data(), g.bank206.size());
        // lightSourceFailure (offset 0x16) tells of a failed lamp as QUERY LAMP FAILURE does.
        if (g.lamp_failure) mem[0x16] = 1;
        lo = 3, hi = 33;
    } else if (bank == 128) {
        // What WRITE MEMORY LOCATION stored there (the driving current), 0 until written.
        mem[240] = g.memory_at(128, 240);
        mem[241] = g.memory_at(128, 241);
        lo = 240, hi = 242;
    } else {
        return false;
    }
    // The whole request must lie in the filled part: in bank 203, offset 4 with length 7 ends at
    // 11 and is served, offset 5 with length 7 is not. *out stays as it was on false.
    if (offset < lo || static_cast<size_t>(offset) + length > hi) return false;
    out->assign(mem + offset, mem + offset + length);
    return true;
}

// The 24-bit frames of a DALI-2 frame list (two leading bytes, then address, instance, opcode).
static void apply_forward_24(DaliBus& bus, const Bytes& p) {
    // Bytes left over at the end that do not make up a whole frame are not sent to the bus.
    for (size_t i = 2; i + 2 < p.size(); i += 3) bus.forward24(p[i], p[i + 1], p[i + 2]);
}

// Single-bus MCU: one bus (the first described), no channel byte; payload [00][count] and then
// the forward frames.
void Simulator::on_dali_single_bus(const Frame& f) {
    // The reads of this MCU are tried first; true means the frame has been dealt with.
    if (on_single_bus_read(f)) return;
    const Bytes& p = f.payload;
    const uint64_t now = now_ms();
    // The map is sorted, so this is the bus with the lowest channel number, wherever it stood in
    // the description. It is null when no bus is described.
    DaliBus* bus = buses_.empty() ? nullptr : &buses_.begin()->second;
    switch (f.cmd) {
        case MCU_CMD_FORWARD_16:  // 16-bit forward frames
            // Only a note: the complete pairs are still run and the frame is still acknowledged.
            if (p.size() < 2 || (p.size() - 2) % 2 != 0) note("odd DALI frame list");
            if (bus)
                for (size_t i = 2; i + 1 < p.size(); i += 2) bus->forward(p[i], p[i + 1], now);
            send_ack(f.cmd);
            return;
        case MCU_CMD_FORWARD_24_SINGLE_BUS:  // 24-bit DALI-2 device frames: 00 count (addr instance opcode)*
            // The count is checked against the bytes: 00 02 needs six bytes behind it. The size
            // test stands first, as p[1] may not exist.
            if (p.size() < 2 || (p.size() - 2) % 3 != 0 || p[1] != (p.size() - 2) / 3) note("odd DALI-2 frame list");
            if (bus) apply_forward_24(*bus, p);
            send_ack(f.cmd);
            return;
        // Control and configuration batches: [count 2 bytes][forward frames]; 06xx levels,
        // 07xx configuration, 09xx group membership, 31xx colour temperature, 32xx RGBWAF, 33xx xy (xx 01 broadcast,
        // 02 group, 03 one device each).
        case 0x0601: case 0x0602: case 0x0603: case 0x0701: case 0x0702: case 0x0703:
        case 0x3101: case 0x3102: case 0x3103: case 0x3201: case 0x3202: case 0x3203:
        case 0x3301: case 0x3302: case 0x3303:
        // Group membership: 0901 removal, 0903 additions per member (each with its queries).
        case 0x0901: case 0x0903:
        // Scenes: 0801 and 0802 removal (broadcast, group), 0803 store sequences and removals.
        case 0x0801: case 0x0802: case 0x0803: {
            // 00 03 at the front calls for three pairs, that is six bytes. A wrong count is noted,
            // and the pairs really there are run.
            const size_t pairs = p.size() >= 2 ? (p.size() - 2) / 2 : 0;
            if (p.size() < 2 || (p.size() - 2) % 2 != 0 || static_cast<size_t>(p[0] << 8 | p[1]) != pairs)
                note("frame count " + std::to_string(p.size() >= 2 ? (p[0] << 8 | p[1]) : -1) + " for " +
                     std::to_string(pairs) + " DALI frames");
            if (bus)
                for (size_t i = 2; i + 1 < p.size(); i += 2) bus->forward(p[i], p[i + 1], now);
            send_ack(f.cmd);
            return;
        }
        case MCU_CMD_CLEAR_FIFO:
            note("command queue cleared");
            return;
        case 0x2002:  // device-type-1 query on the one bus, whatever channel byte it names
            on_dt1_query(bus, p, now);
            return;
        default:
            // The code is taken from bytes 2 and 3 of the raw frame. Here an unknown command is
            // still acknowledged, unlike on the four-channel MCU in on_dali.
            note("command " + hex(f.raw.data() + 2, 2) + " not modelled");
            send_ack(f.cmd);
            return;
    }
}

// Handles frames for the buses. Write commands are acknowledged even when the channel does not
// exist, so an acknowledgement says only that the frame was taken. Queries get no acknowledgement:
// if nothing on the bus answers, the gateway gets no answer frame and has to time out.
void Simulator::on_dali(const Frame& f) {
    if (opt_.variant.name == "mx") {
        on_dali_single_bus(f);
        return;
    }
    const Bytes& p = f.payload;
    const uint64_t now = now_ms();
    // Looks a channel up and notes a missing one, so callers need only test for null.
    auto bus_of = [&](uint8_t ch) -> DaliBus* {
        auto it = buses_.find(ch);
        if (it == buses_.end()) {
            note("no bus on channel " + std::to_string(ch));
            return nullptr;
        }
        return &it->second;
    };
    switch (f.cmd) {
        case MCU_CMD_FORWARD_16: {
            if (p.size() < 2 || (p.size() - 2) % 2 != 0) note("odd DALI frame list");
            if (p.size() >= 2) {
                if (DaliBus* bus = bus_of(p[1]))
                    for (size_t i = 2; i + 1 < p.size(); i += 2) bus->forward(p[i], p[i + 1], now);
            }
            send_ack(f.cmd);
            return;
        }
        case MCU_CMD_FORWARD_24: {  // 24-bit frames: 00 ch (addr instance opcode)*
            if (p.size() < 2 || (p.size() - 2) % 3 != 0) note("odd DALI-2 frame list");
            if (p.size() >= 2) {
                if (DaliBus* bus = bus_of(p[1])) apply_forward_24(*bus, p);
            }
            send_ack(f.cmd);
            return;
        }
        case MCU_CMD_BANK_WRITE: {  // memory-bank write: 00 ch 2a+1 00 bank offset length data...
            // Seven bytes of header and then as many as p[6] says: a length of 2 needs 9 bytes.
            // The first test keeps p[6] from being read in a shorter payload.
            if (p.size() < 7 || p.size() != 7u + p[6]) {
                note("bank write with " + std::to_string(p.size()) + " payload bytes");
            } else if (DaliBus* bus = bus_of(p[1])) {
                // A short address travels as 2a+1: gear 5 is 0x0B, and the shift gives 5 back. An
                // even byte or one with the top bit set does not name a single gear, so it finds
                // none.
                ControlGear* g = (p[2] & 1) && !(p[2] & 0x80) ? bus->find(static_cast<uint8_t>(p[2] >> 1)) : nullptr;
                if (!g || g->unplugged) {
                    note("bank write to absent gear");
                } else if (p[4] != 128 || p[5] + p[6] > 256) {
                    note("bank " + std::to_string(p[4]) + " write not modelled");
                } else {
                    for (size_t i = 0; i < p[6]; ++i) g->bank128[p[5] + i] = p[7 + i];
                }
            }
            send_ack(f.cmd);
            return;
        }
        case MCU_CMD_GEAR_QUERY: {
            if (p.size() != 4) {
                note("gear query with " + std::to_string(p.size()) + " payload bytes");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            if (!bus) return;
            auto back = bus->forward(p[2], p[3], now);
            // Tested before the answer: when several gear reply at once, the MCU has no usable
            // byte to pass on and stays quiet.
            if (back.collision) {
                note("answers collided");
                return;
            }
            // 0x90 is QUERY STATUS, which is answered with the poll pair.
            const bool status = p[3] == 0x90;
            if (back.answered) bus_reply(status, MCU_CMD_GEAR_QUERY, Bytes{p[0], p[1], p[2], p[3], back.value});
            // An MCU that tracks presence says so after each status query to a short address.
            if (status && bus->presence_reports && !(p[2] & 0x80) && (p[2] & 1))
                presence_report(p[1], static_cast<uint8_t>(p[2] >> 1), false, back.answered);
            return;
        }
        // p[1] is read only for the two valid sizes. For any other size the null bus does no harm,
        // because on_dt1_query checks the size first and notes it.
        case 0x2002:  // device-type-1 query: 00 ch [A3 d] C1 01 a op
            if (p.size() == 6 || p.size() == 8)
                on_dt1_query(bus_of(p[1]), p, now);
            else
                on_dt1_query(nullptr, p, now);
            return;
        case MCU_CMD_DEVICE_QUERY: {  // 24-bit query: 00 ch 2a+1 instance opcode
            if (p.size() != 5) {
                note("device query with " + std::to_string(p.size()) + " payload bytes");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            // Only a single device can be asked: group and broadcast addresses have the top bit
            // set and are left without an answer.
            if (!bus || (p[2] & 0x80) || !(p[2] & 1)) return;
            const InputDevice* d = bus->find_input(static_cast<uint8_t>(p[2] >> 1));
            // Empty when there is no such device or it gives no answer to this query; the optional
            // keeps that apart from an answer of 0.
            std::optional<uint8_t> a = d ? d->query(p[3], p[4]) : std::nullopt;
            const bool status = p[3] == 0xFE && p[4] == 0x30;
            if (a) bus_reply(status, MCU_CMD_DEVICE_QUERY, Bytes{p[0], p[1], p[2], p[3], p[4], *a});
            // Sent for a missing device too, with "gone", so the gateway learns of an absence it
            // could otherwise only guess from the silence.
            if (status && bus->presence_reports) presence_report(p[1], static_cast<uint8_t>(p[2] >> 1), true, a.has_value());
            return;
        }
        case MCU_CMD_BANK_STEP: {  // background bank step: 00 ch 2a+1 C5 bank offset length (1 or 2)
            // Takes one or two bytes at a time and needs C5, the opcode of READ MEMORY LOCATION,
            // in fourth place.
            if (p.size() != 7 || p[3] != 0xC5 || p[6] < 1 || p[6] > 2) {
                note("bank step not understood");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            const ControlGear* g = bus && (p[2] & 1) && p[2] < 0x80 ? bus->find(static_cast<uint8_t>(p[2] >> 1)) : nullptr;
            Bytes data;
            if (!g || g->unplugged || !bank_bytes(*g, p[4], p[5], p[6], &data)) return;
            // The request is repeated in front of the data, length included, so the gateway can
            // match the step to its question.
            Bytes ans{p[0], p[1], p[2], 0xC5, p[4], p[5], p[6]};
            ans.insert(ans.end(), data.begin(), data.end());
            bus_reply(true, MCU_CMD_BANK_STEP, ans);
            return;
        }
        case MCU_CMD_STATUS: {  // status read: the answered query and the level, then the colour by type
            if (p.size() != 7) {
                note("status read with " + std::to_string(p.size()) + " payload bytes");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            if (!bus) return;
            // Only the address and the byte at 5 make up the forward frame; the other request
            // bytes are repeated in the answer unchanged.
            auto back = bus->forward(p[2], p[5], now);
            if (!back.answered) return;
            Bytes ans{p[0], p[1], p[2], p[3], p[4], p[5], back.value};
            if (const ControlGear* g = bus->find(static_cast<uint8_t>(p[2] >> 1)); g && g->device_type == 8) {
                // The length of the answer tells the kind of colour: two more bytes for colour
                // temperature, four for xy, five for the RGB kinds. Gear of other types adds none.
                // A tc of 250 is sent as 00 FA.
                if (g->colour_features & 0x02) {
                    ans.push_back(static_cast<uint8_t>(g->tc >> 8));
                    ans.push_back(static_cast<uint8_t>(g->tc));
                } else if (g->colour_features & 0x01) {
                    for (uint16_t v : {g->x, g->y}) {
                        ans.push_back(static_cast<uint8_t>(v >> 8));
                        ans.push_back(static_cast<uint8_t>(v));
                    }
                } else {
                    // Five channels are sent for rgb and rgbw gear as well.
                    for (int i = 0; i < 5; ++i) ans.push_back(g->rgbwaf[static_cast<size_t>(i)]);
                }
            }
            send_frame(MCU_CMD_STATUS, ans);
            return;
        }
        case MCU_CMD_BANK_READ: {
            // Memory-bank read: 00 ch 2a+1 tag bank offset length. Bank 203 from offset 4 holds the
            // energy counter; other banks are not modelled.
            if (p.size() != 7) {
                note("bank read with " + std::to_string(p.size()) + " payload bytes");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            const ControlGear* g = bus && (p[2] & 1) && p[2] < 0x80 ? bus->find(static_cast<uint8_t>(p[2] >> 1)) : nullptr;
            // Gear that is absent or unplugged gives silence, while a bank the model does not hold
            // is noted below.
            if (!g || g->unplugged) return;
            Bytes data;
            if (!bank_bytes(*g, p[4], p[5], p[6], &data)) {
                note("memory bank " + std::to_string(p[4]) + " not modelled");
                return;
            }
            // Unlike the background step, this answer leaves out the length and uses the reply
            // pair, and the request may ask for more than two bytes.
            Bytes ans{p[0], p[1], p[2], p[3], p[4], p[5]};
            ans.insert(ans.end(), data.begin(), data.end());
            bus_reply(false, MCU_CMD_BANK_READ, ans);
            return;
        }
        case MCU_CMD_GEAR_QUERY_PARAM: {
            // Colour-value read: [00][ch] then forward frames (DTR0, ENABLE DEVICE TYPE 8, the
            // query, QUERY CONTENT DTR0); the answer carries the DTR0 value, the query address
            // and the backward frames in order.
            if (p.size() < 4 || (p.size() - 2) % 2 != 0) {
                note("colour read with " + std::to_string(p.size()) + " payload bytes");
                return;
            }
            DaliBus* bus = bus_of(p[1]);
            if (!bus) return;
            uint8_t dtr = 0, qaddr = 0;
            Bytes answers;
            for (size_t i = 2; i + 1 < p.size(); i += 2) {
                // From A3 02, C1 08, 0B FA, 0B 98 this keeps 02 as the DTR0 value and, in the next
                // step, 0B as the query address. With both queries answered the reply is 00 ch 02
                // 0B 00 and the two values.
                if (p[i] == 0xA3) dtr = p[i + 1];
                // Odd bytes from A0 to CB are special commands such as A3 and C1, not addresses.
                // Of the rest the last one counts.
                if (!(p[i] >= 0xA0 && p[i] <= 0xCB && (p[i] & 1))) qaddr = p[i];
                auto back = bus->forward(p[i], p[i + 1], now);
                if (back.answered) answers.push_back(back.value);
            }
            if (answers.empty()) return;
            Bytes ans{p[0], p[1], dtr, qaddr, 0x00};
            ans.insert(ans.end(), answers.begin(), answers.end());
            send_frame(MCU_CMD_GEAR_QUERY_PARAM, ans);
            return;
        }
        default:
            note("command " + hex(f.raw.data() + 2, 2) + " not modelled");
            return;
    }
}

// Takes the frames with the start pair A7 7A: searches, the version query and firmware transfer.
// Anything else is noted and gets no answer.
void Simulator::on_maintenance(const Frame& f) {
    if (f.cmd == MCU_CMD_SEARCH_GEAR || f.cmd == MCU_CMD_SEARCH_DEVICE || f.cmd == MCU_CMD_SEARCH_END) {
        on_search(f);
        return;
    }
    if (f.cmd == MCU_CMD_VERSION && f.payload.size() == 7) {
        const Bytes& p = f.payload;
        // Bytes 0, 3 and 4 of the request come back, so the gateway can match the answer; version
        // 1.27 ends it with 01 1B.
        Bytes ans{p[0], 0x00, 0x00, p[3], p[4], 0xF1, 0xF1, opt_.ver_major, opt_.ver_minor};
        Bytes out = pack_frame(opt_.variant.maint_s1, opt_.variant.maint_s2, MCU_CMD_VERSION, ans);
        write_out(out, "<< " + hex(out));
        return;
    }
    if (f.cmd == MCU_CMD_OTA_HANDSHAKE || (f.cmd >= MCU_CMD_OTA_BEGIN && f.cmd <= MCU_CMD_OTA_APPLY) ||
        f.cmd == MCU_CMD_OTA_CAPACITY || f.cmd == MCU_CMD_OTA_RESULT) {
        on_firmware(f);
        return;
    }
    note("maintenance command " + hex(f.raw.data() + 2, 2) + " not modelled");
}

// The MCU's side of a firmware transfer: identity, capacity, the image in 512-byte pieces, and
// after "apply" the version from the image head (bytes 0-1 of a four-channel image, or of any
// image on the single-bus MCU).
void Simulator::on_firmware(const Frame& f) {
    constexpr uint8_t kDevice = 1;
    const Bytes& p = f.payload;
    // Lets one chosen stage fail by silence. 0 means that no stage is chosen.
    if (flash_.silent_cmd && f.cmd == flash_.silent_cmd) {
        note("firmware stage " + hex(f.raw.data() + 2, 2) + " left unanswered");
        return;
    }
    Bytes ans;
    if (f.cmd == MCU_CMD_OTA_HANDSHAKE) {
        if (p.size() != 3) return;
        // A number set by set_flash wins; 0 leaves it to the variant.
        const uint8_t buses = flash_.buses ? flash_.buses : (opt_.variant.name == "mx" ? 1 : 4);
        ans = {kDevice, 0x00, flash_.model, buses};
    } else {
        // The bytes up to p[6] must be there, since the answer head and the sequence number are
        // taken from them.
        if (p.size() < 7) return;
        ans.reserve(32);
        ans = {p[0], 0x00, 0x00, p[3], p[4], 0xF1, 0xF1};
        const uint16_t seq = static_cast<uint16_t>(p[3] << 8 | p[4]);
        switch (f.cmd) {
            case MCU_CMD_OTA_CAPACITY:
                // The capacity lands in bytes 11 and 12 of the answer, high byte first: 512 KiB is
                // 02 00.
                ans.insert(ans.end(), {0, 0, 0, 0, static_cast<uint8_t>(flash_.capacity_kib >> 8),
                                       static_cast<uint8_t>(flash_.capacity_kib), 0, 0, 0, 0});
                break;
            case MCU_CMD_OTA_BEGIN:
                if (p.size() < 11) return;
                // The size comes with its lowest byte first, unlike the code, length and sequence
                // fields: 00 02 00 00 is 512.
                flash_.size = static_cast<uint32_t>(p[7] | p[8] << 8 | p[9] << 16 | p[10] << 24);
                // A new transfer starts empty, so pieces of one broken off earlier cannot end up
                // in the image.
                flash_.receiving.clear();
                break;
            case MCU_CMD_OTA_DATA: {
                // The sequence number gives the place, starting at 0: piece 3 goes to offset 1536.
                // A repeated piece overwrites itself, pieces may come in another order, and a gap
                // is filled with zeros. The size check above guarantees that p.size() - 5 does not
                // go below zero.
                const size_t at = static_cast<size_t>(seq) * 512;
                if (flash_.receiving.size() < at + (p.size() - 5)) flash_.receiving.resize(at + (p.size() - 5));
                std::copy(p.begin() + 5, p.end(), flash_.receiving.begin() + static_cast<long>(at));
                break;
            }
            case MCU_CMD_OTA_APPLY:
                // The image is kept in each case, so flashed_image shows what arrived even when
                // the version stays the same.
                flash_.image = flash_.receiving;
                // A four-channel image names itself after its version bytes; the single-bus MCU
                // takes the first two bytes of any image as its new version.
                if (flash_.keeps_old) {
                    note("firmware applied but not run");
                } else if ((flash_.image.size() >= 40 &&
                     std::memcmp(flash_.image.data() + 10, "ZQ-7931-NET-DALI-4Ch_(UserApp)", 30) == 0) ||
                    (opt_.variant.name == "mx" && flash_.image.size() >= 2)) {
                    // The next version query answers with these, which is how the gateway can see
                    // that the update has been taken up.
                    opt_.ver_major = flash_.image[0];
                    opt_.ver_minor = flash_.image[1];
                }
                break;
            default:
                break;
        }
    }
    Bytes out = pack_frame(opt_.variant.maint_s1, opt_.variant.maint_s2, f.cmd, ans);
    write_out(out, "<< " + hex(out));
}

Bytes Simulator::flashed_image() const {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    return flash_.image;
}

void Simulator::set_flash(uint16_t capacity_kib, uint8_t model, uint8_t buses, uint16_t silent_cmd) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    flash_.capacity_kib = capacity_kib;
    flash_.model = model;
    flash_.buses = buses;
    // Zero for buses or silent_cmd switches that setting off.
    flash_.silent_cmd = silent_cmd;
}

void Simulator::set_flash_keeps_old(bool keeps) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    flash_.keeps_old = keeps;
}

void Simulator::monitor_send(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (mon_master_ < 0) return;
    // A full line drops the rest, as a receive-only UART would.
    if (write(mon_master_, text.data(), text.size()) < 0) return;
}

void Simulator::monitor_trace(const Bytes& raw) {
    const uint64_t now = now_ms();
    // The time since the frame before, so frames at 1000 ms and 1040 ms show 40ms on the second.
    // The first frame shows 0, as there is nothing to measure from.
    const uint64_t gap = mon_last_ms_ ? now - mon_last_ms_ : 0;
    mon_last_ms_ = now;
    monitor_send("#DALI16 >> " + hex(raw) + "| " + std::to_string(gap) + "ms\r\n");
}

void Simulator::monitor_hangup() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // The link goes before the descriptors, and only if it is a symbolic link, as in stop.
    if (!opt_.monitor.empty()) {
        struct stat st{};
        if (lstat(opt_.monitor.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(opt_.monitor.c_str());
    }
    if (mon_master_ >= 0) close(mon_master_);
    if (mon_slave_ >= 0) close(mon_slave_);
    mon_master_ = mon_slave_ = -1;
}

bool Simulator::monitor_replug() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    // False without a monitor path and also while the line is still up, so an open pair is not
    // overwritten.
    if (opt_.monitor.empty() || mon_master_ >= 0) return false;
    return open_linked_pty(opt_.monitor, &mon_master_, &mon_slave_, nullptr);
}

// Called by the decoder for each complete frame, with mu_ held by run. Recording and tracing come
// first, so frames that the MCU ignores still show in the transcript and on the monitor line.
void Simulator::on_frame(const Frame& f) {
    record(">> " + hex(f.raw));
    monitor_trace(f.raw);
    const int line = line_baud();
    // A pseudo-terminal passes bytes unharmed at any speed setting, so the garbling of a real line
    // at the wrong rate has to be imitated by refusing the frame.
    if (line != opt_.baud) {
        note("not understood: line at " + std::to_string(line) + " baud, MCU at " + std::to_string(opt_.baud));
        return;
    }
    // A silent MCU does not act on the frame either, so the buses keep their state.
    if (silent_) return;
    if (f.s1 == 0xA7 && f.s2 == 0x7A)
        on_maintenance(f);
    else
        on_dali(f);
}

// The simulator's thread: waits for bytes or link openings, handles them, then sends what has
// fallen due. mu_ is free during the wait, so other threads can change lines and settings between
// turns.
void Simulator::run() {
    uint8_t buf[1024];
    while (running_) {
        pollfd fds[2];
        int n = 0;
        int m;
        {
            std::lock_guard<std::recursive_mutex> lk(mu_);
            m = master_;
            if (m >= 0) fds[n++] = {m, POLLIN, 0};
            if (inotify_ >= 0) fds[n++] = {inotify_, POLLIN, 0};
        }
        // The 5 ms limit bounds how late a queued frame goes out and how soon stop is noticed.
        // With no descriptors it is a plain sleep.
        int r = poll(fds, static_cast<nfds_t>(n), 5);
        std::lock_guard<std::recursive_mutex> lk(mu_);
        if (r > 0) {
            for (int i = 0; i < n; ++i) {
                if (fds[i].fd == inotify_ && (fds[i].revents & POLLIN)) {
                    alignas(inotify_event) char ev[4096];
                    ssize_t k = read(inotify_, ev, sizeof ev);
                    // Events vary in length, so each step adds the header and the name length the
                    // event carries. A failed read gives -1 and the loop is skipped.
                    for (ssize_t off = 0; off < k;) {
                        auto* e = reinterpret_cast<inotify_event*>(ev + off);
                        // Other events, such as the one the kernel sends when a watch is removed,
                        // are passed over.
                        if (e->mask & IN_OPEN) note("open attempt while unplugged");
                        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                } else if (fds[i].fd == m && m == master_ && (fds[i].revents & POLLIN)) {
                    // Reached only if m is still the current line: unplug or replug may have
                    // changed master_ while poll was waiting without the lock.
                    ssize_t k = read(m, buf, sizeof buf);
                    if (k > 0)
                        decoder_.feed(
                            buf, static_cast<size_t>(k), [this](const Frame& f) { on_frame(f); },
                            [this](const Bytes& b, const char* why) { record("?? " + hex(b) + " (" + why + ")"); });
                }
            }
        }
        // Taken after the frames have been handled, so the time they used counts for the queue.
        const uint64_t now = now_ms();
        for (size_t i = 0; i < pending_.size();) {
            if (pending_[i].due <= now) {
                // Copied out before the erase, which would destroy it. i stays put because the
                // next entry moves into this place, and entries that are due together leave in the
                // order they were queued.
                Pending p = pending_[i];
                pending_.erase(pending_.begin() + static_cast<long>(i));
                write_out(p.bytes, p.line);
            } else {
                ++i;
            }
        }
    }
}

}  // namespace orvsim
