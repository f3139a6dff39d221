// Plain files that change with stored rows: each new text is written whole beside its target and
// synced before the rows are committed; only then are they renamed into place, so a full disk or
// a failed commit leaves every target as it was, and a power cut leaves each one old or new.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class staged_files {
public:
    staged_files() = default;
    ~staged_files();  // removes what was staged and not put in place
    staged_files(const staged_files&) = delete;
    staged_files& operator=(const staged_files&) = delete;

    // Writes text beside target (an absolute path, through plat_path) and syncs it; false (and
    // nothing left behind) when it does not fit or cannot be written.
    bool stage(const std::string& target, const std::string& text, mode_t mode = 0644);
    // The same with the content of the file from (an absolute path).
    bool stage_copy(const std::string& from, const std::string& target);
    // A symbolic link to link_target, to replace target.
    bool stage_symlink(const std::string& link_target, const std::string& target);
    // Renames every staged file over its target, in the order staged, and syncs the directories;
    // false when one could not be renamed (the ones after it stay staged and are removed).
    bool commit();

private:
    struct entry {
        std::string tmp, target;
    };
    std::vector<entry> staged_;
};

// Removes what an interrupted staging left beside target (an absolute path): run at start-up for
// every file a program stages, before anything stages it again.
void staged_files_sweep(const std::string& target);
