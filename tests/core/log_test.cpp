/*
 * Tests the logging setup: strict and lenient parsing of level directives, choosing a level per
 * target by the longest matching prefix, the exact line layout, opening the log file without
 * following links or blocking on a FIFO, and writing filtered, whole lines from many loggers and
 * threads. install_logging takes an opened file and a filter and applies to loggers made both
 * before and after the call. LogCapture sees every level while it exists.
 */
#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace tessary {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

// A directive is either a bare level, which gives an empty target, or target=level; case and
// surrounding spaces are ignored, and error maps to err.
TEST(LogDirective, ParsesLevelsAndTargets) {
    struct Case {
        std::string text;
        std::string target;
        level_enum level;
    };
    const std::vector<Case> cases = {
        {"debug", "", lv::debug},
        {"TRACE", "", lv::trace},
        {" Warn ", "", lv::warn},
        {"error", "", lv::err},
        {"off", "", lv::off},
        {"tessary=info", "tessary", lv::info},
        {"tessary::ws_client = debug", "tessary::ws_client", lv::debug},
    };
    for (const auto& c : cases) {
        const auto directive = parse_log_directive(c.text);
        ASSERT_TRUE(directive) << c.text;
        EXPECT_EQ(directive->target, c.target) << c.text;
        EXPECT_EQ(directive->level, c.level) << c.text;
    }
}

TEST(LogDirective, RejectsMalformedDirectivesWithAReadableMessage) {
    // spdlog's own level parser maps these to "off": they must fail instead.
    for (const std::string text : {"tessary=bogus", "bogus", "tessary=", "=info", "", "  ",
                                   "a=b=info", "tessary=info,x=debug", "warning", "a b=info"}) {
        const auto directive = parse_log_directive(text);
        ASSERT_FALSE(directive) << text;
        EXPECT_THAT(directive.error().message, testing::HasSubstr("invalid log directive")) << text;
    }
    EXPECT_THAT(parse_log_directive("tessary=bogus").error().message,
                testing::HasSubstr("\"bogus\" is not a level name"));
}

// A prefix matches an equal target, or one that goes on with '_' or '::' right after it; any other
// next character, such as a letter or '-', is not a boundary, and a longer prefix never matches a
// shorter target.
TEST(LogFilter, PrefixMatchesOnlyAtPartBoundaries) {
    struct Case {
        std::string prefix;
        std::string target;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"tessary", "tessary_tui", true},       {"tessary", "tessary::ws_client", true},
        {"tessary", "tessary", true},           {"tessary::ws_client", "tessary::ws_client", true},
        {"tessary", "tessaryx", false},         {"tessary", "tessary-tui", false},
        {"tessary::ws", "tessary::wsx", false}, {"tessary::ws_client", "tessary::ws", false},
        {"tessary_tui", "tessary", false},      {"tessary::luld", "tessary::luld::inner", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(target_matches(c.prefix, c.target), c.matches) << c.prefix << " / " << c.target;
    }
}

// The bare directive covers every target at warn, and the most specific matching prefix decides:
// tessary::quic_client gets info from tessary, and of the two equal tessary::luld directives the
// later one, err, wins.
TEST(LogFilter, LongestMatchingTargetWinsAndTheLaterDirectiveOnATie) {
    LogFilter filter;
    filter.add({"", lv::warn});
    filter.add({"tessary", lv::info});
    filter.add({"tessary::ws_client", lv::trace});
    filter.add({"tessary::luld", lv::debug});
    filter.add({"tessary::luld", lv::err});

    EXPECT_EQ(filter.level_for("boost"), lv::warn);
    EXPECT_EQ(filter.level_for("tessary_tui"), lv::info);
    EXPECT_EQ(filter.level_for("tessary::quic_client"), lv::info);
    EXPECT_EQ(filter.level_for("tessary::ws_client"), lv::trace);
    EXPECT_EQ(filter.level_for("tessary::luld"), lv::err);

    // Without a bare level, targets nothing covers are off.
    LogFilter own;
    own.add({"tessary", lv::debug});
    EXPECT_EQ(own.level_for("ngtcp2"), lv::off);
    EXPECT_EQ(own.level_for("tessary_tui"), lv::debug);
}

// Items are trimmed and empty items are skipped silently, while each malformed item is dropped
// with one notice naming it; the valid rest keep their order, and an empty string gives no
// directives and no notice.
TEST(LogFilter, LenientParsingSkipsMalformedDirectivesWithANotice) {
    std::vector<std::string> notices;
    const auto filter =
        LogFilter::parse_lenient("debug,,tessary::ws_client=bogus, tessary::luld=trace ,=warn",
                                 [&](const std::string& notice) { notices.push_back(notice); });

    EXPECT_EQ(filter.directives(),
              (std::vector<LogDirective>{{"", lv::debug}, {"tessary::luld", lv::trace}}));
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_THAT(notices[0], testing::HasSubstr("tessary::ws_client=bogus"));
    EXPECT_THAT(notices[1], testing::HasSubstr("=warn"));

    EXPECT_TRUE(
        LogFilter::parse_lenient("", [&](const std::string&) { FAIL(); }).directives().empty());
}

// Layout: UTC time with six-digit microseconds and a Z, a space, a level label right-aligned to
// five characters, then target, colon, message and a newline.
TEST(LogLine, HasTheExactLayout) {
    using namespace std::chrono;
    const auto time = sys_days{2026y / January / 2} + 9h + 30min + 5s + 123456us;
    EXPECT_EQ(format_log_line(time, lv::info, "tessary_tui", "WebSocket relay mode: x"),
              "2026-01-02T09:30:05.123456Z  INFO tessary_tui: WebSocket relay mode: x\n");
    EXPECT_EQ(format_log_line(sys_days{1970y / January / 1}, lv::err, "t", "m"),
              "1970-01-01T00:00:00.000000Z ERROR t: m\n");

    struct Case {
        level_enum level;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{{lv::trace, "TRACE"},
                                           {lv::debug, "DEBUG"},
                                           {lv::info, " INFO"},
                                           {lv::warn, " WARN"},
                                           {lv::err, "ERROR"}}) {
        EXPECT_EQ(level_label(c.level), c.label);
    }
}

class LogFileTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("log_test_" + std::to_string(::getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // ASSERT_TRUE inside a helper returns only from the helper, so the calling test goes on after
    // a failed open.
    void install(const std::filesystem::path& path, LogFilter filter) {
        auto file = open_log_file(path.string());
        ASSERT_TRUE(file) << file.error().message;
        install_logging(std::move(*file), std::move(filter));
    }

    std::filesystem::path folder_;
};

// Opening truncates an existing file, and a missing folder is an error with the system's message
// rather than something that gets created.
TEST_F(LogFileTest, OpeningEmptiesAnExistingFileAndDoesNotCreateTheFolder) {
    const auto path = folder_ / "app.log";
    std::ofstream(path) << "old contents\n";
    ASSERT_TRUE(open_log_file(path.string()));
    EXPECT_EQ(read(path), "");

    const auto missing = open_log_file((folder_ / "no" / "app.log").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "no"));
}

// The default log file is in /tmp: another user may plant a link or a FIFO there.
TEST_F(LogFileTest, ALinkOrAFifoAtThePathIsRefusedAndNothingIsEmptied) {
    const auto victim = folder_ / "victim.txt";
    std::ofstream(victim) << "precious\n";
    const auto link = folder_ / "app.log";
    std::filesystem::create_symlink(victim, link);
    // A link is refused even when it points at a real file, and its target keeps its contents.
    const auto linked = open_log_file(link.string());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message,
              "The log file " + link.string() + " is a symbolic link, which is not followed");
    EXPECT_EQ(read(victim), "precious\n");

    const auto dangling = folder_ / "dangling.log";
    std::filesystem::create_symlink(folder_ / "would-be-created", dangling);
    // A dangling link is refused too, so opening never creates the file the link names.
    ASSERT_FALSE(open_log_file(dangling.string()));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "would-be-created"));

    // Without a reader: refused at once instead of waiting for one.
    const auto fifo = folder_ / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The expected message is the system text for ENXIO.
    const auto piped = open_log_file(fifo.string());
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().message, "No such device or address");
}

TEST_F(LogFileTest, WritesFilteredLinesOfEveryTargetToTheFile) {
    const auto path = folder_ / "app.log";
    LogFilter filter;
    filter.add({"tessary", lv::info});
    filter.add({"tessary::ws_client", lv::debug});
    // Only lines at or above their target's level appear; boost and the default logger fall under
    // no directive and so are off.
    const auto early = log_target("tessary::early");  // made before the set-up: levels follow it
    install(path, std::move(filter));

    log_target(kTargetShell)->info("shell {}", 1);
    log_target(kTargetShell)->debug("hidden shell debug");
    log_target("tessary::ws_client")->debug("ws debug");
    early->warn("early warn");
    log_target("boost")->error("other target");
    spdlog::error("default logger");

    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: .*)");
    std::istringstream text(read(path));
    std::vector<std::string> tails;
    for (std::string l; std::getline(text, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        // The timestamp and the space after it take 28 characters (19 for date and time, 7 for the
        // fraction, 1 for Z, 1 for the space), so the tail starts at the level label.
        tails.push_back(l.substr(28));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{" INFO tessary_tui: shell 1",
                                               "DEBUG tessary::ws_client: ws debug",
                                               " WARN tessary::early: early warn"}));
}

// Lines longer than 200 characters from four threads must each come back whole, ending in the full
// payload with the info label and a thread target, and the count must match exactly.
TEST_F(LogFileTest, ConcurrentEventsAreWrittenAsWholeLines) {
    const auto path = folder_ / "app.log";
    LogFilter filter;
    filter.add({"", lv::trace});
    install(path, std::move(filter));

    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto logger = log_target("tessary::thread" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) {
                logger->info("{} {}", i, payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream text(read(path));
    int count = 0;
    for (std::string l; std::getline(text, l); ++count) {
        ASSERT_THAT(l, testing::EndsWith(payload));
        ASSERT_THAT(l, testing::HasSubstr(" INFO tessary::thread"));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A live capture sees trace and error lines even with every level off, each as label, target and
// message with no time; wait_for is true only when a line containing the text appears within the
// time limit.
TEST(LogCaptureTest, SeesEveryLevelWhateverTheFilterSaysAndStopsWhenGone) {
    install_logging(LogFile(), LogFilter());  // no file, everything off
    {
        LogCapture capture;
        log_target("tessary::capture")->trace("trace {}", 1);
        log_target(kTargetShell)->error("boom");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"TRACE tessary::capture: trace 1",
                                                             "ERROR tessary_tui: boom"}));
        EXPECT_EQ(capture.count("boom"), 1U);

        std::thread later([] { log_target("tessary::luld")->info("from another thread"); });
        EXPECT_TRUE(capture.wait_for("from another thread", std::chrono::seconds(10)));
        later.join();
        EXPECT_FALSE(capture.wait_for("never logged", std::chrono::milliseconds(1)));
    }
    // With no capture left the loggers are back at the filter's level.
    EXPECT_FALSE(log_target("tessary::capture")->should_log(lv::trace));
}

}  // namespace
}  // namespace tessary
