// CAN relay on can0 (see can.h).
#include "board/can.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "board/rs485.h"
#include "common/log.h"
#include "dali/serial_port.h"
#include "platform/can.h"
#include "platform/command.h"
#include "platform/text.h"

namespace {

constexpr const char* kCanIf = "can0";
constexpr uint32_t kCanId = 0x11;
// Covers all eleven bits of a standard identifier, so a frame has to match kCanId in full.
constexpr uint32_t kCanMask = 0x7FF;

// Set by the reader thread and read by can_write; -1 while no socket is open.
std::atomic<int> canFd{-1};

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in ts, so a sleep cut short by a signal goes on with the
    // rest instead of starting again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The reader. A socket that cannot be bound is not read (it would see every interface's
// frames); it is opened again with the serial lines' back-off, as after a lost stand-in bus.
void can_handle() {
    // Blocks SIGALRM in this thread only, so the signal does not interrupt its reads and sleeps.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    uint32_t attempts = 0;
    for (;;) {
        int fd = plat_can_open(kCanIf, kCanId, kCanMask);
        printf("[%s]-----socket canFd:%d\n", "can_handle", fd);
        if (fd < 0) {
            // Logged for the first failure of a run only; attempts returns to 0 after a successful
            // open, so the next outage is logged again.
            if (attempts == 0) FLOG(HISTORY_TYPE_INFO, "bind error canFd:%d", fd);
            sleep_ms(static_cast<int>(serial_backoff_ms(attempts)));
            ++attempts;
            continue;
        }
        attempts = 0;
        canFd.store(fd);
        can_frame f{};
        while (plat_can_read(fd, &f) == 1) {
            printf("ID=0x%X DLC=%d data[0]=0x%X\n", f.can_id, f.can_dlc, f.data[0]);
            printf("can receive data len ....%d\n", f.can_dlc);
            relay_control_apply(f.data, f.can_dlc);
            relay_publish_report("canReport", nullptr, f.data, f.can_dlc);
        }
        // Withdrawn before the close, so a can_write that loads it from here on gets -1 and not a
        // number the system may hand out again.
        canFd.store(-1);
        plat_can_close(fd);
        FLOG(HISTORY_TYPE_INFO, "can0 read ended; reopening");
        sleep_ms(1000);
    }
}

}  // namespace

int can_init() {
    plat_run({"ip", "link", "set", kCanIf, "up", "type", "can", "bitrate", "250000"});
    plat_run({"ip", "link", "set", kCanIf, "txqueuelen", "1000"});
    // The std::thread constructor reports a failed start by throwing, which is turned into -1
    // here.
    try {
        std::thread(can_handle).detach();
    } catch (const std::system_error&) {
        printf("%s --->Create pthread can_handle Error\n", "can_init");
        return -1;
    }
    return 0;
}

int can_write(const uint8_t* dataBuf, uint8_t dataLen) {
    can_frame f{};
    f.can_id = kCanId;
    // The length is fixed at 8 whatever dataLen is: 01 02 03 goes out as 01 02 03 00 00 00 00 00,
    // the zeros coming from f{}. Longer input is cut to its first 8 bytes.
    f.can_dlc = 8;
    const uint8_t n = dataLen > 8 ? 8 : dataLen;
    if (dataBuf && n) std::memcpy(f.data, dataBuf, n);
    printf("%s\n", hex_text(f.data, 8).c_str());
    const int fd = canFd.load();
    if (fd < 0 || plat_can_write(fd, &f) != 0) {
        // Without a socket no system call has failed, so errno would be stale; EBADF stands in for
        // it.
        printf("write %s\n", strerror(fd < 0 ? EBADF : errno));
        return -1;
    }
    printf("can write :%d\n", 8);
    return 0;
}
