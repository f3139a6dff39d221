// TCP frame reader and writer (see tcp_frame.h).
#include "tcp/tcp_frame.h"

#include <cstring>
#include <string_view>

std::string tcp_frame_encode(const char* text, size_t len) {
    std::string out;
    out.reserve(len + TCP_FRAME_END_LEN);
    out.append(text, len);
    out.append(TCP_FRAME_END, TCP_FRAME_END_LEN);
    return out;
}

tcp_frame_reader::result tcp_frame_reader::feed(const char* bytes, size_t n,
                                                const std::function<void(const char*, size_t)>& on_frame) {
    result r;
    // The tail of a dropped frame: discarded up to and with its terminator, which may itself be
    // split across reads.
    while (skipping_ && n > 0) {
        char c = *bytes++;
        --n;
        if (c == TCP_FRAME_END[matched_]) {
            if (++matched_ == TCP_FRAME_END_LEN) {
                skipping_ = false;
                matched_ = 0;
            }
        } else {
            matched_ = c == TCP_FRAME_END[0] ? 1 : 0;
        }
    }
    if (n == 0) return r;
    // A terminator may straddle the old bytes and the new ones.
    size_t scan = buf_.size() >= TCP_FRAME_END_LEN - 1 ? buf_.size() - (TCP_FRAME_END_LEN - 1) : 0;
    buf_.append(bytes, n);
    const std::string_view end(TCP_FRAME_END, TCP_FRAME_END_LEN);
    size_t start = 0;
    for (;;) {
        size_t at = std::string_view(buf_).find(end, scan > start ? scan : start);
        if (at == std::string_view::npos) break;
        size_t len = at - start;
        if (len > limit_) {
            r.overflow = true;
            r.dropped_kept = len;
        } else if (len > 0) {
            // Handed on NUL-terminated: the terminator's first byte stands in for the call.
            buf_[at] = '\0';
            on_frame(buf_.data() + start, len);
            buf_[at] = TCP_FRAME_END[0];
            ++r.frames;
        }
        start = at + TCP_FRAME_END_LEN;
    }
    if (start > 0) buf_.erase(0, start);
    if (buf_.size() > limit_) {
        // Too long to ever be a frame: dropped now, and its tail as it comes in.
        r.overflow = true;
        r.dropped_kept = buf_.size();
        skipping_ = true;
        matched_ = 0;
        for (size_t k = TCP_FRAME_END_LEN - 1; k > 0; --k)
            if (buf_.compare(buf_.size() - k, k, TCP_FRAME_END, k) == 0) {
                matched_ = k;
                break;
            }
        buf_.clear();
    }
    if (buf_.empty()) std::string().swap(buf_);
    return r;
}
