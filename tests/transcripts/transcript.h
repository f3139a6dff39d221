// Shared set-up of the MCU transcript tests: a private root, the simulator behind its
// /dev/ttyS2, the link module of the gateway in this process, and comparison of the exchanged
// bytes with a golden file (tests/transcripts/golden/<name>.txt). ORV_UPDATE_GOLDEN=1 rewrites
// the golden files instead of comparing; a changed transcript is reviewed like code.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dali/dali_dispatch.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "transcripts/golden.h"

namespace transcript {

// Lines of the exchange: frames both ways, and the simulator's notes.
inline std::vector<std::string> exchange(const orvsim::Simulator& sim) { return sim.transcript_text(); }


// A private root with the simulator behind /dev/ttyS2; the link is stopped at the end.
class LinkFixture : public ::testing::Test {
protected:
    void start_sim(int baud, const std::string& buses_json = "") {
        orvsim::SimOptions o;
        o.link = root_.path("/dev/ttyS2");
        o.baud = baud;
        sim_ = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        if (!buses_json.empty()) {
            ASSERT_TRUE(sim_->load_json(buses_json, &err)) << err;
        }
        ASSERT_TRUE(sim_->start(&err)) << err;
        frame_init();
    }
    // The simulator and the gateway's link up and settled, with an empty transcript, so a test
    // compares only what its own scenario exchanges.
    void start_link(int baud, const std::string& buses_json) {
        start_sim(baud, buses_json);
        ASSERT_EQ(uart2_dali_init(), 0);
        usleep(100000);
        sim().clear_transcript();
    }
    void TearDown() override {
        uart2_dali_stop();
        if (sim_) sim_->stop();
    }
    orvsim::Simulator& sim() { return *sim_; }
    // A "-- " line in the transcript saying what the test does next.
    void step(const std::string& what) { sim_->note(what); }
    bool wait_lines(const std::string& prefix, size_t n, int timeout_ms) {
        return sim_->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                size_t k = 0;
                for (auto& l : lines)
                    if (l.text.compare(0, prefix.size(), prefix) == 0) ++k;
                return k >= n;
            },
            timeout_ms);
    }

    TempRoot root_;
    std::unique_ptr<orvsim::Simulator> sim_;
};

}  // namespace transcript
