// Internals of the direct feed's connection and streams, declared for the tests and the
// benchmark: the client-id clash rule and the three stream task bodies.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "ibkr/ibkr.hpp"
#include "model/book.hpp"
#include "model/records.hpp"
#include "tws/client.hpp"

namespace tessary::detail {

inline constexpr int kClientIdAttempts = 10;

// "host:port".
std::string ibkr_address(const IbkrSettings& settings);

// Whether a connect error means that the client id is taken: TWS refused the id (326), or closed
// the socket before the session was ready, as it does for a taken id. Decided by the error's
// kind: a text that merely holds "326" (a host name, say) is no clash.
bool is_client_id_clash(const Error& error);

// The task bodies: each sends its request, then forwards the items until the stream ends, the
// receiver is gone or the run's signal says stop.
boost::asio::awaitable<void> stream_market_depth(tws::Contract contract, std::string symbol,
                                                 IbkrClient client, Sender<DepthUpdate> depth,
                                                 std::shared_ptr<std::atomic<bool>> connected,
                                                 std::int32_t rows, ShutdownReceiver shutdown);
boost::asio::awaitable<void> stream_trades(tws::Contract contract, std::string symbol,
                                           IbkrClient client, Sender<TradePrint> trades,
                                           ShutdownReceiver shutdown);
boost::asio::awaitable<void> stream_rt_volume(tws::Contract contract, std::string symbol,
                                              IbkrClient client, Sender<VolumeVwap> volume,
                                              ShutdownReceiver shutdown);

}  // namespace tessary::detail
