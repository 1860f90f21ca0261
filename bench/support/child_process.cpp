/*
 * Starts a program with posix_spawn, sends its standard output into a pipe and reads that pipe to
 * end of file, then reaps the child to get its exit status and resource usage. Callers test
 * success from the status and turn the usage into CPU seconds.
 */
#include "child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

bool ChildOutput::succeeded() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<ChildOutput> run_capturing_stdout(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        // posix_spawn wants char* entries but does not write through them; args must outlive the
        // spawn, since argv points into its strings.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    ChildOutput child;
    char buffer[256];
    ssize_t n = 0;
    // The read only ends once every write end is closed: the parent closed its own after spawning,
    // so end of file comes when the child and anything holding its stdout finish.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        child.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::wait4(pid, &child.status, 0, &child.usage);
    return child;
}

double cpu_seconds(const rusage& usage) {
    // The microsecond parts are summed before scaling: 1 s user, 0 s system, 500000 and 250000 us
    // give 1.75.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
