#include "widgets/unicode.hpp"

#include <locale.h>

#include <cwchar>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tessary::widgets {

namespace {

// Used only when the C.UTF-8 locale is missing: the common wide (East Asian) ranges.
int fallback_width(char32_t ch) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    if (ch >= 0x0300 && ch <= 0x036F) return 0;
    for (const Range& range : kWide) {
        if (ch >= range.first && ch <= range.last) return 2;
    }
    return 1;
}

// -1 for characters that are not printable, else the width, asking the C library. Widths come
// from the tables of the C.UTF-8 locale, switched in for this thread only, so that they are the
// same whatever locale the process runs under.
int library_width(char32_t ch) {
    if (ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0)) return -1;
    if (ch < 0x7F) return 1;
    if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return -1;
    locale_t locale = utf8_locale();
    if (locale == static_cast<locale_t>(nullptr)) return fallback_width(ch);
    locale_t previous = uselocale(locale);
    int width = wcwidth(static_cast<wchar_t>(ch));
    uselocale(previous);
    return width;
}

// Every frame draws thousands of characters: the Basic Multilingual Plane is looked up once.
struct WidthTable {
    signed char widths[0x10000];
    WidthTable() {
        for (char32_t ch = 0; ch < 0x10000; ++ch) {
            widths[ch] = static_cast<signed char>(library_width(ch));
        }
    }
};

int raw_width(char32_t ch) {
    if (ch < 0x10000) {
        static const WidthTable table;
        return table.widths[ch];
    }
    return library_width(ch);
}

}  // namespace

char32_t printable(char32_t ch) {
    return raw_width(ch) < 0 ? kReplacementChar : ch;
}

int char_width(char32_t ch) {
    int width = raw_width(ch);
    if (width < 0) return 1;  // drawn as the replacement character, one cell wide
    return width > 2 ? 2 : width;
}

int text_width(std::string_view text) {
    int width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) width += char_width(decode_utf8(text, pos));
    return width;
}

}  // namespace tessary::widgets
