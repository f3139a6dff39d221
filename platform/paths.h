// Host seam for file-system paths. Every absolute path the programs open (files, databases,
// device nodes, /sys, /proc, /etc, /usr, /mnt, /tmp) is built here, prefixed with the private
// root taken from ORVANTIK_ROOT. On a board the variable is unset and paths stay as they are.
#pragma once
#include <string>
#include <string_view>

// Root prefix + path for an absolute path; a relative path is returned unchanged.
std::string plat_path(std::string_view path);

// The root in force ("" on a board).
std::string plat_root();

// Tests that run modules in-process point them at their own temporary root.
void plat_set_root(std::string_view root);
