// Log targets and the process-wide log set-up (file writer, directive filter, line format).
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessary {

// The program's own target; each layer names its targets in its own headers.
inline constexpr std::string_view kTargetShell = "tessary_tui";

// The environment variable whose directives are added to the filter at start-up.
inline constexpr const char* kLogFilterEnv = "SPDLOG_LEVEL";

// The logger of one target, made on first use with the installed writer and the level the
// filter gives that target. Safe from any thread. Before logging is installed it writes nothing.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

// One filter directive: events of `target` (and the targets it covers) at `level` and above.
struct LogDirective {
    std::string target;  // empty: every target
    spdlog::level::level_enum level = spdlog::level::off;

    bool operator==(const LogDirective&) const = default;
};

// Parses "level" or "target=level". Level names: trace, debug, info, warn, error, off, in any
// letter case; surrounding blanks are ignored.
Result<LogDirective> parse_log_directive(std::string_view text);

// Whether a directive for `prefix` covers events of `target`: the whole target, or a leading part
// of it where the target continues with "::" (a module below it) or "_" (the program's own
// underscore-joined name, so "tessary" covers both "tessary::ws_client" and "tessary_tui").
// "tessary" covers neither "tessaryx" nor "tessary-tui".
bool target_matches(std::string_view prefix, std::string_view target);

class LogFilter {
  public:
    void add(LogDirective directive);
    // The level of the directive with the longest covering target (the later one on a tie);
    // off when no directive covers the target.
    spdlog::level::level_enum level_for(std::string_view target) const;
    const std::vector<LogDirective>& directives() const { return directives_; }

    // A comma-separated directive list read leniently: empty entries are ignored, each malformed
    // directive is handed to `notice` as a readable text and skipped.
    static LogFilter parse_lenient(std::string_view directives_text,
                                   const std::function<void(const std::string&)>& notice);

  private:
    std::vector<LogDirective> directives_;
};

// The log file, open for writing.
class LogFile {
  public:
    LogFile() = default;
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    bool is_open() const { return fd_ >= 0; }
    // Writes the whole text; errors are dropped (there is nowhere left to report them).
    void write(std::string_view text) const;

  private:
    int fd_ = -1;
};

// Opens `path` for writing, creating it when missing and emptying it when it exists; the folder
// is not created. A symbolic link at `path` is refused (an error naming the file); any other
// error is the operating system's message.
Result<LogFile> open_log_file(const std::string& path);

// Installs, process-wide, the writer to `file` and `filter` for every target, including the
// loggers made before. A later call replaces both.
void install_logging(LogFile file, LogFilter filter);

// The level as written in a line: its name right-aligned in five columns.
std::string_view level_label(spdlog::level::level_enum level);

// One line as written to the file, line feed included:
// "2026-01-02T09:30:05.123456Z  INFO tessary_tui: message".
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message);

// A tap sees every event of every target at every level, whatever the filter says (tests use it
// to capture log lines). It is called on the logging thread and must not log itself.
using LogTap = std::function<void(spdlog::level::level_enum level, std::string_view target,
                                  std::string_view message)>;
std::uint64_t add_log_tap(LogTap tap);
// After it returns the tap is never called again.
void remove_log_tap(std::uint64_t id);

}  // namespace tessary
