/*
 * Starts programs for tests and collects what they print. run_to_end forks a child whose stdout
 * and stderr go to two close-on-exec pipes, polls both until each reaches end-of-file, then reaps
 * the child and decodes its status. BackgroundProcess forks a child into its own process group,
 * with stdin on one pipe and stdout and stderr merged on another; a reader thread drains the
 * second pipe into a mutex-guarded buffer and wakes waiters through a condition variable.
 * wait_for_exit and kill_and_wait reap the child at most once and cache status_, which the
 * destructor checks before terminating the group, closing stdin and joining the reader.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace morvane_test {

namespace {

// Follows the shell convention: the exit code after a normal exit, 128 plus the signal number
// after a kill (SIGINT, 2, gives 130), and -1 otherwise.
int decode_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// In the child: never returns.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const EnvChanges& env) {
    // Runs after fork, so only the child's environment changes; a value of none unsets the
    // variable.
    for (const auto& [name, value] : env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // execvp needs a null-terminated char* array; the c_str pointers stay valid because argv lives
    // until the exec replaces the process.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; _exit skips the atexit handlers and stdio buffers copied from
    // the parent, and 127 is the shell's status for a command that could not be run.
    _exit(127);
}

void make_pipe(int fds[2]) {
    // O_CLOEXEC keeps the raw pipe ends out of the started program; the copies that dup2 makes
    // onto stdin, stdout and stderr do not carry the flag, so they survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

}  // namespace

ProcessOutput run_to_end(const std::vector<std::string>& argv, const EnvChanges& env) {
    int out[2];
    int err[2];
    make_pipe(out);
    make_pipe(err);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        exec_child(argv, env);
    }
    // The parent must drop its write ends, or reads would never see end-of-file while it still
    // holds a writer.
    close(out[1]);
    close(err[1]);

    ProcessOutput result;
    // Both pipes are read as data arrives, so a child that fills one pipe is not blocked while the
    // parent waits on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed stream's fd is set to -1, which poll ignores and reports with revents 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            // End-of-file or a read error closes that stream; the loop ends once both are closed.
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int raw = 0;
    // The child is reaped only after both streams are closed, so no output is lost.
    waitpid(pid, &raw, 0);
    result.status = decode_status(raw);
    return result;
}

// State shared with the reader thread: text and ended are read and written only under mutex, and
// changed is notified after each append and at the end.
struct BackgroundProcess::Reader {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
    std::thread thread;
};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvChanges& env)
    : reader_(std::make_unique<Reader>()) {
    int fds[2];
    int in[2];
    make_pipe(fds);
    make_pipe(in);
    pid_ = fork();
    if (pid_ == 0) {
        // setpgid is called in both child and parent, so the group exists whichever of the two
        // runs first; kill(-pid_) then reaches the program and anything it starts.
        setpgid(0, 0);
        dup2(in[0], STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        // Both streams share one pipe, so output() holds them interleaved in arrival order.
        dup2(fds[1], STDERR_FILENO);
        exec_child(argv, env);
    }
    setpgid(pid_, pid_);
    close(fds[1]);
    close(in[0]);
    // The write end is kept for send_input; closing it in the destructor gives the child
    // end-of-file on stdin.
    input_ = in[1];
    reader_->thread = std::thread([reader = reader_.get(), fd = fds[0]] {
        char chunk[4096];
        while (true) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(reader->mutex);
            // Zero means every writer, the child and any process that inherited the pipe, has
            // closed it; a read error also ends the stream.
            if (n <= 0) {
                reader->ended = true;
                reader->changed.notify_all();
                break;
            }
            reader->text.append(chunk, static_cast<std::size_t>(n));
            reader->changed.notify_all();
        }
        close(fd);
    });
}

// join returns only once every writer of the output pipe is gone, which the group SIGKILL in
// wait_for_exit and kill_and_wait brings about.
BackgroundProcess::~BackgroundProcess() {
    // Asked to end first, as vexlo-emu then removes its testbed from /tmp;
    // killed when it has not ended by then.
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(5)))
            kill_and_wait(SIGKILL);
    }
    close(input_);
    reader_->thread.join();
}

void BackgroundProcess::send_input(const std::string& text) {
    // A program that has ended must fail the write, not end the test with SIGPIPE.
    const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
    // Partial writes are continued and EINTR is retried; any other failure stops quietly.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    signal(SIGPIPE, previous);
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::size_t count,
                                        std::chrono::milliseconds timeout) {
    // Counts non-overlapping occurrences: searching for "aa" in "aaa" finds one.
    auto occurrences = [&] {
        std::size_t found = 0;
        for (auto at = reader_->text.find(text); at != std::string::npos;
             at = reader_->text.find(text, at + text.size()))
            ++found;
        return found;
    };
    std::unique_lock lock(reader_->mutex);
    // The predicate also stops the wait at end of output; the final recount then decides, so
    // output that ended short of count gives false.
    return reader_->changed.wait_for(lock, timeout,
                                     [&] { return occurrences() >= count || reader_->ended; }) &&
           occurrences() >= count;
}

// Returns a copy taken under the lock, so the caller keeps a snapshot while the thread appends.
std::string BackgroundProcess::output() const {
    std::lock_guard lock(reader_->mutex);
    return reader_->text;
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    // Polls every 20 ms; a zero timeout checks exactly once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = decode_status(raw);
            // Helpers the program left behind in its group go with it.
            ::kill(-pid_, SIGKILL);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Blocks with no time limit until the child ends; a status already cached is returned without
// sending the signal.
int BackgroundProcess::kill_and_wait(int signal) {
    if (status_)
        return *status_;
    ::kill(-pid_, signal);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = decode_status(raw);
    ::kill(-pid_, SIGKILL);
    return *status_;
}

}  // namespace morvane_test
