/*
 * Upper-cases UTF-8 text one code point at a time. A small table supplies the one-to-many
 * mappings, and every other code point goes through a single-character mapping that handles ASCII
 * itself and asks a private C.UTF-8 locale for the rest. Bytes that do not start a well-formed
 * sequence are copied through unchanged.
 */
#include "text/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "text/utf8.hpp"

namespace tessary {

namespace {

// Unused slots of upper stay zero from aggregate initialisation, so a two-letter mapping ends in a
// 0 that the caller skips.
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

// ASCII letters are shifted without the locale, so they still map when the locale could not be
// created; in that case other code points come back unchanged.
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

locale_t utf8_locale() {
    // A function-local static, so newlocale runs once, on the first call, and later calls share
    // that object or that (locale_t)0.
    static const locale_t locale =
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (utf8_sequence_length(text, pos) == 0) {
            out += text[pos];
            ++pos;
            continue;
        }
        const char32_t code = decode_utf8(text, pos);
        bool expanded = false;
        // Linear search where the first match wins. Example: ß arrives as C3 9F and appends S and
        // S.
        for (const auto& expansion : kExpansions) {
            if (expansion.code == code) {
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
            append_utf8(out, upper_one(code));
        }
    }
    return out;
}

}  // namespace tessary
