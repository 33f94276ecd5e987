// What one mode run shares between its feed tasks and the terminal loop, and the loop's modes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "model/book.hpp"
#include "model/records.hpp"
#include "model/stats.hpp"
#include "tui/guarded.hpp"

namespace tessary {

inline constexpr std::size_t kTradeTapeCapacity = 200;
inline constexpr std::size_t kPriceHistoryCapacity = 300;

// Each part is its own shared object: guarded parts behind their own mutex, words as atomics
// read and written with plain loads and stores. No part contains another. Lock order where a
// holder needs several (only the frame drawing): order_book, trades, volume, vwap, contract,
// luld_upper, luld_lower, pressure, price_history, depth_status.
struct SharedState {
    std::string host;
    std::uint16_t port = 0;
    std::string api_key;

    std::shared_ptr<Guarded<OrderBook>> order_book;
    std::shared_ptr<Guarded<PressureStats>> pressure;
    std::shared_ptr<std::atomic<std::uint64_t>> display_depth;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<Guarded<std::deque<TradePrint>>> trades;  // oldest first, newest 200
    std::shared_ptr<Guarded<double>> volume;
    std::shared_ptr<Guarded<double>> vwap;
    std::shared_ptr<Guarded<std::optional<ContractSummary>>> contract;
    std::shared_ptr<Guarded<double>> luld_upper;
    std::shared_ptr<Guarded<double>> luld_lower;
    std::shared_ptr<std::atomic<bool>> luld_connected;
    std::shared_ptr<std::atomic<bool>> luld_enabled;
    std::shared_ptr<std::atomic<bool>> chart_enabled;
    std::shared_ptr<Guarded<std::deque<double>>> price_history;  // oldest first, newest 300
    std::shared_ptr<Guarded<std::string>> depth_status;          // empty: no message
    std::uint64_t max_depth = 0;
};

// The start-of-run values of the parts that come from the command line and settings.
struct SharedStateOptions {
    std::string symbol;
    std::string host;
    std::uint16_t port = 0;
    std::string api_key;
    std::uint64_t depth = 15;
    bool luld_enabled = false;
    bool chart_enabled = false;
    std::int32_t ibkr_rows = 10;  // widened with its sign: a negative value gives a huge limit
};

// A fresh state: empty book, tape and history, zero numbers, no contract, empty depth status,
// luld_connected false. `connected` is the flag the feed made (relay client start or direct
// feed); a null pointer gets a new flag set to false.
SharedState make_shared_state(const SharedStateOptions& options,
                              std::shared_ptr<std::atomic<bool>> connected);

enum class SettingsField { Host, Port, ApiKey };

// Tab order Host, Port, ApiKey, Host; BackTab the reverse.
SettingsField next_field(SettingsField field);
SettingsField previous_field(SettingsField field);

// The input mode of the terminal loop.
struct UiMode {
    struct Normal {
        bool operator==(const Normal&) const = default;
    };
    struct SymbolEntry {
        std::string text;
        bool operator==(const SymbolEntry&) const = default;
    };
    struct Help {
        bool operator==(const Help&) const = default;
    };
    struct Settings {
        std::string host;
        std::string port;  // edited as text, read as a number only when saved
        std::string api_key;
        SettingsField focus = SettingsField::Host;
        bool operator==(const Settings&) const = default;
    };

    std::variant<Normal, SymbolEntry, Help, Settings> value;

    UiMode() = default;
    template <class Variant>
    requires(!std::same_as<std::decay_t<Variant>, UiMode>) UiMode(Variant mode)
        : value(std::move(mode)) {}
    bool operator==(const UiMode&) const = default;
};

// How a terminal loop ends (besides an error).
struct RunOutcome {
    struct Quit {
        bool operator==(const Quit&) const = default;
    };
    struct SwitchSymbol {
        std::string symbol;  // trimmed and upper-cased
        bool operator==(const SwitchSymbol&) const = default;
    };
    struct ReloadSettings {
        bool operator==(const ReloadSettings&) const = default;
    };

    std::variant<Quit, SwitchSymbol, ReloadSettings> value;

    RunOutcome() = default;
    template <class Variant>
    requires(!std::same_as<std::decay_t<Variant>, RunOutcome>) RunOutcome(Variant outcome)
        : value(std::move(outcome)) {}
    bool operator==(const RunOutcome&) const = default;
};

}  // namespace tessary
