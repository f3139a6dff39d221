// The UDP test client's discovery run: its "key=value" lines, its raw replies, whether one came.
#pragma once
#include <map>
#include <string>

#include "harness.h"

namespace e2e {

struct Discovery {
    bool answered = false;
    std::map<std::string, std::string> fields;
    std::string raw;
};

// client: the test client's binary; from: the address it sends from; args: its other options.
// With raw_replies the client also prints each reply as it came, and those JSON lines are not fields.
inline Discovery udp_discover(const std::string& client, const std::string& from, const std::string& args,
                              bool raw_replies = false) {
    Discovery d;
    const ShellResult r = run(client + (raw_replies ? " -raw" : "") + " -b " + from + " " + args);
    d.raw = r.out;
    for (const std::string& l : lines_of(r.out)) {
        const auto eq = l.find('=');
        if (eq == std::string::npos || (raw_replies && l.find('"') != std::string::npos)) continue;
        d.fields[l.substr(0, eq)] = l.substr(eq + 1);
    }
    d.answered = r.status == 0;
    return d;
}

}  // namespace e2e
