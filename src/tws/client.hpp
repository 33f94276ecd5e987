// The TWS API client: one connection to TWS or IB Gateway, used by several tasks at once.
// A reader task per connection dispatches each incoming message by request id to its
// subscription; each request gets its own id. The connection ends when the Client is destroyed
// (share it through a std::shared_ptr); dropping a subscription cancels its request at TWS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "tws/detail/release_request.hpp"
#include "tws/item_queue.hpp"
#include "tws/messages.hpp"

namespace tessary::tws {

// An informational message of TWS about a request (codes 2100 to 2169).
struct Notice {
    std::int32_t code = 0;
    std::string message;
};

// An error TWS reported for a request; `text` is its display text.
struct RequestError {
    std::int32_t code = 0;
    std::string message;
    std::string text;
};

using DepthItem = std::variant<DepthRow, DepthRowL2, Notice, RequestError>;
using TradeItem = std::variant<TradeTick, Notice, RequestError>;
using MarketDataItem = std::variant<TickPrice, TickSize, TickString, Notice, RequestError>;

class Connection;

// The items of one request in the order TWS sent them, then the end of the stream: after an
// error that ends the request (see ends_request) or when the connection is gone.
template <class Item>
class Subscription {
  public:
    Subscription() = default;
    Subscription(std::shared_ptr<Connection> connection, std::int32_t req_id,
                 std::shared_ptr<ItemQueue<Item>> queue)
        : connection_(std::move(connection)), req_id_(req_id), queue_(std::move(queue)) {}
    Subscription(Subscription&& other) noexcept
        : connection_(std::move(other.connection_)),
          req_id_(other.req_id_),
          queue_(std::move(other.queue_)),
          taken_(std::move(other.taken_)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            release();
            connection_ = std::move(other.connection_);
            req_id_ = other.req_id_;
            queue_ = std::move(other.queue_);
            taken_ = std::move(other.taken_);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { release(); }

    std::int32_t request_id() const { return req_id_; }

    // Completes when an item or the end is there; takes nothing, so it may be raced with
    // another wait and abandoned.
    boost::asio::awaitable<void> ready() { return queue_->ready(); }
    // The next item if one is there. Items are taken from the queue a batch at a time.
    std::optional<Item> try_next() {
        if (taken_.empty() && queue_) {
            queue_->take_all(taken_);
        }
        if (taken_.empty()) {
            return std::nullopt;
        }
        std::optional<Item> item(std::move(taken_.front()));
        taken_.pop_front();
        return item;
    }
    // True once the stream has ended and every item was taken.
    bool ended() const { return taken_.empty() && (!queue_ || queue_->ended()); }

    // The next item; none at the end of the stream.
    boost::asio::awaitable<std::optional<Item>> next() {
        for (;;) {
            if (auto item = try_next()) {
                co_return item;
            }
            if (ended()) {
                co_return std::nullopt;
            }
            co_await queue_->ready();
        }
    }

  private:
    void release() {
        taken_.clear();
        if (queue_) {
            queue_->close();
            queue_.reset();
        }
        if (connection_) {
            detail::release_request(*connection_, req_id_);
            connection_.reset();
        }
    }

    std::shared_ptr<Connection> connection_;
    std::int32_t req_id_ = 0;
    std::shared_ptr<ItemQueue<Item>> queue_;
    std::deque<Item> taken_;
};

struct ClientOptions {
    // Items a subscription holds before the reader waits for its consumer.
    std::size_t queue_capacity = 4096;
    // A message that does not decode is reported at most once per interval for its message id;
    // the others are counted into the next report.
    std::chrono::milliseconds drop_report_interval{1000};
    // A test's window into the reader: called with every decoded message before it is
    // dispatched. What it throws ends the reader as any failure of the reader would.
    std::function<void(const Incoming&)> before_dispatch;
};

struct ContractDetailsAnswer {
    std::optional<ContractDetails> first;
    std::size_t count = 0;
};

class Client {
  public:
    // Connects to "host:port" (an IPv6 host in brackets), performs the handshake and waits
    // until TWS has sent the next valid order id. No time limit of its own. The error's message
    // is its display text: a refused client id gives "TWS error 326: ...", a connection that
    // TWS closes before it is ready a text with "early eof".
    static boost::asio::awaitable<Result<Client>> connect(boost::asio::any_io_executor executor,
                                                          std::string address,
                                                          std::int32_t client_id,
                                                          ClientOptions options = {});

    // A client without a connection: every request fails.
    Client() = default;
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Ends the connection once what was already sent (cancellations, say) has gone out.
    ~Client();

    int server_version() const;
    std::int32_t client_id() const;
    // False once the connection has ended.
    bool is_open() const;
    // Turns true once the socket is closed; outlives the client. Closed at once for a client
    // without a connection.
    ShutdownReceiver closed_signal() const;

    // Each sends one request; an error when the connection has ended or a contract text cannot
    // be sent. Dropping the subscription cancels the request.
    Result<Subscription<DepthItem>> request_market_depth(const Contract& contract,
                                                         std::int32_t rows, bool smart_depth);
    Result<Subscription<TradeItem>> request_tick_by_tick(const Contract& contract,
                                                         std::string_view tick_type,
                                                         std::int32_t number_of_ticks,
                                                         bool ignore_size);
    Result<Subscription<MarketDataItem>> request_market_data(const Contract& contract,
                                                             std::string_view generic_ticks,
                                                             bool snapshot,
                                                             bool regulatory_snapshot);

    // The answer TWS sends up to CONTRACT_DATA_END: its first record, and how many came in all
    // (only the first is kept, so a flood of records costs no memory). An error TWS reports for
    // the request ends it with that error. When the connection ends first, the answer so far, or
    // an error if no record came. Takes the contract by value: the request may start after the
    // caller's statement has ended.
    boost::asio::awaitable<Result<ContractDetailsAnswer>> request_contract_details(
        Contract contract);

  private:
    explicit Client(std::shared_ptr<Connection> connection);

    std::shared_ptr<Connection> connection_;
};

// "host:port" split into its parts; an IPv6 host may be written in brackets.
Result<std::pair<std::string, std::string>> split_address(std::string_view address);

}  // namespace tessary::tws
