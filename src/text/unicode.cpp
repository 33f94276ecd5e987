#include "text/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace tessary {

namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

std::optional<Decoded> decode_one(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        return Decoded{first, 1};
    } else if ((first & 0xE0) == 0xC0) {
        length = 2;
        code = first & 0x1F;
        minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        code = first & 0x0F;
        minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        code = first & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code, length};
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

struct Expansion {
    char32_t code;
    char32_t upper[3];
};

// One-to-many upper-case mappings that towupper cannot express.
constexpr Expansion kExpansions[] = {
    {0x00DF, {U'S', U'S'}},              // ß
    {0x0149, {0x02BC, U'N'}},            // ŉ
    {0x01F0, {U'J', 0x030C}},            // ǰ
    {0x0390, {0x0399, 0x0308, 0x0301}},  // ΐ
    {0x03B0, {0x03A5, 0x0308, 0x0301}},  // ΰ
    {0x0587, {0x0535, 0x0552}},          // և
    {0x1E96, {U'H', 0x0331}},
    {0x1E97, {U'T', 0x0308}},
    {0x1E98, {U'W', 0x030A}},
    {0x1E99, {U'Y', 0x030A}},
    {0x1E9A, {U'A', 0x02BE}},
    {0xFB00, {U'F', U'F'}},
    {0xFB01, {U'F', U'I'}},
    {0xFB02, {U'F', U'L'}},
    {0xFB03, {U'F', U'F', U'I'}},
    {0xFB04, {U'F', U'F', U'L'}},
    {0xFB05, {U'S', U'T'}},
    {0xFB06, {U'S', U'T'}},
    {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},
};

// A private locale object: the process's global locale stays untouched.
locale_t utf8_locale() {
    static const locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return made;
    }();
    return locale;
}

char32_t upper_one(char32_t code) {
    if (code >= U'a' && code <= U'z') {
        return code - U'a' + U'A';
    }
    if (code < 0x80) {
        return code;
    }
    const locale_t locale = utf8_locale();
    if (locale == static_cast<locale_t>(0)) {
        return code;
    }
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), locale));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = decode_one(text, pos);
        if (!decoded) {
            return false;
        }
        pos += decoded->length;
    }
    return true;
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto decoded = decode_one(text, pos);
        if (!decoded) {
            out += text[pos];
            ++pos;
            continue;
        }
        pos += decoded->length;
        bool expanded = false;
        for (const auto& expansion : kExpansions) {
            if (expansion.code == decoded->code) {
                for (const char32_t upper : expansion.upper) {
                    if (upper != 0) {
                        append_utf8(out, upper);
                    }
                }
                expanded = true;
                break;
            }
        }
        if (!expanded) {
            append_utf8(out, upper_one(decoded->code));
        }
    }
    return out;
}

}  // namespace tessary
