#include "net/url.hpp"

#include <algorithm>

namespace tessary {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr std::string_view kKeyParameter = "api_key=";

}  // namespace

std::string with_api_key_query(std::string_view url, std::string_view api_key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The key belongs to the query, which ends where a fragment starts: appended after a
    // fragment it would never be sent. Without a fragment this is the URL followed by the
    // parameter.
    const std::size_t fragment = std::min(url.find('#'), url.size());
    const std::string_view before = url.substr(0, fragment);
    std::string out(before);
    out += before.find('?') == std::string_view::npos ? '?' : '&';
    out += kKeyParameter;
    for (const char ch : api_key) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    out += url.substr(fragment);
    return out;
}

std::string with_api_key_query(std::string_view url, const std::optional<std::string>& api_key) {
    if (!api_key) {
        return std::string(url);
    }
    return with_api_key_query(url, std::string_view(*api_key));
}

std::string with_api_key_query(std::string_view url, const std::string& api_key) {
    return with_api_key_query(url, std::string_view(api_key));
}

std::string with_api_key_query(std::string_view url, const char* api_key) {
    return with_api_key_query(url, std::string_view(api_key));
}

std::string redact_api_key(std::string_view url) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) {
        return std::string(url);
    }
    // Everything after the first "?" is the query: parameters separated by "&". The value runs
    // to the next "&" or the end, so a fragment after a key is dropped along with it.
    std::string out(url.substr(0, query + 1));
    std::size_t pos = query + 1;
    while (true) {
        const auto amp = url.find('&', pos);
        const auto end = amp == std::string_view::npos ? url.size() : amp;
        const auto parameter = url.substr(pos, end - pos);
        if (parameter.starts_with(kKeyParameter)) {
            out += kKeyParameter;
        } else {
            out += parameter;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        out += '&';
        pos = amp + 1;
    }
    return out;
}

}  // namespace tessary
