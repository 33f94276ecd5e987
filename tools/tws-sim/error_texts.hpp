// The texts of the error and notice messages the simulator sends, as TWS words them.
#pragma once

#include <string>

namespace tws_sim {

// The text TWS sends with `code` for request `id`; "Simulated error CODE" for other codes.
std::string default_text(int code, long long id);

}  // namespace tws_sim
