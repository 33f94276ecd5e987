// URL helpers for the relay and band endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The URL with the key added as the query parameter api_key, percent-encoded, at the end of the
// query: before a fragment, if the URL has one.
std::string with_api_key_query(std::string_view url, std::string_view api_key);
std::string with_api_key_query(std::string_view url, const std::optional<std::string>& api_key);
// Plain texts are keys too (without these a std::string or a literal would match both above).
std::string with_api_key_query(std::string_view url, const std::string& api_key);
std::string with_api_key_query(std::string_view url, const char* api_key);

// The URL with the value of every api_key query parameter removed: the only form that is logged.
std::string redact_api_key(std::string_view url);

}  // namespace tessary
