// Image files of an update: the trailer check, moves that survive a second file system, the
// staged install with its backup, the MCU image store, and uploaded pieces.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "encrypt/encrypt.h"
#include "ota/ota_core.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

namespace {

constexpr uint64_t kMaxMcuPayload = 33554432;  // 32 MiB

// A rename survives a power cut only once its directory is synced too. The slash is kept in the
// cut, so "/fw" gives "/" rather than an empty name, and a bare name gives ".".
bool fsync_dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.get() >= 0 && fsync(d.get()) == 0;
}

// Copies the real (rooted) file from into to; false with to removed.
bool copy_real(const std::string& from, const std::string& to, mode_t mode) {
    unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.get() < 0) return false;
    uint8_t buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t r = read(in.get(), buf, sizeof buf);
        // A read interrupted by a signal is repeated, while a read of 0 is the normal end of the
        // file.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!ota_write_all(out.get(), buf, static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    // The mode given to open() is reduced by the umask and ignored for a file that already exists,
    // so it is set again here.
    ok = ok && fchmod(out.get(), mode) == 0 && fsync(out.get()) == 0;
    // release() takes the descriptor from its owner, so the result of close() can be checked and
    // the descriptor is not closed twice.
    ok = close(out.release()) == 0 && ok;
    if (!ok) unlink(to.c_str());
    return ok;
}

// Rename of rooted paths; across file systems a copy beside to, renamed into place.
bool move_real(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // Only a move between file systems is worth a copy; other rename errors are final.
    if (errno != EXDEV) return false;
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return false;
    // The copy lies beside the destination, hence on the same file system, so the second rename
    // can replace the destination in one step.
    const std::string part = to + ".part";
    if (!copy_real(from, part, st.st_mode & 07777)) return false;
    if (rename(part.c_str(), to.c_str()) != 0) {
        unlink(part.c_str());
        return false;
    }
    // The new name is synced before the source goes, so that a power cut between the two does not
    // lose both.
    fsync_dir_of(to);
    unlink(from.c_str());
    return true;
}

// Stops here for good when the test knob names this point of a program swap (the test kills
// the process there).
void swap_point(long step) { plat_test_pause_at(("ota swap:" + std::to_string(step)).c_str()); }

}  // namespace

// write() may take fewer bytes than asked, so the loop goes on from where it stopped until all are
// written. With n at 0 it succeeds without writing.
bool ota_write_all(int fd, const uint8_t* data, size_t n) {
    while (n) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ota_sha256(const uint8_t* data, size_t n, uint8_t out[32]) {
    unsigned int len = 0;
    return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

// The source is a payload followed by its 32-byte SHA-256. The payload alone goes to temporary,
// then to target if one is given; otherwise it stays at temporary for the caller. A file of 1032
// bytes yields 1000 bytes of payload, and 33 is the smallest size accepted.
int ota_image_verify_into(const char* source, const char* temporary, const char* target, mode_t mode,
                          uint64_t max_payload) {
    // The temporary path is unlinked below, so a source of the same name would be deleted before
    // it is copied.
    if (!source || !temporary || !strcmp(source, temporary) || (target && !strcmp(source, target))) return -1;
    const std::string src = plat_path(source), tmp = plat_path(temporary);
    unique_fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 33 ||
        static_cast<uint64_t>(st.st_size) - 32 > max_payload)
        return -1;
    // Removing leftovers and then creating with O_EXCL guarantees a new file, not an old one or a
    // link lying at that path.
    unlink(tmp.c_str());
    unique_fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) return -1;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    uint64_t left = static_cast<uint64_t>(st.st_size) - 32;
    uint8_t buf[4096];
    while (ok && left) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, left));
        const ssize_t r = read(in.get(), buf, want);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 while bytes are still due means the file became shorter than fstat said, and
        // it counts as a failure.
        ok = r > 0 && EVP_DigestUpdate(ctx, buf, static_cast<size_t>(r)) == 1 &&
             ota_write_all(out.get(), buf, static_cast<size_t>(r));
        if (ok) left -= static_cast<uint64_t>(r);
    }
    uint8_t digest[32], trailer[32];
    unsigned int dlen = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &dlen) == 1 && dlen == 32;
    EVP_MD_CTX_free(ctx);
    // The loop read exactly the payload, so the file position now stands at the trailer.
    ok = ok && read(in.get(), trailer, 32) == 32 && memcmp(digest, trailer, 32) == 0;
    ok = ok && fchmod(out.get(), mode) == 0 && fsync(out.get()) == 0;
    ok = close(out.release()) == 0 && ok;
    // The target changes only after the digest matched and the data was synced; until then the old
    // file stays untouched.
    if (ok && target) ok = rename(tmp.c_str(), plat_path(target).c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    fsync_dir_of(target ? plat_path(target) : tmp);
    return 0;
}

int ota_move_file(const char* from, const char* to) {
    if (!from || !to) return -1;
    return move_real(plat_path(from), plat_path(to)) ? 0 : -1;
}

int ota_copy_file(const char* from, const char* to, mode_t mode) {
    if (!from || !to) return -1;
    return copy_real(plat_path(from), plat_path(to), mode) ? 0 : -1;
}

int ota_install(const char* staged, const char* installed, const char* backup, mode_t mode) {
    if (!staged || !installed) return -1;
    const std::string s = plat_path(staged), in = plat_path(installed);
    struct stat st {};
    // The mode is set on the staged file before the swap, so the program has it from the moment it
    // appears at its path.
    if (stat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || chmod(s.c_str(), mode) != 0) return -1;
    // The old program stays at its path until the new one replaces it in one rename, so a power
    // cut at any instant leaves one whole program there: the backup is a second name for it (a
    // copy when the backup lies on another file system).
    if (backup) {
        const std::string b = plat_path(backup), fresh = b + ".new";
        struct stat old {};
        // link() fails if the name exists, so a leftover of an interrupted install has to go
        // first.
        unlink(fresh.c_str());
        // With no installed program yet (ENOENT) there is nothing to back up and the install goes
        // on; any other stat error stops it.
        if (stat(in.c_str(), &old) == 0) {
            if (link(in.c_str(), fresh.c_str()) != 0 && !copy_real(in, fresh, old.st_mode & 07777)) return -1;
            // The old backup is replaced only once the new one is complete under its ".new" name.
            if (rename(fresh.c_str(), b.c_str()) != 0) {
                unlink(fresh.c_str());
                return -1;
            }
            fsync_dir_of(b);
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    swap_point(1);
    if (rename(s.c_str(), in.c_str()) != 0) {
        if (errno != EXDEV) return -1;
        // From another file system: a whole, synced copy beside the program first.
        const std::string part = in + ".part";
        if (!copy_real(s, part, mode)) return -1;
        swap_point(2);
        if (rename(part.c_str(), in.c_str()) != 0) {
            unlink(part.c_str());
            return -1;
        }
        unlink(s.c_str());
    }
    swap_point(3);
    fsync_dir_of(in);
    return 0;
}

// Removes the side files that an interrupted ota_install can leave; names that do not exist do no
// harm. It must not run during an install, which is still using them.
void ota_install_sweep(const char* installed, const char* backup) {
    if (installed) unlink((plat_path(installed) + ".part").c_str());
    if (backup) unlink((plat_path(backup) + ".new").c_str());
}

int ota_write_text(const char* path, const char* text, mode_t mode) {
    if (!path || !text) return -1;
    unique_fd fd(open(plat_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return -1;
    const bool ok = ota_write_all(fd.get(), reinterpret_cast<const uint8_t*>(text), strlen(text)) && fsync(fd.get()) == 0;
    // close() comes first in the condition, so the descriptor is closed whatever the write and the
    // sync gave.
    return close(fd.release()) == 0 && ok ? 0 : -1;
}

// Publishes the payload together with a ".sha256" stamp of 32 raw bytes, which
// mcu_image_verify_cached later compares with the file.
int mcu_image_verify_publish(const char* source, const char* temporary, const char* target) {
    if (!source || !temporary || !target || !strcmp(temporary, target) || !strcmp(source, target)) return -1;
    const std::string tmp_stamp = plat_path(std::string(temporary) + ".sha256");
    const std::string dst = plat_path(target), dst_stamp = dst + ".sha256";
    if (ota_image_verify_into(source, temporary, nullptr, 0600, kMaxMcuPayload) != 0) return -1;
    uint8_t digest[32];
    const std::string tmp = plat_path(temporary);
    auto fail = [&] {
        unlink(tmp.c_str());
        unlink(tmp_stamp.c_str());
        return -1;
    };
    // The image goes into place before its stamp. If power fails in between, an older stamp does
    // not match different contents, so the cached check rejects the pair.
    if (sha256_file(tmp.c_str(), digest) != 0 || rename(tmp.c_str(), dst.c_str()) != 0) return fail();
    unlink(tmp_stamp.c_str());
    unique_fd s(open(tmp_stamp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // If an earlier condition fails, the owner still closes the descriptor. The directory sync at
    // the end covers both renames, since image and stamp lie in the same directory.
    if (s.get() < 0 || !ota_write_all(s.get(), digest, 32) || fsync(s.get()) != 0 || close(s.release()) != 0 ||
        rename(tmp_stamp.c_str(), dst_stamp.c_str()) != 0 || !fsync_dir_of(dst))
        return fail();
    return 0;
}

int mcu_image_verify_cached(const char* path) {
    if (!path) return -1;
    const std::string file = plat_path(path);
    // One byte larger than a stamp, so that a file longer than 32 bytes reads as 33 and is
    // refused.
    uint8_t stamp[33];
    unique_fd sf(open((file + ".sha256").c_str(), O_RDONLY | O_CLOEXEC));
    if (sf.get() < 0 || read(sf.get(), stamp, sizeof stamp) != 32) return -1;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<uint64_t>(st.st_size) > kMaxMcuPayload)
        return -1;
    uint8_t digest[32];
    return sha256_file(file.c_str(), digest) == 0 && memcmp(digest, stamp, 32) == 0 ? 0 : -1;
}

// Undoes two layers: hex text to cipher bytes, then decrypted text, which is hex again, to the
// piece itself. For example, 64 hex digits give 32 cipher bytes; if these decrypt to 20
// characters, the piece has 10 bytes.
int ota_piece_decode(const char* hex, size_t max_hex, size_t max_bytes, ota_field_decrypt_fn decrypt,
                     std::vector<uint8_t>* out) {
    // The scan stops one character past the limit, enough to tell that the text is too long
    // without reading further.
    const size_t n = hex ? strnlen(hex, max_hex + 1) : 0;
    if (!hex || !out || !decrypt || n == 0 || n > max_hex) return OTA_PIECE_TOO_LONG;
    std::vector<unsigned char> cipher(n / 2), plain(n / 2 + 16);
    if (n % 2 || HexStrToByteSafe(hex, cipher.data(), static_cast<int>(n), static_cast<int>(cipher.size())) != 0)
        return OTA_PIECE_BAD_CIPHER;
    const int plen =
        decrypt(cipher.data(), static_cast<int>(cipher.size()), plain.data(), static_cast<int>(plain.size()));
    if (plen < 1 || static_cast<size_t>(plen) > n || static_cast<size_t>(plen) / 2 > max_bytes)
        return OTA_PIECE_PLAIN_TOO_LONG;
    out->assign(static_cast<size_t>(plen) / 2, 0);
    if (plen % 2 || HexStrToByteSafe(reinterpret_cast<const char*>(plain.data()), out->data(), plen,
                                     static_cast<int>(out->size())) != 0)
        return OTA_PIECE_BAD_PLAIN;
    return OTA_PIECE_OK;
}

// expected is the index after the last accepted piece, or 0 before the first. After piece 3 it is
// 4: piece 4 is next, piece 3 with the same length and hash is a repeat, and piece 5 is out of
// order.
int ota_piece_order_check(const ota_piece_order_t* order, uint32_t index, const uint8_t* data, size_t length) {
    if (!order || index == 0) return OTA_PIECE_OUT_OF_ORDER;
    // Piece 1 may start a new upload at any time. Only directly after piece 1 can it also be a
    // repeat, which the comparison below decides.
    if (index == 1 && order->expected != 2) return OTA_PIECE_NEXT;
    if (order->expected && index + 1 == order->expected && length == order->last_length) {
        uint8_t hash[32];
        if (ota_sha256(data, length, hash) && !memcmp(hash, order->last_hash, 32)) return OTA_PIECE_REPEAT;
    }
    if (index == 1) return OTA_PIECE_NEXT;
    return order->expected && index == order->expected ? OTA_PIECE_NEXT : OTA_PIECE_OUT_OF_ORDER;
}

// Meant for a piece that ota_piece_order_check gave as next; it records what the following check
// compares with. If hashing fails, the hash is zeroed rather than left from the previous piece.
void ota_piece_order_accept(ota_piece_order_t* order, uint32_t index, const uint8_t* data, size_t length) {
    if (!order) return;
    if (!ota_sha256(data, length, order->last_hash)) memset(order->last_hash, 0, sizeof order->last_hash);
    order->last_length = length;
    order->expected = index + 1;
}
