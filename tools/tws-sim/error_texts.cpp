/*
 * Maps an error or notice code to the fixed text sent with it. Only code 310 puts the request id
 * into its text; every other case ignores the id, and a code not listed gets a generic text built
 * from the code itself.
 */
#include "error_texts.hpp"

namespace tws_sim {

std::string default_text(int code, long long id) {
    switch (code) {
        case 200:
            return "No security definition has been found for the request";
        case 309:
            return "Max number (3) of market depth requests has been reached";
        case 310:
            // The only text that includes the id: id 7 gives "...with tickerId:7".
            return "Can't find the subscribed market depth with tickerId:" + std::to_string(id);
        case 316:
            return "Market depth data has been HALTED. Please re-subscribe.";
        case 317:
            return "Market depth data has been RESET. Please empty deep book contents before "
                   "applying any new entries.";
        case 320:
            return "Error reading request. Unable to parse data.";
        case 321:
            return "Error validating request.";
        case 322:
            return "Error processing request. Duplicate ticker id";
        case 326:
            return "Unable to connect as the client id is already in use. Retry with a unique "
                   "client id.";
        case 354:
            return "Requested market data is not subscribed.";
        case 10089:
            return "Requested market data requires additional subscription for API.";
        case 10167:
            return "Requested market data is not subscribed. Displaying delayed market data.";
        case 10189:
            return "Failed to request tick-by-tick data.";
        case 2104:
            return "Market data farm connection is OK:usfarm";
        case 2106:
            return "HMDS data farm connection is OK:ushmds";
        case 2158:
            return "Sec-def data farm connection is OK:secdefnj";
        // For example, code 999 gives "Simulated error 999".
        default:
            return "Simulated error " + std::to_string(code);
    }
}

}  // namespace tws_sim
