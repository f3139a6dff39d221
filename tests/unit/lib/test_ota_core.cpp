// The shared update files on a temporary root: the trailer check before anything is placed, and
// the order of uploaded pieces.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "ota/ota_core.h"
#include "testutil/temp_root.h"

namespace {

std::string sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

TEST(OtaImage, TheTrailerIsCheckedBeforeTheTargetIsTouched) {
    TempRoot root;
    const std::string payload(5000, 'p');
    struct Case {
        const char* what;
        std::string image;
        int result;
    };
    std::string last = payload + sha256(payload);
    last.back() ^= 1;
    std::string first = payload + sha256(payload);
    first[0] ^= 1;
    const Case cases[] = {
        {"good", payload + sha256(payload), 0},
        {"trailer's last byte", last, -1},
        {"payload's first byte", first, -1},
        {"truncated", (payload + sha256(payload)).substr(0, 4000), -1},
        {"trailer only", sha256(""), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write("/target", "old");
        root.write("/image", c.image);
        EXPECT_EQ(ota_image_verify_into("/image", "/staging", "/target", 0755, 1 << 20), c.result);
        EXPECT_EQ(root.read("/target"), c.result == 0 ? payload : "old");
        EXPECT_FALSE(root.exists("/staging"));
    }
    root.write("/image", payload + sha256(payload));
    EXPECT_EQ(ota_image_verify_into("/image", "/staging", "/target", 0755, 100), -1);  // over the limit
}

TEST(OtaPieces, OrderGapsAndRepetitions) {
    ota_piece_order_t order;
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_OUT_OF_ORDER);
    EXPECT_EQ(ota_piece_order_check(&order, 1, a, sizeof a), OTA_PIECE_NEXT);
    ota_piece_order_accept(&order, 1, a, sizeof a);
    EXPECT_EQ(ota_piece_order_check(&order, 1, a, sizeof a), OTA_PIECE_REPEAT);
    EXPECT_EQ(ota_piece_order_check(&order, 1, b, sizeof b), OTA_PIECE_NEXT);  // a new upload
    EXPECT_EQ(ota_piece_order_check(&order, 3, b, sizeof b), OTA_PIECE_OUT_OF_ORDER);
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_NEXT);
    ota_piece_order_accept(&order, 2, b, sizeof b);
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_REPEAT);
    EXPECT_EQ(ota_piece_order_check(&order, 2, a, sizeof a), OTA_PIECE_OUT_OF_ORDER);  // same index, other bytes
    EXPECT_EQ(ota_piece_order_check(&order, 0, a, sizeof a), OTA_PIECE_OUT_OF_ORDER);
}

}  // namespace
