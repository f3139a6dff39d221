// Runs SQL on a database file of a test's root (seeding or reading what a gateway stored).
#pragma once
#include <string>

// Runs sql on the file, failing the test on any error.
void sql_exec_file(const std::string& file, const std::string& sql);
