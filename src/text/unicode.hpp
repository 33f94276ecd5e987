// UTF-8 checks and case mapping for texts from the command line, the environment and files.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every character upper-cased: the C.UTF-8 locale's mapping for single characters,
// plus the unconditional one-to-many mappings outside the Greek extended block (ß becomes SS,
// the ligature ﬁ becomes FI). Invalid bytes are kept as they are.
std::string to_upper_unicode(std::string_view text);

}  // namespace tessary
