// Update machinery of both programs: the image download (http and https only), the
// reachability test, the SHA-256 trailer check, the staged install with backup and roll-back,
// the MCU image store, the decoder and ordering of uploaded pieces, and the MCU firmware
// transfer. What differs between the programs comes in once: an ota_program_t at start-up and,
// for a transfer, the profile in its link operations.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct ota_program_t {
    long download_timeout_s;           // whole transfer; the connection gets 10 s
    void (*download_block)(int phase);  // around each received block (0 before, 1 after); may be null
    void (*log)(const char* line);     // may be null
};
void ota_program_set(const ota_program_t* program);

// The "reason" of the answer that refuses an update request (one runs already, or the request
// or its image is not valid).
constexpr char OTA_REFUSED_REASON[] = "OTA busy, invalid request or image verification failed";

// The one way the process ends itself (program update, restore, reset, a restart request, a
// start-up failure): the program's log is written out (flush, set once at start-up), stdio is
// flushed, and the process leaves with status at once: no static destructor and no joinable
// thread object can abort it while the other threads still run. A test replaces the ending with
// fn (null: the real one again); the log is written out first either way.
void ota_exit_set(void (*fn)(int status));
void ota_exit_flush_set(void (*flush)());
void ota_end_process(int status);
// A device reboot ("reboot" through the command runner), the log written out first as for
// ota_end_process; the command's result.
int ota_reboot();

// ---- download ----

constexpr long OTA_MIN_DOWNLOAD = 10240;
// Downloads url into path (under the path root). 0 on success; the libcurl code of a failed
// transfer; -1 when the file cannot be written or holds fewer than OTA_MIN_DOWNLOAD bytes.
// *bytes (may be null) gets the file's length.
int ota_download(const char* url, const char* path, long* bytes);
// 0 when a TCP connection to the target's host and port succeeds, else -1.
int connect_network_judge(const char* target);

// ---- images and files ----

// Writes all of data to fd (an interrupted write goes on); false on any failure.
bool ota_write_all(int fd, const uint8_t* data, size_t n);
// The SHA-256 of a buffer; false when it cannot be computed.
bool ota_sha256(const uint8_t* data, size_t n, uint8_t out[32]);

// Streams the payload of source (payload followed by its SHA-256) into temporary while hashing
// it and, when the trailer matches, renames it to target (null: it stays as temporary). 0, or -1
// with temporary removed and target untouched. The payload gets mode; at least 1 byte and at
// most max_payload bytes.
int ota_image_verify_into(const char* source, const char* temporary, const char* target, mode_t mode,
                          uint64_t max_payload);
// Renames from to to; across file systems copies into a new file beside to, syncs it, renames it
// into place and removes from. 0 or -1 (to untouched then).
int ota_move_file(const char* from, const char* to);
// Copies from to to (created or truncated with mode, synced). 0 or -1 (partial copy removed).
int ota_copy_file(const char* from, const char* to, mode_t mode);
// Puts staged (complete and synced) in place as installed with mode, in one rename: at every
// instant installed is the whole old or the whole new program. With backup, the old program is
// kept there first (a hard link, or a copy on another file system; none is fine). From another
// file system the new one is first copied whole beside installed ("<installed>.part"). 0, or -1
// with installed as before.
int ota_install(const char* staged, const char* installed, const char* backup, mode_t mode);
// At start-up: removes what a swap of installed (with backup, may be null) that was cut short
// left beside them; the program at installed is whole either way.
void ota_install_sweep(const char* installed, const char* backup);
// Writes text to path (created or truncated, synced). 0 or -1.
int ota_write_text(const char* path, const char* text, mode_t mode);

// The MCU image store: source verified and published as target with the stamp target +
// ".sha256" (the 32 digest bytes). 0 or -1.
int mcu_image_verify_publish(const char* source, const char* temporary, const char* target);
// 0 when path matches its stamp.
int mcu_image_verify_cached(const char* path);

// ---- uploaded pieces ----

enum ota_piece_e {
    OTA_PIECE_OK = 0,
    OTA_PIECE_TOO_LONG,        // no text, or more than max_hex characters
    OTA_PIECE_BAD_CIPHER,      // not hexadecimal text of whole bytes
    OTA_PIECE_PLAIN_TOO_LONG,  // deciphered text empty or too long
    OTA_PIECE_BAD_PLAIN,       // deciphered text not hexadecimal of whole bytes
};
using ota_field_decrypt_fn = int (*)(const unsigned char* in, int len, unsigned char* out, int out_size);
// A piece as the apps send it: hexadecimal text of the field cipher of the hexadecimal text of
// the bytes (each piece deciphered from the start of the counter).
int ota_piece_decode(const char* hex, size_t max_hex, size_t max_bytes, ota_field_decrypt_fn decrypt,
                     std::vector<uint8_t>* out);

// The order of an upload: the next index, and the last piece so that a repetition (its answer
// was lost) is told apart from a gap.
struct ota_piece_order_t {
    uint32_t expected = 0;  // 0: no upload; else the next index (from 1)
    uint8_t last_hash[32] = {};
    size_t last_length = 0;
};
enum ota_piece_order_e { OTA_PIECE_NEXT, OTA_PIECE_REPEAT, OTA_PIECE_OUT_OF_ORDER };
// Index 1 always starts an upload (the caller restarts it).
int ota_piece_order_check(const ota_piece_order_t* order, uint32_t index, const uint8_t* data, size_t length);
void ota_piece_order_accept(ota_piece_order_t* order, uint32_t index, const uint8_t* data, size_t length);

// ---- MCU firmware transfer ----

// How long each stage waits for its acknowledgement, how often it is tried again and what
// happens then.
enum mcu_ota_limit_e : uint8_t { MCU_OTA_LIMIT_FAIL, MCU_OTA_LIMIT_SKIP };
constexpr uint8_t MCU_OTA_TRIES_UNLIMITED = 0xFF;
struct mcu_ota_wait_t {
    uint32_t wait_ms;
    uint8_t retries;   // further waits after the first (MCU_OTA_TRIES_UNLIMITED: no limit)
    bool resend;       // each further wait sends the frame again
    uint8_t on_limit;  // mcu_ota_limit_e
};
enum mcu_ota_stage_e {
    MCU_OTA_HANDSHAKE,
    MCU_OTA_VERSION_BEFORE,
    MCU_OTA_CAPACITY,
    MCU_OTA_BEGIN,
    MCU_OTA_DATA,
    MCU_OTA_END,
    MCU_OTA_APPLY,
    MCU_OTA_RESULT,
    MCU_OTA_VERSION_AFTER,
    MCU_OTA_READY,
    MCU_OTA_STAGES
};
struct mcu_ota_profile_t {
    bool identity;        // handshake before and ready check after; the image head is checked
    bool mcu_errors;      // an F8 status ends the transfer
    bool check_capacity;  // the capacity answer is compared with the image size
    bool check_version;   // the version after the update is compared with the wanted one
    bool image_version;   // without a requested version, the image's bytes 0-1 are the wanted one
    bool block_progress;  // progress: full blocks sent x 100 / full blocks (else acknowledged x 95 / size)
    uint64_t total_timeout_ms;  // 0: none
    uint64_t result_window_ms;  // the result query is given up this long after apply (0: by its wait)
    mcu_ota_wait_t wait[MCU_OTA_STAGES];
    const char* success_text;
};
// The four-channel transfer.
extern const mcu_ota_profile_t mcu_ota_four_channel;

// Link operations the transfer needs (all but log must be given).
struct mcu_ota_link_ops {
    uint64_t (*monotonic_ms)();
    int (*exclusive)(int enable);
    int (*write)(const uint8_t* frame, uint16_t size);
    void (*log)(const char* event, uint16_t cmd, uint32_t seq, const char* detail);
};

// A transfer frame: A7 7A, command, length, device, 00 00, block index (big-endian), data, CRC,
// 0D 13. Its length, 0 when it does not fit out.
size_t mcu_ota_build_frame(uint16_t command, uint8_t device, uint16_t index, const uint8_t* data, uint16_t n,
                           uint8_t* out, size_t out_size);

// Starts a transfer of the image at path with the program's profile; version (may be null) is
// the one wanted, buses the gateway's bus count. 0, or -1 with the reason in mcu_ota_error.
int mcu_ota_start_with(const char* path, const char* version, unsigned buses, const mcu_ota_link_ops* ops,
                       const mcu_ota_profile_t* profile);
// The four-channel transfer.
int mcu_ota_start(const char* path, const char* version, unsigned buses, const mcu_ota_link_ops* ops);
// One step: 0 while running, 1 success, -1 failure; progress 0-100 when given.
int mcu_ota_tick(int* progress);
// MCU answer frame (code, length, payload) offered to the running update.
void mcu_ota_receive(const uint8_t* frame, uint16_t length);
void mcu_ota_transport_failed();
int mcu_ota_active();
const char* mcu_ota_error();
