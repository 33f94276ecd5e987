/*
 * Formats prices, signed changes and volumes as strings with fmt. price_text follows the same
 * two-or-four decimal rule as append_price.
 */
#include "tui/text.hpp"

#include <fmt/format.h>

namespace tessary {

std::string price_text(double price) {
    return price >= 1.0 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

std::string signed_text(double value, int decimals) {
    // Adding 0.0 turns -0.0 into 0.0, so zero reads "+0.00" rather than "+-0.00".
    value += 0.0;
    return fmt::format("{}{:.{}f}", value >= 0.0 ? "+" : "", value, decimals);
}

std::string volume_text(double volume) {
    // Example: 1,234,567 gives "1.2M" and 12,345 gives "12K".
    if (volume >= 1'000'000.0) return fmt::format("{:.1f}M", volume / 1'000'000.0);
    if (volume >= 1'000.0) return fmt::format("{:.0f}K", volume / 1'000.0);
    return fmt::format("{:.0f}", volume);
}

}  // namespace tessary
