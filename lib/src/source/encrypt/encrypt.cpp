// AES-128 CTR/ECB, SHA-256 and MD5 through OpenSSL's EVP interface, shared by both programs.
#include "encrypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef ORV_MODULE_KEY
#define ORV_MODULE_KEY "Orvantik-Gw-Key1"
#endif

namespace {

constexpr size_t kKeyLen = 16;
// sizeof counts the terminating NUL, hence the minus 1. A build that defines a key of another
// length stops here, so the 16-byte copies from the macro stay within its text.
static_assert(sizeof(ORV_MODULE_KEY) - 1 == kKeyLen, "the module key has 16 characters");

std::mutex g_key_mutex;
// Holds the 16 raw bytes without a terminator, so it must not be handled as a C string. Guarded by
// g_key_mutex.
std::array<unsigned char, kKeyLen> g_module_key = [] {
    std::array<unsigned char, kKeyLen> k{};
    std::memcpy(k.data(), ORV_MODULE_KEY, kKeyLen);
    return k;
}();

// Hands out a copy, so the lock is held only for the copy and a key change during a running
// ecb_crypt affects only later calls.
std::array<unsigned char, kKeyLen> module_key() {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    return g_module_key;
}

// Frees the context on every return path of the cipher functions, including the early error
// returns.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

int ctr_crypt(bool enc, const unsigned char* in, int len, const unsigned char* key,
              const unsigned char* iv, unsigned char* out) {
    if (!in || !key || !iv || !out || len < 0) return -1;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        handleErrors();
        return -1;
    }
    int n = 0, fin = 0;
    int ok = enc ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key, iv)
                 : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key, iv);
    // Each step runs only while the one before it succeeded, so any failure ends in the single
    // error branch below. Counter mode adds no padding, so the final step contributes no bytes and
    // the result is as long as the input.
    if (ok == 1)
        ok = enc ? EVP_EncryptUpdate(ctx.get(), out, &n, in, len)
                 : EVP_DecryptUpdate(ctx.get(), out, &n, in, len);
    if (ok == 1)
        ok = enc ? EVP_EncryptFinal_ex(ctx.get(), out + n, &fin)
                 : EVP_DecryptFinal_ex(ctx.get(), out + n, &fin);
    if (ok != 1) {
        handleErrors();
        return -1;
    }
    return n + fin;
}

int ecb_crypt(bool enc, const unsigned char* in, int length, unsigned char* out, int out_size) {
    if (!in || !out || length <= 0) return 0;
    // Rounds up to whole blocks: 20 gives 35 / 16 = 2 blocks, so 32; 16 gives 31 / 16 = 1 block
    // and stays 16.
    const int rounded = (length + 15) / 16 * 16;
    if (rounded < length || out_size < rounded) return 0;
    const auto key = module_key();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return 0;
    // Padding must be off: with it on, decryption would hold back the latest block and the n != 16
    // test below would fail. Full blocks without padding leave nothing pending, so no final call
    // is needed.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        handleErrors();
        return 0;
    }
    // With length 20 the second pass copies 4 bytes and leaves 12 zeros. Decryption does not strip
    // such zeros, so the caller has to know the real length. A failure midway returns 0 with
    // earlier blocks already written to out.
    for (int off = 0; off < rounded; off += 16) {
        // The last block is read only as far as the caller's length and zero-filled after it.
        unsigned char block[16] = {0};
        std::memcpy(block, in + off, static_cast<size_t>(std::min(16, length - off)));
        // An update may write up to the input length plus one block, hence 32 bytes for a 16-byte
        // input.
        unsigned char res[32];
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), res, &n, block, 16) != 1 || n != 16) {
            handleErrors();
            return 0;
        }
        std::memcpy(out + off, res, 16);
    }
    return rounded;
}

std::atomic<encrypt_log_fn> file_log{nullptr};
std::atomic<int> file_log_type{0};

void log_unreadable(const char* file_name) {
    // Loaded once, so the null test and the call use the same pointer.
    encrypt_log_fn log = file_log.load();
    if (log) log(__FILE__, __LINE__, file_log_type.load(), "open %s is failed!", file_name);
}

// The digest length follows from md, 32 bytes for SHA-256 and 16 for MD5, and the caller's buffer
// must match it.
int digest_file(const EVP_MD* md, const char* file_name, unsigned char* digest) {
    if (!file_name || !digest) return -1;
    File f(fopen(file_name, "rb"));
    if (!f) {
        // Comes before the log call, which could change errno.
        perror("fopen!!!!\n");
        log_unreadable(file_name);
        return -1;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        handleErrors();
        return -1;
    }
    unsigned char buf[1024];
    size_t n;
    // A 2,500-byte file arrives as 1,024, 1,024 and 452 bytes. An empty file skips the loop and
    // yields the digest of no data.
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) {
            handleErrors();
            return -1;
        }
    }
    // fread returns 0 at the end of the file and on an error alike; without this test a partly
    // read file would pass as complete.
    if (ferror(f.get())) {
        log_unreadable(file_name);
        return -1;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        handleErrors();
        return -1;
    }
    std::memcpy(digest, out, len);
    return 0;
}

}  // namespace

void encrypt_set_log(encrypt_log_fn log, int system_type) {
    // Stored before the function pointer, so a thread that sees the new logger also sees its type.
    file_log_type.store(system_type);
    file_log.store(log);
}

void handleErrors() { ERR_print_errors_fp(stderr); }

int encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* ciphertext) {
    return ctr_crypt(true, plaintext, plaintext_len, key, iv, ciphertext);
}

int decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* plaintext, int plaintext_size) {
    // Strictly larger, for the terminator: 10 ciphertext bytes need room for 11.
    if (!plaintext || ciphertext_len < 0 || plaintext_size <= ciphertext_len) return -1;
    int n = ctr_crypt(false, ciphertext, ciphertext_len, key, iv, plaintext);
    // A cipher failure gives -1 and puts the terminator at index 0, so the caller reads an empty
    // text.
    plaintext[n < 0 ? 0 : n] = '\0';
    return n;
}

int aes_encrypt(const unsigned char* in, int length, unsigned char* out, int out_size) {
    return ecb_crypt(true, in, length, out, out_size);
}

int aes_decrypt(const unsigned char* in, int length, unsigned char* out, int out_size) {
    return ecb_crypt(false, in, length, out, out_size);
}

int aes_set_module_key(const char* key, size_t key_len) {
    if (!key || key_len != kKeyLen) return -1;
    std::lock_guard<std::mutex> lock(g_key_mutex);
    std::memcpy(g_module_key.data(), key, kKeyLen);
    return 0;
}

// Goes through the setter to take the lock; the length always fits, so the result needs no check.
void aes_reset_module_key() { aes_set_module_key(ORV_MODULE_KEY, kKeyLen); }

int sha256_file(const char* file_name, unsigned char digest[32]) {
    return digest_file(EVP_sha256(), file_name, digest);
}

int check_ota_file_spot(const char* file_name, const unsigned char expected[32]) {
    if (!expected) return -1;
    unsigned char got[32] = {0};
    printf("SHA-256_old: %s\n", digest_hex(expected, 32).c_str());
    // got is compared only after a successful read, so its initial zeros never count as a digest.
    if (sha256_file(file_name, got) != 0) return -1;
    printf("[%s]SHA-256: %s\n", file_name, digest_hex(got, 32).c_str());
    return std::memcmp(got, expected, 32) == 0 ? 0 : -1;
}

void md5_buffer(const void* data, size_t len, unsigned char digest[16]) {
    unsigned int n = 0;
    if (EVP_Digest(data, len, digest, &n, EVP_md5(), nullptr) != 1) handleErrors();
}

int md5_file(const char* file_name, unsigned char digest[16]) {
    return digest_file(EVP_md5(), file_name, digest);
}

std::string digest_hex(const unsigned char* digest, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    if (!digest) return s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High half first: 0xA7 becomes "a7", and 32 bytes become 64 characters.
        s += kHex[digest[i] >> 4];
        s += kHex[digest[i] & 15];
    }
    return s;
}
