/*
 * Implements the TWS API client over a shared Connection. connect runs the handshake on the
 * connection's strand and starts the reader only once it succeeds. Each request method takes a
 * fresh id and encodes the request and its cancel frame. It then registers a queue under that id
 * through start, which returns a Subscription reading from that queue. A Client owns its
 * connection's lifetime: moving it hands the pointer over, and destroying or overwriting it closes
 * the connection.
 */
#include "tws/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tws/codec.hpp"
#include "tws/connection.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when it inlines
// them (a false positive: both go through Asio's own aligned operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessary::tws {

namespace asio = boost::asio;

Result<std::pair<std::string, std::string>> split_address(std::string_view address) {
    // Splits at the last colon so a bracketed IPv6 host keeps its inner colons. Example:
    // "[::1]:4001" gives host "::1" and port "4001".
    const auto colon = address.rfind(':');
    // A missing colon, an empty host and an empty port are each rejected.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
        return make_error(
            "Invalid TWS address \"" + printable_text(address) + "\": expected host:port",
            ErrorKind::InvalidInput);
    }
    std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Only ASCII digits pass, so signs and spaces in the port are rejected.
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return make_error(
                "Invalid TWS address \"" + printable_text(address) + "\": the port is not a number",
                ErrorKind::InvalidInput);
        }
    }
    return std::pair{std::string(host), std::string(port)};
}

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
Client::Client(Client&&) noexcept = default;
// Closes the connection this client held before taking the other's, so an overwritten client does
// not leave it open. Self-assignment is skipped because closing would end the very connection
// being kept.
Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (connection_) {
            connection_->close();
        }
        connection_ = std::move(other.connection_);
    }
    return *this;
}

Client::~Client() {
    if (connection_) {
        connection_->close();
    }
}

asio::awaitable<Result<Client>> Client::connect(asio::any_io_executor executor, std::string address,
                                                std::int32_t client_id, ClientOptions options) {
    auto connection = std::make_shared<Connection>(executor, options);
    // The handshake coroutine is run on the connection's strand through co_spawn, so its steps are
    // serialised with the connection's other work.
    auto handshake = connection->handshake(std::move(address), client_id);
    Result<void> ready =
        co_await asio::co_spawn(connection->strand_, std::move(handshake), asio::use_awaitable);
    if (!ready) {
        co_return tl::unexpected(std::move(ready.error()));
    }
    // The reader starts only after a successful handshake. On failure the connection is dropped
    // without ever reading.
    connection->start_reader();
    co_return Client(std::move(connection));
}

int Client::server_version() const {
    return connection_ ? connection_->server_version_ : 0;
}

std::int32_t Client::client_id() const {
    return connection_ ? connection_->client_id_ : 0;
}

bool Client::is_open() const {
    return connection_ && connection_->is_open();
}

ShutdownReceiver Client::closed_signal() const {
    // A default receiver is closed: it says stop at once.
    return connection_ ? connection_->closed_signal() : ShutdownReceiver();
}

namespace {

const char* const kNotConnected = "Not connected to TWS: the connection has ended";

tl::unexpected<Error> not_connected() {
    return make_error(kNotConnected, ErrorKind::Closed);
}

template <class Item>
Result<Subscription<Item>> start(const std::shared_ptr<Connection>& connection, std::int32_t id,
                                 Result<std::string> frame, std::string cancel) {
    if (!connection) {
        return not_connected();
    }
    if (!frame) {
        return tl::unexpected(std::move(frame.error()));
    }
    // Each subscription gets its own queue sized by the connection's queue capacity. The Entry
    // pairs it with the cancel frame under the request's id.
    auto queue = std::make_shared<ItemQueue<Item>>(connection->queue_capacity());
    // A false return from start_request is reported as the same not-connected error as a missing
    // connection.
    if (!connection->start_request(id, Entry{queue, std::move(cancel)}, std::move(*frame))) {
        return not_connected();
    }
    return Subscription<Item>(connection, id, std::move(queue));
}

}  // namespace

Result<Subscription<DepthItem>> Client::request_market_depth(const Contract& contract,
                                                             std::int32_t rows, bool smart_depth) {
    // Without a connection the id is 0, and start returns the not-connected error before the id is
    // used.
    const std::int32_t id = connection_ ? connection_->allocate_id() : 0;
    return start<DepthItem>(connection_, id, encode_req_mkt_depth(id, contract, rows, smart_depth),
                            encode_cancel_mkt_depth(id, smart_depth));
}

Result<Subscription<TradeItem>> Client::request_tick_by_tick(const Contract& contract,
                                                             std::string_view tick_type,
                                                             std::int32_t number_of_ticks,
                                                             bool ignore_size) {
    const std::int32_t id = connection_ ? connection_->allocate_id() : 0;
    return start<TradeItem>(
        connection_, id,
        encode_req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size),
        encode_cancel_tick_by_tick(id));
}

Result<Subscription<MarketDataItem>> Client::request_market_data(const Contract& contract,
                                                                 std::string_view generic_ticks,
                                                                 bool snapshot,
                                                                 bool regulatory_snapshot) {
    const std::int32_t id = connection_ ? connection_->allocate_id() : 0;
    return start<MarketDataItem>(
        connection_, id,
        encode_req_mkt_data(id, contract, generic_ticks, snapshot, regulatory_snapshot),
        encode_cancel_mkt_data(id));
}

asio::awaitable<Result<ContractDetailsAnswer>> Client::request_contract_details(Contract contract) {
    // A local copy of the shared pointer keeps the connection allocated across the co_awaits, even
    // if this client is moved or destroyed meanwhile.
    auto connection = connection_;
    const std::int32_t id = connection ? connection->allocate_id() : 0;
    auto subscription =
        start<DetailsItem>(connection, id, encode_req_contract_details(id, contract), {});
    if (!subscription) {
        co_return tl::unexpected(std::move(subscription.error()));
    }
    ContractDetailsAnswer answer;
    for (;;) {
        auto item = co_await subscription->next();
        // An ended subscription is an error only when no details arrived; otherwise the details
        // gathered so far are the answer.
        if (!item) {
            if (answer.count == 0) {
                co_return make_error("The TWS connection ended before the contract details came",
                                     ErrorKind::Closed);
            }
            co_return answer;
        }
        if (auto* details = std::get_if<ContractDetails>(&*item)) {
            // Only the first details record is kept, but count tallies them all. Example: three
            // records give count 3, with first holding the earliest.
            if (answer.count++ == 0) {
                answer.first = std::move(*details);
            }
        } else if (auto* error = std::get_if<RequestError>(&*item)) {
            // A request error ends the wait at once, even if some details were already counted.
            co_return make_error(error->text, ErrorKind::Refused);
        } else {
            // Any other item ends the loop with the answer gathered so far.
            co_return answer;
        }
    }
}

}  // namespace tessary::tws
