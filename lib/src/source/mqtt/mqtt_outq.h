// Outgoing bytes of one broker connection: what the socket does not take at once waits here,
// within a bound, until the broker's poll loop finds the socket writable again, so that a client
// that stops reading never holds up a sender. Not locked: the connection's write lock guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

enum mqtt_outq_result_e : int {
    MQTT_OUTQ_DONE = 0,       // nothing waits
    MQTT_OUTQ_WAITING = 1,    // bytes wait for the socket to take them
    MQTT_OUTQ_OVERFLOW = -1,  // the bound would be passed: the connection must go
    MQTT_OUTQ_ERROR = -2,     // the socket failed (errno in *err)
};

class mqtt_out_queue_t {
public:
    explicit mqtt_out_queue_t(size_t limit) : limit_(limit) {}
    // One whole packet after whatever already waits: as much as the socket takes now is sent,
    // the rest kept. OVERFLOW keeps nothing of it (the caller closes the connection, so no cut
    // packet is ever followed by another).
    int send(int fd, const uint8_t* bytes, size_t count, int* err);
    // Sends what waits, as far as the socket takes it: DONE, WAITING or ERROR.
    int flush(int fd, int* err);
    size_t waiting() const { return bytes_; }

private:
    size_t limit_;
    std::deque<std::vector<uint8_t>> q_;
    size_t head_off_ = 0;  // bytes of the first packet already sent
    size_t bytes_ = 0;     // bytes waiting
};
