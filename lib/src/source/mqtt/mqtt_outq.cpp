/*
 * Sends packets straight to the socket while nothing waits and keeps the unsent remainder in q_,
 * which flush drains from the front. Once bytes wait, send only appends, since writing directly
 * would overtake them. head_off_ is how far the first chunk has gone and bytes_ the unsent total;
 * both must move together with the queue.
 */
#include "mqtt/mqtt_outq.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr size_t kChunk = 16384;

// Bytes the socket took without waiting (0 when it is full), or -1 with *err set.
long write_some(int fd, const uint8_t* bytes, size_t count, int* err) {
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even on a blocking descriptor, and
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        *err = errno;
        return -1;
    }
}

}  // namespace

int mqtt_out_queue_t::send(int fd, const uint8_t* bytes, size_t count, int* err) {
    size_t off = 0;
    if (q_.empty()) {
        while (off < count) {
            long n = write_some(fd, bytes + off, count - off, err);
            if (n < 0) return MQTT_OUTQ_ERROR;
            if (n == 0) break;
            off += static_cast<size_t>(n);
        }
        if (off == count) return MQTT_OUTQ_DONE;
    }
    const size_t rest = count - off;
    // With a limit of 100 and 90 bytes waiting, a rest of 10 is kept and 11 is refused.
    if (bytes_ + rest > limit_) return MQTT_OUTQ_OVERFLOW;
    // Small packets share a chunk: a flood of acknowledgements must not cost an allocation each.
    if (!q_.empty() && q_.back().size() < kChunk)
        q_.back().insert(q_.back().end(), bytes + off, bytes + count);
    else
        q_.emplace_back(bytes + off, bytes + count);
    bytes_ += rest;
    return MQTT_OUTQ_WAITING;
}

int mqtt_out_queue_t::flush(int fd, int* err) {
    while (!q_.empty()) {
        const std::vector<uint8_t>& head = q_.front();
        long n = write_some(fd, head.data() + head_off_, head.size() - head_off_, err);
        if (n < 0) return MQTT_OUTQ_ERROR;
        if (n == 0) return MQTT_OUTQ_WAITING;
        head_off_ += static_cast<size_t>(n);
        bytes_ -= static_cast<size_t>(n);
        if (head_off_ == head.size()) {
            q_.pop_front();
            head_off_ = 0;
        }
    }
    return MQTT_OUTQ_DONE;
}
