// Encryption functions: known-answer vectors (cross-checked with the openssl command line),
// ECB length rules and buffer bounds, CTR text termination, file digests and the image check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encrypt/encrypt.h"
#include "testutil/temp_root.h"

namespace {

// Checks the cipher and digest functions against fixed answers written as hex, which this helper
// turns into bytes. The CTR tests pass key and IV with each call, whereas the ECB tests use a key
// held by the module, so a test that changes it must put it back. Round trips, refused arguments
// and exact buffer sizes follow the known answers. File digests are tested together with the image
// check built on them.
std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Key and plaintext of the published NIST AES-128 examples, shared by the CTR and ECB tests.
const std::string kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Restores the module key when the test ends, including when a failed ASSERT returns early;
// otherwise later tests would run with the wrong key.
struct ModuleKeyGuard {
    ~ModuleKeyGuard() { aes_reset_module_key(); }
};

TEST(EncryptCtr, KnownAnswersAndRoundTrip) {
    struct Case { std::string key, iv, plain, cipher; };
    const std::vector<Case> cases = {
        {kNistKey, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", kNistPlain,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        // ASCII key and decimal-digit IV as the protocols use them; 13 bytes, not a block multiple.
        {"4142434445464748494a4b4c4d4e4f50", "31323334353637383930313233343536",
         "68656c6c6f2067617465776179", "700bbecd70741c3d1f928a4575"},
    };
    for (const auto& c : cases) {
        auto key = hex(c.key), iv = hex(c.iv), p = hex(c.plain), want = hex(c.cipher);
        std::vector<unsigned char> out(p.size());
        ASSERT_EQ(encrypt(p.data(), static_cast<int>(p.size()), key.data(), iv.data(), out.data()),
                  static_cast<int>(p.size()));
        EXPECT_EQ(out, want);
        // One byte longer than the text and filled with 0xAA, so the zero at the end can only have
        // been written by decrypt.
        std::vector<unsigned char> back(p.size() + 1, 0xAA);
        ASSERT_EQ(decrypt(out.data(), static_cast<int>(out.size()), key.data(), iv.data(), back.data(),
                          static_cast<int>(back.size())),
                  static_cast<int>(p.size()));
        EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.end() - 1), p);
        EXPECT_EQ(back.back(), 0) << "decrypt terminates its text";
    }
}

TEST(EncryptCtr, WrongKeyGivesSameLengthAndErrorsReturnMinusOne) {
    auto key = hex(kNistKey), iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), p = hex(kNistPlain);
    std::vector<unsigned char> c(p.size());
    ASSERT_EQ(encrypt(p.data(), 64, key.data(), iv.data(), c.data()), 64);
    auto wrong = key;
    wrong[0] ^= 1;
    std::vector<unsigned char> out(65);
    // CTR mode carries no check of the key, so a wrong one still returns 64 bytes. Callers cannot
    // take the return value as proof that the text is right.
    EXPECT_EQ(decrypt(c.data(), 64, wrong.data(), iv.data(), out.data(), 65), 64);
    EXPECT_NE(0, std::memcmp(out.data(), p.data(), 64));

    // No room for the terminator, a negative length, missing buffers: refused, nothing aborts.
    EXPECT_EQ(decrypt(c.data(), 64, key.data(), iv.data(), out.data(), 64), -1);
    EXPECT_EQ(encrypt(p.data(), -1, key.data(), iv.data(), c.data()), -1);
    EXPECT_EQ(decrypt(c.data(), -1, key.data(), iv.data(), out.data(), 65), -1);
    EXPECT_EQ(encrypt(nullptr, 4, key.data(), iv.data(), c.data()), -1);
    EXPECT_EQ(encrypt(p.data(), 4, nullptr, iv.data(), c.data()), -1);
    EXPECT_EQ(decrypt(c.data(), 4, key.data(), nullptr, out.data(), 65), -1);
    EXPECT_EQ(out[0], 0) << "a failed decrypt leaves an empty text";
    // Nothing to encrypt is a success of length 0, unlike the -1 for bad arguments.
    EXPECT_EQ(encrypt(p.data(), 0, key.data(), iv.data(), c.data()), 0);
}

TEST(EncryptEcb, KnownAnswers) {
    ModuleKeyGuard guard;
    // Factory key of the build ("Orvantik-Gw-Key1"), zero-padded JSON as a group frame carries it.
    const char json[] = "{\"a\":1}";
    unsigned char out[16];
    // Must run before aes_set_module_key below, because it relies on the built-in key. Seven bytes
    // are padded to one block of 16.
    ASSERT_EQ(aes_encrypt(reinterpret_cast<const unsigned char*>(json), 7, out, sizeof out), 16);
    EXPECT_EQ(digest_hex(out, 16), "a2eaa9041abd24826f3fef35a3cd7706");

    auto key = hex(kNistKey), p = hex(kNistPlain);
    // The key is raw bytes, not text, so its length is passed explicitly.
    ASSERT_EQ(aes_set_module_key(reinterpret_cast<const char*>(key.data()), 16), 0);
    std::vector<unsigned char> c(64);
    ASSERT_EQ(aes_encrypt(p.data(), 64, c.data(), 64), 64);
    EXPECT_EQ(digest_hex(c.data(), 64),
              "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
              "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4");
    std::vector<unsigned char> back(64);
    ASSERT_EQ(aes_decrypt(c.data(), 64, back.data(), 64), 64);
    EXPECT_EQ(back, p);

    EXPECT_EQ(aes_set_module_key("short", 5), -1);
    EXPECT_EQ(aes_set_module_key(nullptr, 16), -1);
}

TEST(EncryptEcb, LengthRulesAndBounds) {
    struct Case { int length, out_size, want; bool null_in, null_out; };
    // The output must hold the length rounded up to a multiple of 16: 17 needs 32, so 17 is
    // refused, as is 15 for a single byte. Refusals return 0 here, not the -1 of the CTR
    // functions.
    const std::vector<Case> cases = {
        {1, 16, 16, false, false}, {16, 16, 16, false, false}, {17, 32, 32, false, false},
        {0, 16, 0, false, false},  {-1, 16, 0, false, false},  {4, 16, 0, true, false},
        {4, 16, 0, false, true},   {17, 17, 0, false, false},  {1, 15, 0, false, false},
    };
    for (const auto& c : cases) {
        // Heap buffers of exactly the stated sizes, so the sanitizer sees any access beyond them.
        std::vector<unsigned char> in(static_cast<size_t>(c.length > 0 ? c.length : 1), 0x5A);
        std::vector<unsigned char> out(static_cast<size_t>(c.out_size));
        // Lengths 0 and -1 still get a one-byte buffer, so those cases are refused for their
        // length and not for a null pointer.
        unsigned char* ip = c.null_in ? nullptr : in.data();
        unsigned char* op = c.null_out ? nullptr : out.data();
        EXPECT_EQ(aes_encrypt(ip, c.length, op, c.out_size), c.want)
            << "length " << c.length << " out " << c.out_size;
        EXPECT_EQ(aes_decrypt(ip, c.length, op, c.out_size), c.want);
    }
}

TEST(EncryptEcb, RoundTripOverRoundedLengthKeepsTail) {
    // 17 bytes of message: the second block is the last byte followed by zeros.
    std::vector<unsigned char> msg(17);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i + 1);
    std::vector<unsigned char> c(32), back(32);
    // The stated length is 17 but the result covers both blocks, so decryption has to be given 32.
    ASSERT_EQ(aes_encrypt(msg.data(), 17, c.data(), 32), 32);
    ASSERT_EQ(aes_decrypt(c.data(), 32, back.data(), 32), 32);
    std::vector<unsigned char> want(msg);
    // Decryption returns the padding too; the original length is not recorded anywhere in the
    // ciphertext.
    want.resize(32, 0);
    EXPECT_EQ(back, want);
    // Same bytes as a caller that zero-pads the message itself.
    std::vector<unsigned char> c2(32);
    ASSERT_EQ(aes_encrypt(want.data(), 32, c2.data(), 32), 32);
    EXPECT_EQ(c, c2);
}

TEST(FileDigest, KnownAnswersAndImageCheck) {
    TempRoot root;
    root.write("/abc", "abc");
    root.write("/empty", "");
    root.write("/big", std::string(3000, 'x'));  // more than two 1,024-byte blocks
    struct Case { std::string file, sha256, md5; };
    const std::vector<Case> cases = {
        {"/abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"/empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"/big", "e1630f843370f402870799e14abbf2b06af2d23b0153658e1211dffabc61ad8f", ""},
    };
    for (const auto& c : cases) {
        const std::string path = root.path(c.file);
        unsigned char d[32] = {0};
        ASSERT_EQ(sha256_file(path.c_str(), d), 0);
        EXPECT_EQ(digest_hex(d, 32), c.sha256) << c.file;
        EXPECT_EQ(check_ota_file_spot(path.c_str(), d), 0);
        // Changing one bit of the last byte catches a comparison that stops before all 32 bytes.
        d[31] ^= 1;
        EXPECT_EQ(check_ota_file_spot(path.c_str(), d), -1) << "last digest byte differs";
        if (!c.md5.empty()) {
            unsigned char m[16];
            ASSERT_EQ(md5_file(path.c_str(), m), 0);
            EXPECT_EQ(digest_hex(m, 16), c.md5);
        }
    }
    unsigned char m[16];
    // The buffer version must agree with the digest of the file holding the same three bytes.
    md5_buffer("abc", 3, m);
    EXPECT_EQ(digest_hex(m, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FileDigest, UnreadableFileFailsEvenAgainstAZeroDigest) {
    TempRoot root;
    const std::string missing = root.path("/no-such-image");
    unsigned char d[32] = {0};
    // An all-zero digest is what an untouched buffer would hold, so a check that ignored the read
    // failure would find a match here.
    const unsigned char before[32] = {0};
    EXPECT_EQ(sha256_file(missing.c_str(), d), -1);
    EXPECT_EQ(0, std::memcmp(d, before, 32)) << "digest left unchanged";
    EXPECT_EQ(check_ota_file_spot(missing.c_str(), d), -1);
    unsigned char m[16];
    EXPECT_EQ(md5_file(missing.c_str(), m), -1);
    root.mkdir("/adir");  // opens, but cannot be read
    // Opening a directory for reading can succeed while the read itself fails, so a read error
    // must not be taken for the end of an empty file.
    EXPECT_EQ(check_ota_file_spot(root.path("/adir").c_str(), d), -1);
}

}  // namespace
