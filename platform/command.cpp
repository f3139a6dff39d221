// Command runner: posix_spawn with an argument vector, never a shell.
#include "platform/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

// Runs an external program, waits for it to end and folds the result into one integer. The three
// entry points share spawn_and_wait and differ in where output goes: left inherited, collected
// through a pipe, or appended to a log. Captured output is read to its end before the wait, so a
// full pipe cannot stall both sides.
extern char** environ;

namespace {
int spawn_and_wait(const std::vector<std::string>& argv, std::string* output, size_t max_output,
                   const std::string* log_path = nullptr) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::string program = argv[0][0] == '/' ? plat_path(argv[0]) : argv[0];
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    args.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    // Close-on-exec drops both pipe ends in the child, while the descriptor made by dup2 stays
    // open.
    if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output) posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    // A log that cannot be opened does not stop the command; its output is then lost.
    int log_fd = log_path ? open(plat_path(*log_path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (log_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    }

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (log_fd >= 0) close(log_fd);
    // Until the parent drops its own write end, the read loop would never see end of file.
    if (output) close(pipefd[1]);
    if (rc != 0) {
        if (output) close(pipefd[0]);
        return -1;
    }
    if (output) {
        output->clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Past the limit room is 0 and the data is discarded, yet reading goes on: with 5000,
            // two reads of 4096 keep 4096 and then 904.
            size_t room = max_output > output->size() ? max_output - output->size() : 0;
            output->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
        }
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137, as a shell would report.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

int plat_run(const std::vector<std::string>& argv) { return spawn_and_wait(argv, nullptr, 0); }

int plat_run_capture(const std::vector<std::string>& argv, std::string* output, size_t max_output) {
    // Without a caller's string the output still goes through the pipe and is dropped, instead of
    // reaching the parent's standard output.
    std::string scratch;
    return spawn_and_wait(argv, output ? output : &scratch, max_output);
}

int plat_run_logged(const std::vector<std::string>& argv, const std::string& log_path) {
    return spawn_and_wait(argv, nullptr, 0, &log_path);
}
