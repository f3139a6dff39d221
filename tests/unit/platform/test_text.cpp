// Text helpers: bounded copies, dotted IPv4 text, hexadecimal text and bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/text_format.h"

namespace {

// Four bytes hold three characters and the terminator: "abcdef" is cut to "abc" and reported with
// -1, while "abc" fits exactly. A null source counts as empty text, but a null or zero-sized
// destination is an error.
TEST(Text, SafeStrCopy) {
    char buf[4];
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, "abcdef"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, "abc"), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(safe_str_copy(buf, 0, "a"), -1);
    EXPECT_EQ(safe_str_copy(nullptr, 4, "a"), -1);
}

// The limit counts characters without the terminator, so three fit a limit of 3. Longer text is
// refused with null, not cut, and the caller frees a copy it gets.
TEST(Text, SafeStrdupLimited) {
    char* p = safe_strdup_limited("abc", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);
    EXPECT_EQ(safe_strdup_limited("abcd", 3), nullptr);
    EXPECT_EQ(safe_strdup_limited(nullptr, 3), nullptr);
}

TEST(Text, Ipv4Text) {
    struct row {
        const char* text;
        int ok;
    };
    // The refused rows cover a missing part, a part above 255, a leading zero, and anything after
    // the last part, even one space. The whole text must match, not just its beginning.
    for (const row& r : std::vector<row>{{"192.0.2.1", 1}, {"1.2.3.4", 1}, {"255.255.255.255", 1},
                                          {"1.2.3", 0}, {"1.2.3.256", 0}, {"01.2.3.4", 0}, {"1.2.3.4 ", 0},
                                          {"a.b.c.d", 0}, {"1.2.3.4;reboot", 0}, {"", 0}, {"0000:0:0:1", 0}})
        EXPECT_EQ(is_valid_ipv4_string(r.text), r.ok) << r.text;
    EXPECT_EQ(is_valid_ipv4_string(nullptr), 0);
}

TEST(Text, HexConversions) {
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The third argument counts hex digits and the fourth the bytes that fit in out: 4 digits need
    // 2 bytes.
    EXPECT_EQ(HexStrToByteSafe("0aFf", out, 4, 2), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    uint8_t part[2] = {0, 0};
    // A failure does not undo earlier pairs, so a caller must not use the buffer after -1.
    EXPECT_EQ(HexStrToByteSafe("120G", part, 4, 2), -1);
    EXPECT_EQ(part[0], 0x12);  // converted before the bad pair
    // Three digits leave half a byte over, and an odd count is refused even though out has room.
    EXPECT_EQ(HexStrToByteSafe("abc", out, 3, 4), -1);
    // Four digits would fill two bytes where only one is allowed.
    EXPECT_EQ(HexStrToByteSafe("abcd", out, 4, 1), -1);
    EXPECT_EQ(HexStrToByteSafe("ab", out, -2, 4), -1);
    EXPECT_EQ(HexStrToByteSafe("", out, 0, 0), 0);
    EXPECT_EQ(HexStrToByteSafe(nullptr, out, 2, 2), -1);
    EXPECT_EQ(HexStrToByte("A1b2", out, 4), 0);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(hexStrToInt("0401", 4), 0x0401);
    EXPECT_EQ(hexStrToInt("fFfE", 4), 0xFFFE);
    EXPECT_EQ(hexStrToInt("12", 4), 0x12);  // stops at the end of the text
}

TEST(Text, HexTextOfBytes) {
    const uint8_t b[] = {0xA3, 0x3A, 0x0F, 0x00};
    // hex_text puts a space after every byte, the last one included; the hex_digits forms put
    // none.
    EXPECT_EQ(hex_text(b, 4), "A3 3A 0F 00 ");
    EXPECT_EQ(hex_digits(b, 4), "A33A0F00");
    EXPECT_EQ(hex_digits_lower(b, 4), "a33a0f00");
    // Null gives empty text even with a length of 3, so the length is not trusted when there are
    // no bytes to read.
    EXPECT_EQ(hex_digits_lower(nullptr, 3), "");
    EXPECT_EQ(hex_text(b, 0), "");
    EXPECT_EQ(hex_digits(nullptr, 3), "");
}

}  // namespace

TEST(TextFormat, PrintfLines) {
    EXPECT_EQ(text_printf("a%d-%s", 7, "b"), "a7-b");
    EXPECT_EQ(text_printf("%s", ""), "");
    const std::string longer = text_printf("%s", std::string(600, 'x').c_str());
    EXPECT_EQ(longer, std::string(511, 'x'));  // cut, as a log line is
}
