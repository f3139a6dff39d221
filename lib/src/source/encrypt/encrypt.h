// AES-128 counter and codebook modes, SHA-256 file digests and the image check, MD5 digests.
// Built into both programs; every function is reentrant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// AES-128-CTR; key and iv are 16 bytes each. Returns plaintext_len, or -1 on any cipher error.
// The output buffer must hold plaintext_len bytes.
int encrypt(const unsigned char* plaintext, int plaintext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* ciphertext);

// AES-128-CTR decryption. Callers read the result as text, so the output is always
// NUL-terminated: plaintext_size must be at least ciphertext_len + 1. Returns the number of
// plaintext bytes (without the terminator), or -1 on a cipher error or a too small buffer.
int decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
            const unsigned char* iv, unsigned char* plaintext, int plaintext_size);

// Prints the OpenSSL error queue on standard error.
void handleErrors();

// AES-128-ECB with the module key, in ceil(length / 16) blocks, no pad bytes added. Only
// `length` bytes of `in` are read; a short last block is filled with zeros. `out` must hold the
// rounded length (out_size). Returns the rounded length, or 0 for null buffers, a length of 0
// or below, a too small output or a key that cannot be set.
int aes_encrypt(const unsigned char* in, int length, unsigned char* out, int out_size);
int aes_decrypt(const unsigned char* in, int length, unsigned char* out, int out_size);

// The module key: 16 characters, the same on every gateway that exchanges group messages.
// A setting with a factory value from the build; never logged. Returns 0, or -1 when `key` is
// not exactly 16 bytes long.
int aes_set_module_key(const char* key, size_t key_len);
void aes_reset_module_key();  // back to the factory value

// Where a file that cannot be read is logged: the program's file log (printf_log in both
// programs) and its system log type. Set once by main; unset, nothing is logged.
using encrypt_log_fn = int (*)(const char* file, int lineno, int type, const char* format, ...);
void encrypt_set_log(encrypt_log_fn log, int system_type);

// SHA-256 of a file, read in 1,024-byte blocks. 0 on success; -1 when the file cannot be opened
// or read (the digest is then left unchanged).
int sha256_file(const char* file_name, unsigned char digest[32]);

// 0 when the file's SHA-256 equals `expected` in all 32 bytes; -1 otherwise, and always when the
// file cannot be read.
int check_ota_file_spot(const char* file_name, const unsigned char expected[32]);

// MD5 of a buffer or of a file (0, or -1 when the file cannot be read).
void md5_buffer(const void* data, size_t len, unsigned char digest[16]);
int md5_file(const char* file_name, unsigned char digest[16]);

// Lower-case hexadecimal text of a digest.
std::string digest_hex(const unsigned char* digest, size_t len);
