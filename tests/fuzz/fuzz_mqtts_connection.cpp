// Fuzz target of the TLS broker's session: a TLS client completes the handshake over one end of
// a socket pair whose other end the running broker has taken as a client, then sends the input as
// MQTT bytes cut into TLS records (the handshake state, CONNECT with and without logins, packets
// split across records and packed into one, SUBSCRIBE, PUBLISH, acknowledgements). The first byte
// chooses whether a login is required and the record size. Each input ends with the client's
// hang-up; the target reads what the broker sends until it closes its end.
// replay-runs: 3000

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/login.h"
#include "common/common.h"
#include "fuzz_env.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "platform/paths.h"
#include "tests/testutil/mqtt_topics.h"
#include "tests/testutil/tls_client.h"

namespace {

const std::string kReply = reply_topic("A1B2C3D4E5F6");
const std::string kCmd = cmd_topic("A1B2C3D4E5F6");

int ignore_command(int, const char*, int) { return 0; }

bool set_up_once() {
    static int state = 0;
    if (state) return state > 0;
    state = -1;
    std::error_code ec;
    std::filesystem::create_directories(plat_path("/DALI"), ec);
    if (!tls_make_self_signed(plat_path(MQTTS_CERT_FILE), plat_path(MQTTS_KEY_FILE))) return false;
    gloable_username_passwd_init();
    mqtt_user_passwd_t login{};
    snprintf(login.username, sizeof login.username, "%s", "stored");
    snprintf(login.passwd, sizeof login.passwd, "%s", "secret");
    insert_ha_username_pwd_db(login);
    mqtt_command_handler_set(ignore_command);
    if (mqtts_server_init(0, kReply.c_str(), static_cast<uint8_t>(kReply.size()), kCmd.c_str(),
                          static_cast<uint8_t>(kCmd.size())) != 0) return false;
    state = 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!set_up_once() || size == 0) return 0;
    function_infor.enable_udp_encrpyt = data[0] & 1;
    const size_t record = 1 + (data[0] >> 1);  // 1 to 128 bytes per TLS record
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    if (mqtts_server_adopt(sv[1]) < 0) {
        close(sv[0]);
        return 0;
    }
    timeval tv{5, 0};  // a broker that stops answering must not hang the target
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    TlsTestClient c;
    if (!c.handshake(sv[0])) return 0;
    for (size_t off = 1; off < size && !c.closed(); off += record) {
        const size_t n = std::min(record, size - off);
        if (!c.write(std::vector<uint8_t>(data + off, data + off + n))) break;
        c.read(1, 0);  // take what is already there, so answers never fill the pair
    }
    shutdown(sv[0], SHUT_WR);
    while (!c.closed() && !c.read(1 << 20, 2000).empty()) {
    }
    return 0;
}
