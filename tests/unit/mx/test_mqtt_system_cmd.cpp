// URL pieces the system commands hand out: path-segment encoding (never a split escape), the
// database archive name built from the gateway's identity with unsafe characters replaced, and
// the fallbacks for a missing address, type or name.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "app/mqtt_system_cmd.h"
#include "board/board.h"
#include "http/http_server.h"

namespace {

TEST(MqttSystemUrl, PathSegmentsAreEncodedAndCutOnlyBetweenPieces) {
    struct Case {
        const char* in;
        size_t size;
        const char* out;
    } cases[] = {
        {"Az09-._~", 64, "Az09-._~"},
        {"a b/\xC3\xBC", 64, "a%20b%2F%C3%BC"},
        {"ab/c", 5, "ab"},      // "%2F" and the terminator do not fit after "ab"
        {"ab/c", 6, "ab%2F"},   // nor does "c" after the escape
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, 'x', sizeof out);
        mqtt_url_encode_path_segment(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in << " in " << c.size;
    }
}

TEST(MqttSystemUrl, DatabaseUrlsNameTheGatewayAndFallBackWhenFieldsAreEmpty) {
    board_common_t saved = board_common_infor;
    std::strcpy(board_common_infor.ipAddr, "");
    char url[1024];
    mqtt_make_gateway_db_upload_url(url, sizeof url);
    const std::string up(url);
    const std::string up_head = "http://unknown:8080/GatewayDb/upload/?token=";
    ASSERT_EQ(up.rfind(up_head, 0), 0u) << up;
    EXPECT_EQ(up.size(), up_head.size() + 32) << up;
    // Each URL carries a new token that opens its own kind of request once.
    const std::string token = up.substr(up_head.size());
    EXPECT_FALSE(http_use_token(token, HTTP_TOKEN_DATABASE));
    EXPECT_TRUE(http_use_token(token, HTTP_TOKEN_UPLOAD));
    EXPECT_FALSE(http_use_token(token, HTTP_TOKEN_UPLOAD));
    mqtt_make_gateway_db_upload_url(url, sizeof url);
    EXPECT_NE(std::string(url).substr(up_head.size()), token);

    std::strcpy(board_common_infor.ipAddr, "10.0.0.2");
    std::strcpy(board_common_infor.gatewayType, "");
    std::strcpy(board_common_infor.gwName, "Hall 1/a:b");
    std::strcpy(board_common_infor.boardSn, "SN1");
    mqtt_make_gateway_db_download_url(url, sizeof url);
    const std::string head = "http://10.0.0.2:8080/GatewayDb/download/ZEL_Hall%201_a_b_SN1_";
    std::string u(url);
    ASSERT_EQ(u.rfind(head, 0), 0u) << u;
    ASSERT_EQ(u.size(), head.size() + 8 + 4 + 7 + 32) << u;
    for (size_t i = head.size(); i < head.size() + 8; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(u[i]))) << u;
    EXPECT_EQ(u.substr(head.size() + 8, 11), ".tar?token=");

    std::strcpy(board_common_infor.gwName, "");
    mqtt_make_gateway_db_download_url(url, sizeof url);
    EXPECT_EQ(std::string(url).rfind("http://10.0.0.2:8080/GatewayDb/download/ZEL_SN1_SN1_", 0), 0u) << url;
    board_common_infor = saved;
}

}  // namespace
