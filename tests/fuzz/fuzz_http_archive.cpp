// Fuzz target of the uploaded database archive reader: the input is the request body, read as a
// restore reads it (member headers, names, kinds, sizes, "md5.txt", the digest) into a private
// folder, and the extracted gateway.db asked for its type as the restore asks.
// replay-runs: 20000

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "http/http_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string work = fuzz_env_root() + "/DALI/upload";
    archive_remove_tree(work);
    ::mkdir(work.c_str(), 0700);
    int fd = ::memfd_create("upload", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    archive_read_rules_t rules;
    rules.kept = {"gateway.db", "device.db", "group.db"};
    rules.max_member = 1 << 20;
    archive_read_result_t result;
    if (archive_read_upload(fd, work, rules, result) == 0)
        for (const std::string& n : result.databases)
            if (n == "gateway.db") archive_gateway_type(work + "/gateway.db");
    ::close(fd);
    archive_remove_tree(work);
    return 0;
}
