// The forwarder tasks: each drains one feed channel into the run's shared state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "feed/feed.hpp"
#include "model/book.hpp"
#include "tui/state.hpp"

namespace tessary {

// Each spawns one detached task on `executor`. The task stores every value it receives under the
// lock of the part it writes (one lock at a time, held for that one store only) and ends once its
// channel is closed and drained, releasing its handles.
void spawn_forward_depth(boost::asio::any_io_executor executor, Receiver<DepthUpdate> rx,
                         const SharedState& state);
void spawn_forward_trades(boost::asio::any_io_executor executor, Receiver<TradePrint> rx,
                          const SharedState& state);
void spawn_forward_volume(boost::asio::any_io_executor executor, Receiver<VolumeVwap> rx,
                          const SharedState& state);
void spawn_forward_contract(boost::asio::any_io_executor executor,
                            Receiver<std::optional<ContractSummary>> rx, const SharedState& state);
void spawn_forward_depth_status(boost::asio::any_io_executor executor, Receiver<std::string> rx,
                                const SharedState& state);
void spawn_forward_luld(boost::asio::any_io_executor executor, Receiver<LuldBands> rx,
                        const SharedState& state);

// The trades forwarder's store: the price into the history, then the print into the tape, each
// trimmed to its newest entries.
void store_trade(TradePrint print, Guarded<std::deque<double>>& price_history,
                 Guarded<std::deque<TradePrint>>& trades);

}  // namespace tessary
