// The gateway's RF radio module on a pseudo-terminal of its own, with the remote DALI nodes it
// reaches. In data mode it forwards the gateway's 10-byte command frames (A5, command high,
// address, command low, six value bytes) to its destination node and sends the node's 10-byte
// answers (5A, type, address, seven bytes) back; "###" with its entry code and CR LF opens the
// AT mode, where "AT+DstAddr=0x.." sets the destination and "AT+EXIT" leaves (each answered
// "OK\r\n"). A node holds control gear as a DALI bus does and answers the radio search (A0-A3
// per gear, its serial as B2, the end as AF), the level command 0x0200 with a status frame,
// the presence query 0x0301 and the configuration commands 0x01xx with an acknowledgement.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_dali.h"
#include "sim/sim_frame.h"

namespace orvsim {

struct RadioLine {
    uint64_t ms;       // since the module started
    std::string text;  // ">> " frame from the gateway, "AT> " text line, "<< " to the gateway, "?? " noise, "-- " note
};

class RadioModule {
public:
    // link: the device path the gateway opens; entry_code: the module's six-digit code.
    RadioModule(std::string link, std::string entry_code);
    ~RadioModule();
    RadioModule(const RadioModule&) = delete;
    RadioModule& operator=(const RadioModule&) = delete;

    // Replaces the remote nodes (node address -> its DALI devices).
    void set_nodes(std::map<uint16_t, DaliBus> nodes);
    bool start(std::string* error);
    void stop();

    // Bytes towards the gateway as they are (answers, noise, split or oversized frames).
    void send_raw(const Bytes& bytes, const std::string& note = "");
    // The status answer of one gear as its node would send it unasked.
    bool report_status(uint16_t node, uint8_t short_addr);
    // Closes the pty (the gateway sees a hang-up) and removes the link; replug brings a fresh one.
    void hangup();
    bool replug();
    // Stop answering (frames are still read and logged).
    void set_silent(bool silent);

    uint16_t destination() const;
    bool with_node(uint16_t node, const std::function<void(DaliBus&, uint64_t now)>& f);
    std::vector<RadioLine> transcript() const;
    size_t count(const std::string& prefix) const;
    bool wait_for(const std::function<bool(const std::vector<RadioLine>&)>& pred, int timeout_ms) const;
    // The record sink of the simulator log (each line as it is recorded); none by default.
    void set_sink(std::function<void(const std::string&)> sink);
    uint64_t now_ms() const;

private:
    void run();
    void record(const std::string& text);
    void out(const Bytes& b);
    void on_input();
    void on_text(const std::string& line);
    void on_frame(const uint8_t* f);
    void answer(uint8_t type, uint8_t addr, const Bytes& rest);
    void status_of(const ControlGear& g, uint64_t now);

    std::string link_, code_;
    mutable std::mutex mu_;
    std::map<uint16_t, DaliBus> nodes_;
    std::vector<RadioLine> lines_;
    Bytes in_;
    bool at_mode_ = false;
    bool silent_ = false;
    uint16_t destination_ = 0;
    int master_ = -1, slave_ = -1;
    std::function<void(const std::string&)> sink_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    uint64_t t0_ms_ = 0;
};

}  // namespace orvsim
