/*
 * Builds the shared state of one mode run from its options, and cycles the settings dialog's
 * focus. Every part is allocated as its own shared object, so the feed tasks and the terminal loop
 * hold pointers to the same parts. Copies of the state share those parts.
 */
#include "tui/state.hpp"

namespace tessary {

SharedState make_shared_state(const SharedStateOptions& options,
                              std::shared_ptr<std::atomic<bool>> connected) {
    SharedState state;
    state.host = options.host;
    state.port = options.port;
    state.api_key = options.api_key;
    state.order_book = std::make_shared<Guarded<OrderBook>>(options.symbol);
    state.pressure = std::make_shared<Guarded<PressureStats>>();
    state.display_depth = std::make_shared<std::atomic<std::uint64_t>>(options.depth);
    // Reusing the caller's flag means the feed that sets it and the screen that reads it see the
    // same atomic.
    state.connected = connected ? std::move(connected) : std::make_shared<std::atomic<bool>>(false);
    state.trades = std::make_shared<Guarded<std::deque<TradePrint>>>();
    state.volume = std::make_shared<Guarded<double>>(0.0);
    state.vwap = std::make_shared<Guarded<double>>(0.0);
    state.contract = std::make_shared<Guarded<std::optional<ContractSummary>>>();
    state.luld_upper = std::make_shared<Guarded<double>>(0.0);
    state.luld_lower = std::make_shared<Guarded<double>>(0.0);
    state.luld_connected = std::make_shared<std::atomic<bool>>(false);
    state.luld_enabled = std::make_shared<std::atomic<bool>>(options.luld_enabled);
    state.chart_enabled = std::make_shared<std::atomic<bool>>(options.chart_enabled);
    state.price_history = std::make_shared<Guarded<std::deque<double>>>();
    state.depth_status = std::make_shared<Guarded<std::string>>();
    state.max_depth = static_cast<std::uint64_t>(static_cast<std::int64_t>(options.ibkr_rows));
    return state;
}

SettingsField next_field(SettingsField field) {
    switch (field) {
        case SettingsField::Host:
            return SettingsField::Port;
        case SettingsField::Port:
            return SettingsField::ApiKey;
        case SettingsField::ApiKey:
            return SettingsField::Host;
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer.
    // Such a value falls back to Host.
    return SettingsField::Host;
}

SettingsField previous_field(SettingsField field) {
    switch (field) {
        case SettingsField::Host:
            return SettingsField::ApiKey;
        case SettingsField::Port:
            return SettingsField::Host;
        case SettingsField::ApiKey:
            return SettingsField::Port;
    }
    // The same fallback as next_field for a value outside the enumerators.
    return SettingsField::Host;
}

}  // namespace tessary
