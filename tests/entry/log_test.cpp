/*
 * Tests the logging set up from the environment. MORVANE_LOG holds comma-separated directives
 * choosing each target's level, MORVANE_LOG_STYLE chooses colour, and JOURNAL_STREAM switches to
 * priority-prefixed journal lines. `log::get` hands out one logger per target name, kept in a
 * shared registry that later `init_from_env` calls update. `FoldedLogger` collapses runs of
 * similar lines into a count. Loggers outlive each test, so the fixture resets the environment and
 * re-initialises afterwards.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Level = spdlog::level::level_enum;
namespace log = morvane_common::log;

class LogEnvironment : public testing::Test {
protected:
    // Loggers and their levels persist between tests; clearing all three variables and re-reading
    // them puts every logger back to its defaults.
    void TearDown() override
    {
        unsetenv("MORVANE_LOG");
        unsetenv("MORVANE_LOG_STYLE");
        unsetenv("JOURNAL_STREAM");
        log::init_from_env();
    }

    // The variables are read only by `init_from_env`, so they must be set or cleared before it
    // runs; a null argument clears rather than leaving an earlier test's value.
    static void init(const char* filter, const char* style = nullptr)
    {
        if (filter != nullptr)
            setenv("MORVANE_LOG", filter, 1);
        else
            unsetenv("MORVANE_LOG");
        if (style != nullptr)
            setenv("MORVANE_LOG_STYLE", style, 1);
        else
            unsetenv("MORVANE_LOG_STYLE");
        log::init_from_env();
    }
};

struct FilterCase {
    const char* filter;
    const char* target;
    Level expected;
};

// Rules shown by the cases: unset or empty means info, and level names ignore case. "target=level"
// applies to every target whose name starts with it ("morvane" covers "morvane_x"), and the
// longest matching prefix wins whatever its position. Among bare levels the last wins, and blanks
// and invalid directives are ignored. A filter holding only other targets' directives turns the
// rest off. For "sigrok", a default or bare info becomes warn, while other bare levels and its own
// directive apply as given.
TEST_F(LogEnvironment, MostSpecificMatchingDirectiveGivesTheLevel)
{
    // E.g. for "morvane_common::server" under
    // "error,morvane_common::twinlan=debug,morvane_common=warn", the twinlan directive does not
    // match, "morvane_common" does, so warn beats the bare error.
    const FilterCase cases[] = {
        {nullptr, "morvane", Level::info},
        {"", "morvane::sigrok_device", Level::info},
        {"debug", "morvane_common::twinlan", Level::debug},
        {"DEBUG", "morvane", Level::debug},
        {"off", "morvane", Level::off},
        {"warn,morvane::sigrok_device=trace", "morvane", Level::warn},
        {"warn,morvane::sigrok_device=trace", "morvane::sigrok_device", Level::trace},
        {"morvane::sigrok_device=trace,warn", "morvane::sigrok_device", Level::trace},
        {"morvane=debug", "morvane_common::twinlan", Level::debug},
        {"morvane_common=off,info", "morvane_common::server", Level::off},
        {"morvane_common=off,info", "morvane", Level::info},
        {"error,morvane_common::twinlan=debug,morvane_common=warn", "morvane_common::twinlan",
         Level::debug},
        {"error,morvane_common::twinlan=debug,morvane_common=warn", "morvane_common::server",
         Level::warn},
        {"error,morvane_common::twinlan=debug,morvane_common=warn", "morvane", Level::err},
        {"other=debug", "morvane", Level::off},
        {"debug,warn", "morvane", Level::warn},
        {" morvane = trace , error ", "morvane", Level::trace},
        {" morvane = trace , error ", "morvane_x", Level::trace},
        {" morvane = trace , error ", "other", Level::err},
        {",,debug,", "morvane", Level::debug},
        {"loud", "morvane", Level::info},
        {"=debug", "morvane", Level::info},
        {"error,morvane=loud", "morvane", Level::err},
        // libsigrok's info lines are per-capture detail.
        {nullptr, "sigrok", Level::warn},
        {"info", "sigrok", Level::warn},
        {"error", "sigrok", Level::err},
        {"debug", "sigrok", Level::debug},
        {"info,sigrok=info", "sigrok", Level::info},
        {"sigrok=debug", "sigrok", Level::debug},
        {"sigrok=debug", "morvane", Level::off},
    };
    for (const auto& c : cases) {
        init(c.filter);
        EXPECT_EQ(log::get(c.target).level(), c.expected)
            << "MORVANE_LOG=" << (c.filter != nullptr ? c.filter : "(unset)")
            << " target=" << c.target;
    }
}

// A reference fetched before `init` keeps following each new filter, since `init` changes the
// registered logger in place.
TEST_F(LogEnvironment, ExistingLoggersFollowANewFilter)
{
    auto& logger = log::get("morvane::existing");
    init("morvane::existing=trace,error");
    EXPECT_EQ(logger.level(), Level::trace);
    init("error");
    EXPECT_EQ(logger.level(), Level::err);
}

// With colour off, a line is "[<UTC time, seconds, Z> <level padded to five> <target>] <message>".
TEST_F(LogEnvironment, LinesCarryTimestampLevelAndTarget)
{
    struct LineCase {
        Level level;
        const char* name;
    };
    const LineCase cases[] = {
        {Level::err, "ERROR"},  {Level::warn, "WARN "},  {Level::info, "INFO "},
        {Level::debug, "DEBUG"}, {Level::trace, "TRACE"},
    };
    init("trace", "never");
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        log::get("morvane_common::twinlan").log(c.level, "port {} ready", 10101);
        const std::string line = testing::internal::GetCapturedStderr();
        const std::regex format(std::string(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )") + c.name +
                                R"( morvane_common::twinlan\] port 10101 ready\n)");
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
}

TEST_F(LogEnvironment, FilteredRecordsAreNotWritten)
{
    init("morvane=warn");
    testing::internal::CaptureStderr();
    log::get("morvane").info("hidden");
    log::get("morvane").warn("shown");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("WARN  morvane] shown\n"), std::string::npos) << out;
}

// Only the level word sits inside the escape codes, together with its padding, so "WARN " and
// "INFO " are coloured with their trailing space.
TEST_F(LogEnvironment, StyleColoursOnlyTheLevel)
{
    struct StyleCase {
        const char* style;
        Level level;
        const char* expected;
    };
    // Captured standard error is no terminal, so anything but "always" is plain.
    const StyleCase cases[] = {
        {"always", Level::err, " \x1b[1;31mERROR\x1b[0m morvane] m\n"},
        {"always", Level::warn, " \x1b[33mWARN \x1b[0m morvane] m\n"},
        {"always", Level::info, " \x1b[32mINFO \x1b[0m morvane] m\n"},
        {"always", Level::debug, " \x1b[34mDEBUG\x1b[0m morvane] m\n"},
        {"always", Level::trace, " \x1b[36mTRACE\x1b[0m morvane] m\n"},
        {"never", Level::info, " INFO  morvane] m\n"},
        {"auto", Level::info, " INFO  morvane] m\n"},
        {nullptr, Level::info, " INFO  morvane] m\n"},
    };
    for (const auto& c : cases) {
        init("trace", c.style);
        testing::internal::CaptureStderr();
        log::get("morvane").log(c.level, "m");
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find(c.expected), std::string::npos)
            << (c.style != nullptr ? c.style : "(unset)") << ": " << line;
    }
}

// The invalid directive is named on standard error while the rest of the filter still applies.
TEST_F(LogEnvironment, InvalidDirectiveIsReported)
{
    testing::internal::CaptureStderr();
    init("info,morvane=loud");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Ignoring invalid MORVANE_LOG directive 'morvane=loud'"), std::string::npos)
        << out;
}

// Style values are case-sensitive, so "ALWAYS" is reported. An empty value is not reported, and
// only "always", "never" and "auto" are accepted silently.
TEST_F(LogEnvironment, InvalidStyleIsReportedWithTheValidOnes)
{
    struct StyleCase {
        const char* style;
        bool reported;
    };
    const StyleCase cases[] = {
        {"colour", true}, {"ALWAYS", true}, {"", false}, {"auto", false}, {"never", false}, {"always", false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        init("info", c.style);
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string warning =
            std::string("Ignoring invalid MORVANE_LOG_STYLE '") + c.style + "': use always, never or auto";
        EXPECT_EQ(out.find(warning) != std::string::npos, c.reported) << c.style << ": " << out;
    }
}

// Eight threads asking for the same new target at once must all receive the same logger object, so
// no thread may create a second one.
TEST(Log, ConcurrentGetReturnsOneLoggerPerTarget)
{
    std::vector<spdlog::logger*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &log::get("morvane::concurrent"); });
    for (auto& t : threads)
        t.join();
    for (auto* logger : seen)
        EXPECT_EQ(logger, seen.front());
}

// Standard error sent to a file while it exists, readable at any time (a
// line a thread writes later included).
class StderrFile {
public:
    // Pending stdio output is flushed before redirecting so it goes to the old standard error; the
    // original descriptor is kept for the destructor.
    StderrFile() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Flushing before restoring puts the last buffered text into the file; closing the `tmpfile`
    // also deletes it.
    ~StderrFile()
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;

    // `pread` reads from offset 0 without moving the shared file position that writes use, so
    // reading never makes later lines overwrite earlier ones. Reading stops at end of file or on
    // error.
    std::string text() const
    {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

    // Waits up to `limit` for `line` to be written.
    bool wait_for(const std::string& line, std::chrono::seconds limit) const
    {
        // Polls every 20 ms, checking once more before giving up, so a line written just before
        // the deadline is still seen.
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (text().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::FILE* file_;
    int saved_;
};

// The "<device>:<inode>" systemd would give for the file behind `fd`, or
// another one.
std::string journal_stream_of(int fd, bool matching)
{
    // The mismatch changes only the inode, so the device part still agrees and passing requires
    // both parts to be compared.
    struct stat status {};
    fstat(fd, &status);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + (matching ? 0 : 1));
}

// Under the journal a line starts with its syslog priority and carries no
// time stamp or colour of its own; standard error that is some other file
// keeps the usual line, whatever JOURNAL_STREAM names.
TEST_F(LogEnvironment, JournalLinesCarryTheirPriority)
{
    // Under the journal, critical is written as ERROR with priority 2, and debug and trace share
    // priority 7. Colour is dropped even with the style set to "always".
    struct JournalCase {
        Level level;
        const char* line;
    };
    const JournalCase cases[] = {
        {Level::critical, "<2>ERROR morvane] m\n"}, {Level::err, "<3>ERROR morvane] m\n"},
        {Level::warn, "<4>WARN  morvane] m\n"},     {Level::info, "<6>INFO  morvane] m\n"},
        {Level::debug, "<7>DEBUG morvane] m\n"},    {Level::trace, "<7>TRACE morvane] m\n"},
    };
    for (const bool matching : {true, false}) {
        StderrFile err;
        // `err` is created first so `fstat` sees the temporary file; the variable is set before
        // `init`, which reads it.
        setenv("JOURNAL_STREAM", journal_stream_of(STDERR_FILENO, matching).c_str(), 1);
        init("trace", "always");
        std::string expected;
        for (const auto& c : cases) {
            log::get("morvane").log(c.level, "m");
            expected += c.line;
        }
        if (matching) {
            EXPECT_EQ(err.text(), expected);
        } else {
            // Six usual lines, timestamped and coloured, one per case.
            const std::regex plain(R"((\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \x1b\[[0-9;]+m[A-Z ]{5}\x1b\[0m morvane\] m\n){6})");
            EXPECT_TRUE(std::regex_match(err.text(), plain)) << err.text();
        }
    }
}

// What follows "] " on each line written, in order, with the seconds a
// count spans shown as "T".
std::vector<std::string> messages(const std::string& text)
{
    // The regex turns the trailing " in <n>.<d> s)" into " in T s)", so the expected lists do not
    // depend on how long the test took.
    static const std::regex seconds(R"( in \d+\.\d s\)$)");
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        found.push_back(std::regex_replace(line.substr(line.find("] ") + 2), seconds, " in T s)"));
    return found;
}

// At info, the lines of one call site fold into the first and a count,
// written before the next line of another site; at debug every one is
// written.
TEST_F(LogEnvironment, FoldedLinesAreCountedUnlessDebugging)
{
    // At info, "set 1" to "set 3" are held and written as one summary naming the last and the
    // count when "stopped" arrives. Identical repeats say "more times" instead of "like this".
    // "set 4", from a separate statement, still joins the set group and its count of 1 is written
    // before "other". At debug nothing folds.
    struct FoldCase {
        const char* filter;
        const char* target;
        std::vector<std::string> expected;
    };
    const FoldCase cases[] = {
        {"info",
         "morvane::fold_info",
         {"set 0", "set 3 (the last of 3 more like this in T s)", "stopped", "stopped (2 more times in T s)",
          "set 4 (the last of 1 more like this in T s)", "other"}},
        {"debug",
         "morvane::fold_debug",
         {"set 0", "set 1", "set 2", "set 3", "stopped", "stopped", "stopped", "set 4", "other"}},
    };
    for (const auto& c : cases) {
        init(c.filter, "never");
        // `init` comes first so the folded logger starts at the level under test; `err` is opened
        // after it to capture only the folded lines.
        log::FoldedLogger folded(log::get(c.target));
        StderrFile err;
        for (int i = 0; i < 4; ++i)
            folded.info("set {}", i);
        for (int i = 0; i < 3; ++i)
            folded.info("stopped");
        // Still within the window of "set 0": counted, and written before the next.
        folded.info("set {}", 4);
        folded.warn("other");
        EXPECT_EQ(messages(err.text()), c.expected) << c.filter;
    }
}

// With no later line to push it out, the held count is written on its own once the window closes;
// the test allows up to 20 s for that.
TEST_F(LogEnvironment, FoldedCountIsWrittenWhenItsWindowEnds)
{
    init("info", "never");
    log::FoldedLogger folded(log::get("morvane::fold_window"));
    StderrFile err;
    for (int i = 0; i < 3; ++i)
        folded.warn("Trigger source refused: '{}'", i);
    ASSERT_TRUE(err.wait_for("WARN  morvane::fold_window] Trigger source refused: '2' (the last of 2 more",
                             std::chrono::seconds(20)))
        << err.text();
    const std::vector<std::string> expected = {"Trigger source refused: '0'",
                                               "Trigger source refused: '2' (the last of 2 more like this in T s)"};
    EXPECT_EQ(messages(err.text()), expected);
}

}  // namespace
