/*
 * Routes each named target's log events to one process-wide file and to any registered taps. Each
 * target gets its own spdlog logger with a TargetSink. The sink writes a formatted line when the
 * event's level reaches the file level the filter gives that target, and passes every event it
 * receives to the taps. Until install_logging runs, every file level is off. While any tap exists,
 * the loggers let everything from trace upward through, so the sink alone decides what the file
 * gets. Separate mutexes guard the registry, the file and the tap list.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace tessary {

namespace {

constexpr std::string_view kSpdlogDefaultTarget = "spdlog";
constexpr std::string_view kBlanks = " \t\r\n";

// An all-blank or empty text gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Only a is lowered, so b must already be lowercase, as the names in the level table are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// spdlog's own from_str maps unknown names to off, which would silently disable logging.
std::optional<spdlog::level::level_enum> level_from_name(std::string_view name) {
    // The name "error" maps to err; there is no name for critical.
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kNames[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    for (const auto& [text, level] : kNames) {
        if (equals_ignoring_case(name, text)) {
            return level;
        }
    }
    return std::nullopt;
}

class TargetSink;

// Process-wide state. Never destroyed: worker threads may still log while statics go away.
struct Core {
    std::mutex registry_mutex;  // loggers, sinks, filter, tap_count
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::map<std::string, std::shared_ptr<TargetSink>, std::less<>> sinks;
    LogFilter filter;
    bool installed = false;
    std::size_t tap_count = 0;

    // Serialises file writes so that lines from different threads never interleave.
    std::mutex write_mutex;
    LogFile file;

    std::mutex taps_mutex;
    // Each tap is kept with its id so that remove_log_tap can find it.
    std::vector<std::pair<std::uint64_t, LogTap>> taps;
    std::uint64_t next_tap_id = 1;

    void write_line(const std::string& line) {
        std::lock_guard lock(write_mutex);
        file.write(line);
    }

    // Each tap runs while taps_mutex is held, so taps run one at a time and a removal waits for a
    // running call to finish.
    void tap(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
        std::lock_guard lock(taps_mutex);
        for (const auto& [id, tap] : taps) {
            tap(level, target, message);
        }
    }
};

Core& core() {
    static Core* const instance = new Core;
    return *instance;
}

// The sink of one target's logger: writes to the file at the filter's level, and hands every
// event that reaches it to the taps.
class TargetSink final : public spdlog::sinks::sink {
  public:
    explicit TargetSink(spdlog::level::level_enum file_level) : file_level_(file_level) {}

    void set_file_level(spdlog::level::level_enum level) { file_level_.store(level); }
    spdlog::level::level_enum file_level() const { return file_level_.load(); }

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view message(msg.payload.data(), msg.payload.size());
        // When the file level is off, an event logged at off would still pass the first test; the
        // second test keeps it out.
        if (msg.level >= file_level_.load() && msg.level != spdlog::level::off) {
            core().write_line(format_log_line(msg.time, msg.level, target, message));
        }
        // Taps see every event that reaches the sink, which is everything from trace upward while
        // a tap is registered.
        core().tap(msg.level, target, message);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::atomic<spdlog::level::level_enum> file_level_;
};

// Caller holds registry_mutex.
spdlog::level::level_enum file_level_locked(const Core& c, std::string_view target) {
    // Before install_logging runs, the file takes nothing from any target.
    return c.installed ? c.filter.level_for(target) : spdlog::level::off;
}

// Caller holds registry_mutex. The logger itself lets through what the file or a tap needs.
void update_levels_locked(Core& c) {
    for (auto& [target, sink] : c.sinks) {
        const auto level = file_level_locked(c, target);
        sink->set_file_level(level);
        // at() cannot fail: logger_locked always creates a logger and a sink under the same name
        // together.
        c.loggers.at(target)->set_level(c.tap_count > 0 ? spdlog::level::trace : level);
    }
}

// Caller holds registry_mutex.
std::shared_ptr<spdlog::logger> logger_locked(Core& c, std::string_view target) {
    if (const auto found = c.loggers.find(target); found != c.loggers.end()) {
        return found->second;
    }
    const auto level = file_level_locked(c, target);
    auto sink = std::make_shared<TargetSink>(level);
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(c.tap_count > 0 ? spdlog::level::trace : level);
    c.sinks.emplace(std::string(target), std::move(sink));
    c.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    Core& c = core();
    std::lock_guard lock(c.registry_mutex);
    return logger_locked(c, target);
}

// Accepts "level" or "target=level", with blanks trimmed around each part. For example, "  net =
// Debug " gives target net at debug. "=info" is rejected, and "a=b=c" fails because "b=c" is not a
// level name. A bare level gives an empty target, which level_for applies to every target.
Result<LogDirective> parse_log_directive(std::string_view text) {
    const auto directive = trim(text);
    const auto invalid = [&](std::string_view reason) {
        return make_error(fmt::format("invalid log directive \"{}\": {}", directive, reason));
    };
    if (directive.empty()) {
        return invalid("the directive is empty");
    }
    std::string_view target;
    std::string_view level_text = directive;
    if (const auto eq = directive.find('='); eq != std::string_view::npos) {
        target = trim(directive.substr(0, eq));
        level_text = trim(directive.substr(eq + 1));
        if (target.empty()) {
            return invalid("the target before \"=\" is empty");
        }
        if (target.find_first_of(" \t\r\n,") != std::string_view::npos) {
            return invalid(fmt::format("\"{}\" is not a target name", target));
        }
    }
    const auto level = level_from_name(level_text);
    if (!level) {
        return invalid(fmt::format(
            "\"{}\" is not a level name (expected trace, debug, info, warn, error or off)",
            level_text));
    }
    return LogDirective{std::string(target), *level};
}

// A prefix matches the target itself and anything continuing it with "::" or "_". For example,
// "net" matches "net", "net::tls" and "net_io", but not "network".
bool target_matches(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) {
        return false;
    }
    const auto rest = target.substr(prefix.size());
    return rest.empty() || rest.starts_with("::") || rest.front() == '_';
}

void LogFilter::add(LogDirective directive) {
    directives_.push_back(std::move(directive));
}

// The longest matching target wins, and on a tie the later directive wins because of >=. A bare
// level has length 0. For example, with "info,net=debug,net::tls=warn", the target net::tls::x
// gets warn, net gets debug and any other target gets info. When nothing matches, the level is
// off.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    auto level = spdlog::level::off;
    std::ptrdiff_t best = -1;
    for (const auto& directive : directives_) {
        if (!directive.target.empty() && !target_matches(directive.target, target)) {
            continue;
        }
        const auto length = static_cast<std::ptrdiff_t>(directive.target.size());
        if (length >= best) {
            best = length;
            level = directive.level;
        }
    }
    return level;
}

// Splits on commas and skips blank pieces. Each invalid piece is reported through notice while the
// rest are kept. For example, "info,,bogus" gives one directive and one notice. An empty text runs
// the loop once and gives an empty filter.
LogFilter LogFilter::parse_lenient(std::string_view directives_text,
                                   const std::function<void(const std::string&)>& notice) {
    LogFilter filter;
    std::size_t pos = 0;
    while (pos <= directives_text.size()) {
        const auto comma = directives_text.find(',', pos);
        const auto end = comma == std::string_view::npos ? directives_text.size() : comma;
        const auto piece = directives_text.substr(pos, end - pos);
        if (!trim(piece).empty()) {
            if (auto directive = parse_log_directive(piece)) {
                filter.add(std::move(*directive));
            } else {
                notice(directive.error().message);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    return filter;
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Retries after EINTR and continues after partial writes. On any other error it drops the rest of
// the text. It does nothing when no file is open.
void LogFile::write(std::string_view text) const {
    while (fd_ >= 0 && !text.empty()) {
        const auto written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

Result<LogFile> open_log_file(const std::string& path) {
    // The default path is in a folder every local user may write to. A symbolic link planted
    // there must not make the viewer empty the file it points to, and a FIFO must not hold the
    // start-up until someone reads it.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. lstat confirms that case so it can
    // get its own message; every other failure reports the system's text for errno.
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return make_error(
                fmt::format("The log file {} is a symbolic link, which is not followed", path));
        }
        return make_error(std::system_category().message(error));
    }
    // Non-blocking mode was only needed for the open itself, so later writes block normally. If
    // fcntl fails, the file stays non-blocking.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return LogFile(fd);
}

void install_logging(LogFile file, LogFilter filter) {
    Core& c = core();
    {
        std::lock_guard lock(c.write_mutex);
        // Assigning closes any previously installed file.
        c.file = std::move(file);
    }
    std::lock_guard lock(c.registry_mutex);
    c.filter = std::move(filter);
    c.installed = true;
    update_levels_locked(c);
    // Whatever logs through spdlog's default logger (it writes to the screen otherwise) goes
    // through the same filter and file, under the target "spdlog".
    spdlog::set_default_logger(logger_locked(c, kSpdlogDefaultTarget));
}

// Labels are padded to five characters so the columns line up. err, critical and off all print as
// ERROR.
std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return " INFO";
        case spdlog::level::warn:
            return " WARN";
        default:
            return "ERROR";
    }
}

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message) {
    using namespace std::chrono;
    // Flooring and the sign fix keep the fraction in 0..999999 before the epoch too. For example,
    // -1 microsecond gives seconds -1 and fraction 999999.
    const auto micros = floor<microseconds>(time).time_since_epoch().count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // Gives an ISO 8601 UTC time with microseconds, then the level label, the target, a colon, the
    // message and a line feed.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction,
                       level_label(level), target, message);
}

// The tap is added first, and the loggers open up to trace afterwards under the other lock; the
// two mutexes are never held together here.
std::uint64_t add_log_tap(LogTap tap) {
    Core& c = core();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(c.taps_mutex);
        id = c.next_tap_id++;
        c.taps.emplace_back(id, std::move(tap));
    }
    std::lock_guard lock(c.registry_mutex);
    ++c.tap_count;
    update_levels_locked(c);
    return id;
}

void remove_log_tap(std::uint64_t id) {
    Core& c = core();
    bool removed = false;
    {
        std::lock_guard lock(c.taps_mutex);
        for (auto it = c.taps.begin(); it != c.taps.end(); ++it) {
            if (it->first == id) {
                c.taps.erase(it);
                removed = true;
                break;
            }
        }
    }
    // Only an id that was found lowers the count, so an unknown or repeated id changes nothing.
    // When the last tap goes, the loggers fall back to their file levels.
    if (removed) {
        std::lock_guard lock(c.registry_mutex);
        --c.tap_count;
        update_levels_locked(c);
    }
}

}  // namespace tessary
