// The connection behind a Client: the socket on its strand, the handshake, the reader task that
// dispatches each message to its request's queue, and the write queue. Internal to the client.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/task_strand.hpp"
#include "tws/client.hpp"
#include "tws/codec.hpp"
#include "tws/item_queue.hpp"
#include "tws/messages.hpp"

namespace tessary::tws {

// The answer to a contract details request, item by item; the end marker is CONTRACT_DATA_END.
using DetailsItem = std::variant<ContractDetails, RequestError, ContractDataEnd>;

using AnyQueue =
    std::variant<std::shared_ptr<ItemQueue<DepthItem>>, std::shared_ptr<ItemQueue<TradeItem>>,
                 std::shared_ptr<ItemQueue<MarketDataItem>>,
                 std::shared_ptr<ItemQueue<DetailsItem>>>;

struct Entry {
    AnyQueue queue;
    std::string cancel_frame;  // empty: nothing to cancel at TWS
};

struct ReadFailure {
    bool eof = false;
    std::string text;
};

// Messages that did not decode, reported at most once per interval for each message id.
class DroppedMessages {
  public:
    explicit DroppedMessages(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    // Logs the drop, or counts it when this id was reported less than an interval ago.
    void report(std::optional<std::int32_t> message_id, std::optional<std::int32_t> req_id,
                const std::string& reason);

  private:
    struct PerId {
        std::chrono::steady_clock::time_point last{};
        std::size_t suppressed = 0;
    };
    std::chrono::steady_clock::duration interval_;
    // Keyed by the message id; only ids that are decoded can fail, so it stays small.
    std::unordered_map<std::int64_t, PerId> ids_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(const boost::asio::any_io_executor& executor, ClientOptions options)
        : strand_(make_task_strand(executor)),
          socket_(strand_),
          options_(std::move(options)),
          dropped_(options_.drop_report_interval) {
        auto [closed_tx, closed_rx] = make_shutdown_signal(false);
        closed_tx_ = std::move(closed_tx);
        closed_rx_ = std::move(closed_rx);
    }

    boost::asio::awaitable<Result<void>> handshake(std::string address, std::int32_t client_id);
    void start_reader();

    std::int32_t allocate_id() {
        std::lock_guard lock(mutex_);
        return next_req_id_++;
    }
    // Registers the request and sends it; false when the connection has ended.
    bool start_request(std::int32_t req_id, Entry entry, std::string frame);
    void release(std::int32_t req_id);
    // Ends the connection after the queued bytes have gone out.
    void close();

    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    std::size_t queue_capacity() const { return options_.queue_capacity; }
    // Turns true once the socket is closed.
    ShutdownReceiver closed_signal() const { return closed_rx_; }

    int server_version_ = 0;
    std::int32_t client_id_ = 0;
    boost::asio::any_io_executor strand_;

  private:
    boost::asio::awaitable<std::optional<ReadFailure>> read_fields();
    boost::asio::awaitable<void> read_loop();
    // Splits and decodes a frame's payload into `message`; false when the message is skipped
    // or dropped (and reported). A framing fault is returned as an error: it ends the stream.
    Result<bool> decode_frame(std::string_view payload, Incoming& message);
    // Queues what the message carries for its request; sets blocked_ when a queue is full.
    void dispatch(Incoming& message);
    void dispatch_error(const ErrorMessage& message);
    template <class Item>
    void deliver(std::int32_t req_id, Item item);
    template <class Item>
    void put(const std::shared_ptr<ItemQueue<Item>>& queue, Item item);
    void wake_consumers();
    void end_all(const std::string& reason);
    void queue_bytes_locked(std::string_view frame);
    void write_next();
    void shutdown_socket();

    boost::asio::ip::tcp::socket socket_;
    ClientOptions options_;
    FrameBuffer frames_;
    DroppedMessages dropped_;
    std::vector<std::string_view> fields_;
    // Reader only: the queues given items since their consumers were last woken, and the one
    // that is full.
    std::vector<std::shared_ptr<QueueWaker>> to_wake_;
    std::shared_ptr<QueueWaker> blocked_;
    std::int32_t cached_id_ = 0;  // request ids start at 1
    AnyQueue cached_queue_;
    std::string address_;

    mutable std::mutex mutex_;
    bool open_ = false;
    bool closing_ = false;
    bool writing_ = false;
    std::string outgoing_;
    std::string in_flight_;
    std::unordered_map<std::int32_t, Entry> entries_;
    std::int32_t next_req_id_ = 1;
    ShutdownSender closed_tx_;
    ShutdownReceiver closed_rx_;
};

}  // namespace tessary::tws
