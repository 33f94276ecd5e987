/*
 * Draws one screen frame from the shared state. It locks or reads each piece, aggregates the book
 * to the shown depth, and feeds the pressure statistics when the book has changed. It then renders
 * the main view and, over it, the popup of the current mode.
 */
#include "tui/frame.hpp"

#include <vector>

#include "tui/main_view.hpp"
#include "tui/popups.hpp"

namespace tessary {

namespace {

// Merges the lambdas into one visitor, so std::visit runs the lambda whose parameter matches the
// held mode. The guide below lets the braces deduce the lambda types.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void draw_frame(widgets::Buffer& frame, const SharedState& state, std::uint64_t& last_update_count,
                PressureSnapshot& last_snapshot, const UiMode& mode) {
    // These Lock objects stay held until the function returns, so the whole frame comes from one
    // state.
    auto book = state.order_book->lock();
    std::uint64_t display_depth = state.display_depth->load();
    bool connected = state.connected->load();
    auto trades = state.trades->lock();
    double volume = state.volume->get();
    double vwap = state.vwap->get();
    auto contract = state.contract->lock();
    double luld_upper = state.luld_upper->get();
    double luld_lower = state.luld_lower->get();
    bool luld_connected = state.luld_connected->load();
    bool luld_enabled = state.luld_enabled->load();

    const PriceLevels bids = aggregate_levels(book->bids, display_depth, true);
    const PriceLevels asks = aggregate_levels(book->asks, display_depth, false);

    // Redraws without a new book update reuse last_snapshot, so the statistics see each book
    // change once.
    if (book->update_count != last_update_count) {
        last_update_count = book->update_count;
        auto pressure = state.pressure->lock();
        last_snapshot = pressure->update(bids, asks, book->best_bid());
    }

    bool chart_enabled = state.chart_enabled->load();
    auto price_history = state.price_history->lock();
    std::string depth_status = state.depth_status->get();

    // Cleared first so nothing of the previous frame survives. The popup is drawn last so it
    // covers the main view.
    frame.reset();
    render_main(frame, MainView{*book, display_depth, connected, bids, asks, last_snapshot, *trades,
                                volume, vwap, *contract, luld_upper, luld_lower, luld_connected,
                                luld_enabled, chart_enabled, *price_history, depth_status});

    std::visit(
        Overloaded{
            [](const UiMode::Normal&) {},
            [&](const UiMode::SymbolEntry& entry) { render_symbol_dialog(frame, entry.text); },
            [&](const UiMode::Help&) { render_help(frame); },
            [&](const UiMode::Settings& settings) { render_settings_dialog(frame, settings); },
        },
        mode.value);
}

}  // namespace tessary
