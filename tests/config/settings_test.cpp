/*
 * Tests the saved-settings record: strict parsing of its JSON text in object or three-element
 * array form, the exact five-line text the writer produces, and the round trip between the two.
 * The file tests point HOME at a per-test folder in SetUp, so settings_path, save_settings and
 * load_settings all act on that folder. They check permissions, replacement of an existing file,
 * writing through a link, a write cut short, and the failure cases. The tests expect malformed
 * input to give the empty record rather than a partial one.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Saved = SavedSettings;

// A field that is absent or null stays empty, while an empty string or a zero port is kept as a
// value, so null and empty stay distinct.
TEST(ParseSettings, AcceptsTheObjectAndArrayForms) {
    struct Case {
        std::string text;
        Saved expected;
    };
    const std::vector<Case> cases = {
        {"{\n  \"host\": \"10.0.0.2\",\n  \"port\": 4002,\n  \"api_key\": \"k\"\n}",
         {"10.0.0.2", 4002, "k"}},
        {R"({"api_key":"k","port":0,"host":""})", {"", 0, "k"}},
        {R"({"host":null,"port":null,"api_key":null})", {}},
        {R"({})", {}},
        {R"({"port":65535})", {std::nullopt, 65535, std::nullopt}},
        {R"({"port":-0})", {std::nullopt, 0, std::nullopt}},
        {R"({"host":"h\u00e9\n\"x\""})", {"h\xC3\xA9\n\"x\"", std::nullopt, std::nullopt}},
        {R"({"theme":{"host":1,"port":"x","deep":[[{"api_key":[]}]]},"host":"h","extra":[1,2.5]})",
         {"h", std::nullopt, std::nullopt}},
        {" \t\r\n{\"port\":1} \n", {std::nullopt, 1, std::nullopt}},
        {R"(["h",7,"k"])", {"h", 7, "k"}},
        {R"([null,null,null])", {}},
        {R"([null,30401,null])", {std::nullopt, 30401, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings_text(c.text), c.expected) << c.text;
    }
}

// Every text must give the empty record even when its other fields are valid: a port outside
// 0..65535, a fraction or exponent, an oversized or quoted number, a wrong field type, a repeated
// key (even after null), trailing content, a comment, a trailing comma, a top level that is not an
// object or three-element array, invalid UTF-8, or a leading byte that is not JSON whitespace.
TEST(ParseSettings, AnyBadValueDiscardsTheWholeFile) {
    for (const std::string text : {
             R"({"host":"h","port":70000,"api_key":"k"})",
             R"({"host":"h","port":-1,"api_key":"k"})",
             R"({"host":"h","port":30401.5,"api_key":"k"})",
             R"({"host":"h","port":3e4,"api_key":"k"})",
             R"({"host":"h","port":30401.0,"api_key":"k"})",
             R"({"host":"h","port":"30401","api_key":"k"})",
             R"({"host":"h","port":18446744073709551616})",
             R"({"host":1})",
             R"({"host":true})",
             R"({"api_key":["k"]})",
             R"({"host":{"name":"h"}})",
             R"({"host":"a","host":"b"})",
             R"({"host":null,"host":"b"})",
             R"({"port":1,"api_key":"k","port":1})",
             "\xEF\xBB\xBF{\"host\":\"h\"}",
             "",
             "  \n\t",
             R"({"host":"h"} x)",
             R"({"host":"h"}{})",
             R"({"host":"h",})",
             R"({"host":"h" /* note */})",
             R"("h")",
             "null",
             "7",
             R"(["h",7])",
             R"(["h",7,"k",null])",
             R"(["h","7","k"])",
             R"([["h"],7,"k"])",
             "{\"host\":\"\xFF\"}",
             "{\"host\":\"h\"}\xFF",
             "\x0C{\"host\":\"h\"}",
         }) {
        // Comparing with Saved{} needs all three fields empty, so a parser that kept the valid
        // fields would fail here.
        EXPECT_EQ(parse_settings_text(text), Saved{}) << text;
    }
}

TEST(SettingsText, IsTheExactFiveLineForm) {
    EXPECT_EQ(settings_text({"10.0.0.2", 4002, "k"}),
              "{\n  \"host\": \"10.0.0.2\",\n  \"port\": 4002,\n  \"api_key\": \"k\"\n}");
    EXPECT_EQ(settings_text({}), "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null\n}");
    EXPECT_EQ(settings_text({"a\"b\\c\n\t\x01\x1F\x7F\xC3\xA9", 0, std::nullopt}),
              "{\n  \"host\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7F\xC3\xA9\",\n  \"port\": 0,\n"
              "  \"api_key\": null\n}");
}

// Writing then parsing must give back each record, including empty strings, a zero or maximum port
// and every escape the writer emits, so any change to settings_text has to be matched in
// parse_settings_text.
TEST(SettingsText, ReadsBackIntoTheSameRecord) {
    for (const Saved& saved :
         std::vector<Saved>{{},
                            {"h", 1, "k"},
                            {"", 0, ""},
                            {std::nullopt, 65535, "a\"\\\b\f\n\r\t\x02\xE2\x82\xAC"}}) {
        EXPECT_EQ(parse_settings_text(settings_text(saved)), saved);
    }
}

// Points HOME at a fresh folder for the test and restores it afterwards.
class SettingsFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // Records whether HOME was set at all, so TearDown can unset it instead of setting it to
        // an empty value.
        if (const char* home = std::getenv("HOME")) {
            old_home_ = home;
        }
        // The process id and test name keep the folder unique per run and per test; remove_all
        // clears leftovers from an earlier run before the folder is recreated.
        home_ = std::filesystem::temp_directory_path() /
                ("settings_test_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home_);
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        file_ = home_ / ".config" / "quorvanta" / "tessary-tui.json";
    }
    void TearDown() override {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::filesystem::remove_all(home_);
    }

    // Binary mode keeps the bytes exact for comparison; a file that cannot be opened reads as an
    // empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A fresh HOME has no folders, so they are created first; the text is written as given, with
    // no newline added.
    void write(const std::string& text) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }
    // lstat reports a link's own mode and not its target's; the mask keeps the permission bits
    // along with setuid, setgid and sticky.
    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Lets tests notice any leftover temporary file beside the settings file.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::optional<std::string> old_home_;
    std::filesystem::path home_;
    std::filesystem::path file_;
};

// A HOME holding a byte that is not valid UTF-8, or no HOME at all, gives no path.
TEST_F(SettingsFileTest, PathComesFromHome) {
    EXPECT_EQ(settings_path(), file_);
    ::setenv("HOME", "/home/\xFF", 1);
    EXPECT_EQ(settings_path(), std::nullopt);
    ::unsetenv("HOME");
    EXPECT_EQ(settings_path(), std::nullopt);
}

TEST_F(SettingsFileTest, SaveWritesTheExactTextOwnerOnlyAndCreatesTheFolders) {
    const Saved saved{"10.0.0.2", 4002, "k"};
    // save_settings returns an error value that is false on success; the missing folders must be
    // created, and the file must hold exactly settings_text with mode 0600.
    ASSERT_FALSE(save_settings(saved));
    EXPECT_EQ(read(file_), settings_text(saved));
    EXPECT_EQ(mode_of(file_), 0600U);
    EXPECT_EQ(load_settings(), saved);
    // Nothing but the file is left in the folder.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tessary-tui.json"});
}

TEST_F(SettingsFileTest, SaveReplacesAnExistingFileAndRestrictsIt) {
    // The old text is longer than the new one, so a write without truncation would leave a tail;
    // the 0644 mode checks that saving also tightens the mode of a file it replaces.
    write(R"({"host":"old","port":1,"api_key":"old key, much longer than the new text"})");
    std::filesystem::permissions(file_, std::filesystem::perms(0644));
    ASSERT_FALSE(save_settings({std::nullopt, 2, std::nullopt}));
    EXPECT_EQ(read(file_), "{\n  \"host\": null,\n  \"port\": 2,\n  \"api_key\": null\n}");
    EXPECT_EQ(mode_of(file_), 0600U);
}

TEST_F(SettingsFileTest, SaveThroughALinkReplacesWhatItPointsTo) {
    const auto real = home_ / "dotfiles" / "tessary-tui.json";
    std::filesystem::create_directories(real.parent_path());
    std::ofstream(real) << "{}";
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::create_symlink(real, file_);

    // The link must still be a link afterwards, while its target gets the new content and mode
    // 0600.
    ASSERT_FALSE(save_settings({"h", 1, "k"}));
    EXPECT_TRUE(std::filesystem::is_symlink(file_));
    EXPECT_EQ(load_settings(), (Saved{"h", 1, "k"}));
    EXPECT_EQ(mode_of(real), 0600U);
}

TEST_F(SettingsFileTest, AWriteCutShortKeepsThePreviousFile) {
    const std::string previous = settings_text({"h", 1, "k"});
    write(previous);
    // A file size limit makes the write stop part way, as a full disk or a crash would.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // The 16-byte cap is smaller than the new text, so the save fails partway through.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = save_settings({"a new host", 2, "a new key"});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // The previous file must be unchanged and no other file left in the folder, so the failed save
    // leaves no trace.
    EXPECT_EQ(error, std::errc::file_too_large);
    EXPECT_EQ(read(file_), previous);
    EXPECT_EQ(load_settings(), (Saved{"h", 1, "k"}));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tessary-tui.json"});
}

TEST_F(SettingsFileTest, SaveReportsAFolderThatCannotBeCreated) {
    // A regular file where the .config folder should be makes folder creation fail, and
    // save_settings returns a true error.
    std::ofstream(home_ / ".config") << "a file where the folder should be";
    EXPECT_TRUE(save_settings({"h", 1, "k"}));
}

// With HOME unset, saving reports no error yet writes nothing, and loading gives the empty record;
// HOME is set again only to check that no folder appeared.
TEST_F(SettingsFileTest, WithoutHomeNothingIsReadOrWritten) {
    ::unsetenv("HOME");
    EXPECT_FALSE(save_settings({"h", 1, "k"}));
    EXPECT_EQ(load_settings(), Saved{});
    ::setenv("HOME", home_.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
}

// Each read failure (a missing file, a folder at the path, a bad value) gives the empty record,
// while an unknown extra key still loads.
TEST_F(SettingsFileTest, MissingUnreadableOrMalformedFilesLoadNothing) {
    EXPECT_EQ(load_settings(), Saved{});  // missing

    std::filesystem::create_directories(file_);  // a folder in its place
    EXPECT_EQ(load_settings(), Saved{});
    std::filesystem::remove(file_);

    write(R"({"host":"h","port":70000,"api_key":"k"})");
    EXPECT_EQ(load_settings(), Saved{});

    write(R"({"host":"h","port":7,"api_key":"k","note":"x"})");
    EXPECT_EQ(load_settings(), (Saved{"h", 7, "k"}));
}

}  // namespace
}  // namespace tessary
