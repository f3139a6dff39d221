// A private file-system root for in-process unit tests: created empty, made the path root of
// this process (plat_set_root), removed again afterwards.
#pragma once
#include <string>

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& abs) const { return dir_ + abs; }
    void write(const std::string& abs, const std::string& text) const;
    std::string read(const std::string& abs) const;  // "" when missing
    bool exists(const std::string& abs) const;
    void mkdir(const std::string& abs) const;

private:
    std::string dir_;
};
