// Database archive writer and reader (see http_archive.h).
#include "http/http_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "platform/owners.h"
#include "platform/test_knobs.h"

namespace {

// Size of the stack buffers that file data passes through, so that memory use does not grow with
// the size of a database.
constexpr size_t kPiece = 8192;

// A running MD5 whose first failure sticks: ok turns false, later calls to add do nothing and hex
// returns an empty string, so callers check once, at the end. It owns its context and is therefore
// not copyable.
struct md5_t {
    md5_t() : ctx(EVP_MD_CTX_new()) { ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1; }
    ~md5_t() { EVP_MD_CTX_free(ctx); }
    md5_t(const md5_t&) = delete;
    md5_t& operator=(const md5_t&) = delete;
    void add(const void* p, size_t n) { ok = ok && EVP_DigestUpdate(ctx, p, n) == 1; }
    // Lower-case hexadecimal digest, "" on failure.
    std::string hex() {
        // This ends the digest, so hex is called once, after the last add. The 16 bytes of an MD5
        // give 32 characters.
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok || EVP_DigestFinal_ex(ctx, d, &n) != 1) return "";
        std::string s;
        char two[3];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", d[i]);
            s += two;
        }
        return s;
    }
    EVP_MD_CTX* ctx;
    bool ok;
};

// Writes all n bytes, going on after a short write or an interrupting signal. A write that takes
// nothing counts as a failure, so the loop cannot spin. With n of 0 it succeeds without a call,
// which append_member relies on when a member needs no padding.
bool write_all(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; false at an early end or an error.
bool read_all(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Octal number of a header field: digits, optionally led by blanks and ended by NUL or blank.
bool parse_octal(const uint8_t* f, size_t len, uint64_t& out) {
    size_t i = 0;
    while (i < len && f[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        // The next step multiplies by 8, so v has to stay below 2^60 or the result could overflow.
        // A 12-byte header field holds at most 36 bits and does not get there.
        if (v >> 60) return false;
        v = v * 8 + (f[i] - '0');
    }
    // Only NUL or blanks may follow the digits; an 8, a letter or a sign makes the whole field
    // invalid instead of ending the number early. A field without digits is refused below.
    for (; i < len; ++i)
        if (f[i] != 0 && f[i] != ' ') return false;
    out = v;
    return digits > 0;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// A consistent copy of the database at src in dst: the online backup, or a plain copy of a file
// that SQLite does not take for a database.
bool snapshot_database(const std::string& src, const std::string& dst) {
    sqlite3* in = nullptr;
    sqlite3* out = nullptr;
    bool ok = false;
    // The source is opened read-only, so the backup cannot create or change the live database;
    // only dst is created.
    if (sqlite3_open_v2(src.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(dst.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(in, 5000);
        if (sqlite3_backup* b = sqlite3_backup_init(out, "main", in, "main")) {
            int rc;
            int tries = 0;
            // One step copies all pages. While another connection holds the database the step is
            // repeated after 50 ms, up to 100 times, which is five seconds on top of the busy
            // timeout; after that rc is not SQLITE_DONE and the backup counts as failed.
            while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                if (++tries > 100) break;
                sqlite3_sleep(50);
            }
            ok = sqlite3_backup_finish(b) == SQLITE_OK && rc == SQLITE_DONE;
        }
    }
    // Both handles are closed before dst is removed or read by the caller. Closing a null handle
    // does nothing, and a handle whose open failed still has to be closed.
    sqlite3_close(in);
    sqlite3_close(out);
    if (ok) return true;
    ::unlink(dst.c_str());
    // The plain copy starts from nothing: the remains of the backup were unlinked above, since
    // O_EXCL refuses a name that is still there.
    unique_fd s(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unique_fd d(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!s || !d) return false;
    char buf[kPiece];
    for (;;) {
        ssize_t r = ::read(s.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (!write_all(d.get(), buf, static_cast<size_t>(r))) return false;
    }
}

// Appends one member (header, data, zero fill) from the file at path; the digest sees it all.
bool append_member(int out, md5_t* md5, const std::string& name, const std::string& path, long mtime) {
    // The size comes from the opened descriptor and not from the path, so the header describes the
    // same file that is read below.
    unique_fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint8_t h[kTarBlock];
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!tar_header(h, name, 0644, size, mtime, '0') || !write_all(out, h, sizeof h)) return false;
    if (md5) md5->add(h, sizeof h);
    char buf[kPiece];
    // Exactly the size promised in the header is copied. A file that shrinks meanwhile fails in
    // read_all, and bytes added later are ignored; otherwise the next header would not start where
    // a reader expects it.
    uint64_t left = size;
    while (left > 0) {
        size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
        if (!read_all(in.get(), buf, want) || !write_all(out, buf, want)) return false;
        if (md5) md5->add(buf, want);
        left -= want;
    }
    // The padding is less than one block, so a single block of zeros covers it. It goes into the
    // digest too, because the digest covers whole members: a file of 1000 bytes is followed by 24
    // zeros.
    static const uint8_t zero[kTarBlock] = {};
    const size_t pad = tar_padding(size);
    if (!write_all(out, zero, pad)) return false;
    if (md5) md5->add(zero, pad);
    return true;
}

// Copies src to a new file and succeeds only once the data is on the disk. A failure can leave a
// partial dst, which archive_stage_databases removes through the list of staged files.
bool copy_file(const std::string& src, const std::string& dst) {
    unique_fd s(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unique_fd d(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!s || !d) return false;
    char buf[kPiece];
    for (;;) {
        ssize_t r = ::read(s.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        if (!write_all(d.get(), buf, static_cast<size_t>(r))) return false;
    }
    return ::fsync(d.get()) == 0;
}

// Makes created, renamed and removed names in dir last across a power cut; syncing a file alone
// does not cover its directory entry. Errors are ignored, so callers cannot tell whether it
// worked.
void sync_dir(const std::string& dir) {
    unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

// A test stops the restore between two of its steps (ORVANTIK_TEST_PAUSE_AT).
void pause_at(const char* step) { plat_test_pause_at(step); }
// The same for a step inside a loop: "rename:" with index 2 stops at "rename:2".
void pause_at(const char* step, size_t index) { plat_test_pause_at((step + std::to_string(index)).c_str()); }

}  // namespace

// Fills the block in two rounds: all fields first, then the checksum, which is computed over the
// finished header. Fields not set here, such as the link name and the device numbers, stay zero.
bool tar_header(uint8_t h[kTarBlock], const std::string& name, unsigned mode, uint64_t size, long mtime, char type) {
    std::memset(h, 0, kTarBlock);
    std::string prefix, base = name;
    // The name field has 100 bytes and archive_read_upload looks for a NUL inside it, hence 99.
    // The limit of 154 leaves the 155-byte prefix field its NUL in the same way.
    if (name.size() > 99) {
        // Split at the last '/' that leaves at most 154 characters before it and 99 after it.
        size_t cut = std::string::npos;
        for (size_t i = name.size(); i-- > 0;) {
            if (name[i] != '/') continue;
            if (i <= 154 && name.size() - i - 1 <= 99 && name.size() - i - 1 > 0) {
                cut = i;
                break;
            }
        }
        if (cut == std::string::npos) return false;
        prefix = name.substr(0, cut);
        base = name.substr(cut + 1);
    }
    // The size field has eleven octal digits, 33 bits, so 8 GiB is the first size that does not
    // fit. An empty name and a negative time are refused as well.
    if (base.empty() || size >= (1ULL << 33) || mtime < 0) return false;
    std::memcpy(h, base.data(), base.size());
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", mode & 07777);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011lo", static_cast<unsigned long>(mtime) & 077777777777UL);
    h[156] = static_cast<uint8_t>(type);
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 265, "root", 4);
    std::memcpy(h + 297, "root", 4);
    std::memcpy(h + 345, prefix.data(), prefix.size());
    // The checksum is defined with its own eight bytes taken as blanks, so they are set before the
    // sum and overwritten after it. The largest possible sum, 512 times 255, is 377000 in octal
    // and fits the six digits.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 7, "%06o", sum & 0777777);
    h[154] = 0;
    h[155] = ' ';
    return true;
}

// The length test comes first because n[0] and size() - 3 need it. The name ".db" passes it but
// fails on the leading dot, so the shortest accepted names look like "a.db".
bool archive_db_name_ok(const std::string& n) {
    return n.size() >= 3 && n[0] != '.' && n.find_first_of("/\\") == std::string::npos &&
           n.compare(n.size() - 3, 3, ".db") == 0;
}

// Feeds each member to the file and the digest together, then adds the digest as the last member.
// The scratch folder must not be dir itself: the snapshot takes the database's own name there and
// is unlinked afterwards.
int archive_write_databases(const std::string& dir, const std::string& out_path, const std::string& scratch) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return -1;
    // O_EXCL refuses an existing out_path, and this return leaves that file alone; the unlink at
    // the end only concerns a file created here.
    unique_fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return -1;
    md5_t md5;
    int count = 0;
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            ok = errno == 0;
            break;
        }
        const std::string name = e->d_name;
        if (!archive_db_name_ok(name)) continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a database name is skipped, as are
        // folders and devices. The time of the original is kept for the header, since the
        // snapshot's own time would be the time of the export.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string copy = scratch + "/" + name;
        // Only one snapshot exists at a time, because it is removed before the next name is read.
        // One failing database ends the loop and the whole archive.
        ok = snapshot_database(path, copy) && append_member(out.get(), &md5, name, copy, st.st_mtime);
        ::unlink(copy.c_str());
        if (ok) ++count;
    }
    static const uint8_t zero[2 * kTarBlock] = {};
    if (ok && count > 0) {
        // The two closing zero blocks are digested here although md5.txt comes before them in the
        // file: the digest is that of an archive holding the databases alone.
        md5.add(zero, sizeof zero);
        const std::string text = md5.hex() + "\n";
        uint8_t h[kTarBlock];
        // The text is 32 digits and a line feed; a failed digest gives only the line feed, so the
        // test for 33 catches it. The md5.txt header and text are written but not digested.
        ok = text.size() == 33 && tar_header(h, "md5.txt", 0644, text.size(), std::time(nullptr), '0') &&
             write_all(out.get(), h, sizeof h) && write_all(out.get(), text.data(), text.size()) &&
             write_all(out.get(), zero, tar_padding(text.size())) && write_all(out.get(), zero, sizeof zero) &&
             ::fsync(out.get()) == 0;
    }
    if (!ok || count == 0) {
        ::unlink(out_path.c_str());
        return ok ? 0 : -1;
    }
    return count;
}

// Checks and extracts in one pass over fd, so databases are already written before the digest is
// known. Callers must not use the files in work_dir unless 0 is returned.
int archive_read_upload(int fd, const std::string& work_dir, const archive_read_rules_t& rules,
                        archive_read_result_t& r) {
    r = {};
    auto fail = [&](const char* why) {
        r.error = why;
        return -1;
    };
    md5_t md5;
    bool have_md5 = false;
    int db_members = 0;
    uint8_t h[kTarBlock];
    char buf[kPiece];
    for (;;) {
        // An archive that ends without a zero block fails here, so a transfer cut off between two
        // members is noticed.
        if (!read_all(fd, h, sizeof h)) return fail("send file invalid: broken tar");
        if (all_zero(h, sizeof h)) break;
        // A filled prefix field would put the member in a folder. Only flat names are accepted, so
        // this is refused before the name is looked at.
        if (!all_zero(h + 345, 155)) return fail("send file invalid: unsupported path in tar");
        uint64_t size = 0;
        const void* nul = std::memchr(h, 0, 100);
        const char type = static_cast<char>(h[156]);
        if (!parse_octal(h + 124, 12, size)) return fail("send file invalid: broken tar");
        // Without a NUL in the first 100 bytes the string built below would run on into the next
        // fields. Type '0' and the older NUL both mean a regular file; links, folders and
        // extension headers are refused.
        if (!nul || (type != '0' && type != 0)) return fail("send file invalid: unsupported file in tar");
        const std::string name(reinterpret_cast<const char*>(h));
        bool plain = !name.empty() && name[0] != '.' && name.find_first_of("/\\") == std::string::npos;
        // Control characters are refused too; bytes above 0x7f pass, so UTF-8 names are possible.
        for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
        if (!plain) return fail("send file invalid: unsupported file in tar");
        const uint64_t padded = size + tar_padding(size);
        if (name == "md5.txt") {
            // The limit of 127 keeps the padded size within one block, which is what text can
            // hold. A second md5.txt is refused, so it cannot replace the first.
            if (have_md5 || size > 127) return fail("send file invalid: md5 file error");
            char text[kTarBlock];
            if (!read_all(fd, text, static_cast<size_t>(padded))) return fail("send file invalid: md5 file error");
            if (size < 32) return fail("send file invalid: md5 file error");
            std::string hex;
            for (int i = 0; i < 32; ++i) {
                const char c = text[i];
                const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                if (!digit) return fail("send file invalid: md5 file error");
                // Upper-case digits are lowered, because md5_t::hex gives lower case and the two
                // are compared as strings.
                hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            }
            r.md5 = hex;
            have_md5 = true;
            // The md5.txt member goes around the digest below, so the result does not depend on
            // where in the archive it stands.
            continue;
        }
        // Databases that are not kept count toward the limit as well, since they too are read and
        // digested.
        if (!archive_db_name_ok(name) || ++db_members > kArchiveMaxDatabases)
            return fail("send file invalid: unsupported file in tar");
        if (size > rules.max_member) return fail("send file invalid: read db failed");
        md5.add(h, sizeof h);
        bool keep = false;
        for (const std::string& k : rules.kept) keep = keep || k == name;
        unique_fd out;
        if (keep) {
            const long long free_bytes = archive_free_bytes(work_dir);
            // The check is made anew for each kept member, as earlier ones have already used
            // space. When the free space cannot be asked (-1) it is skipped, and a full disk shows
            // up as a failed write.
            if (free_bytes >= 0 && static_cast<uint64_t>(free_bytes) < size + rules.reserve)
                return fail("send file invalid: read db failed");
            // A name twice in one archive finds its first copy and is refused.
            out.reset(::open((work_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
            if (!out) return fail("send file invalid: read db failed");
            r.databases.push_back(name);
        }
        // The digest takes data and padding, the file only the data. For 9000 bytes, padded is
        // 9216: the first round handles 8192 bytes, the second reads and digests 1024 but writes
        // only the remaining 808.
        uint64_t left = padded;
        uint64_t data_left = size;
        while (left > 0) {
            const size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
            if (!read_all(fd, buf, want)) return fail("send file invalid: read db failed");
            md5.add(buf, want);
            const size_t data = data_left < want ? static_cast<size_t>(data_left) : want;
            if (out && !write_all(out.get(), buf, data)) return fail("send file invalid: read db failed");
            data_left -= data;
            left -= want;
        }
    }
    if (!have_md5 || db_members == 0) return fail("send file invalid: md5 or db missing");
    static const uint8_t zero[2 * kTarBlock] = {};
    // The loop stops after the first zero block and reads no further, so both closing blocks are
    // added from here, as the writer did.
    md5.add(zero, sizeof zero);
    const std::string got = md5.hex();
    if (got.empty()) return fail("send file invalid: md5 rebuild failed");
    if (got != r.md5) return fail("send file invalid: md5 check failed");
    return 0;
}

std::string archive_gateway_type(const std::string& path) {
    sqlite3* db = nullptr;
    std::string type;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // A missing table or column fails the prepare and a missing row gives no SQLITE_ROW; both
        // end in the empty string, as does a NULL value. The text is cut at 64 bytes.
        if (sqlite3_prepare_v2(db, "select gatewayType from tb_gw_infor where id=0 limit 1;", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            if (t) type.assign(reinterpret_cast<const char*>(t), strnlen(reinterpret_cast<const char*>(t), 64));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return type;
}

bool archive_database_sound(const std::string& path) {
    // SQLite takes an empty or a foreign file for a database until it is read: look at the
    // header first, then let SQLite read every page.
    {
        unique_fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        char head[16];
        // The 16 bytes compared include the NUL that ends the magic text. 512 bytes is the
        // smallest page SQLite knows, so a shorter file cannot hold even its first page.
        if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512 ||
            !read_all(f.get(), head, sizeof head) || std::memcmp(head, "SQLite format 3", 16) != 0)
            return false;
    }
    sqlite3* db = nullptr;
    bool ok = false;
    // The file is a private copy: opened for writing, so that a database in WAL mode opens too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // A sound database gives exactly one row, "ok". Problems come as other text, and a
            // step that does not end in SQLITE_DONE is also taken as a failure.
            ok = t && std::strcmp(reinterpret_cast<const char*>(t), "ok") == 0 && sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

int archive_stage_databases(const std::string& work_dir, const std::vector<std::string>& names,
                            const std::string& dir, uint64_t reserve, archive_staged_t& staged) {
    staged = archive_staged_t{dir, {}, {}};
    const long stamp = static_cast<long>(std::time(nullptr));
    // The space for all copies is checked before the first one is made, since the old databases
    // stay on the disk beside them until the swap is finished.
    uint64_t total = 0;
    for (const std::string& n : names) {
        struct stat st {};
        if (::stat((work_dir + "/" + n).c_str(), &st) != 0) return -1;
        total += static_cast<uint64_t>(st.st_size);
    }
    const long long free_bytes = archive_free_bytes(dir);
    if (free_bytes >= 0 && static_cast<uint64_t>(free_bytes) < total + reserve) return -1;
    for (const std::string& n : names) {
        const std::string tmp = dir + "/" + n + ".tmp_" + std::to_string(stamp);
        ::unlink(tmp.c_str());
        // The copy is listed before it is made, so that archive_drop_staged also removes the
        // partial file of a failed copy. names and files stay parallel; archive_swap_databases
        // pairs them by index.
        staged.names.push_back(n);
        staged.files.push_back(tmp);
        if (!copy_file(work_dir + "/" + n, tmp)) {
            archive_drop_staged(staged);
            staged = archive_staged_t{};
            return -1;
        }
        pause_at("stage:", staged.files.size() - 1);
    }
    // The copies are on the disk before the record of the swap can be.
    sync_dir(dir);
    return 0;
}

namespace {

// One database of a recorded swap.
struct swap_entry_t {
    // Full paths inside the record's dir; the file on disk holds only the names, and
    // read_swap_record puts dir in front again.
    std::string target, staged, old;
    bool had_old = false;  // a database stood at target when the swap was recorded
};

// What undo_swap and finish_swap work from, either built by archive_swap_databases or read back
// after a crash. finished decides which of the two archive_recover runs.
struct swap_record_t {
    std::string dir;
    bool finished = false;
    std::vector<swap_entry_t> entries;
};

// lstat makes a dangling symbolic link count as existing, because its name is taken. Any error
// counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The record: "finished" or "swapping", then one "<had old 0|1> <staged> <name> <old>" line each.
// Replaced whole (a new file renamed over it), so that it is always one version or the other.
bool write_swap_record(const swap_record_t& r) {
    std::string text = r.finished ? "finished\n" : "swapping\n";
    for (const swap_entry_t& e : r.entries)
        text += std::string(e.had_old ? "1 " : "0 ") + e.staged.substr(r.dir.size() + 1) + " " +
                e.target.substr(r.dir.size() + 1) + " " + e.old.substr(r.dir.size() + 1) + "\n";
    const std::string path = r.dir + "/" + kArchiveSwapRecord;
    const std::string fresh = path + ".new";
    {
        unique_fd f(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The content must be on the disk before the rename; otherwise a power cut could leave the
        // record's name on an empty file.
        if (!f || !write_all(f.get(), text.data(), text.size()) || ::fsync(f.get()) != 0) {
            ::unlink(fresh.c_str());
            return false;
        }
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    sync_dir(r.dir);
    return true;
}

// The record in dir; false when there is none or it cannot be read.
bool read_swap_record(const std::string& dir, swap_record_t& r) {
    r = swap_record_t{dir, false, {}};
    unique_fd f(::open((dir + "/" + kArchiveSwapRecord).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return false;
    std::string text;
    char buf[kPiece];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A real record is a few short lines per database, so anything over 1 MiB is not taken for
        // one and reading stops.
        if (text.size() > (1u << 20)) return false;
    }
    size_t at = text.find('\n');
    if (at == std::string::npos) return false;
    const std::string state = text.substr(0, at);
    if (state != "finished" && state != "swapping") return false;
    r.finished = state == "finished";
    // Each line must end in a line feed, or the whole record is refused. A line such as "1
    // a.db.tmp_100 a.db a.db.old_100" is cut at its first three blanks.
    for (size_t from = at + 1; from < text.size(); from = at + 1) {
        at = text.find('\n', from);
        if (at == std::string::npos) return false;
        const std::string line = text.substr(from, at - from);
        const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
        if (a != 1 || b == std::string::npos || c == std::string::npos || (line[0] != '0' && line[0] != '1'))
            return false;
        const std::string staged = line.substr(a + 1, b - a - 1), name = line.substr(b + 1, c - b - 1),
                          old = line.substr(c + 1);
        // Undoing or finishing renames and deletes these paths, so each must be a plain name in
        // dir, and the staged and old names must belong to the database on the same line.
        if (!archive_db_name_ok(name) || staged.rfind(name + ".tmp_", 0) != 0 || old.rfind(name + ".old_", 0) != 0 ||
            staged.find('/') != std::string::npos || old.find('/') != std::string::npos)
            return false;
        r.entries.push_back({dir + "/" + name, dir + "/" + staged, dir + "/" + old, line[0] == '1'});
    }
    return true;
}

void remove_swap_record(const std::string& dir) {
    ::unlink((dir + "/" + kArchiveSwapRecord).c_str());
    ::unlink((dir + "/" + kArchiveSwapRecord + ".new").c_str());
    sync_dir(dir);
}

// Every database back as it was before the swap. Safe to run again after a crash inside it: an
// old file is put back while it is kept aside, and a database that was new to dir goes only once
// its staged copy is gone (renamed onto it).
void undo_swap(const swap_record_t& r) {
    // An entry cut off after its link but before its rename has both names on one file; one cut
    // off after the rename has the old file aside and the new one in place. Both are settled by
    // the first branch. An entry never reached has no old file, and its target is left alone.
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
        if (exists(it->old)) {
            ::rename(it->old.c_str(), it->target.c_str());
            ::unlink(it->old.c_str());  // still there when both names were links of one file
        } else if (!it->had_old && !exists(it->staged)) {
            ::unlink(it->target.c_str());
        }
    }
    // The old databases are back on the disk before the staged copies are deleted.
    sync_dir(r.dir);
    for (const swap_entry_t& e : r.entries) ::unlink(e.staged.c_str());
    sync_dir(r.dir);
}

// What the old program's handles may have left beside the new files goes.
void finish_swap(const swap_record_t& r) {
    for (const swap_entry_t& e : r.entries) {
        ::unlink(e.old.c_str());
        ::unlink(e.staged.c_str());
        // SQLite finds these files by the database's name alone, so a journal of the old database
        // would be applied to the new one. Removing names that are already gone does nothing,
        // which is why this can run twice.
        for (const char* side : {"-journal", "-wal", "-shm"}) ::unlink((e.target + side).c_str());
    }
    sync_dir(r.dir);
}

// "<db name>.<kind><digits>"
bool leftover_name(const std::string& n, const char* kind) {
    // For "a.db.tmp_170" and ".tmp_" the digits are "170" and the rest, "a.db", must be a database
    // name. "a.db.tmp_" without digits is not a leftover.
    const size_t at = n.rfind(kind);
    if (at == std::string::npos || at + std::strlen(kind) == n.size()) return false;
    for (size_t i = at + std::strlen(kind); i < n.size(); ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return archive_db_name_ok(n.substr(0, at));
}

// Removes the entries of dir that take accepts. Names are collected first and deleted after, so
// the folder does not change while it is being read. A folder that cannot be opened is skipped.
void sweep(const std::string& dir, const std::function<bool(const std::string&, const struct stat&)>& take) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        struct stat st {};
        if (n == "." || n == ".." || ::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
        if (take(n, st)) doomed.push_back(n);
    }
    for (const std::string& n : doomed) {
        const std::string p = dir + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) archive_remove_tree(p);
        else ::unlink(p.c_str());
    }
}

}  // namespace

// The order is what makes a crash recoverable: record, then for each database link and rename,
// then the finished mark, and only then the cleanup. Until that mark is on the disk
// archive_recover goes back, after it forward.
int archive_swap_databases(const archive_staged_t& staged) {
    const std::string stamp = std::to_string(static_cast<long>(std::time(nullptr)));
    swap_record_t r{staged.dir, false, {}};
    for (size_t i = 0; i < staged.names.size(); ++i) {
        swap_entry_t e{staged.dir + "/" + staged.names[i], staged.files[i],
                       staged.dir + "/" + staged.names[i] + ".old_" + stamp, false};
        // This has to be seen before the swap starts: afterwards a new file at target looks the
        // same whether or not it replaced one, and undo_swap must delete only the latter.
        e.had_old = exists(e.target);
        // A file of that name left by an earlier attempt is no database of this one.
        ::unlink(e.old.c_str());
        r.entries.push_back(e);
    }
    // Nothing in dir has been replaced yet, so dropping the copies is enough.
    if (!write_swap_record(r)) {
        remove_swap_record(staged.dir);
        archive_drop_staged(staged);
        return -1;
    }
    pause_at("marked");
    bool ok = true;
    for (size_t i = 0; i < r.entries.size() && ok; ++i) {
        const swap_entry_t& e = r.entries[i];
        if (e.had_old) {
            // Kept aside, on the disk, before the new file can take its name.
            ok = ::link(e.target.c_str(), e.old.c_str()) == 0;
            sync_dir(r.dir);
        }
        pause_at("link:", i);
        ok = ok && ::rename(e.staged.c_str(), e.target.c_str()) == 0;
        if (ok) pause_at("rename:", i);
    }
    if (ok) {
        sync_dir(r.dir);
        pause_at("swapped");
        r.finished = true;
        ok = write_swap_record(r);
    }
    // This covers a failed link or rename and also a finished mark that could not be written. In
    // each case the record on the disk still says "swapping", so a crash during the undo leads
    // archive_recover to undo again; hence the record goes last.
    if (!ok) {
        undo_swap(r);
        remove_swap_record(r.dir);
        return -1;
    }
    pause_at("done");
    finish_swap(r);
    return 0;
}

// The recorded swap is settled before the sweeps, because undo_swap needs the ".old_" files that
// the first sweep deletes. Once the record is gone, files with these names belong to no swap.
int archive_recover(const std::string& dir, const std::string& tmp_dir) {
    int result = ARCHIVE_RECOVER_NONE;
    swap_record_t r;
    if (read_swap_record(dir, r)) {
        if (r.finished) {
            finish_swap(r);
            result = ARCHIVE_RECOVER_FINISHED;
        } else {
            undo_swap(r);
            result = ARCHIVE_RECOVER_UNDONE;
        }
    }
    // A record that cannot be read was never put in place (or is not ours): only its name goes.
    remove_swap_record(dir);
    sweep(dir, [](const std::string& n, const struct stat& st) {
        return S_ISREG(st.st_mode) && (leftover_name(n, ".tmp_") || leftover_name(n, ".old_"));
    });
    // Only folders with this prefix are taken; a regular file of such a name stays.
    sweep(tmp_dir, [](const std::string& n, const struct stat& st) {
        return S_ISDIR(st.st_mode) && n.rfind("dali_db_tar_", 0) == 0;
    });
    return result;
}

void archive_drop_staged(const archive_staged_t& staged) {
    for (const std::string& f : staged.files) ::unlink(f.c_str());
}

long long archive_free_bytes(const std::string& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 100 blocks of 4096
    // bytes give 409600.
    return static_cast<long long>(v.f_bavail) * static_cast<long long>(v.f_frsize);
}

void archive_remove_tree(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (d) {
        while (const dirent* e = ::readdir(d.get())) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string p = dir + "/" + n;
            struct stat st {};
            // lstat reports a symbolic link as a link even when it points to a folder, so it is
            // unlinked and its target is not entered. Failures are not reported; the folder then
            // stays, as rmdir refuses one that is not empty.
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) archive_remove_tree(p);
            else ::unlink(p.c_str());
        }
    }
    ::rmdir(dir.c_str());
}
