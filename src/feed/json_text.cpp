/*
 * Parses a text as JSON in two passes. A SAX pass through NestingProbe checks the whole text and
 * records its deepest nesting without building any value. Only when that pass succeeds and the
 * depth is within kJsonMaxNesting does a second parse build the value into `out`.
 */
#include "feed/json_text.hpp"

#include <string>

namespace tessary {

namespace {

// Validates without building anything and records the deepest nesting met.
class NestingProbe {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(std::string&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    // Returning false stops the SAX pass, so sax_parse returns false and parse_json_text answers
    // NotJson.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
        return false;
    }

    // Checks the deepest level reached, not the current one: 1023 arrays and objects open at once
    // pass, and 1024 fail.
    bool too_deep() const { return deepest_ > kJsonMaxNesting; }

  private:
    bool open() {
        ++depth_;
        if (depth_ > deepest_) deepest_ = depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
};

}  // namespace

JsonText parse_json_text(std::string_view text, nlohmann::json& out) {
    NestingProbe probe;
    if (!nlohmann::json::sax_parse(text, &probe)) {
        return JsonText::NotJson;
    }
    if (probe.too_deep()) {
        return JsonText::TooDeep;
    }
    // Parses with exceptions off; the text has already passed the SAX pass, and a discarded result
    // still maps to NotJson.
    out = nlohmann::json::parse(text, nullptr, false);
    return out.is_discarded() ? JsonText::NotJson : JsonText::Parsed;
}

}  // namespace tessary
