// Database archive of both gateway programs: a ustar archive of the database files of one folder,
// then an "md5.txt" member holding the lower-case hexadecimal MD5 of the archive without it (the
// database members followed by two zero blocks) and a line feed, then two zero blocks. Also the
// reader of an uploaded archive (hostile input: only plain members with safe names, bounded
// sizes, the digest checked) and the ustar member headers of the log archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kTarBlock = 512;
inline constexpr int kArchiveMaxDatabases = 128;

// A 512-byte ustar header: name (at most 99 characters, or split into prefix and name when the
// name holds a '/' that makes both fit), mode, uid and gid 0, size, modification time, checksum,
// type flag, "ustar" "00", user and group "root". False when the name cannot be stored.
bool tar_header(uint8_t out[kTarBlock], const std::string& name, unsigned mode, uint64_t size, long mtime,
                char type);

// Zero bytes that pad a member of size bytes to a whole number of blocks.
inline size_t tar_padding(uint64_t size) { return static_cast<size_t>((kTarBlock - size % kTarBlock) % kTarBlock); }

// A database name the archive carries: not empty, no '/' or '\', not starting with '.', at least
// 3 characters, ending in ".db".
bool archive_db_name_ok(const std::string& name);

// Writes the archive of every regular file with a database name in dir (a host path, in directory
// order) to out_path (created, mode 0600). Each database is copied from a consistent snapshot (the
// SQLite online backup; a file that is no database is copied as it is). The number of databases,
// 0 when there was none (nothing is left at out_path), -1 on an error (nothing left either).
int archive_write_databases(const std::string& dir, const std::string& out_path, const std::string& scratch_dir);

// What an uploaded archive may hold and where its databases go.
struct archive_read_rules_t {
    std::vector<std::string> kept;  // database names that are extracted; others are checked, not kept
    uint64_t max_member = 0;        // bytes of one member
    uint64_t reserve = 0;           // free bytes the work folder must keep after each member
};

struct archive_read_result_t {
    std::vector<std::string> databases;  // extracted names, in archive order
    std::string md5;                     // the digest the archive carried, lower case
    std::string error;                   // the refusal, empty on success
};

// Reads the archive from fd and extracts the kept databases into work_dir (a private, empty
// folder, host path). Refusals name the reason with the texts the gateway answers:
//   "send file invalid: broken tar", "send file invalid: unsupported path in tar",
//   "send file invalid: unsupported file in tar", "send file invalid: md5 file error",
//   "send file invalid: read db failed", "send file invalid: md5 or db missing",
//   "send file invalid: md5 rebuild failed", "send file invalid: md5 check failed".
// 0 when the archive is whole and its digest matches; -1 with result.error set otherwise (the
// extracted files are then left in work_dir for the caller to remove with the folder).
int archive_read_upload(int fd, const std::string& work_dir, const archive_read_rules_t& rules,
                        archive_read_result_t& result);

// The gatewayType of row 0 of tb_gw_infor in the database file at path, opened read-only; "" when
// there is none.
std::string archive_gateway_type(const std::string& path);

// New databases copied next to the ones they replace, not yet in place.
struct archive_staged_t {
    std::string dir;
    std::vector<std::string> names;  // the databases
    std::vector<std::string> files;  // their complete copies in dir
};

// True when the file at path (host path) is a whole SQLite database: it opens as one and passes
// its integrity check. Checked for every member before anything is replaced.
bool archive_database_sound(const std::string& path);

// Copies the files names of work_dir next to their targets in dir (host path) as
// "<name>.tmp_<time>", each written out to the disk; reserve is the free space dir must keep.
// 0, or -1 with nothing left behind.
int archive_stage_databases(const std::string& work_dir, const std::vector<std::string>& names,
                            const std::string& dir, uint64_t reserve, archive_staged_t& staged);
// Renames every staged copy onto its target, all or none, across a crash too: the swap is
// recorded in kArchiveSwapRecord in dir (on the disk) before the first rename and marked finished
// after the last; the old files are kept aside ("<name>.old_<time>") until then and put back if a
// rename fails. The journals of the replaced databases go, so that none is ever rolled back into
// a new file. 0 (the record stays, marked finished, for archive_recover at the next start), or
// -1 with dir as it was and no record.
int archive_swap_databases(const archive_staged_t& staged);
// Removes staged copies that were not swapped in.
void archive_drop_staged(const archive_staged_t& staged);

inline constexpr const char* kArchiveSwapRecord = ".dali_db_restore";
enum archive_recover_e { ARCHIVE_RECOVER_NONE = 0, ARCHIVE_RECOVER_FINISHED = 1, ARCHIVE_RECOVER_UNDONE = -1 };
// At start-up, before any database of dir is opened: a swap cut off before its end is undone
// (every database as before it), a finished one loses what the old program may have left beside
// the new files (old files, journals); then what interrupted restores left is removed: staged and
// kept copies ("<name>.db.tmp_<n>", "<name>.db.old_<n>") in dir and the work folders
// "dali_db_tar_*" in tmp_dir (host paths). Which of the three happened to a recorded swap.
int archive_recover(const std::string& dir, const std::string& tmp_dir);

// Free bytes of the file system that holds path (host path); -1 when it cannot be asked.
long long archive_free_bytes(const std::string& path);

// Removes a folder this module made and everything in it (no symbolic link is followed).
void archive_remove_tree(const std::string& dir);
