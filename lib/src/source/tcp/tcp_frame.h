// The TCP frame both programs speak: one JSON text followed by the six bytes "endl\r\n", in both
// directions, with no length prefix. The reader keeps what a client sent that does not yet end a
// frame, within a bound, and cuts complete frames at their terminator.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

inline constexpr char TCP_FRAME_END[] = "endl\r\n";
inline constexpr size_t TCP_FRAME_END_LEN = 6;

// The text followed by the terminator.
std::string tcp_frame_encode(const char* text, size_t len);

class tcp_frame_reader {
public:
    // limit: most bytes kept at once; a frame that would pass it is dropped whole.
    explicit tcp_frame_reader(size_t limit) : limit_(limit) {}

    // What feed found besides frames.
    struct result {
        int frames = 0;          // frames handed on
        bool overflow = false;   // a frame longer than the limit was dropped
        size_t dropped_kept = 0; // on overflow: the bytes of it that were dropped here
    };
    // Appends the bytes and hands each complete frame (NUL-terminated, without its terminator, never
    // empty) to on_frame, in order. A frame longer than the limit is dropped whole: what was kept
    // of it at once, the rest up to its terminator as it arrives.
    result feed(const char* bytes, size_t n, const std::function<void(const char* text, size_t len)>& on_frame);

    size_t kept() const { return buf_.size(); }
    // True while a frame has begun and not ended (bytes kept, or the tail of a dropped one).
    bool partial() const { return !buf_.empty() || skipping_; }
    void clear() {
        buf_.clear();
        skipping_ = false;
    }

private:
    size_t limit_;
    std::string buf_;
    bool skipping_ = false;
    size_t matched_ = 0;  // terminator bytes matched at the end of a skipped tail
};
