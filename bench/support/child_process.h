#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

// What a finished child printed on its standard output, how it ended, and
// the CPU time it and the children it waited for used.
struct ChildOutput {
    std::string text;
    int status = 0;
    rusage usage{};

    bool succeeded() const;
};

// Runs args[0] (a path) with the given arguments and waits for it; none when
// it could not be started.
std::optional<ChildOutput> run_capturing_stdout(const std::vector<std::string>& args);

// User plus system seconds of a resource-usage record.
double cpu_seconds(const rusage& usage);

}  // namespace bench
