// orvantik-sim: runs the simulated MCU and DALI buses behind <root>/dev/ttyS2 for the demo and
// for manual runs. Control lines can be written to the FIFO given with --control (see usage).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <fstream>

#include "sim/sim_mcu.h"
#include "sim/sim_panel.h"
#include "sim/sim_view.h"

namespace {

// Sets up the simulator from the command line and then serves it from the main thread until a
// signal or the control line "quit" sets g_stop. The simulation itself runs in a thread of the
// Simulator; the loop here rewrites the view page, keeps the front panel going and reads control
// lines from the FIFO. Each complete line goes to control, which turns it into one call on the
// simulator or the panel. Settings come first, then start, then panel and FIFO, and the loop's end
// stops the simulator before the FIFO is removed.
std::atomic<bool> g_stop{false};
// Does no more than set the flag, since little else is allowed in a signal handler. The main loop
// sees it after its current wait and does the cleaning up.
void on_signal(int) { g_stop = true; }

// Points at a local of main and stays null without --panel, so the code below uses it as the test
// for whether there is a panel.
orvsim::FrontPanel* g_panel = nullptr;  // with --panel

// Steady time, so a change of the wall clock cannot shorten or stretch a timed key press:
// press_for and tick both get their time from here.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool write_png(const std::string& path) {
    if (!g_panel) return false;
    // Takes in display data still waiting in the FIFO, so the picture shows the latest state.
    g_panel->drain();
    // The picture is written under another name and renamed into place, so a browser reloading the
    // page does not read half a file. The inner block closes the stream before the rename.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << orvsim::panel_png(g_panel->display(), 3);
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

const char* kUsage =
    "usage: orvantik-sim [--root DIR] [--link PATH] [--monitor PATH] [--radio PATH] [--bus FILE]\n"
    "                    [--baud 115200|1500000]\n"
    "                    [--variant quatt|mx] [--log FILE] [--control FIFO] [--view FILE] [--panel] [--quiet]\n"
    "  --monitor PATH: also trace every frame on this bus-monitor line (the gateway reads\n"
    "               <root>/dev/ttyS7)\n"
    "  --radio PATH: also be the RF radio module on this line (the gateway reads <root>/dev/ttyS5)\n"
    "               with the remote nodes of the bus description's \"radio\" list\n"
    "  --panel: the gateway's front panel under --root: its display (dev/oled_sunxi, made a FIFO)\n"
    "           decoded into the view as a picture (panel.png beside the view), the key lines\n"
    "           pressed by the key lines below, and the one-bus LED shown\n"
    "  --view FILE: keep FILE an HTML page of the buses (lamps, levels, colours, groups, scenes,\n"
    "               input devices) that reloads itself every second; open it in a browser\n"
    "control lines:\n"
    "  frame CMD HEX...        send a frame (A2 2A) with code CMD and the payload bytes\n"
    "  raw HEX...              send bytes as they are\n"
    "  bad crc|end|length|split|garbage CMD HEX...\n"
    "  event CH ADDR INST TYPE E1 E2   input-device event (0x0103)\n"
    "  ack immediate|none [FREE] | late MS [FREE] | short FREE [COUNT]\n"
    "  gear|input CH ADDR unplug|plug | delay MS\n"
    "  baud N | silent on|off | stall on|off | unplug | hangup | replug | quit\n"
    "  key ESC|UP|DOWN|ENTER|KEY press|release   hold or let go a front-panel key (--panel)\n"
    "  key NAME press MS                         press for MS milliseconds\n"
    "  panel png FILE                            write the front panel as it shows now\n";

unsigned long num(const std::string& s, int base = 0) { return std::strtoul(s.c_str(), nullptr, base); }

// The rest keeps its leading blank, which parse_hex skips.
std::string rest_of(std::istringstream& in) {
    std::string r;
    std::getline(in, r);
    return r;
}

// Carries out one line, given without its newline. A line that cannot be used is reported on
// stderr and the simulator runs on; an empty line does nothing.
void control(orvsim::Simulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    orvsim::Bytes payload;
    if (cmd == "frame" || cmd == "bad") {
        std::string kind, code;
        if (cmd == "bad") in >> kind;
        in >> code;
        // "frame 0103 00 01 05" gives code 0103 and the payload 00 01 05. The payload may be
        // empty, but the code may not.
        if (!orvsim::parse_hex(rest_of(in), &payload) || code.empty()) {
            std::fprintf(stderr, "bad control line: %s\n", line.c_str());
            return;
        }
        // The code is read as hexadecimal with or without 0x, unlike the numbers of the other
        // commands, which the stream reads as decimal.
        uint16_t c = static_cast<uint16_t>(num(code, 16));
        if (cmd == "frame")
            sim.send_frame(c, payload);
        else if (!sim.send_malformed(kind, c, payload))
            std::fprintf(stderr, "unknown malformation: %s\n", kind.c_str());
    } else if (cmd == "raw") {
        if (orvsim::parse_hex(rest_of(in), &payload)) sim.send_raw(payload);
    } else if (cmd == "event") {
        // Numbers left out at the end of the line stay 0, and each value is cut to its low byte
        // when sent.
        unsigned v[6] = {0};
        for (auto& x : v) in >> x;
        sim.send_input_event(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                             static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]), static_cast<uint8_t>(v[5]));
    } else if (cmd == "press") {
        unsigned ch = 0, addr = 0, inst = 0;
        // Stays 1 when the line ends after the kind, because a read at the end of the line leaves
        // the variable alone.
        int repeats = 1;
        std::string kind;
        in >> ch >> addr >> inst >> kind >> repeats;
        if (sim.press_button(static_cast<uint8_t>(ch), static_cast<uint8_t>(addr), static_cast<uint8_t>(inst), kind,
                             repeats) < 0)
            std::fprintf(stderr, "no push button there: %s\n", line.c_str());
    } else if (cmd == "ack") {
        std::string mode;
        // -1 marks a number that was not given.
        long a = -1, b = -1;
        in >> mode >> a >> b;
        // Starts from the settings in force, so what the line leaves out keeps its value.
        orvsim::AckConfig ack = sim.ack();
        if (!orvsim::parse_ack_mode(mode, &ack.mode)) {
            std::fprintf(stderr, "unknown ack mode: %s\n", mode.c_str());
            return;
        }
        // The numbers mean different things by mode: "late 200 5" is a delay of 200 ms and 5 free,
        // while "short 0 3" reports 0 free in the next three acknowledgements. Without a count,
        // short mode lasts until the mode is changed.
        if (ack.mode == orvsim::AckMode::Late) {
            if (a >= 0) ack.delay_ms = static_cast<int>(a);
            if (b >= 0) ack.free = static_cast<uint16_t>(b);
        } else if (ack.mode == orvsim::AckMode::Short) {
            ack.short_free = static_cast<uint16_t>(a >= 0 ? a : 0);
            ack.short_count = b >= 0 ? static_cast<int>(b) : -1;
        } else if (a >= 0) {
            ack.free = static_cast<uint16_t>(a);
        }
        sim.set_ack(ack);
    } else if (cmd == "baud") {
        long b = 0;
        in >> b;
        sim.set_baud(static_cast<int>(b));
    } else if (cmd == "silent" || cmd == "stall") {
        std::string on;
        in >> on;
        if (cmd == "silent")
            sim.set_silent(on == "on");
        else
            sim.stall(on == "on");
    } else if (cmd == "gear" || cmd == "input") {
        // The defaults lie outside the accepted ranges, so a missing number fails the check below
        // instead of being taken as channel or address 0. The ranges are checked before the casts,
        // which would fold 256 to 0.
        unsigned ch = 256, addr = 256;
        std::string what;
        in >> ch >> addr >> what;
        if (ch > 255 || addr > 63 || (what != "unplug" && what != "plug") ||
            !sim.set_plugged(static_cast<uint8_t>(ch), cmd == "input", static_cast<uint8_t>(addr), what == "plug"))
            std::fprintf(stderr, "bad control line: %s\n", line.c_str());
    } else if (cmd == "emergency") {
        unsigned ch = 256, addr = 256;
        std::string part, state;
        in >> ch >> addr >> part >> state;
        if (ch > 255 || addr > 63 || (part != "lamp" && part != "battery") || (state != "fail" && state != "ok") ||
            !sim.set_emergency_fault(static_cast<uint8_t>(ch), static_cast<uint8_t>(addr), part == "lamp",
                                     state == "fail"))
            std::fprintf(stderr, "bad control line: %s\n", line.c_str());
    } else if (cmd == "delay") {
        // A missing number leaves 0, which turns the delay off.
        long ms = 0;
        in >> ms;
        sim.set_answer_delay(static_cast<int>(ms));
    } else if (cmd == "unplug") {
        sim.unplug();
    } else if (cmd == "hangup") {
        sim.hangup();
    } else if (cmd == "replug") {
        sim.replug();
    } else if (cmd == "key") {
        std::string name, what, ms;
        in >> name >> what >> ms;
        bool ok = g_panel != nullptr;
        // With a time the key is pressed for that long and the time now goes along; without one it
        // is held until a release line.
        if (ok && what == "press" && !ms.empty())
            ok = g_panel->press_for(name, std::atol(ms.c_str()), now_ms());
        else if (ok && (what == "press" || what == "release"))
            ok = g_panel->set_key(name, what == "press");
        else
            ok = false;
        if (!ok) std::fprintf(stderr, "bad control line (needs --panel): %s\n", line.c_str());
    } else if (cmd == "panel") {
        std::string what, file;
        in >> what >> file;
        if (what != "png" || file.empty() || !write_png(file))
            std::fprintf(stderr, "bad control line (needs --panel): %s\n", line.c_str());
    } else if (cmd == "quit") {
        // Lines already read after this one are still carried out before the main loop ends.
        g_stop = true;
    } else if (!cmd.empty()) {
        std::fprintf(stderr, "unknown control line: %s\n%s", line.c_str(), kUsage);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, link, bus, control_path, view_path, monitor, radio;
    bool with_panel = false;
    orvsim::SimOptions opt;
    opt.log_stdout = true;
    int baud = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value and moves i past it, so the loop does not read
        // it as an option. Mistakes on the command line end with status 2, failures while starting
        // with 1.
        auto next = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            *out = argv[++i];
        };
        std::string v;
        if (a == "--root") next(&root);
        else if (a == "--link") next(&link);
        else if (a == "--monitor") next(&monitor);
        else if (a == "--radio") next(&radio);
        else if (a == "--bus") next(&bus);
        else if (a == "--log") next(&opt.log_path);
        else if (a == "--control") next(&control_path);
        else if (a == "--view") next(&view_path);
        else if (a == "--panel") with_panel = true;
        else if (a == "--baud") { next(&v); baud = std::atoi(v.c_str()); }
        else if (a == "--variant") {
            next(&v);
            if (v == "mx") opt.variant = orvsim::variant_mx();
            else if (v != "quatt") { std::fprintf(stderr, "unknown variant %s\n", v.c_str()); return 2; }
        } else if (a == "--quiet") opt.log_stdout = false;
        else if (a == "--help" || a == "-h") { std::fputs(kUsage, stdout); return 0; }
        else { std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage); return 2; }
    }
    if (link.empty()) link = root + "/dev/ttyS2";
    opt.link = link;
    opt.monitor = monitor;
    opt.radio = radio;
    orvsim::Simulator sim(opt);
    std::string err;
    if (!bus.empty() && !sim.load_file(bus, &err)) {
        std::fprintf(stderr, "orvantik-sim: %s: %s\n", bus.c_str(), err.c_str());
        return 1;
    }
    // Comes after the bus file, so --baud wins over a "baud" given there. 0 means the option was
    // not used.
    if (baud) {
        if (baud != 115200 && baud != 1500000) {
            std::fprintf(stderr, "orvantik-sim: baud must be 115200 or 1500000\n");
            return 2;
        }
        sim.set_baud(baud);
    }
    // The handlers are in place before start creates the pseudo-terminal, so an early Ctrl-C still
    // leads through stop, which removes the link.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a closed pipe, such as stdout piped to a program that has ended, then fails with
    // an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (!sim.start(&err)) {
        std::fprintf(stderr, "orvantik-sim: %s\n", err.c_str());
        return 1;
    }
    orvsim::FrontPanel panel;
    if (with_panel) {
        if (root.empty() || !panel.open(root, &err)) {
            std::fprintf(stderr, "orvantik-sim: --panel: %s\n", root.empty() ? "needs --root" : err.c_str());
            return 1;
        }
        g_panel = &panel;
    }
    // The panel picture sits beside the view.
    std::string png_path, png_name = "panel.png";
    if (!view_path.empty()) {
        // "/tmp/v/bus.html" gives "/tmp/v/panel.png", and a bare "bus.html" gives "panel.png". The
        // page can name the picture without a path because both are in one directory.
        size_t slash = view_path.rfind('/');
        png_path = (slash == std::string::npos ? std::string() : view_path.substr(0, slash + 1)) + png_name;
    }
    int ctl = -1;
    if (!control_path.empty()) {
        // mkfifo fails on a name that exists, so what an earlier run left there is removed first.
        unlink(control_path.c_str());
        if (mkfifo(control_path.c_str(), 0600) != 0) {
            std::fprintf(stderr, "orvantik-sim: control fifo %s: %s\n", control_path.c_str(), strerror(errno));
            return 1;
        }
        // Read-write, so the FIFO never reports end-of-file between writers.
        ctl = open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    // Holds the start of a line whose end has not been read yet; one read brings at most 512
    // bytes.
    std::string pending;
    // The view is rewritten twice a second (it reloads itself every second).
    auto next_view = std::chrono::steady_clock::now();
    // Remembers the last failure, so a view that cannot be written is reported once and again only
    // after a write has worked in between.
    bool view_failed = false;
    while (!g_stop) {
        if (!view_path.empty() && std::chrono::steady_clock::now() >= next_view) {
            // Counted from the planned time and not from now, so the average rate holds; after a
            // long pause the missed turns follow one another at once.
            next_view += std::chrono::milliseconds(500);
            std::string page = sim.render_view();
            if (g_panel) {
                // The picture is written before the page that shows it.
                write_png(png_path);
                size_t body = page.rfind("</body>");
                if (body != std::string::npos) page.insert(body, g_panel->section(png_name));
            }
            bool ok = orvsim::write_view(view_path, page);
            if (!ok && !view_failed) std::fprintf(stderr, "orvantik-sim: cannot write %s\n", view_path.c_str());
            view_failed = !ok;
        }
        if (g_panel) {
            g_panel->drain();
            g_panel->tick(now_ms());
        }
        if (ctl < 0) {
            // Without a control FIFO there is nothing to wait on, so the loop sleeps: 10 ms with a
            // panel, to serve keys and display promptly, else 50 ms.
            usleep(g_panel ? 10000 : 50000);
            continue;
        }
        pollfd p{ctl, POLLIN, 0};
        if (poll(&p, 1, g_panel ? 10 : 50) > 0) {
            char buf[512];
            ssize_t n = read(ctl, buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read may bring several lines or only part of one; each complete line is run in
            // order and the rest waits.
            while ((nl = pending.find('\n')) != std::string::npos) {
                control(sim, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    sim.stop();
    if (ctl >= 0) {
        close(ctl);
        unlink(control_path.c_str());
    }
    return 0;
}
