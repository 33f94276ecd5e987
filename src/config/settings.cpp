/*
 * Reads, validates and writes the saved host, port and api_key, kept as JSON under the home
 * directory. Reading goes from load_settings through settings_path and read_file to
 * parse_settings_text, where a SAX reader checks the document event by event. Breaking any rule
 * rejects the whole text, giving empty settings rather than partial ones. Writing goes from
 * save_settings, which first follows symbolic links, through settings_text, which writes every key
 * with null for an absent value, to replace_file. replace_file writes a temporary file beside the
 * target and renames it over the target.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "text/utf8.hpp"

namespace tessary {

namespace {

// Reads the settings value by value. Only the top level is interpreted (an object of the three
// keys or an array of exactly three values); anything nested below an unknown key is skipped.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // This is filled in as values arrive. It counts only if the whole parse is accepted, because a
    // later rejection leaves earlier assignments in place.
    SavedSettings result;

    bool null() override { return scalar(Kind::Null, 0, {}); }
    // Booleans, floats and binary values are Other, which assign accepts only under unknown keys.
    bool boolean(bool) override { return scalar(Kind::Other, 0, {}); }
    // Negative numbers arrive here ("-0" as 0, which is a valid port).
    bool number_integer(number_integer_t value) override {
        // For example, a port of -1 becomes Other and fails the parse; under an unknown key it is
        // simply skipped.
        if (value < 0) {
            return scalar(Kind::Other, 0, {});
        }
        return scalar(Kind::Integer, static_cast<std::uint64_t>(value), {});
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar(Kind::Integer, value, {});
    }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(Kind::Other, 0, {});
    }
    bool string(string_t& value) override { return scalar(Kind::String, 0, std::move(value)); }
    bool binary(binary_t&) override { return scalar(Kind::Other, 0, {}); }

    bool start_object(std::size_t) override { return open(Top::Object); }
    bool start_array(std::size_t) override { return open(Top::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Keys below the top level belong to nested values under skipped keys and are ignored.
        // field_ is reset on every top-level key, so each value belongs to the key just read.
        if (depth_ != 1) {
            return true;
        }
        field_ = Field::Unknown;
        if (name == "host") {
            field_ = Field::Host;
        } else if (name == "port") {
            field_ = Field::Port;
        } else if (name == "api_key") {
            field_ = Field::ApiKey;
        }
        if (field_ != Field::Unknown) {
            // A repeated known key fails the whole parse, so {"port":1,"port":2} is rejected
            // rather than letting one value win. Unknown keys may repeat.
            auto& seen = seen_[static_cast<int>(field_)];
            if (seen) {
                return false;
            }
            seen = true;
        }
        return true;
    }

    // Any syntax error rejects the text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Kind { Null, Integer, String, Other };
    enum class Top { None, Object, Array };
    enum class Field { Host = 0, Port = 1, ApiKey = 2, Unknown = 3 };

    bool scalar(Kind kind, std::uint64_t number, std::string text) {
        if (depth_ == 0) {
            return false;  // a bare scalar is not a settings value
        }
        // The only scalars deeper than the top level are those inside values under skipped keys,
        // because open refuses every other nesting.
        if (depth_ > 1) {
            return true;
        }
        // In the array form, position decides the field through array_index_ - 1, and a fourth
        // scalar fails. For example, ["h", 80, null] sets host "h" and port 80 and leaves api_key
        // empty.
        if (top_ == Top::Array && ++array_index_ > 3) {
            return false;
        }
        const auto field = top_ == Top::Array ? static_cast<Field>(array_index_ - 1) : field_;
        return assign(field, kind, number, std::move(text));
    }

    bool assign(Field field, Kind kind, std::uint64_t number, std::string text) {
        // Null is accepted for every field and leaves it unset; an unknown field accepts any kind
        // of scalar.
        if (field == Field::Unknown || kind == Kind::Null) {
            return true;
        }
        switch (field) {
            case Field::Host:
                if (kind != Kind::String) {
                    return false;
                }
                result.host = std::move(text);
                return true;
            case Field::Port:
                // For example, 70000 fails the whole parse, while 0 is accepted.
                if (kind != Kind::Integer || number > 65535) {
                    return false;
                }
                result.port = static_cast<std::uint16_t>(number);
                return true;
            case Field::ApiKey:
                if (kind != Kind::String) {
                    return false;
                }
                result.api_key = std::move(text);
                return true;
            case Field::Unknown:
                break;
        }
        return true;
    }

    // For example, {"extra": {"a": [1]}} is accepted because extra is an unknown key, while
    // {"port": {}} and [[1], 2, 3] fail.
    bool open(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1 && (top_ == Top::Array || field_ != Field::Unknown)) {
            // A nested value is acceptable only under a key that is skipped.
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        // An array form must hold exactly three values when it closes, so ["h", 80] fails here.
        if (depth_ == 0 && top_ == Top::Array && array_index_ != 3) {
            return false;
        }
        return true;
    }

    // This is 0 outside the document and 1 directly inside the top-level object or array.
    int depth_ = 0;
    Top top_ = Top::None;
    Field field_ = Field::Unknown;
    // The array is indexed by Field values 0 to 2; Unknown is numbered 3 and is never used as an
    // index.
    bool seen_[3] = {false, false, false};
    int array_index_ = 0;
};

// Reads the whole file in 4096-byte chunks, retrying a read that a signal interrupted. Any open or
// read failure gives no text, which load_settings treats as no settings.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return std::nullopt;  // a directory ends up here too (EISDIR)
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The unsigned cast keeps bytes of 0x80 and above out of this branch, since they
                // are negative where char is signed, so UTF-8 text passes through.
                if (static_cast<unsigned char>(ch) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code write_all(int fd, std::string_view text) {
    // A write may accept only part of the text, so the view shrinks by the amount written until it
    // is empty.
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The temporary file is made beside the target (a rename never crosses file systems) and
// owner-only from its creation on.
std::error_code replace_file(const std::filesystem::path& path, std::string_view text) {
    // The counter is shared by all calls and threads, so saves within one process pick different
    // names; the process id separates different processes.
    static std::atomic<unsigned> counter{0};
    const auto folder = path.parent_path();
    std::filesystem::path temporary;
    int fd = -1;
    // O_EXCL makes open fail on a name that already exists, and the next counter value is then
    // tried, up to 100 times. Any other open error returns at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                         counter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return last_error();
        }
    }
    if (fd < 0) {
        return std::make_error_code(std::errc::file_exists);
    }
    auto error = write_all(fd, text);
    // The data is synced before the rename, so the old file is not replaced by one whose contents
    // have not yet reached the disk.
    if (!error && ::fsync(fd) != 0) {
        error = last_error();
    }
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    // rename replaces the target in one step, so a reader sees either the old settings or the new
    // ones.
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = last_error();
    }
    // After any failure, including a failed rename, the temporary file is removed and the target
    // is left as it was.
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Make the rename itself durable; the new file is complete either way.
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is ignored, and the save still reports success.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    const char* home = std::getenv("HOME");
    // There is no path when HOME is unset or is not valid UTF-8. Loading then gives empty
    // settings, and saving does nothing and returns success.
    if (home == nullptr || !is_valid_utf8(home)) {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config" / "quorvanta" / "tessary-tui.json";
}

SavedSettings parse_settings_text(std::string_view text) {
    // The JSON parser would skip a byte order mark; the file's rules refuse one.
    if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) {
        return {};
    }
    SettingsReader reader;
    // strict requires the text to be exactly one JSON value with nothing after it, and comments
    // count as syntax errors.
    const bool accepted =
        nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    // On rejection, the partly filled result in the reader is thrown away.
    return accepted ? reader.result : SavedSettings{};
}

SavedSettings load_settings() {
    const auto path = settings_path();
    if (!path) {
        return {};
    }
    const auto text = read_file(*path);
    if (!text) {
        return {};
    }
    return parse_settings_text(*text);
}

std::string settings_text(const SavedSettings& settings) {
    // The output is a two-space-indented object with all three keys in a fixed order.
    // parse_settings_text reads it back to the same settings when the strings are valid UTF-8.
    std::string out = "{\n  \"host\": ";
    if (settings.host) {
        append_json_string(out, *settings.host);
    } else {
        out += "null";
    }
    out += ",\n  \"port\": ";
    out += settings.port ? std::to_string(*settings.port) : "null";
    out += ",\n  \"api_key\": ";
    if (settings.api_key) {
        append_json_string(out, *settings.api_key);
    } else {
        out += "null";
    }
    out += "\n}";
    return out;
}

std::error_code save_settings(const SavedSettings& settings) {
    const auto path = settings_path();
    if (!path) {
        return {};
    }
    std::error_code error;
    // The whole folder chain is created first, so the first save works on a fresh home directory.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) {
        return error;
    }
    // A settings file kept as a link (a dotfile manager's) stays a link: what it points to is
    // replaced, as writing through the link would.
    auto target = *path;
    // Follows a chain of links for at most 40 hops, and a relative link is resolved against the
    // folder of the link that holds it. For example, a link to ../x.json inside the settings
    // folder points to x.json in that folder's parent.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code status_error;
        // A status error, such as a file that does not exist yet, counts as not a link, so the
        // first save writes the plain path.
        if (!std::filesystem::is_symlink(target, status_error)) {
            break;
        }
        const auto link = std::filesystem::read_symlink(target, error);
        if (error) {
            return error;
        }
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return replace_file(target, settings_text(settings));
}

}  // namespace tessary
