// What Subscription, a template of the public client header, needs of the Connection it cannot
// see: defined beside the Connection.
#pragma once

#include <cstdint>

namespace tessary::tws {

class Connection;

namespace detail {

// Forgets the request and, when TWS still serves it, sends its cancellation.
void release_request(Connection& connection, std::int32_t req_id);

}  // namespace detail
}  // namespace tessary::tws
