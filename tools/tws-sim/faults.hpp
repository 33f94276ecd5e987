// The fault switches: which kind of request a switch acts on, and how a switch's text reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tws_sim {

// The kinds of request a fault switch names, and the kind of each stream.
enum class RequestKind { depth, trades, volume, contract };

// "depth", "trades", "volume" or "contract": the name in switches and event lines.
std::string_view kind_name(RequestKind kind);
std::optional<RequestKind> parse_request_kind(std::string_view name);

// A fault switch for one kind of request.
struct FaultRule {
    RequestKind kind = RequestKind::depth;
    long long after = 0;  // --end-stream: data messages before the end
    std::optional<int> code;
    std::string text;
};

// Parses "KIND:CODE[:TEXT]" (with_count false) or "KIND:N[:CODE[:TEXT]]" (with_count true).
std::optional<FaultRule> parse_fault_rule(const std::string& text, bool with_count,
                                          std::string& error);

}  // namespace tws_sim
