// Number texts of the screen.
#pragma once

#include <string>

namespace tessary {

// Two decimals from 1.0 up, else four (also for zero and negative values); ties to even.
std::string price_text(double price);

// "+" before a value of 0 or more, then the value with `decimals` decimals.
std::string signed_text(double value, int decimals);

// 1.2M from a million up, 12K from a thousand up, else a whole number.
std::string volume_text(double volume);

}  // namespace tessary
