// Case mapping for texts from the command line, the environment and files, and the locale
// object that character tables are read from.
#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace tessary {

// The text with every character upper-cased: the C.UTF-8 locale's mapping for single characters,
// plus the unconditional one-to-many mappings outside the Greek extended block (ß becomes SS,
// the ligature ﬁ becomes FI). Invalid bytes are kept as they are.
std::string to_upper_unicode(std::string_view text);

// A private C.UTF-8 character-type locale for the *_l functions and uselocale, so that character
// tables are the same whatever locale the process runs under; (locale_t)0 where it is missing.
// The process's global locale stays untouched.
locale_t utf8_locale();

}  // namespace tessary
