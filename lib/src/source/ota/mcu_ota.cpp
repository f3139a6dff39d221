// MCU firmware transfer: an image goes to the bus-controller MCU in acknowledged stages over
// the serial link, and the MCU is asked afterwards which version it runs. The program's
// profile says which stages run, how long each waits and what its answers must show.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dali/mcu_cmd.h"
#include "dali/mcu_frame.h"
#include "ota/ota_core.h"
#include "platform/paths.h"

// The wait entries stand in the order of mcu_ota_stage_e, because the stage number indexes them.
// With 5000 ms and 3 retries a frame goes out at most four times, and the stage fails about 20 s
// after the first sending.
const mcu_ota_profile_t mcu_ota_four_channel = {
    .identity = true,
    .mcu_errors = true,
    .check_capacity = true,
    .check_version = true,
    .image_version = false,
    .block_progress = false,
    .total_timeout_ms = 600000,
    .result_window_ms = 120000,
    .wait =
        {
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // handshake
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // version-before
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // capacity
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // begin
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // data
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // end
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // apply
            // result: asked again until its window closes
            {.wait_ms = 2000, .retries = MCU_OTA_TRIES_UNLIMITED, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // version-after
            {.wait_ms = 5000, .retries = 3, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},  // ready
        },
    .success_text = "result, version and MCU identity confirmed",
};

namespace {

// These values also index profile->wait and kStageNames, and a skipped stage moves on to stage +
// 1, so order and numbering must stay in step with both tables.
enum ota_stage {
    ST_HANDSHAKE = MCU_OTA_HANDSHAKE,
    ST_VERSION_BEFORE = MCU_OTA_VERSION_BEFORE,
    ST_CAPACITY = MCU_OTA_CAPACITY,
    ST_BEGIN = MCU_OTA_BEGIN,
    ST_DATA = MCU_OTA_DATA,
    ST_END = MCU_OTA_END,
    ST_APPLY = MCU_OTA_APPLY,
    ST_RESULT = MCU_OTA_RESULT,
    ST_VERSION_AFTER = MCU_OTA_VERSION_AFTER,
    ST_READY = MCU_OTA_READY,
};
const char* const kStageNames[] = {"handshake", "version-before", "capacity", "begin", "data",
                                   "end",       "apply",          "result",   "version-after", "ready"};

// Image bytes in a full data frame; the block index is the acknowledged offset divided by this.
constexpr uint32_t kPiece = 512;
// At 512 bytes a block this bound gives at most 65536 blocks, so the highest index, 65535, still
// fits the 16-bit sequence. Raising it would make indexes wrap.
constexpr uint32_t kMaxImage = 32u * 1024u * 1024u;
const char kFourChannelId[] = "ZQ-7931-NET-DALI-4Ch_(UserApp)";

// State of the one transfer, replaced whole at each start, with just the generation carried on.
// waiting means a frame is out and its answer is due; reply means reply_data holds an accepted
// answer that no tick has acted on yet. result is 0 until the transfer ends with 1 or -1.
struct transfer_t {
    mcu_ota_link_ops ops{};
    const mcu_ota_profile_t* profile = &mcu_ota_four_channel;
    FILE* image = nullptr;
    int stage = ST_HANDSHAKE;
    uint64_t started = 0, deadline = 0, result_deadline = 0;
    uint32_t size = 0, acknowledged = 0, chunk = 0, buses = 0;
    int retry = 0, generation = 0, active = 0, result = 0, waiting = 0, reply = 0;
    uint8_t device = 0, model = 0, original_buses = 0;
    int wanted_major = -1, wanted_minor = -1;
    // mcu_ota_receive refuses frames over 36 bytes, 4 of which are code and length, so an accepted
    // payload of up to 32 bytes fits whole.
    uint8_t reply_data[32] = {};
    uint16_t reply_length = 0;
    uint8_t frame[550] = {};
    size_t frame_length = 0;
    uint16_t command = 0, sequence = 0;
    uint32_t full_blocks_sent = 0;
    char error[80] = "";
};

// Guards ota. The log, clock and exclusive callbacks run with it held, so they must not call back
// into the transfer functions: the mutex is not recursive. The link write runs without it.
std::mutex lock;
transfer_t ota;

// Longer detail text is cut to 159 characters; without a log callback nothing is reported.
void event(const char* name, uint16_t cmd, uint32_t seq, const char* fmt = nullptr, ...) {
    char detail[160] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(detail, sizeof detail, fmt, ap);
        va_end(ap);
    }
    if (ota.ops.log) ota.ops.log(name, cmd, seq, detail);
}

// Ends the transfer; called with the lock held.
void finish(int result, const char* text) {
    snprintf(ota.error, sizeof ota.error, "%s", text ? text : "");
    ota.result = result;
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    event(result == 1 ? "success" : "failed", ota.command, ota.sequence, "%s", ota.error);
    event("summary", ota.command, ota.sequence, "acknowledged:%u/%u elapsed_ms:%llu", ota.acknowledged, ota.size,
          static_cast<unsigned long long>(ota.ops.monotonic_ms() - ota.started));
    if (ota.image) fclose(ota.image);
    ota.image = nullptr;
    ota.active = 0;
    ota.waiting = 0;
    // Gives back the link that mcu_ota_start_with claimed. A started transfer becomes inactive
    // nowhere else, so an ending that bypassed this function would leave the link claimed and the
    // image open.
    if (ota.ops.exclusive) ota.ops.exclusive(0);
}

// Clearing waiting is what makes the tick build the new stage's frame. Clearing retry gives each
// data block its own allowance, since every acknowledged block passes through here too.
void next_stage(int stage) {
    ota.stage = stage;
    ota.reply = 0;
    ota.waiting = 0;
    ota.retry = 0;
}

// "1.5", "V1.5", "v12.0": true with the parts; false for anything else.
bool parse_version(const char* v, int* major, int* minor) {
    if (*v == 'V' || *v == 'v') ++v;
    int parts[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (*v < '0' || *v > '9') return false;
        int n = 0;
        while (*v >= '0' && *v <= '9') {
            n = n * 10 + (*v++ - '0');
            // Checked after each digit, so n cannot overflow however long the text is, and each
            // part stays comparable with one byte of an answer: "1.255" passes, "1.256" does not.
            if (n > 255) return false;
        }
        parts[i] = n;
        // Steps over the dot after the first part; "15" fails here because its end is not a dot.
        if (i == 0 && *v++ != '.') return false;
    }
    if (*v) return false;
    *major = parts[0];
    *minor = parts[1];
    return true;
}

bool data_stage(int stage) { return stage == ST_DATA; }

// Builds the frame of the current stage into ota.frame; false when the image cannot be read.
bool build_frame() {
    uint8_t payload[5 + kPiece] = {};
    uint16_t n = 0;
    const bool identity = ota.stage == ST_HANDSHAKE || ota.stage == ST_READY;
    // Stages other than data keep sequence 0, and mcu_ota_receive expects that same 0 back in
    // their answers, handshake answers aside.
    ota.sequence = 0;
    ota.chunk = 0;
    if (identity) {
        ota.command = MCU_CMD_OTA_HANDSHAKE;
        // The device number is not known until the first handshake is answered, so that frame
        // carries 0xFF; the ready check addresses the device learnt then.
        payload[0] = ota.stage == ST_HANDSHAKE ? 0xFF : ota.device;
        payload[1] = payload[2] = 0xFF;
        n = 3;
    } else {
        payload[0] = ota.device;
        n = 5;
        auto put = [&](std::initializer_list<uint8_t> b) {
            for (uint8_t x : b) payload[n++] = x;
        };
        // Size goes low byte first, unlike the block index: 1300 (0x514) becomes 14 05 00 00.
        auto size_le = [&] {
            for (int i = 0; i < 4; ++i) payload[n++] = static_cast<uint8_t>(ota.size >> (8 * i));
        };
        switch (ota.stage) {
            case ST_VERSION_BEFORE:
            case ST_VERSION_AFTER: ota.command = MCU_CMD_VERSION; put({0x80, 0x02}); break;
            case ST_CAPACITY: ota.command = MCU_CMD_OTA_CAPACITY; put({0x80, 0x00}); break;
            case ST_BEGIN: ota.command = MCU_CMD_OTA_BEGIN; put({0xF7, 0xF8}); size_le(); break;
            case ST_END: ota.command = MCU_CMD_OTA_END; put({0xFA, 0xFB}); size_le(); break;
            case ST_APPLY: ota.command = MCU_CMD_OTA_APPLY; put({0xFE, 0xFF}); break;
            case ST_RESULT: ota.command = MCU_CMD_OTA_RESULT; put({0x80, 0x01}); break;
            case ST_DATA: {
                ota.command = MCU_CMD_OTA_DATA;
                // With 1024 bytes acknowledged the next block has index 2. An image of 1300 bytes
                // goes out as blocks of 512, 512 and 276.
                ota.sequence = static_cast<uint16_t>(ota.acknowledged / kPiece);
                const uint32_t want = std::min<uint32_t>(kPiece, ota.size - ota.acknowledged);
                // The position comes from the acknowledged count and not from where the last read
                // ended, so the block always matches its index.
                if (fseek(ota.image, static_cast<long>(ota.acknowledged), SEEK_SET) != 0 ||
                    fread(payload + 5, 1, want, ota.image) != want)
                    return false;
                // Kept until the answer comes: take_reply adds it to acknowledged.
                ota.chunk = want;
                if (want == kPiece) ota.full_blocks_sent = std::max<uint32_t>(ota.full_blocks_sent, ota.sequence + 1u);
                n = static_cast<uint16_t>(5 + want);
                break;
            }
            default: return false;
        }
        // mcu_ota_build_frame writes the five leading bytes itself, so just the part behind them
        // is handed over.
        ota.frame_length = mcu_ota_build_frame(ota.command, ota.device, ota.sequence, payload + 5,
                                               static_cast<uint16_t>(n - 5), ota.frame, sizeof ota.frame);
        return ota.frame_length > 0;
    }
    // Identity frames carry three payload bytes without a block index, so they are packed
    // directly.
    ota.frame_length = mcu_frame_pack(0xA7, 0x7A, ota.command, payload, n, ota.frame, sizeof ota.frame);
    return ota.frame_length > 0;
}

// Of the data blocks, those with index 0, 16, 32 and so on are logged; frames of the other stages
// are logged each time.
bool log_this(uint16_t seq) { return !data_stage(ota.stage) || seq % 16 == 0; }

// Acts on the stored answer of the current stage; called with the lock held.
void take_reply() {
    const uint8_t* p = ota.reply_data;
    const int stage = ota.stage;
    if (log_this(ota.sequence)) event("ack", ota.command, ota.sequence, "%s", kStageNames[stage]);
    switch (stage) {
        case ST_HANDSHAKE:
            ota.device = p[0];
            ota.model = p[2];
            ota.original_buses = p[3];
            event("identity", ota.command, 0, "device:%u model:%u buses:%u", ota.device, ota.model, ota.original_buses);
            // A gateway count of 0 means none was given, and then any bus count but zero is
            // accepted.
            if (p[1] != 0 || p[3] == 0 || (ota.buses && p[3] != ota.buses)) {
                finish(-1, "MCU handshake bus count does not match gateway");
                return;
            }
            next_stage(ST_VERSION_BEFORE);
            return;
        case ST_VERSION_BEFORE:
        case ST_VERSION_AFTER: {
            // Five address and index bytes and two status bytes come before the version.
            const int major = p[7], minor = p[8];
            event("version", ota.command, 0, "%s %u.%u", kStageNames[stage], major, minor);
            // An answer of 9 bytes ends with the version and has no model to compare; the 11-byte
            // form adds it.
            if (ota.profile->identity && ota.reply_length == 11 && (p[9] != 0 || p[10] != ota.model)) {
                finish(-1, "firmware model differs from handshake");
                return;
            }
            if (stage == ST_VERSION_BEFORE) {
                next_stage(ST_CAPACITY);
            } else if (!ota.profile->check_version || ota.wanted_major < 0 ||
                       (major == ota.wanted_major && minor == ota.wanted_minor)) {
                if (ota.profile->identity)
                    next_stage(ST_READY);
                else
                    finish(1, ota.profile->success_text);
            } else {
                finish(-1, "running version differs from requested version");
            }
            return;
        }
        case ST_CAPACITY: {
            // The capacity is a big-endian count of KiB: bytes 01 00 give 256, that is 262144
            // bytes.
            const uint32_t app = static_cast<uint32_t>(p[11] << 8 | p[12]) * 1024u;
            event("capacity", ota.command, 0, "application:%u image:%u bytes", app, ota.size);
            if (ota.profile->check_capacity && (app == 0 || app < ota.size)) {
                finish(-1, "image exceeds MCU application capacity");
                return;
            }
            next_stage(ST_BEGIN);
            return;
        }
        case ST_BEGIN: next_stage(ST_DATA); return;
        case ST_DATA:
            ota.acknowledged += ota.chunk;
            // Data follows data until the whole image is acknowledged; the tick that takes this
            // answer also sends the next block.
            next_stage(ota.acknowledged >= ota.size ? ST_END : ST_DATA);
            return;
        case ST_END: next_stage(ST_APPLY); return;
        case ST_APPLY:
            next_stage(ST_RESULT);
            // The window opens when apply is acknowledged, not when it is sent. It is what ends
            // the result stage when its retries are unlimited.
            if (ota.profile->result_window_ms)
                ota.result_deadline = ota.ops.monotonic_ms() + ota.profile->result_window_ms;
            return;
        case ST_RESULT: next_stage(ST_VERSION_AFTER); return;
        case ST_READY:
            // Compared with what the first handshake stored, so a different device, model or bus
            // count after the update counts as failure.
            if (p[0] == ota.device && p[1] == 0 && p[2] == ota.model && p[3] == ota.original_buses)
                finish(1, "result, version and MCU identity confirmed");
            else
                finish(-1, "post-upgrade MCU identity changed");
            return;
        default: return;
    }
}

}  // namespace

size_t mcu_ota_build_frame(uint16_t command, uint8_t device, uint16_t index, const uint8_t* data, uint16_t n,
                           uint8_t* out, size_t out_size) {
    uint8_t payload[5 + kPiece] = {device, 0, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    // A length of 0 is how build_frame learns that no frame was made.
    if (n > kPiece || (n && !data)) return 0;
    if (n) memcpy(payload + 5, data, n);
    return mcu_frame_pack(0xA7, 0x7A, command, payload, static_cast<uint16_t>(5 + n), out, out_size);
}

int mcu_ota_start(const char* path, const char* version, unsigned buses, const mcu_ota_link_ops* ops) {
    return mcu_ota_start_with(path, version, buses, ops, &mcu_ota_four_channel);
}

// Sends nothing itself: the first tick does. Apart from the error text, ota stays as it was until
// the link is claimed, so a refused start cannot leave a half-set transfer.
int mcu_ota_start_with(const char* path, const char* version, unsigned buses, const mcu_ota_link_ops* ops,
                       const mcu_ota_profile_t* given) {
    std::unique_lock<std::mutex> g(lock);
    // Logs through the caller's ops, because ota.ops still belongs to the previous transfer at
    // this point.
    auto reject = [&](const char* text) {
        snprintf(ota.error, sizeof ota.error, "%s", text);
        if (ops && ops->log) ops->log("rejected", 0, 0, text);
        return -1;
    };
    if (!path || !given || !ops || !ops->monotonic_ms || !ops->exclusive || !ops->write) return -1;
    if (ota.active) return -1;
    int major = -1, minor = -1;
    if (version && *version && !parse_version(version, &major, &minor)) return reject("invalid requested MCU version");
    FILE* f = fopen(plat_path(path).c_str(), "rb");
    // Looks at the opened file and not at the path, so the checks hold for the very file that is
    // sent.
    struct stat st {};
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        st.st_size > static_cast<off_t>(kMaxImage)) {
        if (f) fclose(f);
        return reject("invalid or unreadable MCU image");
    }
    uint8_t head[512];
    const size_t got = fread(head, 1, sizeof head, f);
    if (got == 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return reject("cannot read image header");
    }
    const mcu_ota_profile_t* profile = given;
    // 40 bytes cover the 30 characters of the id compared from offset 10.
    if (profile->identity && got >= 40 && memcmp(head + 10, kFourChannelId, sizeof kFourChannelId - 1) == 0) {
        if (buses != 0 && buses != 4) {
            fclose(f);
            return reject("four-channel image cannot be used on this gateway");
        }
        if (major >= 0 && (head[0] != major || head[1] != minor)) {
            fclose(f);
            return reject("image header version differs from requested version");
        }
        // Without a requested version, the header's own becomes the one the version-after stage
        // must find.
        major = head[0];
        minor = head[1];
    } else if (profile->image_version && major < 0 && got >= 2) {
        major = head[0];
        minor = head[1];
    }
    // Claimed after the checks, so no refusal above has to release it.
    if (ops->exclusive(1) != 0) {
        fclose(f);
        return reject("UART unavailable/busy or discovery is active");
    }
    // Read before the reset below wipes it; mcu_ota_tick uses it to tell this transfer from an
    // earlier one.
    const int generation = ota.generation + 1;
    ota = transfer_t{};
    ota.ops = *ops;
    ota.profile = profile;
    ota.stage = profile->identity ? ST_HANDSHAKE : ST_VERSION_BEFORE;
    ota.size = static_cast<uint32_t>(st.st_size);
    // From here finish closes the file.
    ota.image = f;
    ota.buses = buses;
    ota.wanted_major = major;
    ota.wanted_minor = minor;
    ota.generation = generation;
    ota.started = ops->monotonic_ms();
    ota.active = 1;
    char target[16] = "unspecified";
    if (major >= 0) snprintf(target, sizeof target, "%d.%d", major, minor);
    event("start", 0, 0, "bytes:%u buses:%u target:%s; UART exclusive", ota.size, buses, target);
    return 0;
}

// Drives the transfer: answers are merely stored by mcu_ota_receive, and a tick acts on them and
// prepares the next frame. The frame is copied out under the lock and written after its release,
// so an answer can be received while the write is still going on.
int mcu_ota_tick(int* progress) {
    uint8_t out[550];
    size_t out_len = 0;
    int generation = 0, result = 0;
    mcu_ota_link_ops ops{};
    {
        std::lock_guard<std::mutex> g(lock);
        if (progress) *progress = 0;
        // A finished transfer keeps reporting its outcome until the next start; before any start
        // this gives -1.
        if (!ota.active) {
            if (progress && ota.result == 1) *progress = 100;
            return ota.result == 1 ? 1 : -1;
        }
        const uint64_t now = ota.ops.monotonic_ms();
        const mcu_ota_profile_t& pr = *ota.profile;
        // Both time limits come before the stored answer, so an answer not yet taken does not
        // rescue a transfer whose time is up.
        if (pr.total_timeout_ms && now - ota.started > pr.total_timeout_ms) {
            finish(-1, "OTA total timeout");
        } else if (ota.stage == ST_RESULT && ota.result_deadline && now > ota.result_deadline) {
            finish(-1, "upgrade result timeout");
        } else {
            // This may end the transfer, which is why active is tested again below.
            if (ota.reply) take_reply();
            if (ota.active && !ota.waiting) {
                if (!build_frame()) {
                    finish(-1, "image read failed");
                } else {
                    // Set before the frame is written, since mcu_ota_receive drops answers while
                    // nothing is waiting and a quick one may arrive during the write.
                    ota.waiting = 1;
                    ota.deadline = now + pr.wait[ota.stage].wait_ms;
                    if (log_this(ota.sequence)) event("tx", ota.command, ota.sequence, "%s", kStageNames[ota.stage]);
                    memcpy(out, ota.frame, ota.frame_length);
                    out_len = ota.frame_length;
                }
            } else if (ota.active && ota.waiting && now >= ota.deadline) {
                const mcu_ota_wait_t& w = pr.wait[ota.stage];
                bool resend = w.resend;
                // The unlimited case is tested first, so its retry count does not grow.
                if (w.retries != MCU_OTA_TRIES_UNLIMITED && ++ota.retry > w.retries) {
                    resend = false;
                    if (w.on_limit == MCU_OTA_LIMIT_SKIP) {
                        event("skipped", ota.command, ota.sequence, "%s", kStageNames[ota.stage]);
                        // The next stage's frame is built by the following tick, not this one.
                        next_stage(ota.stage + 1);
                    } else {
                        finish(-1, "ACK timeout");
                    }
                } else {
                    // Without resend this simply grants another wait for the frame already sent.
                    ota.deadline = now + w.wait_ms;
                }
                if (ota.active && resend) {
                    event("retry", ota.command, ota.sequence, "%s", kStageNames[ota.stage]);
                    // The stored frame is repeated unchanged, with the same index and without
                    // reading the image again.
                    memcpy(out, ota.frame, ota.frame_length);
                    out_len = ota.frame_length;
                }
            }
        }
        result = ota.active ? 0 : ota.result;
        if (progress) {
            // By acknowledged bytes, 512 of 1000 give 48, and the full image stops at 95 until the
            // closing stages succeed. By blocks, 1300 bytes hold two full ones, so the first gives
            // 50; an image under 512 bytes stays at 0.
            const uint32_t full = ota.size / kPiece;
            if (result == 1)
                *progress = 100;
            else if (pr.block_progress)
                *progress = full ? static_cast<int>(uint64_t{ota.full_blocks_sent} * 100 / full) : 0;
            else
                *progress = static_cast<int>(uint64_t{ota.acknowledged} * 95 / (ota.size ? ota.size : 1));
        }
        // Copied because ota may be replaced by a new start once the lock is released.
        generation = ota.generation;
        ops = ota.ops;
    }
    if (out_len) {
        const int w = ops.write(out, static_cast<uint16_t>(out_len));
        if (w < static_cast<int>(out_len)) {
            std::lock_guard<std::mutex> g(lock);
            // The transfer may have ended and another begun during the write; its failure must not
            // end that newer one.
            if (ota.active && ota.generation == generation) {
                finish(-1, "UART write failed");
                return -1;
            }
        }
    }
    return result;
}

// Checks an answer and stores it, leaving the stage change to the next tick. An answer that does
// not fit is dropped and the stage keeps waiting, but an MCU error can end the transfer here.
void mcu_ota_receive(const uint8_t* frame, uint16_t length) {
    if (!frame || length < 4 || length > 36) return;
    std::lock_guard<std::mutex> g(lock);
    const uint16_t cmd = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    const uint16_t n = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    // The declared length must match exactly: a frame of 13 bytes has to declare 9.
    if (static_cast<uint32_t>(n) + 4 != length || !ota.active || !ota.waiting) return;
    const uint8_t* p = frame + 4;
    if (cmd != ota.command) {
        event("ignore", cmd, 0, "RX cmd:%04X does not match current request", cmd);
        return;
    }
    if (cmd == MCU_CMD_OTA_HANDSHAKE) {
        // Handshake answers are four bytes without index or status, so they skip the checks below.
        if (n != 4 || (ota.stage == ST_READY && p[0] != ota.device)) return;
    } else {
        // The checks below read up to p[6], which takes at least seven bytes.
        if (n <= 6) {
            event("ignore", cmd, ota.sequence, "short ACK length:%u", n);
            return;
        }
        const uint16_t seq = static_cast<uint16_t>(p[3] << 8 | p[4]);
        // A late repeat of an earlier block's answer, as a resend can cause, is stopped by its
        // index; otherwise it would acknowledge a block that has not arrived.
        if (p[0] != ota.device || p[1] != 0 || p[2] != 0 || seq != ota.sequence) {
            event("ignore", cmd, seq, "RX target:%u/%u/%u seq:%u does not match", p[0], p[1], p[2], seq);
            return;
        }
        // When the profile does not act on MCU errors, this status falls to the check below and is
        // ignored, leaving the stage to its retries.
        if (p[5] == 0xF8 && ota.profile->mcu_errors) {
            char text[32];
            snprintf(text, sizeof text, "MCU error F8 %02X", p[6]);
            finish(-1, text);
            return;
        }
        if (p[5] != 0xF1 || p[6] != 0xF1) {
            event("ignore", cmd, seq, "RX unsupported status:%02X %02X", p[5], p[6]);
            return;
        }
        // take_reply reads the version at p[7] and p[8], and the model fields up to p[10] if there
        // are 11 bytes.
        if ((cmd == MCU_CMD_VERSION && n != 9 && n != 11) || (cmd == MCU_CMD_OTA_CAPACITY && ota.profile->check_capacity && n <= 16)) {
            event("ignore", cmd, seq, "missing version/capacity fields");
            return;
        }
    }
    // The first accepted answer stands until a tick takes it.
    if (ota.reply) return;
    memcpy(ota.reply_data, p, std::min<size_t>(n, sizeof ota.reply_data));
    ota.reply_length = n;
    ota.reply = 1;
}

// Does nothing when no transfer runs; otherwise the next tick reports -1.
void mcu_ota_transport_failed() {
    std::lock_guard<std::mutex> g(lock);
    if (ota.active) finish(-1, "UART transport lost");
}

// Each thread gets its own copy, so the text stays unchanged until that thread calls again, even
// if another thread ends a transfer meanwhile.
const char* mcu_ota_error() {
    static thread_local char copy[80];
    std::lock_guard<std::mutex> g(lock);
    snprintf(copy, sizeof copy, "%s", ota.error);
    return copy;
}


int mcu_ota_active() {
    std::lock_guard<std::mutex> g(lock);
    return ota.active;
}
