// The direct IBKR feed's connection and subscriptions: connect with client-id retry, the stock
// contract, and the market depth, tick-by-tick trade and RT Volume tasks with their conversions.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "model/book.hpp"
#include "model/records.hpp"
#include "tws/client.hpp"

namespace tessary {

inline constexpr std::string_view kTargetIbkr = "tessary::ibkr";

// The connected client behind the run's shared handles; the connection ends with the last one.
using IbkrClient = std::shared_ptr<tws::Client>;

// What the direct feed takes from the run-time configuration.
struct IbkrSettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
};

inline constexpr int kClientIdAttempts = 10;

// "host:port".
std::string ibkr_address(const IbkrSettings& settings);

// Whether a connect error means that the client id is taken: TWS refused the id (326), or closed
// the socket before the session was ready, as it does for a taken id. Decided by the error's
// kind: a text that merely holds "326" (a host name, say) is no clash.
bool is_client_id_clash(const Error& error);

// Connects with `client_id`, and on a clash with the next ids, up to ten in all, without a pause.
// The error is the last attempt's. Runs the connection on the calling coroutine's executor.
boost::asio::awaitable<Result<IbkrClient>> connect_ibkr(IbkrSettings settings);

// The stock contract of a symbol: exchange SMART, currency USD.
tws::Contract stock_contract(std::string_view symbol);

// ----- conversions ------------------------------------------------------------------------------

// A TWS size as a whole number: truncated toward zero, NaN 0, saturated at the 64-bit limits.
std::int64_t size_from_ibkr(double size);

DepthUpdate depth_update_from_ibkr(const tws::DepthRowL2& row);
// A row without market maker: the same rules, `exchange` empty.
DepthUpdate depth_update_from_ibkr(const tws::DepthRow& row);

// "HH:MM:SS" of the time at UTC.
std::string utc_time_of_day(std::chrono::sys_seconds time);

TradePrint trade_print_from_ibkr(tws::TradeTick trade);

// The VWAP of an RT Volume text ("price;size;time;totalVolume;vwap;single"): its fifth field as
// a decimal number, the whole field and nothing else; none when there are fewer than five
// fields or the fifth is not such a number.
std::optional<double> rt_volume_vwap(const std::string& text);

inline constexpr std::int32_t kTickVolume = 8;
inline constexpr std::int32_t kTickRtVolume = 48;

// The latest total volume and VWAP of the RT Volume task; each used tick gives the pair to send.
struct VolumeTracker {
    double total_volume = 0.0;
    double vwap = 0.0;

    // Volume size ticks (type 8).
    std::optional<VolumeVwap> on_size(const tws::TickSize& tick);
    // RT Volume string ticks (type 48) with a usable VWAP.
    std::optional<VolumeVwap> on_string(const tws::TickString& tick);
};

// ----- subscriptions ----------------------------------------------------------------------------

struct DepthSubscription {
    Receiver<DepthUpdate> depth_rx;
    std::shared_ptr<std::atomic<bool>> connected;
};

// Each logs its INFO line, spawns its task on its own strand of `executor` and returns at once.
DepthSubscription subscribe_market_depth(boost::asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, std::int32_t rows,
                                         ShutdownReceiver shutdown);
Receiver<TradePrint> subscribe_trades(boost::asio::any_io_executor executor, IbkrClient client,
                                      const std::string& symbol, ShutdownReceiver shutdown);
Receiver<VolumeVwap> subscribe_rt_volume(boost::asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, ShutdownReceiver shutdown);

// The task bodies.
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

// The contract summary of the symbol from the first contract details record; never fails:
// every failure is logged and gives none. Both references must outlive the call (its callers
// own them in their own frames).
boost::asio::awaitable<std::optional<ContractSummary>> request_contract_summary(
    tws::Client& client, const std::string& symbol);

// The book positions that the depth task has delivered and the book still holds, per side, so
// that a depth reset can delete exactly those rows: the book itself has no clear operation.
class DeliveredRows {
  public:
    // Follows the update as the book applies it: a delete or a size of 0 removes the row.
    void note(const DepthUpdate& update);
    // A delete for every row held, bids first; afterwards none is held.
    std::vector<DepthUpdate> take_deletes();
    std::size_t size() const { return rows_[0].size() + rows_[1].size(); }

  private:
    std::unordered_set<std::int32_t> rows_[2];  // indexed by BookSide
};

}  // namespace tessary
