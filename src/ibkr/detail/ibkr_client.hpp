// The task bodies of the direct feed's contract fetch and connection lease, declared for the
// tests.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "ibkr/ibkr.hpp"
#include "model/records.hpp"

namespace tessary::detail {

// Sends the contract summary (or none) once; a contract receiver that is gone is not reported.
// When the run ends first it sends nothing and ends at once, dropping its client handle, so a
// request that TWS never answers does not hold the connection.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, IbkrClient client,
                                                 Sender<std::optional<ContractSummary>> contract,
                                                 ShutdownReceiver shutdown);

// Holds a client handle until the run's signal turns true or closes, then stores false into
// `connected`, drops the handle and, once the socket has closed, logs the release and sends true
// on `released` (which closes when the lease ends in any way).
boost::asio::awaitable<void> hold_connection_lease(std::string symbol, ShutdownReceiver shutdown,
                                                   std::shared_ptr<std::atomic<bool>> connected,
                                                   IbkrClient client, ShutdownSender released);

}  // namespace tessary::detail
