// The simulated MCU on the master side of a pseudo-terminal: it links the slave to the
// gateway's device path, speaks the frame protocol (CRC, baud answer, version answer, queue
// acknowledgements), drives the DALI buses behind it, keeps a time-stamped transcript of every
// frame and can inject events, malformed frames, silence, stalls and hang-ups.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_dali.h"
#include "sim/sim_frame.h"
#include "sim/sim_radio.h"

struct cJSON;

namespace orvsim {

// How queue acknowledgements are answered: at once with the free room, after a delay, with a
// short free room (for short_count acknowledgements, -1 = always), or not at all.
enum class AckMode { Immediate, Late, Short, None };
struct AckConfig {
    AckMode mode = AckMode::Immediate;
    uint16_t free = 512;
    uint16_t short_free = 0;
    int delay_ms = 0;
    int short_count = -1;
};
bool parse_ack_mode(const std::string& s, AckMode* out);

// A raw pty whose slave is linked at path (the master is non-blocking).
bool open_linked_pty(const std::string& path, int* master, int* slave, std::string* error);
// One gear object of a bus description for the bus of channel ch (defaults and checks from the bus).
bool gear_from_json(const cJSON* gj, int ch, bool duplicates, DaliBus& bus, ControlGear* out, std::string* error);

struct SimOptions {
    std::string link;  // device path the gateway opens, e.g. <root>/dev/ttyS2
    Variant variant = variant_quatt();
    int baud = 115200;  // the only rate the MCU understands
    uint8_t ver_major = 1, ver_minor = 27;
    AckConfig ack;
    std::string log_path;  // time-stamped frame log ("" none)
    std::string monitor;   // bus-monitor line the gateway reads, e.g. <root>/dev/ttyS7 ("" none)
    std::string radio;     // RF radio module's line the gateway opens, e.g. <root>/dev/ttyS5 ("" none)
    bool log_stdout = false;
};

struct TranscriptLine {
    uint64_t ms;       // since the simulator started
    std::string text;  // ">> " gateway frame, "<< " MCU frame, "?? " bytes that form no frame, "-- " note
    uint64_t steady_us = 0;  // std::chrono::steady_clock in microseconds, for timing from outside
};

class Simulator {
public:
    explicit Simulator(SimOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Bus description (JSON); replaces the buses and may set baud, version and acknowledgements.
    bool load_json(const std::string& text, std::string* error);
    bool load_file(const std::string& path, std::string* error);

    bool start(std::string* error);
    void stop();

    // Frames and bytes towards the gateway.
    void send_raw(const Bytes& bytes, const std::string& note = "");
    void send_frame(uint16_t cmd, const Bytes& payload);  // with the reply start pair A2 2A
    void send_frame_with(uint8_t s1, uint8_t s2, uint16_t cmd, const Bytes& payload);
    void send_input_event(uint8_t channel, uint8_t short_addr, uint8_t instance, uint8_t type, uint8_t e1,
                          uint8_t e2);
    // A push-button instance (type 1) of an input device pressed as IEC 62386-301 reports it:
    // "short" (pressed, released, short press), "double" (pressed, released, pressed, released,
    // double press) or "long" (pressed, long press start, repeats x long press repeat, long press
    // stop, released). Only events the instance's filter lets through are sent, nothing while it
    // is disabled or unplugged; the number of events sent, -1 when there is no such instance.
    int press_button(uint8_t channel, uint8_t short_addr, uint8_t instance, const std::string& kind, int repeats = 1);
    // Deliberately broken frames: "crc", "end", "length" (declared length 1), "split" (one frame
    // in two writes 30 ms apart), "garbage" (noise between two good frames).
    bool send_malformed(const std::string& kind, uint16_t cmd, const Bytes& payload);

    void set_silent(bool silent);  // keep reading and logging, answer nothing
    void set_ack(const AckConfig& ack);
    AckConfig ack() const;
    void set_baud(int baud);
    void stall(bool on);  // stops the line's output: gateway writes block
    void unplug();        // the device path points at a dead file until replug; opens are logged
    void hangup();        // closes the pty (the gateway sees a hang-up) and unplugs
    void replug();        // a fresh pty behind the device path

    // Takes a gear or input device off its bus (it goes silent) or puts it back; on a bus whose
    // MCU reports presence, the change is reported (0x1401). False when there is no such device.
    bool set_plugged(uint8_t channel, bool input, uint8_t short_addr, bool plugged);
    // Bus answers (queries, bank reads, presence) come this many ms late (0: at once).
    void set_answer_delay(int ms);

    // Bus monitor: every frame the gateway sends is traced on the monitor line as a record
    // "#DALI16 >> <bytes>| <ms since the previous record>ms" and a line end. Raw text (garbage,
    // split or oversized records) can be sent as well; the line can hang up and come back.
    void monitor_send(const std::string& text);
    void monitor_hangup();
    bool monitor_replug();

    // The RF radio module with its remote nodes (nullptr without SimOptions::radio); its nodes
    // come from the "radio" list of the bus description.
    RadioModule* radio() { return radio_.get(); }

    std::vector<TranscriptLine> transcript() const;
    std::vector<std::string> transcript_text() const;
    void clear_transcript();
    // Waits until pred holds on the transcript; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<TranscriptLine>&)>& pred, int timeout_ms) const;
    // Waits until the line has carried nothing for quiet_ms (the gateway's start-up traffic is
    // over); false when that did not happen within timeout_ms.
    bool wait_quiet(int quiet_ms, int timeout_ms) const;
    // Number of transcript lines that start with prefix.
    size_t count(const std::string& prefix) const;

    // Runs f on the bus of a channel under the simulator lock; false when there is no such bus.
    // Fails (or mends) the lamp or the battery of a device-type-1 gear; false when there is none.
    bool set_emergency_fault(uint8_t channel, uint8_t short_addr, bool lamp, bool failed);
    bool with_bus(uint8_t channel, const std::function<void(DaliBus&, uint64_t now)>& f);
    std::vector<uint8_t> channels() const;
    // The live view page of every bus (see sim_view.h).
    std::string render_view() const;
    int line_baud() const;  // rate the gateway set on the line, 0 when unknown
    uint64_t now_ms() const;
    // The image the last firmware transfer wrote (empty before one), and the MCU's answers to a
    // transfer: application area in KiB, model, bus count (0: four on the four-channel MCU, one
    // on the single-bus one), and a stage code (0xFExx) it leaves unanswered (0: none).
    Bytes flashed_image() const;
    void set_flash(uint16_t capacity_kib, uint8_t model, uint8_t buses, uint16_t silent_cmd = 0);
    // An MCU that acknowledges "apply" but goes on running its old firmware (and version).
    void set_flash_keeps_old(bool keeps);
    // A "-- " line in the transcript (the tests say what they do next).
    void note(const std::string& text);

private:
    void run();
    bool open_pty(std::string* error);
    void close_pty();
    void record(const std::string& text);
    void write_out(const Bytes& b, const std::string& line);
    void on_frame(const Frame& f);
    void on_dali(const Frame& f);
    void on_dali_single_bus(const Frame& f);
    // The single-bus reads (sim_mx_reads.cpp); false for a code that is not one.
    bool on_single_bus_read(const Frame& f);
    // A device-type-1 query (00 ch [A3 d] C1 01 a op) on bus; answers with 0x2002 (sim_dt1.cpp).
    void on_dt1_query(DaliBus* bus, const Bytes& p, uint64_t now);
    void on_maintenance(const Frame& f);
    // The MCU's own bus search and short-address maintenance (codes 0x5001, 0x5002, 0x50F3).
    void on_search(const Frame& f);
    void schedule(uint64_t due, const Bytes& b, const std::string& line);
    void send_ack(uint16_t cmd);
    // A bus answer: background-poll answers (status, bank steps, presence) use A4 4A.
    void bus_reply(bool poll_pair, uint16_t cmd, const Bytes& payload);
    void presence_report(uint8_t channel, uint8_t short_addr, bool input, bool present);
    static bool bank_bytes(const ControlGear& g, uint8_t bank, uint8_t offset, uint8_t length, Bytes* out);

    SimOptions opt_;
    mutable std::recursive_mutex mu_;
    std::map<uint8_t, DaliBus> buses_;
    std::vector<TranscriptLine> lines_;
    FrameDecoder decoder_;
    int master_ = -1, slave_ = -1;
    int mon_master_ = -1, mon_slave_ = -1;
    uint64_t mon_last_ms_ = 0;
    void monitor_trace(const Bytes& raw);
    int old_master_ = -1, old_slave_ = -1;  // kept stalled while unplugged
    int inotify_ = -1, watch_ = -1;
    std::string down_file_;
    bool silent_ = false;
    int answer_delay_ms_ = 0;
    struct Flash {
        uint16_t capacity_kib = 256;
        uint8_t model = 7, buses = 0;
        uint16_t silent_cmd = 0;
        bool keeps_old = false;
        uint32_t size = 0;
        Bytes receiving, image;
    } flash_;
    void on_firmware(const Frame& f);
    int acks_short_sent_ = 0;
    struct Pending {
        uint64_t due;
        Bytes bytes;
        std::string line;
    };
    std::vector<Pending> pending_;
    std::unique_ptr<RadioModule> radio_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    uint64_t t0_ns_ = 0;
    FILE* log_ = nullptr;
};

}  // namespace orvsim
