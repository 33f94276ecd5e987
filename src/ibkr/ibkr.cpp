/*
 * Connects to TWS, converts its records and runs the three stream tasks of the direct feed: market
 * depth, tick-by-tick trades and RT Volume. Each subscribe function builds the stock contract and
 * a bounded channel, spawns its task on a new strand and returns the receiving end at once. The
 * task sends its request and then loops: it takes queued items without suspending, waits through
 * next_or_stop only when none are queued, converts each item and sends it. It ends on a stop, at
 * the end of the stream or when the receiver is gone. The depth task also feeds a DeliveredRows so
 * a reset can clear the book, and it clears the shared connected flag when its stream ends.
 */
#include "ibkr/ibkr.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "core/task_strand.hpp"
#include "feed/feed.hpp"
#include "tws/codec.hpp"

namespace tessary {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The next item of the subscription, or none at its end; `stop` is set instead when the run's
// signal has turned true or closed, checked before every wait. The wait for data takes nothing
// from the subscription, so the signal winning the race loses no item.
template <class Item>
asio::awaitable<std::optional<Item>> next_or_stop(tws::Subscription<Item>& subscription,
                                                  ShutdownReceiver& shutdown, bool& stop) {
    // A loop, because either side of the race may wake it without a stop or an item; each pass
    // checks everything again in the same order.
    for (;;) {
        // The stop is checked first, so a stop wins over items still queued.
        if (shutdown.should_stop()) {
            stop = true;
            co_return std::nullopt;
        }
        // Queued items are drained before `ended()` is consulted, so items that arrived just
        // before the end are still delivered.
        if (auto item = subscription.try_next()) {
            co_return item;
        }
        if (subscription.ended()) {
            co_return std::nullopt;
        }
        // Neither branch's result matters: whichever finishes, the next pass decides what
        // happened.
        co_await (subscription.ready() || shutdown.changed());
    }
}

// Runs a task on its own strand; an exception escaping it is logged, never lost.
void spawn_stream(const asio::any_io_executor& executor, asio::awaitable<void> task,
                  std::string_view name) {
    // Each stream gets its own strand, so the three tasks do not serialise on one another.
    spawn_task(make_task_strand(executor), std::move(task), TaskName{kTargetIbkr, name});
}

// Checks only the ASCII digit range, independent of locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// `word` must already be lower case: only `text` is folded, and only its A–Z letters.
bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// The number grammar of the VWAP field: [sign] (digits [. [digits]] | . digits) [(e|E) [sign]
// digits], or [sign] inf, infinity or nan in any letter case.
std::optional<double> parse_vwap_field(std::string_view field) {
    // Only one leading sign is removed; a second sign makes the body fail the digit grammar below.
    std::string_view body = field;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // "inf" and "infinity" in any case, with an optional sign, are accepted before the digit scan.
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    }
    // `digits` counts integer and fraction digits together, which is why a bare "." is refused but
    // "3." passes.
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++digits;
        }
    }
    // Reached with no digits for "", "+", "." or text with leading whitespace.
    if (digits == 0) {
        return std::nullopt;
    }
    // An exponent must have at least one digit, so "2E" and "2E-" are refused.
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return std::nullopt;
        }
    }
    // Trailing characters of any kind, whitespace included, make the field unusable.
    if (i != body.size()) {
        return std::nullopt;
    }
    // The vetted field goes whole, sign and all, to tws::to_double.
    return tws::to_double(field);
}

}  // namespace

// host ":" port, e.g. "localhost:1234"; the same text is logged and used to connect.
std::string ibkr_address(const IbkrSettings& settings) {
    return settings.host + ":" + std::to_string(settings.port);
}

// Decided by kind alone, never by the text of the message.
bool is_client_id_clash(const Error& error) {
    return error.kind == tws::kClientIdInUse || error.kind == tws::kClosedBeforeReady;
}

// Retries only on a client-id clash, each time with the next id (wrapping at 32 bits), for at most
// kClientIdAttempts tries in all; the first other error, or the last clash, is returned as is.
asio::awaitable<Result<IbkrClient>> connect_ibkr(IbkrSettings settings) {
    auto log = log_target(kTargetIbkr);
    const auto executor = co_await asio::this_coro::executor;
    const std::string address = ibkr_address(settings);
    for (int attempt = 0;; ++attempt) {
        // 32-bit wrap-around, as the id is a signed 32-bit number.
        const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings.client_id) +
                                                  static_cast<std::uint32_t>(attempt));
        // Attempt numbers in the log start at one: the second try reads "retry 2/10".
        const std::string suffix =
            attempt == 0 ? std::string() : ", retry " + std::to_string(attempt + 1) + "/10";
        log->info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        auto connecting = tws::Client::connect(executor, address, id);
        auto connected = co_await std::move(connecting);
        if (connected) {
            if (attempt == 0) {
                log->info("Connected to IBKR at {}", address);
            } else {
                log->warn("Connected with alternate client_id={} (original {} was in use)", id,
                          settings.client_id);
            }
            co_return std::make_shared<tws::Client>(std::move(*connected));
        }
        // The clash check comes first, so a non-clash error never spends a retry even on the first
        // attempt.
        if (!is_client_id_clash(connected.error()) || attempt + 1 >= kClientIdAttempts) {
            co_return tl::unexpected(std::move(connected.error()));
        }
        // The same wrap as `id`, so the logged next id is the one the next iteration tries.
        const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1U);
        log->warn("Client ID {} in use, trying {}", id, next);
    }
}

// Every stream and the contract fetch use this contract: a USD stock routed through SMART.
tws::Contract stock_contract(std::string_view symbol) {
    tws::Contract contract;
    contract.symbol = std::string(symbol);
    contract.sec_type = "STK";
    contract.exchange = "SMART";
    contract.currency = "USD";
    return contract;
}

// 2^63 is exact as a double while INT64_MAX is not, so values from 2^63 up saturate before the
// cast could overflow. NaN gives 0, and other values are truncated toward zero: 12.9 gives 12.
std::int64_t size_from_ibkr(double size) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(size)) {
        return 0;
    }
    if (size >= kTwoTo63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (size < -kTwoTo63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(size);
}

namespace {

// Side code 1 is Bid and anything else Ask; operation 0 is Insert, 2 is Delete, and any other
// value becomes Update.
DepthUpdate depth_update(std::string exchange, std::int32_t position, std::int32_t operation,
                         std::int32_t side, double price, double size) {
    DepthUpdate update;
    update.exchange = std::move(exchange);
    update.price = price;
    update.size = size_from_ibkr(size);
    update.position = position;
    update.side = side == 1 ? BookSide::Bid : BookSide::Ask;
    update.operation = operation == 0   ? DepthOperation::Insert
                       : operation == 2 ? DepthOperation::Delete
                                        : DepthOperation::Update;
    return update;
}

}  // namespace

DepthUpdate depth_update_from_ibkr(const tws::DepthRowL2& row) {
    return depth_update(row.market_maker, row.position, row.operation, row.side, row.price,
                        row.size);
}

DepthUpdate depth_update_from_ibkr(const tws::DepthRow& row) {
    return depth_update(std::string(), row.position, row.operation, row.side, row.price, row.size);
}

// The negative remainder of a time before the epoch is moved into the day, so -1 s gives
// "23:59:59".
std::string utc_time_of_day(std::chrono::sys_seconds time) {
    const std::int64_t seconds = time.time_since_epoch().count();
    std::int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
    }
    // Only called with values below 60, so two characters are enough.
    const auto two = [](std::int64_t value) {
        return std::string{static_cast<char>('0' + value / 10),
                           static_cast<char>('0' + value % 10)};
    };
    return two(of_day / 3600) + ":" + two(of_day / 60 % 60) + ":" + two(of_day % 60);
}

TradePrint trade_print_from_ibkr(tws::TradeTick trade) {
    TradePrint print;
    print.time = utc_time_of_day(trade.time);
    print.exchange = std::move(trade.exchange);
    print.price = trade.price;
    print.size = size_from_ibkr(trade.size);
    return print;
}

// The fifth semicolon-separated field is taken, up to the next semicolon or the end: "1;2;3;4;9.5"
// gives 9.5, while a text with fewer than four semicolons gives none.
std::optional<double> rt_volume_vwap(const std::string& text) {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const auto semicolon = text.find(';', start);
        if (semicolon == std::string::npos) {
            return std::nullopt;
        }
        start = semicolon + 1;
    }
    const auto end = text.find(';', start);
    const std::string_view fifth = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    return parse_vwap_field(fifth);
}

std::optional<VolumeVwap> VolumeTracker::on_size(const tws::TickSize& tick) {
    if (tick.tick_type != kTickVolume) {
        return std::nullopt;
    }
    total_volume = tick.size;
    return VolumeVwap{total_volume, vwap};
}

// A type 48 tick with an unusable fifth field changes nothing and sends nothing.
std::optional<VolumeVwap> VolumeTracker::on_string(const tws::TickString& tick) {
    if (tick.tick_type != kTickRtVolume) {
        return std::nullopt;
    }
    const auto parsed = rt_volume_vwap(tick.value);
    if (!parsed) {
        return std::nullopt;
    }
    vwap = *parsed;
    return VolumeVwap{total_volume, vwap};
}

// A size of 0 removes the row as a Delete would, matching how the book treats it.
void DeliveredRows::note(const DepthUpdate& update) {
    auto& rows = rows_[static_cast<std::size_t>(update.side)];
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        rows.insert(update.position);
    } else {
        rows.erase(update.position);
    }
}

// Bids are emitted before asks; the order within a side is the set's unspecified iteration order,
// and both sets are empty afterwards.
std::vector<DepthUpdate> DeliveredRows::take_deletes() {
    std::vector<DepthUpdate> deletes;
    deletes.reserve(size());
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        auto& rows = rows_[static_cast<std::size_t>(side)];
        for (const std::int32_t position : rows) {
            DepthUpdate deletion;
            deletion.position = position;
            deletion.side = side;
            deletion.operation = DepthOperation::Delete;
            deletes.push_back(std::move(deletion));
        }
        rows.clear();
    }
    return deletes;
}

// ----- tasks ------------------------------------------------------------------------------------

asio::awaitable<void> stream_market_depth(tws::Contract contract, std::string symbol,
                                          IbkrClient client, Sender<DepthUpdate> depth,
                                          std::shared_ptr<std::atomic<bool>> connected,
                                          std::int32_t rows, ShutdownReceiver shutdown) {
    // A failed request clears the connected flag, just as the end of a running stream does below.
    auto log = log_target(kTargetIbkr);
    // The third argument turns on smart depth, as the subscribe log line states.
    auto requested = client->request_market_depth(contract, rows, true);
    if (!requested) {
        log->error("Failed to subscribe to market depth for {}: {}", symbol,
                   requested.error().message);
        connected->store(false);
        co_return;
    }
    // Declared after the client handle's parameter, so it goes first: its cancellation is
    // queued while the connection is still there.
    auto subscription = std::move(*requested);
    // Everything the book currently holds from this task is tracked here, so a reset can delete
    // exactly those rows.
    log->info("Market depth subscription active for {}", symbol);
    DeliveredRows delivered;
    for (;;) {
        // Taken without a coroutine call while items are queued; waits only when none are.
        bool stop = shutdown.should_stop();
        auto item = stop ? std::nullopt : subscription.try_next();
        if (!stop && !item) {
            item = co_await next_or_stop(subscription, shutdown, stop);
        }
        // A stop returns without the end-of-stream log and leaves the connected flag as it is.
        if (stop) {
            co_return;
        }
        // No item without a stop means the subscription has ended.
        if (!item) {
            break;
        }
        // What the item gives to send: one update, or after a reset a delete for each row held.
        std::vector<DepthUpdate> updates;
        // Each item holds one variant alternative: depth rows become one update each, notices are
        // only logged, and only a reset error produces updates.
        if (const auto* l2 = std::get_if<tws::DepthRowL2>(&*item)) {
            updates.push_back(depth_update_from_ibkr(*l2));
        } else if (const auto* row = std::get_if<tws::DepthRow>(&*item)) {
            updates.push_back(depth_update_from_ibkr(*row));
        } else if (const auto* notice = std::get_if<tws::Notice>(&*item)) {
            log->warn("Depth notice for {}: {}", symbol, notice->message);
        } else if (const auto* error = std::get_if<tws::RequestError>(&*item)) {
            log->warn("Depth error for {}: {}", symbol, error->text);
            // The deletes are taken before any row of the fresh book arrives, so the book is
            // emptied first.
            if (error->code == tws::kDepthReset) {
                // TWS sends the book afresh: the rows it had sent are void.
                updates = delivered.take_deletes();
            }
        }
        bool sent = true;
        // Each update is noted before it is sent, including the reset's own deletes, which find
        // their rows already cleared.
        for (auto& update : updates) {
            delivered.note(update);
            sent = co_await depth.send(std::move(update));
            if (!sent) break;
        }
        // A dropped receiver ends the loop and falls through to the end-of-stream log and the
        // cleared flag.
        if (!sent) {
            log->debug("Depth receiver dropped for {}", symbol);
            break;
        }
    }
    log->warn("Market depth stream ended for {}", symbol);
    // Reached on the stream's end or a dropped receiver, not on a stop.
    connected->store(false);
}

asio::awaitable<void> stream_trades(tws::Contract contract, std::string symbol, IbkrClient client,
                                    Sender<TradePrint> trades, ShutdownReceiver shutdown) {
    auto log = log_target(kTargetIbkr);
    // The request is queued on the client here; a failure ends the task without retrying.
    auto requested = client->request_tick_by_tick(contract, "AllLast", 0, false);
    if (!requested) {
        log->error("Failed to subscribe to trades for {}: {}", symbol, requested.error().message);
        co_return;
    }
    auto subscription = std::move(*requested);
    log->info("Trade tick subscription active for {}", symbol);
    for (;;) {
        // Taken without a coroutine call while items are queued; waits only when none are.
        bool stop = shutdown.should_stop();
        auto item = stop ? std::nullopt : subscription.try_next();
        if (!stop && !item) {
            item = co_await next_or_stop(subscription, shutdown, stop);
        }
        if (stop) {
            co_return;
        }
        if (!item) {
            break;
        }
        // Only trade ticks are sent; request errors are logged and the stream goes on, and any
        // other alternative is ignored.
        if (auto* trade = std::get_if<tws::TradeTick>(&*item)) {
            TradePrint print = trade_print_from_ibkr(std::move(*trade));
            const bool sent = co_await trades.send(std::move(print));
            if (!sent) {
                log->debug("Trade receiver dropped for {}", symbol);
                break;
            }
        } else if (const auto* error = std::get_if<tws::RequestError>(&*item)) {
            log->warn("Trade tick error for {}: {}", symbol, error->text);
        }
    }
    log->warn("Trade tick stream ended for {}", symbol);
}

asio::awaitable<void> stream_rt_volume(tws::Contract contract, std::string symbol,
                                       IbkrClient client, Sender<VolumeVwap> volume,
                                       ShutdownReceiver shutdown) {
    auto log = log_target(kTargetIbkr);
    // The generic tick list is passed as given; a failure ends the task without retrying.
    auto requested = client->request_market_data(contract, "233", false, false);
    if (!requested) {
        log->error("Failed to subscribe to RT Volume for {}: {}", symbol,
                   requested.error().message);
        co_return;
    }
    auto subscription = std::move(*requested);
    log->info("RT Volume subscription active for {}", symbol);
    // The tracker lives for the whole stream, so each pair sent carries the latest value of the
    // other kind.
    VolumeTracker tracker;
    for (;;) {
        // Taken without a coroutine call while items are queued; waits only when none are.
        bool stop = shutdown.should_stop();
        auto item = stop ? std::nullopt : subscription.try_next();
        if (!stop && !item) {
            item = co_await next_or_stop(subscription, shutdown, stop);
        }
        if (stop) {
            co_return;
        }
        if (!item) {
            break;
        }
        std::optional<VolumeVwap> pair;
        bool from_rt_volume = false;
        // `pair` is set only when the tracker accepts the tick, so ticks of other types send
        // nothing.
        if (const auto* size = std::get_if<tws::TickSize>(&*item)) {
            pair = tracker.on_size(*size);
        } else if (const auto* text = std::get_if<tws::TickString>(&*item)) {
            pair = tracker.on_string(*text);
            from_rt_volume = true;
        } else if (const auto* error = std::get_if<tws::RequestError>(&*item)) {
            log->warn("RT Volume tick error for {}: {}", symbol, error->text);
        }
        bool sent = true;
        // Sending only when there is a pair keeps `sent` true for items that give nothing.
        if (pair) sent = co_await volume.send(*pair);
        if (!sent) {
            // The log line names the tick kind whose send found the receiver gone.
            if (from_rt_volume) {
                log->debug("RtVolume receiver dropped for {}", symbol);
            } else {
                log->debug("Volume receiver dropped for {}", symbol);
            }
            break;
        }
    }
    log->warn("RT Volume stream ended for {}", symbol);
}

// The connected flag starts true and is shared between the returned subscription and the task,
// which clears it when the stream fails or ends.
DepthSubscription subscribe_market_depth(asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, std::int32_t rows,
                                         ShutdownReceiver shutdown) {
    tws::Contract contract = stock_contract(symbol);
    // The channel is bounded at kDepthCapacity, so the task's send waits while the consumer is
    // behind.
    auto [tx, rx] = make_channel<DepthUpdate>(kDepthCapacity);
    auto connected = std::make_shared<std::atomic<bool>>(true);
    log_target(kTargetIbkr)
        ->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    spawn_stream(executor,
                 stream_market_depth(std::move(contract), symbol, std::move(client), std::move(tx),
                                     connected, rows, std::move(shutdown)),
                 "Market depth");
    // The receiver is returned before the task has sent its request; a failed request shows up
    // only as the flag turning false.
    return DepthSubscription{std::move(rx), std::move(connected)};
}

Receiver<TradePrint> subscribe_trades(asio::any_io_executor executor, IbkrClient client,
                                      const std::string& symbol, ShutdownReceiver shutdown) {
    tws::Contract contract = stock_contract(symbol);
    auto [tx, rx] = make_channel<TradePrint>(kTradeCapacity);
    log_target(kTargetIbkr)->info("Subscribing to tick-by-tick trades for {}", symbol);
    spawn_stream(executor,
                 stream_trades(std::move(contract), symbol, std::move(client), std::move(tx),
                               std::move(shutdown)),
                 "Trade tick");
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
}

Receiver<VolumeVwap> subscribe_rt_volume(asio::any_io_executor executor, IbkrClient client,
                                         const std::string& symbol, ShutdownReceiver shutdown) {
    tws::Contract contract = stock_contract(symbol);
    auto [tx, rx] = make_channel<VolumeVwap>(kVolumeCapacity);
    log_target(kTargetIbkr)->info("Subscribing to RT Volume for {}", symbol);
    spawn_stream(executor,
                 stream_rt_volume(std::move(contract), symbol, std::move(client), std::move(tx),
                                  std::move(shutdown)),
                 "RT Volume");
    return std::move(rx);
}

// The client and the symbol are taken by reference in a coroutine, so the caller must keep both
// alive until the returned awaitable completes.
asio::awaitable<std::optional<ContractSummary>> request_contract_summary(
    tws::Client& client, const std::string& symbol) {
    auto log = log_target(kTargetIbkr);
    const tws::Contract contract = stock_contract(symbol);
    auto requested = client.request_contract_details(contract);
    auto details = co_await std::move(requested);
    if (!details) {
        log->warn("Failed to fetch contract details for {}: {}", symbol, details.error().message);
        co_return std::nullopt;
    }
    // A successful answer with no contract still yields none and a warning, not an error.
    if (!details->first) {
        log->warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    const auto& first = *details->first;
    log->info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return ContractSummary{first.long_name, first.industry, first.category};
}

}  // namespace tessary
