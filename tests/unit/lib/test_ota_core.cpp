// The shared update machinery on a temporary root: the server check of an https download, the
// trailer check before anything is placed, and the order of uploaded pieces.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>

#include "ota/ota_core.h"
#include "testutil/temp_root.h"

namespace {

// Returns the 32 raw digest bytes, not hex text. The length is passed to the string because a
// digest may contain zero bytes.
std::string sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// An image here is the payload followed by the SHA-256 of that payload: 5000 + 32 = 5032 bytes.
TEST(OtaImage, TheTrailerIsCheckedBeforeTheTargetIsTouched) {
    TempRoot root;
    const std::string payload(5000, 'p');
    struct Case {
        const char* what;
        std::string image;
        int result;
    };
    // Flipping one bit at either end, in the digest's last byte or the payload's first, shows that
    // the comparison covers both ends of the image.
    std::string last = payload + sha256(payload);
    last.back() ^= 1;
    std::string first = payload + sha256(payload);
    first[0] ^= 1;
    // The truncated image keeps 4000 payload bytes, so its last 32 bytes are plain 'p' and no
    // digest. The trailer-only image carries the right digest of an empty payload and must still
    // be refused.
    const Case cases[] = {
        {"good", payload + sha256(payload), 0},
        {"trailer's last byte", last, -1},
        {"payload's first byte", first, -1},
        {"truncated", (payload + sha256(payload)).substr(0, 4000), -1},
        {"trailer only", sha256(""), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The good case leaves the payload in the target, so the old content is put back for each
        // case; otherwise a refused image could not be told from a placed one.
        root.write("/target", "old");
        root.write("/image", c.image);
        EXPECT_EQ(ota_image_verify_into("/image", "/staging", "/target", 0755, 1 << 20), c.result);
        EXPECT_EQ(root.read("/target"), c.result == 0 ? payload : "old");
        // The staging file must be gone after a refusal as well as after a success.
        EXPECT_FALSE(root.exists("/staging"));
    }
    root.write("/image", payload + sha256(payload));
    EXPECT_EQ(ota_image_verify_into("/image", "/staging", "/target", 0755, 100), -1);  // over the limit
}

// The check only judges a piece; the accept call records it as the last one taken. A piece that
// was checked but not accepted therefore does not move the order on.
TEST(OtaPieces, OrderGapsAndRepetitions) {
    ota_piece_order_t order;
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_OUT_OF_ORDER);
    EXPECT_EQ(ota_piece_order_check(&order, 1, a, sizeof a), OTA_PIECE_NEXT);
    ota_piece_order_accept(&order, 1, a, sizeof a);
    EXPECT_EQ(ota_piece_order_check(&order, 1, a, sizeof a), OTA_PIECE_REPEAT);
    EXPECT_EQ(ota_piece_order_check(&order, 1, b, sizeof b), OTA_PIECE_NEXT);  // a new upload
    // The check of the new first piece above was not accepted, so piece 1 is still the last one
    // recorded and 2, not 3, is next.
    EXPECT_EQ(ota_piece_order_check(&order, 3, b, sizeof b), OTA_PIECE_OUT_OF_ORDER);
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_NEXT);
    ota_piece_order_accept(&order, 2, b, sizeof b);
    EXPECT_EQ(ota_piece_order_check(&order, 2, b, sizeof b), OTA_PIECE_REPEAT);
    EXPECT_EQ(ota_piece_order_check(&order, 2, a, sizeof a), OTA_PIECE_OUT_OF_ORDER);  // same index, other bytes
    // Indexes count from 1, so 0 fits neither as a repeat nor as a start.
    EXPECT_EQ(ota_piece_order_check(&order, 0, a, sizeof a), OTA_PIECE_OUT_OF_ORDER);
}

// A free port on 127.0.0.1 (free a moment ago).
int free_port() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. If
    // either call fails the result stays 0, which the caller asserts against.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

TEST(OtaDownload, AnHttpsServerWithoutATrustedCertificateIsRefused) {
    TempRoot root;
    const std::string key = root.path("/k.pem"), cert = root.path("/c.pem");
    // The certificate is self-signed, so no authority known to the client vouches for it.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1")
                              .c_str()),
              0);
    root.write("/x", std::string(20000, 'x'));
    const int port = free_port();
    ASSERT_GT(port, 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-WWW", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit ends the child at once, so it neither goes on with the
        // tests nor runs the parent's exit handlers.
        _exit(127);
    }
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    bool up = false;
    // The server needs a moment before it listens, so it is polled up to 200 times with 50 ms
    // between tries, about ten seconds of waiting.
    for (int i = 0; i < 200 && !up; ++i) {
        up = connect_network_judge(base.c_str()) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    long bytes = -1;
    const int r = up ? ota_download((base + "/x").c_str(), "/got", &bytes) : -2;
    // The server is stopped and reaped before the first assertion that could leave the test, so a
    // failure does not leave a child process behind.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(up);
    EXPECT_EQ(r, CURLE_PEER_FAILED_VERIFICATION);
    // The count started at -1, so 0 shows that the download set it and that no content was
    // received.
    EXPECT_EQ(bytes, 0);
}

// The lambda below captures nothing and leaves the status here; -1 cannot be mistaken for the
// expected 3.
int g_replaced_status = -1;

TEST(OtaEnd, AReplacedEndingGetsTheStatusAndTheProcessGoesOn) {
    ota_exit_set([](int status) { g_replaced_status = status; });
    ota_end_process(3);
    // The replacement outlives this test's scope, so it is taken out before the test ends.
    ota_exit_set(nullptr);
    EXPECT_EQ(g_replaced_status, 3);
}

// The real ending flushes what stdio holds but runs no exit handlers (they would tear down
// state the other threads still use).
TEST(OtaEndDeathTest, EndsWithTheStatusFlushedAndNoExitHandlers) {
    // The fast style forks at the EXPECT_EXIT, so parent and child share the same paths. The
    // threadsafe style would run the test anew in the child, with another root.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's root
    TempRoot root;
    const std::string out = root.dir() + "/out.txt";
    const std::string mark = root.dir() + "/mark.txt";
    EXPECT_EXIT(
        {
            static std::string mark_path = mark;
            atexit([] {
                // atexit takes a plain function, so the lambda cannot capture and reads the path
                // from a static. The file would exist only if a handler had run.
                if (FILE* m = fopen(mark_path.c_str(), "w")) fclose(m);
            });
            FILE* f = fopen(out.c_str(), "w");
            if (f) fputs("buffered", f);
            ota_end_process(5);
        },
        ::testing::ExitedWithCode(5), "");
    // The child never closes the file, so the word was still in the stdio buffer when the end was
    // called; finding it here proves the flush.
    EXPECT_EQ(root.read("/out.txt"), "buffered");
    EXPECT_FALSE(root.exists("/mark.txt"));
}

// The program's log is written out before the end, and a thread object that is still joinable
// when the process ends (exit() would run its destructor and abort) leaves the status alone.
TEST(OtaEndDeathTest, WritesTheLogOutFirstAndALiveThreadCannotAbortTheEnd) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempRoot root;
    const std::string log = root.dir() + "/log.txt";
    EXPECT_EXIT(
        {
            static std::string log_path = log;
            ota_exit_flush_set([] {
                if (FILE* f = fopen(log_path.c_str(), "w")) {
                    fputs("the last line", f);
                    fclose(f);
                }
            });
            static std::thread worker([] {
                // pause() returns after a handled signal, so the loop keeps the thread alive and
                // joinable until the process ends.
                for (;;) pause();
            });
            ota_end_process(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(root.read("/log.txt"), "the last line");
}

}  // namespace
