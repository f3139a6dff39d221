// Fuzz target of the broker's connection handling: the input is what one client sends, written
// into one end of a socket pair whose other end the running broker has taken as a client
// (do_socket and every packet handler, CONNECT with and without logins, SUBSCRIBE, PUBLISH,
// acknowledgements). The first byte chooses whether a login is required. Each input ends with
// the client's hang-up; the target reads what the broker sends until it closes its end.
// replay-runs: 20000

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/login.h"
#include "common/common.h"
#include "fuzz_client.h"
#include "fuzz_env.h"
#include "mqttServer/mqtt_server.h"
#include "tests/testutil/mqtt_topics.h"

namespace {

const std::string kReply = reply_topic("A1B2C3D4E5F6");
const std::string kCmd = cmd_topic("A1B2C3D4E5F6");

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
    if (mqtt_server_init(0, kReply.c_str(), static_cast<uint8_t>(kReply.size()), kCmd.c_str(),
                         static_cast<uint8_t>(kCmd.size())) != 0) return false;
    state = 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!set_up_once() || size == 0) return 0;
    function_infor.enable_udp_encrpyt = data[0] & 1;
    fuzz_client_run(mqtt_server_adopt, data + 1, size - 1);
    return 0;
}
