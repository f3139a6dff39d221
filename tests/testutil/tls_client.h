// A raw TLS client for the TLS broker's tests (OpenSSL over a connected socket, the server's
// certificate not checked): each write is one TLS record, so a test chooses how MQTT packets fall
// into records. Also a throw-away self-signed certificate made with the OpenSSL API, for tests
// that have no openssl command line at hand.
#pragma once
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TlsTestClient {
public:
    TlsTestClient() {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        // A read that finds only a handshake message (a session ticket) returns instead of
        // waiting for application data on the blocking socket.
        SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
    }
    ~TlsTestClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    // Takes the connected socket (closed with the client) and completes the handshake.
    bool handshake(int fd) {
        fd_ = fd;
        if (!ctx_ || fd < 0) return false;
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) return false;
        return SSL_connect(ssl_) == 1;
    }
    // One TLS record holding bytes.
    bool write(const std::vector<uint8_t>& bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // What arrives until want bytes are in or ms pass; closed() tells whether the server ended it.
    std::vector<uint8_t> read(size_t want, int ms) {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < want && !closed_) {
            if (SSL_pending(ssl_) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
            }
            uint8_t buf[4096];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
                closed_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    bool closed() const { return closed_; }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool closed_ = false;
};

// A P-256 key and a self-signed certificate for 127.0.0.1, written as PEM; false on failure.
inline bool tls_make_self_signed(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    bool ok = key && x;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = fopen(cert_path.c_str(), "w");
        FILE* k = fopen(key_path.c_str(), "w");
        ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) fclose(c);
        if (k) fclose(k);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}
