/*
 * Turns kind names into RequestKind values and back, and parses the text of a fault switch into a
 * FaultRule. parse_fault_rule splits off a fixed number of colon-separated leading parts, checks
 * the kind, the count and the code in turn, and keeps whatever remains as the text.
 */
#include "faults.hpp"

#include <vector>

#include "codec.hpp"

namespace tws_sim {

std::string_view kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::depth:
            return "depth";
        case RequestKind::trades:
            return "trades";
        case RequestKind::volume:
            return "volume";
        case RequestKind::contract:
            return "contract";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// A case-sensitive exact match against the four names; anything else gives nullopt.
std::optional<RequestKind> parse_request_kind(std::string_view name) {
    for (const auto kind :
         {RequestKind::depth, RequestKind::trades, RequestKind::volume, RequestKind::contract}) {
        if (kind_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<FaultRule> parse_fault_rule(const std::string& text, bool with_count,
                                          std::string& error) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // TEXT is the rest of the switch and may hold colons itself.
    const std::size_t fixed = with_count ? 3 : 2;
    // For example, "depth:309:a:b" without a count splits into "depth", "309" and "a:b". Text with
    // fewer colons gives fewer parts: "trades" alone is one part.
    while (parts.size() < fixed) {
        const auto colon = text.find(':', start);
        if (colon == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    FaultRule rule;
    const auto kind = parse_request_kind(parts[0]);
    // With a count the switch is --end-stream, so "contract" is reported as an unknown kind there.
    if (!kind || (with_count && *kind == RequestKind::contract)) {
        error = "unknown kind in '" + text + "'";
        return std::nullopt;
    }
    rule.kind = *kind;
    std::size_t next = 1;
    if (with_count) {
        // parse_integer reads an empty field as 0, so "depth::316" fails the N > 0 check.
        const auto n = parts.size() > 1 ? parse_integer(parts[1]) : std::nullopt;
        if (!n || *n <= 0) {
            error = "expected KIND:N[:CODE[:TEXT]] with N > 0 in '" + text + "'";
            return std::nullopt;
        }
        rule.after = *n;
        next = 2;
    }
    // With a count the code is optional: "depth:5" has none, and in "depth:5::late" the empty code
    // is skipped but the text is kept. Without a count the code is required.
    if (parts.size() > next && !parts[next].empty()) {
        const auto code = parse_integer(parts[next]);
        if (!code) {
            error = "bad code in '" + text + "'";
            return std::nullopt;
        }
        rule.code = static_cast<int>(*code);
    } else if (!with_count) {
        error = "expected KIND:CODE[:TEXT] in '" + text + "'";
        return std::nullopt;
    }
    // The last part is taken verbatim, colons included.
    if (parts.size() > next + 1) {
        rule.text = parts[next + 1];
    }
    return rule;
}

}  // namespace tws_sim
