// The program as a whole: exit statuses, what it prints, and what it writes to the log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"

// The process environment, copied by run so the child starts from the test runner's variables.
extern char** environ;

namespace tessary {
namespace {

using testing::HasSubstr;
using testing::Not;

// Filled in by run; status stays -1 when the binary could not be started, otherwise it holds the
// exit code, or 128 plus the signal number for a killed child.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a log that was never created compares
// equal to "".
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Splits on '\n' without keeping the separators; a final newline adds no empty line and empty text
// gives no lines, e.g. "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        // On the last unterminated piece end is npos, so end - pos is huge and substr stops at the
        // end of the text.
        lines.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return lines;
}

// Each test runs the binary with HOME in its own folder and SPDLOG_LEVEL under its control.
class CliTest : public testing::Test {
  protected:
    // The pid and the test name keep concurrent test processes and different tests out of each
    // other's folders; remove_all clears anything left by an earlier process with the same pid.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("cli_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
        // Only a path: each test decides whether the log file exists before the run.
        log_ = dir_ / "app.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds the child's environment from this process's, drops SPDLOG_LEVEL so the caller's shell
    // cannot change the log filter, points HOME at the test folder, then applies env last so a
    // test can set SPDLOG_LEVEL or override any variable.
    Outcome run(const std::vector<std::string>& words,
                const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) {
                variables[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        variables.erase("SPDLOG_LEVEL");
        variables["HOME"] = (dir_ / "home").string();
        for (const auto& [name, value] : env) {
            variables[name] = value;
        }
        std::vector<std::string> env_text;
        for (const auto& [name, value] : variables) {
            env_text.push_back(name + "=" + value);
        }
        // These pointers point into env_text, which must stay alive and unchanged until
        // posix_spawn returns.
        std::vector<char*> envp;
        for (auto& entry : env_text) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        const std::string binary = TESSARY_BINARY_DIR "/tessary-tui";
        std::vector<std::string> argv_text = {binary};
        argv_text.insert(argv_text.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& word : argv_text) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        const auto out_path = dir_ / "stdout";
        const auto err_path = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input comes from /dev/null and both outputs go to files, so the child never has
        // a terminal; the tests rely on that for the raw-mode failure.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        // posix_spawn reports failure through its return value, not errno.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << binary;
            return outcome;
        }
        int status = 0;
        // Retries the wait if a signal interrupts it, so the status is always the child's real
        // one.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.out = read(out_path);
        outcome.err = read(err_path);
        return outcome;
    }

    // Takes the words by value and appends --log-file after them, so every option the test passes
    // comes before it.
    std::vector<std::string> with_log(std::vector<std::string> words) const {
        words.push_back("--log-file");
        words.push_back(log_.string());
        return words;
    }

    // The log lines without their time stamps, after checking the stamps' form.
    std::vector<std::string> log_tails() const {
        std::vector<std::string> tails;
        for (const auto& line : lines_of(read(log_))) {
            // The stamp is 27 characters (date, 'T', time, '.', six digits, 'Z') and is followed
            // by one space.
            EXPECT_THAT(
                line, testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z .*"));
            // Drops those 28 characters; the tail starts with the padded level, as in " INFO ...".
            // A line of 28 characters or fewer is kept whole, and it has already failed the regex
            // above.
            tails.push_back(line.size() > 28 ? line.substr(28) : line);
        }
        return tails;
    }

    std::filesystem::path dir_;
    std::filesystem::path log_;
};

// A missing symbol is reported before the log is opened, so the log is neither created nor
// truncated.
TEST_F(CliTest, WithoutASymbolItFailsBeforeTouchingTheLog) {
    const auto outcome = run(with_log({}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: Symbol is required. Usage: tessary-tui ABAT\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(std::filesystem::exists(log_));

    // A second run with an existing log must leave its content untouched.
    std::ofstream(log_) << "previous run\n";
    EXPECT_EQ(run(with_log({})).status, 1);
    EXPECT_EQ(read(log_), "previous run\n");
}

// --help wins even when a symbol is given and exits 0; each usage error exits 2 and leaves no log.
TEST_F(CliTest, HelpAndUsageErrors) {
    const auto help = run(with_log({"--help", "ABAT"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, testing::StartsWith("Level II market depth viewer\n"));
    EXPECT_THAT(help.out, HasSubstr("--log-file LOG_FILE"));
    EXPECT_EQ(help.err, "");

    for (const auto& words : std::vector<std::vector<std::string>>{
             {"ABAT", "--port", "65536"}, {"ABAT", "--chart", "--chart"}, {"ABAT", "--depth=-1"}}) {
        const auto outcome = run(with_log(words));
        EXPECT_EQ(outcome.status, 2) << words[1];
        // For the two three-word cases the message must name the option in words[1]; "--depth=-1"
        // is a single word, so "--depth" is checked instead.
        EXPECT_THAT(outcome.err, HasSubstr(words.size() > 2 ? words[1] : "--depth")) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(log_));
}

// Without a terminal the first mode run fails once the feeds are started: the process ends with
// the terminal's error after the mode line.
constexpr const char* kNoTerminal = "Error: Failed to switch the terminal to raw mode";

TEST_F(CliTest, StartsUpLogsTheModeLineAndNeedsATerminal) {
    std::ofstream(log_) << "previous run\n";
    // The lower-case symbol is accepted and logged as the run proceeds; standard input is
    // /dev/null, so the terminal ioctl fails with ENOTTY.
    const auto outcome = run(with_log({"abat"}), {{"TERM", "xterm"}});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.err, std::string(kNoTerminal) + ": Inappropriate ioctl for device\n");
    // Not even the alternate screen's escape sequence reaches the output.
    EXPECT_EQ(outcome.out, "");
    // log_tails checks every line's stamp, so the old "previous run" line would fail: the log was
    // truncated at start-up.
    const auto tails = log_tails();
    ASSERT_FALSE(tails.empty());
    EXPECT_EQ(tails.front(),
              " INFO tessary_tui: WebSocket relay mode: ws://192.168.1.50:30083/api/ws/l2");
}

TEST_F(CliTest, TheApiKeyNeverReachesTheLog) {
    // The relay refuses at once, so the client's connect line (with the URL) is written too.
    const auto ws =
        run(with_log({"ABAT", "--remote", "ws://127.0.0.1:1/api/ws/l2?api_key=S3CR3T&x=1",
                      "--luld-ws-url", "ws://127.0.0.1:1/api/ws/luld", "--luld-enabled",
                      "--api-key", "0THER", "--log-level", "trace"}),
            {{"SPDLOG_LEVEL", "trace"}});
    EXPECT_EQ(ws.status, 1) << ws.err;
    const auto ws_log = read(log_);
    // Only the api_key value is emptied; the key name and the other query parameters stay.
    EXPECT_THAT(ws_log,
                HasSubstr("WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2?api_key=&x=1\n"));
    EXPECT_THAT(ws_log, Not(HasSubstr("S3CR3T")));
    EXPECT_THAT(ws_log, Not(HasSubstr("0THER")));

    // Its exit status is not checked; the run truncates the log again, so the first tail is this
    // run's mode line.
    const auto quic =
        run(with_log({"ABAT", "--protocol", "quic", "--quic-url", "quic://q:4433?api_key=S3CR3T"}));
    const auto tails = log_tails();
    ASSERT_FALSE(tails.empty()) << quic.err;
    EXPECT_EQ(tails.front(), " INFO tessary_tui: QUIC relay mode: quic://q:4433?api_key=");
    EXPECT_THAT(read(log_), Not(HasSubstr("S3CR3T")));
}

// A saved config file under HOME supplies the host and port in direct mode even over --host and
// --port, while --client-id still comes from the command line and may be negative.
TEST_F(CliTest, DirectModeShowsTheSavedHostAndPortOverTheCommandLine) {
    std::filesystem::create_directories(dir_ / "home" / ".config" / "quorvanta");
    std::ofstream(dir_ / "home" / ".config" / "quorvanta" / "tessary-tui.json")
        << R"({"host": "127.0.0.1", "port": 1, "api_key": null})";
    // --direct wins over --protocol quic, as ChoosesTheFeedMode also shows.
    const auto outcome = run(with_log({"ABAT", "--direct", "--protocol", "quic", "--host",
                                       "cli-host", "--port", "2", "--client-id=-5"}));
    const auto tails = log_tails();
    ASSERT_FALSE(tails.empty()) << outcome.err;
    EXPECT_EQ(tails.front(), " INFO tessary_tui: Direct IBKR mode: 127.0.0.1:1 (client_id=-5)");
    // Nobody listens there: the connection fails before the terminal is touched.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, testing::StartsWith("Error: Failed to connect to TWS: "));
}

TEST_F(CliTest, LogFileAndLogLevelFailures) {
    const auto missing =
        run({"ABAT", "--log-file", (dir_ / "no-such-folder" / "app.log").string()});
    // The error text comes from the failed open, and no folder is created for the log.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-folder"));

    // A link planted at the path: refused, and the file it points to is left alone.
    const auto victim = dir_ / "victim.txt";
    std::ofstream(victim) << "precious\n";
    std::filesystem::create_symlink(victim, log_);
    const auto linked = run(with_log({"ABAT"}));
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "Error: The log file " + log_.string() +
                              " is a symbolic link, which is not followed\n");
    EXPECT_EQ(read(victim), "precious\n");
    std::filesystem::remove(log_);

    std::ofstream(log_) << "previous run\n";
    // The log file is created before the bad level is rejected.
    const auto bad_level = run(with_log({"ABAT", "--log-level", "loud"}));
    EXPECT_EQ(bad_level.status, 1);
    EXPECT_THAT(bad_level.err,
                testing::StartsWith("Error: invalid log directive \"tessary=loud\""));
    EXPECT_THAT(bad_level.err, HasSubstr("\"loud\" is not a level name"));
    EXPECT_TRUE(std::filesystem::exists(log_));
    EXPECT_EQ(read(log_), "");  // created and emptied before the level was checked
}

TEST_F(CliTest, TheEnvironmentFilterIsReadLeniently) {
    const std::string mode_line = "tessary_tui: WebSocket relay mode:";
    // A malformed directive is only a notice; the rest still applies.
    const auto noisy = run(with_log({"ABAT"}), {{"SPDLOG_LEVEL", "debug,tessary_tui=loud"}});
    EXPECT_THAT(noisy.err, HasSubstr("tessary_tui=loud"));
    EXPECT_THAT(noisy.err, HasSubstr("SPDLOG_LEVEL"));
    EXPECT_THAT(noisy.err, HasSubstr(kNoTerminal));
    EXPECT_THAT(read(log_), HasSubstr(mode_line));

    // The command line's directive comes last and wins over the variable's for the same target.
    const auto silenced = run(with_log({"ABAT"}), {{"SPDLOG_LEVEL", "tessary=off"}});
    // Nothing precedes the terminal error, so a valid variable gives no notice.
    EXPECT_THAT(silenced.err, testing::StartsWith(kNoTerminal));
    EXPECT_THAT(read(log_), HasSubstr(mode_line));

    // A more specific target in the variable beats it.
    run(with_log({"ABAT"}), {{"SPDLOG_LEVEL", "tessary_tui=warn"}});
    EXPECT_THAT(read(log_), Not(HasSubstr(mode_line)));

    // Level names are accepted in upper case, and warn hides the INFO mode line.
    run(with_log({"ABAT", "--log-level", "WARN"}));
    EXPECT_THAT(read(log_), Not(HasSubstr(mode_line)));
}

// Only exact, lower-case protocol names choose Quic or Direct; anything else, including "QUIC" and
// " quic", falls back to WebSocket, and direct set to true gives Direct whatever the protocol.
TEST(StartUp, ChoosesTheFeedMode) {
    struct Case {
        std::string protocol;
        bool direct;
        FeedMode mode;
    };
    const std::vector<Case> cases = {
        {"ws", false, FeedMode::WebSocket},    {"quic", false, FeedMode::Quic},
        {"direct", false, FeedMode::Direct},   {"QUIC", false, FeedMode::WebSocket},
        {"tcp", false, FeedMode::WebSocket},   {"", false, FeedMode::WebSocket},
        {" quic", false, FeedMode::WebSocket}, {"quic", true, FeedMode::Direct},
        {"ws", true, FeedMode::Direct},
    };
    for (const auto& c : cases) {
        Args args;
        args.protocol = c.protocol;
        args.direct = c.direct;
        EXPECT_EQ(choose_feed_mode(args), c.mode) << c.protocol << " " << c.direct;
    }
}

// Upper-casing follows full Unicode case mapping, so one character can become several, and
// surrounding spaces are kept; an empty argument stays empty.
TEST(StartUp, UpperCasesTheSymbolWithoutTrimmingIt) {
    struct Case {
        std::string argument;
        std::string symbol;
    };
    const std::vector<Case> cases = {
        {"abat", "ABAT"},
        {" brk.b ", " BRK.B "},
        {"AbC1-x", "ABC1-X"},
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},                                 // ß becomes two letters
        {"\xEF\xAC\x81x", "FIX"},                    // the ligature ﬁ
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // é
        {"\xD1\x8F", "\xD0\xAF"},                    // я
        {"\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},    // ας
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(symbol_from_argument(c.argument), c.symbol) << c.argument;
    }
}

}  // namespace
}  // namespace tessary
