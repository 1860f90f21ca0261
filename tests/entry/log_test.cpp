#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Level = spdlog::level::level_enum;
namespace log = morvane_common::log;

class LogEnvironment : public testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("MORVANE_LOG");
        unsetenv("MORVANE_LOG_STYLE");
        log::init_from_env();
    }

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

TEST_F(LogEnvironment, MostSpecificMatchingDirectiveGivesTheLevel)
{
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
    };
    for (const auto& c : cases) {
        init(c.filter);
        EXPECT_EQ(log::get(c.target).level(), c.expected)
            << "MORVANE_LOG=" << (c.filter != nullptr ? c.filter : "(unset)")
            << " target=" << c.target;
    }
}

TEST_F(LogEnvironment, ExistingLoggersFollowANewFilter)
{
    auto& logger = log::get("morvane::existing");
    init("morvane::existing=trace,error");
    EXPECT_EQ(logger.level(), Level::trace);
    init("error");
    EXPECT_EQ(logger.level(), Level::err);
}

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

TEST_F(LogEnvironment, InvalidDirectiveIsReported)
{
    testing::internal::CaptureStderr();
    init("info,morvane=loud");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Ignoring invalid MORVANE_LOG directive 'morvane=loud'"), std::string::npos)
        << out;
}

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

}  // namespace
