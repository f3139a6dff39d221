// Fuzz target of the broker's connection handling: the input is what one client sends, written
// into one end of a socket pair whose other end the running broker has taken as a client
// (do_socket and every packet handler, CONNECT with and without logins, SUBSCRIBE, PUBLISH,
// acknowledgements). The first byte chooses whether a login is required. Each input ends with
// the client's hang-up; the target reads what the broker sends until it closes its end.
// replay-runs: 20000

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/login.h"
#include "common/common.h"
#include "fuzz_env.h"
#include "mqttServer/mqtt_server.h"

namespace {

const char kReply[] = "/A1B2C3D4E5F6/client/reciver/";
const char kCmd[] = "/A1B2C3D4E5F6/server/publish/";

int ignore_command(int, const char*, int) { return 0; }

void fixed_login(char* username, char* passwd) {
    snprintf(username, 64, "%s", "fuzz-user");
    snprintf(passwd, 128, "%s", "fuzz-pass");
}

void no_announce(int, const mqtt_user_passwd_t&) {}

bool set_up_once() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    gloable_username_passwd_init();
    // A stored login, so that a CONNECT with it is accepted.
    mqtt_user_passwd_t login{};
    snprintf(login.username, sizeof login.username, "%s", "stored");
    snprintf(login.passwd, sizeof login.passwd, "%s", "secret");
    insert_ha_username_pwd_db(login);
    mqtt_command_handler_set(ignore_command);
    mqtt_login_hooks_set(fixed_login, no_announce);
    if (mqtt_server_init(0, kReply, sizeof kReply - 1, kCmd, sizeof kCmd - 1) != 0) return false;
    state = 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!set_up_once() || size == 0) return 0;
    function_infor.enable_udp_encrpyt = data[0] & 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    if (mqtt_server_adopt(sv[1]) < 0) {
        close(sv[0]);
        return 0;
    }
    // Write and read together: the broker's answers must not fill the pair while we write.
    size_t off = 1;
    bool write_open = true;
    uint8_t sink[65536];
    for (int idle = 0; idle < 200;) {
        if (write_open && off == size) {
            shutdown(sv[0], SHUT_WR);
            write_open = false;
        }
        pollfd p{sv[0], static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 25) <= 0) {
            ++idle;  // up to 5 s: a client paused for a full job queue waits for the worker
            continue;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                off += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                write_open = false;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(sv[0], sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the broker has let the client go
        }
    }
    close(sv[0]);
    return 0;
}
