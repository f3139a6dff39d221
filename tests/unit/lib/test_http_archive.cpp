// Database archive writer and reader: what an upload may hold (a table of hostile and edge-case
// archives with their refusal texts), a written archive read back, long names split for the log
// archive, the check that every member is a whole database, and the all-or-none replacement of
// a database folder, also when the process is killed at any step of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "e2e/harness/http_tools.h"
#include "http/http_archive.h"
#include "testutil/temp_root.h"

namespace {

using e2e::TarMember;

// Stores bytes as /upload.tar and runs the reader on it with a freshly made /work, so a file
// extracted by an earlier case cannot satisfy or disturb a later one. The return code is the
// reader's own and the details land in r, which is not cleared here: callers pass a new one.
int read_archive(const TempRoot& root, const std::string& bytes, archive_read_result_t& r,
                 std::vector<std::string> kept = {"gateway.db", "device.db", "group.db"}) {
    const std::string work = root.path("/work");
    archive_remove_tree(work);
    ::mkdir(work.c_str(), 0700);
    root.write("/upload.tar", bytes);
    int fd = ::open(root.path("/upload.tar").c_str(), O_RDONLY);
    archive_read_rules_t rules;
    rules.kept = std::move(kept);
    // 1 MiB for one member, far above what the cases here hold, so no refusal below comes from
    // this limit.
    rules.max_member = 1 << 20;
    const int rc = archive_read_upload(fd, work, rules, r);
    ::close(fd);
    return rc;
}

// Puts the caller's text into md5.txt in place of the matching digest that the harness otherwise
// supplies, so the form and the value of the digest can be varied apart from the databases.
std::string with_md5_text(const std::vector<TarMember>& members, const std::string& md5_content) {
    return e2e::tar_archive(members, md5_content);
}

TEST(HttpArchive, UploadsAreAcceptedOnlyInTheirPlainForm) {
    TempRoot root;
    const TarMember gw{"gateway.db", "GATEWAY"};
    std::string body = e2e::tar_block(gw);
    // The digest covers the database blocks and the two zero blocks of 512 bytes that end a tar,
    // as if md5.txt were not in the archive. The accepted upper-case row shows that the reader
    // computes it the same way.
    const std::string digest = e2e::md5_hex(body + std::string(1024, '\0'));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<TarMember> many, too_many;
    // d0.db to d127.db is the largest count accepted. None of these names is in the kept list, so
    // the limit counts the databases in the archive and not those extracted.
    for (int i = 0; i < 128; ++i) many.push_back({"d" + std::to_string(i) + ".db", "x"});
    too_many = many;
    too_many.push_back({"last.db", "x"});
    std::string huge_size = e2e::tar_block(gw);
    // Offset 124 is the size field of the tar header. A set top bit there announces a binary
    // number in place of octal digits, a form the reader refuses.
    huge_size[124] = static_cast<char>(0x80);  // base-256 size
    // 100 characters fill the name field of the header completely and leave no room for a
    // terminating zero byte.
    std::string no_nul = e2e::tar_archive({{std::string(100, 'a'), "x"}});
    struct Case {
        const char* what;
        std::string archive;
        const char* error;  // "" when accepted
    };
    // Several rows depend on exact lengths. The long md5.txt is 32 + 100 = 132 bytes. The short
    // header is 100 of 512 bytes. Cutting at 515 leaves a whole header and 3 of the 7 data bytes,
    // so the failure moves from the header to reading the data. The harness adds its own md5.txt,
    // so one more member of that name makes two. The wrong digest has 32 digits and therefore
    // passes the form check and fails at the comparison.
    const std::vector<Case> cases = {
        {"plain", e2e::tar_archive({gw}), ""},
        {"upper-case digest with more after it", with_md5_text({gw}, upper + " extra\n"), ""},
        {"128 databases", e2e::tar_archive(many), ""},
        {"a database the gateway does not keep", e2e::tar_archive({gw, {"other.db", "o"}}), ""},
        {"129 databases", e2e::tar_archive(too_many), "send file invalid: unsupported file in tar"},
        {"31 digits", with_md5_text({gw}, digest.substr(0, 31) + "\n"), "send file invalid: md5 file error"},
        {"md5.txt over 127 bytes", with_md5_text({gw}, digest + std::string(100, ' ')),
         "send file invalid: md5 file error"},
        {"two md5.txt", e2e::tar_archive({gw, {"md5.txt", digest + "\n"}}), "send file invalid: md5 file error"},
        {"a/b.db", e2e::tar_archive({gw, {"a/b.db", "x"}}), "send file invalid: unsupported file in tar"},
        {"notes.txt", e2e::tar_archive({gw, {"notes.txt", "x"}}), "send file invalid: unsupported file in tar"},
        {".hidden.db", e2e::tar_archive({gw, {".hidden.db", "x"}}), "send file invalid: unsupported file in tar"},
        {"..", e2e::tar_archive({gw, {"..", ""}}), "send file invalid: unsupported file in tar"},
        {"a control character", e2e::tar_archive({gw, {"a\nb.db", "x"}}), "send file invalid: unsupported file in tar"},
        {"a name without its end", no_nul, "send file invalid: unsupported file in tar"},
        {"a hard link", e2e::tar_archive({gw, {"device.db", "", '1', "gateway.db"}}),
         "send file invalid: unsupported file in tar"},
        {"a device", e2e::tar_archive({gw, {"device.db", "", '3'}}), "send file invalid: unsupported file in tar"},
        {"a directory", e2e::tar_archive({gw, {"group.db", "", '5'}}), "send file invalid: unsupported file in tar"},
        {"a prefix", e2e::tar_archive({{"gateway.db", "x", '0', "", "up"}}), "send file invalid: unsupported path in tar"},
        {"a size in base 256", huge_size, "send file invalid: broken tar"},
        {"a short header", e2e::tar_archive({gw}).substr(0, 100), "send file invalid: broken tar"},
        {"data cut short", e2e::tar_archive({gw}).substr(0, 515), "send file invalid: read db failed"},
        {"one name twice", e2e::tar_archive({gw, gw}), "send file invalid: read db failed"},
        {"no md5.txt", body + std::string(1024, '\0'), "send file invalid: md5 or db missing"},
        {"no database", e2e::tar_archive({}), "send file invalid: md5 or db missing"},
        {"a wrong digest", with_md5_text({gw}, std::string(32, '0') + "\n"), "send file invalid: md5 check failed"},
    };
    for (const Case& c : cases) {
        // A new result for each case, so an error text left from the case before cannot be taken
        // for this one.
        archive_read_result_t r;
        const int rc = read_archive(root, c.archive, r);
        EXPECT_EQ(r.error, c.error) << c.what;
        // An empty expected text starts with its zero byte and so stands for return code 0; a
        // refusal text stands for -1.
        EXPECT_EQ(rc, *c.error ? -1 : 0) << c.what;
    }
    // What was kept is extracted whole; other names are checked and left out.
    archive_read_result_t r;
    // 700 bytes take two tar blocks, so the extraction has to cross a block boundary and leave out
    // the 324 bytes of padding after the data.
    ASSERT_EQ(read_archive(root, e2e::tar_archive({gw, {"other.db", "o"}, {"group.db", std::string(700, 'g')}}), r), 0);
    EXPECT_EQ(r.databases, (std::vector<std::string>{"gateway.db", "group.db"}));
    EXPECT_EQ(root.read("/work/gateway.db"), "GATEWAY");
    EXPECT_EQ(root.read("/work/group.db"), std::string(700, 'g'));
    EXPECT_FALSE(root.exists("/work/other.db"));
}

// Runs the writer and the reader against each other, with the system tar as a third opinion on the
// member list.
TEST(HttpArchive, AWrittenArchiveIsReadBackAndCarriesItsType) {
    TempRoot root;
    root.mkdir("/db");
    root.mkdir("/scratch");
    e2e::run("sqlite3 '" + root.path("/db/gateway.db") +
             "' \"create table tb_gw_infor(id int, gwSn text, gatewayType text); insert into tb_gw_infor values(0,'S','ZEL');\"");
    // The writer chooses by file name and kind, not by content: this text file is archived, while
    // notes.txt and the symbolic link link.db are not.
    root.write("/db/group.db", "not a database but named like one");
    root.write("/db/notes.txt", "left out");
    ::symlink("/etc/passwd", root.path("/db/link.db").c_str());
    const std::string out = root.path("/scratch/a.tar");
    // The result counts databases: gateway.db and group.db make 2, and md5.txt is not included.
    ASSERT_EQ(archive_write_databases(root.path("/db"), out, root.path("/scratch")), 2);
    // Sorted, so the test does not depend on the order in which the writer meets the files.
    const std::string list = e2e::run("tar -tf '" + out + "' | sort").out;
    EXPECT_EQ(list, "gateway.db\ngroup.db\nmd5.txt\n");
    archive_read_result_t r;
    ASSERT_EQ(read_archive(root, root.read("/scratch/a.tar"), r), 0) << r.error;
    EXPECT_EQ(archive_gateway_type(root.path("/work/gateway.db")), "ZEL");
    EXPECT_EQ(root.read("/work/group.db"), "not a database but named like one");
    // A file that SQLite cannot read gives an empty type rather than an error the caller must
    // handle.
    EXPECT_EQ(archive_gateway_type(root.path("/work/group.db")), "");

    // An empty folder makes no archive.
    root.mkdir("/empty");
    EXPECT_EQ(archive_write_databases(root.path("/empty"), root.path("/scratch/b.tar"), root.path("/scratch")), 0);
    EXPECT_FALSE(root.exists("/scratch/b.tar"));
}

TEST(HttpArchive, LongNamesAreSplitIntoPrefixAndName) {
    uint8_t h[kTarBlock];
    // 4 + 60 + 1 + 40 = 105 characters. With the slash and the 34 characters of the file name the
    // path has 140, too long for the 100-byte name field, while the folder part fits the 155-byte
    // prefix field.
    const std::string dir = "log/" + std::string(60, 'd') + "/" + std::string(40, 'e');
    const std::string name = dir + "/" + std::string(30, 'f') + ".log";
    ASSERT_GT(name.size(), 99u);
    ASSERT_TRUE(tar_header(h, name, 0640, 5, 1700000000, '0'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h)), std::string(30, 'f') + ".log");
    // The prefix field starts at offset 345. The slash at the split is stored in neither field; a
    // tar reader puts it back when it joins them.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 345)), dir);
    // The one slash comes after "log", which leaves 120 characters for the name field, so no split
    // fits and the header is refused.
    EXPECT_FALSE(tar_header(h, "log/" + std::string(120, 'x'), 0640, 5, 0, '0'));
    // GNU tar reads the split name back.
    TempRoot root;
    // Built again, so the listing below does not depend on what the refused call left in h.
    ASSERT_TRUE(tar_header(h, name, 0640, 5, 1700000000, '0'));
    std::string tar(reinterpret_cast<char*>(h), kTarBlock);
    // The 5 bytes of data, matching the size in the header, are padded with 507 zeros to a full
    // block; two zero blocks end the archive.
    tar += std::string("hello") + std::string(507, '\0') + std::string(1024, '\0');
    root.write("/l.tar", tar);
    const std::string listed = e2e::run("tar -tf '" + root.path("/l.tar") + "'").out;
    EXPECT_EQ(listed, name + "\n");
}

TEST(HttpArchive, ReplacingIsAllOrNone) {
    TempRoot root;
    root.mkdir("/new");
    root.mkdir("/db");
    root.write("/new/a.db", "new a");
    root.write("/new/b.db", "new b");
    root.write("/db/a.db", "old a");
    root.write("/db/b.db", "old b");
    struct stat before {};
    ::stat(root.path("/db/a.db").c_str(), &before);
    // b.db cannot be replaced (a folder stands in its place): a.db stays as it was too.
    root.write("/new/c.db", "new c");
    root.mkdir("/db/c.db");
    // A file inside keeps the folder from being removed as an empty one, so the obstacle holds.
    root.write("/db/c.db/keep", "x");
    archive_staged_t staged;
    // Staging succeeds although c.db is blocked: it prepares the new files beside the old ones and
    // leaves the live names alone. The obstacle shows up in the swap.
    ASSERT_EQ(archive_stage_databases(root.path("/new"), {"a.db", "b.db", "c.db"}, root.path("/db"), 0, staged), 0);
    EXPECT_EQ(staged.files.size(), 3u);
    EXPECT_EQ(root.read("/db/a.db"), "old a");
    EXPECT_EQ(archive_swap_databases(staged), -1);
    EXPECT_EQ(root.read("/db/a.db"), "old a");
    EXPECT_EQ(root.read("/db/b.db"), "old b");
    struct stat after {};
    ::stat(root.path("/db/a.db").c_str(), &after);
    // The same inode means that the old file itself stands there, not a copy with equal content,
    // so a process that has a.db open still uses the live file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(e2e::run("ls '" + root.path("/db") + "'").out, "a.db\nb.db\nc.db\n");
    // Without the obstacle every file is replaced, a journal of the old file goes, and nothing is
    // left beside them.
    root.write("/db/a.db-journal", "old a's transaction");
    // The sources in /new are still there after the failed round. The same staged object is used
    // again and must start afresh: with c.db still in it this swap would fail too.
    ASSERT_EQ(archive_stage_databases(root.path("/new"), {"a.db", "b.db"}, root.path("/db"), 0, staged), 0);
    EXPECT_EQ(archive_swap_databases(staged), 0);
    EXPECT_EQ(root.read("/db/a.db"), "new a");
    EXPECT_EQ(root.read("/db/b.db"), "new b");
    EXPECT_EQ(e2e::run("ls '" + root.path("/db") + "'").out, "a.db\nb.db\nc.db\n");
    // Not enough free space for the new files: refused before anything is written.
    EXPECT_EQ(archive_stage_databases(root.path("/new"), {"a.db"}, root.path("/db"), 1ull << 62, staged), -1);
    EXPECT_EQ(e2e::run("ls '" + root.path("/db") + "'").out, "a.db\nb.db\nc.db\n");
}

// The bytes of a file written by the sqlite3 shell from sql.
std::string sqlite_bytes(const TempRoot& root, const std::string& sql) {
    // One path serves all calls, so the file is removed before and after; otherwise a second call
    // would add its tables to the first database. The sql is placed between double quotes for the
    // shell and must not contain any itself.
    const std::string path = root.path("/made.db");
    ::unlink(path.c_str());
    e2e::run("sqlite3 '" + path + "' \"" + sql + "\"");
    const std::string bytes = e2e::run("cat '" + path + "'").out;
    ::unlink(path.c_str());
    return bytes;
}

TEST(HttpArchive, OnlyWholeDatabasesAreSound) {
    TempRoot root;
    // 400 rows of 200 digits are 80000 bytes of text, about 20 pages of 4096 bytes, enough to
    // damage or cut away table pages while the first page stays intact.
    const std::string many = sqlite_bytes(root, "create table t(v text);"
                                                "with recursive n(i) as (select 1 union all select i+1 from n where i<400)"
                                                " insert into t select printf('%0200d', i) from n;");
    ASSERT_GT(many.size(), 8u * 4096);
    std::string broken = many;
    // Bytes 8192 to 12287 are the third page. The header and the schema on the first page stay
    // valid, so a check that looked at the header alone would accept this file.
    for (size_t i = 2 * 4096; i < 3 * 4096; ++i) broken[i] = 'x';  // a page of the table
    // When its last connection closes, SQLite moves the log's content into the main file, so the
    // bytes taken here are complete although the header still names WAL mode.
    const std::string wal = sqlite_bytes(root, "pragma journal_mode=wal; create table t(v); insert into t values(1);");
    struct Case {
        const char* what;
        std::string bytes;
        bool sound;
    };
    // SQLite itself opens a file of no bytes as a new database, so the empty row needs a refusal
    // of its own. The bare header is given with its length of 16 because its last byte is a zero.
    const std::vector<Case> cases = {
        {"a database", sqlite_bytes(root, "create table t(v); insert into t values(1);"), true},
        {"a database of many pages", many, true},
        {"a database in WAL mode", wal, true},
        {"an empty file", "", false},
        {"a text file", "not a database\n", false},
        {"the header and nothing after it", std::string("SQLite format 3\0", 16) + std::string(600, '\0'), false},
        {"a database with a page overwritten", broken, false},
        {"a database cut short", many.substr(0, many.size() / 2), false},
    };
    for (const Case& c : cases) {
        root.write("/m.db", c.bytes);
        EXPECT_EQ(archive_database_sound(root.path("/m.db")), c.sound) << c.what;
    }
    root.mkdir("/dir.db");
    EXPECT_FALSE(archive_database_sound(root.path("/dir.db")));
    EXPECT_FALSE(archive_database_sound(root.path("/missing.db")));
}

// The folder of a swap test: a.db and b.db (with a journal of its own) stand, c.db is new.
void old_folder(const TempRoot& root) {
    root.mkdir("/new");
    root.mkdir("/db");
    root.mkdir("/tmp");
    for (const char* n : {"a", "b", "c"}) root.write(std::string("/new/") + n + ".db", std::string("new ") + n);
    root.write("/db/a.db", "old a");
    root.write("/db/b.db", "old b");
    // This journal belongs to the old b.db: it has to stay if the swap is undone and go if the
    // swap is finished.
    root.write("/db/b.db-journal", "old b's transaction");
    // The work folder of an interrupted upload, which the recovery has to clear away whatever
    // became of the swap.
    root.mkdir("/tmp/dali_db_tar_upload_Ab12Cd");
    root.write("/tmp/dali_db_tar_upload_Ab12Cd/upload.tar", "the body");
}

// Runs the staging and the swap in a child stopped at step and killed there; false when the
// child never reached it.
bool killed_at(const TempRoot& root, const std::string& step) {
    int out[2];
    if (::pipe(out) != 0) return false;
    // Output still buffered at the fork would be copied into the child and could be written to the
    // pipe from there.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::setenv("ORVANTIK_TEST_PAUSE_AT", step.c_str(), 1);
        archive_staged_t staged;
        if (archive_stage_databases(root.path("/new"), {"a.db", "b.db", "c.db"}, root.path("/db"), 0, staged) == 0)
            archive_swap_databases(staged);
        ::_exit(3);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    // Reads until the whole pause line has arrived, possibly in pieces. The line end is part of
    // the search text so that a longer step name cannot match. A child that exits early closes the
    // pipe, which ends the loop; this needs the parent's own writing end closed first.
    while (said.find("test pause at " + step + "\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone before the caller looks at the folder.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said.find("test pause at " + step + "\n") != std::string::npos;
}

TEST(HttpArchive, ASwapKilledAtAnyStepIsUndoneOrFinishedAtTheNextStart) {
    // The twelve stopping points in the order in which they are reached: three staged files, the
    // written record, a link and a rename for each file, then the two closing steps.
    std::vector<std::string> steps = {"stage:0", "stage:1", "stage:2", "marked"};
    for (int i = 0; i < 3; ++i) {
        steps.push_back("link:" + std::to_string(i));
        steps.push_back("rename:" + std::to_string(i));
    }
    steps.push_back("swapped");
    steps.push_back("done");
    for (const std::string& step : steps) {
        TempRoot root;
        old_folder(root);
        ASSERT_TRUE(killed_at(root, step)) << step;
        const bool staging = step.rfind("stage:", 0) == 0;
        const bool finished = step == "done";
        // During staging there is no swap to undo, so the result is NONE and the staged files are
        // just swept. From "marked" to "swapped" the old files come back, even when all three were
        // already renamed. At "done" the new files stay.
        EXPECT_EQ(archive_recover(root.path("/db"), root.path("/tmp")),
                  finished ? ARCHIVE_RECOVER_FINISHED : staging ? ARCHIVE_RECOVER_NONE : ARCHIVE_RECOVER_UNDONE)
            << step;
        // With -A names that begin with a dot are listed too, so a forgotten record would show.
        const std::string listed = e2e::run("ls -A '" + root.path("/db") + "'").out;
        if (finished) {
            EXPECT_EQ(root.read("/db/a.db") + root.read("/db/b.db") + root.read("/db/c.db"), "new anew bnew c") << step;
            // The old file's journal would roll its transaction back into the new file.
            EXPECT_EQ(listed, "a.db\nb.db\nc.db\n") << step;
        } else {
            EXPECT_EQ(root.read("/db/a.db") + root.read("/db/b.db"), "old aold b") << step;
            EXPECT_EQ(root.read("/db/b.db-journal"), "old b's transaction") << step;
            // c.db had no old file, so undoing the swap means removing it again.
            EXPECT_EQ(listed, "a.db\nb.db\nb.db-journal\n") << step;
        }
        EXPECT_EQ(e2e::run("ls -A '" + root.path("/tmp") + "'").out, "") << step;
        // Once is enough: a second start changes nothing.
        EXPECT_EQ(archive_recover(root.path("/db"), root.path("/tmp")), ARCHIVE_RECOVER_NONE) << step;
        EXPECT_EQ(e2e::run("ls -A '" + root.path("/db") + "'").out, listed) << step;
    }
}

TEST(HttpArchive, TheStartSweepTakesOnlyWhatARestoreLeaves) {
    TempRoot root;
    root.mkdir("/db");
    root.mkdir("/tmp");
    // The leftovers have a name ending in .db, then .tmp_ or .old_, then digits to the end. With
    // no valid swap record an .old_ file is removed and not put back.
    for (const char* gone : {"group.db.tmp_1766890000", "group.db.old_1766890000", "energySql.db.tmp_7"})
        root.write(std::string("/db/") + gone, "leftover");
    // Each near miss breaks one part of that pattern: no .db before the mark, no digits, a letter
    // after the digits, or nothing before .db. The others are ordinary files.
    for (const char* kept : {"group.db", "notes.txt.tmp_1", "group.db.tmp_", "group.db.tmp_12a", ".db.old_1",
                             "group.db-journal", "settings.json"})
        root.write(std::string("/db/") + kept, "kept");
    root.mkdir("/db/scene.db.tmp_5");  // not a file a restore writes
    root.mkdir("/tmp/dali_db_tar_upload_x1");
    root.mkdir("/tmp/dali_db_tar_x2");
    // A work folder is removed together with what it holds.
    root.write("/tmp/dali_db_tar_x2/archive.tar", "part");
    root.mkdir("/tmp/gateway_log_download");
    root.write("/tmp/dali_db_tar_file", "a file, not a work folder");
    // A record that is no record of a swap is dropped; it names nothing to put back.
    root.write(std::string("/db/") + kArchiveSwapRecord, "swapping\n1 ../../etc/passwd x.db x.db.old_1\n");
    EXPECT_EQ(archive_recover(root.path("/db"), root.path("/tmp")), ARCHIVE_RECOVER_NONE);
    EXPECT_EQ(e2e::run("ls -A '" + root.path("/db") + "'").out,
              ".db.old_1\ngroup.db\ngroup.db-journal\ngroup.db.tmp_\ngroup.db.tmp_12a\nnotes.txt.tmp_1\nscene.db.tmp_5\n"
              "settings.json\n");
    EXPECT_EQ(e2e::run("ls -A '" + root.path("/tmp") + "'").out, "dali_db_tar_file\ngateway_log_download\n");
}

}  // namespace
