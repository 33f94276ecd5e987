/*
 * Runs one TWS socket. handshake connects, exchanges the hello and start frames and waits for the
 * next valid id; start_reader then spawns read_loop, which cuts frames, decodes only message ids
 * this client uses and dispatches each message by request id to the ItemQueue registered in
 * entries_. start_request registers a queue and appends its frame to outgoing_; write_next sends
 * outgoing_ in batches, and release removes an entry and queues its cancel frame. mutex_ guards
 * entries_, open_, closing_, writing_ and outgoing_ against other tasks. end_all finishes every
 * queue and shuts the socket, while close lets queued writes go out before the shutdown.
 */
#include "tws/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "tws/detail/release_request.hpp"

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when it inlines
// them (a false positive: both go through Asio's own aligned operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessary::tws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTargetTws = "tessary::tws";
// Completions come back as a tuple of error code and result instead of throwing, so each failure
// is turned into a Result where it is awaited.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// TWS's error code for a client id already in use; the handshake maps it to kClientIdInUse.
constexpr std::int32_t kClientIdInUseCode = 326;

RequestError request_error(const ErrorMessage& message) {
    // The message is made printable once and used both on its own and inside the display text
    // error_text builds from the code.
    const std::string text = printable_text(message.message);
    return RequestError{message.code, text, error_text(message.code, text)};
}

}  // namespace

namespace detail {
void release_request(Connection& connection, std::int32_t req_id) {
    // Lets Subscription, which sees Connection only as a declared type, cancel its request.
    connection.release(req_id);
}
}  // namespace detail

// Reads from the socket as often as needed until fields_ holds one whole message. eof is flagged
// apart from other errors, so the handshake can tell a socket that TWS closed from any other
// failure.
asio::awaitable<std::optional<ReadFailure>> Connection::read_fields() {
    for (;;) {
        auto next = frames_.next();
        if (next.kind == FrameBuffer::Next::Kind::Frame) {
            if (auto split = split_fields(next.payload, fields_); !split) {
                // A framing or field-count fault comes back as a failure that is not eof, carrying
                // the split error's text.
                co_return ReadFailure{false, split.error().message};
            }
            co_return std::nullopt;
        }
        if (next.kind == FrameBuffer::Next::Kind::Bad) {
            co_return ReadFailure{false, next.error};
        }
        const auto space = frames_.prepare();
        auto [error, count] =
            co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
        if (error) {
            co_return ReadFailure{error == asio::error::eof, error.message()};
        }
        frames_.commit(count);
    }
}

void DroppedMessages::report(std::optional<std::int32_t> message_id,
                             std::optional<std::int32_t> req_id, const std::string& reason) {
    // A message whose id is not a number is counted under a key no id can have.
    const std::int64_t key =
        message_id ? *message_id : std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1;
    // operator[] creates the entry on first sight with a zero time, so the first drop of each id
    // is reported.
    PerId& per_id = ids_[key];
    const auto now = std::chrono::steady_clock::now();
    // Inside the interval a drop is only counted: 50 drops of one id within a second give one
    // line, and the first drop after the second has passed is reported with 49 more.
    if (per_id.last != std::chrono::steady_clock::time_point{} && now - per_id.last < interval_) {
        ++per_id.suppressed;
        return;
    }
    const std::string id_text = message_id ? std::to_string(*message_id) : "(no id)";
    const std::string req_text = req_id ? std::to_string(*req_id) : "(none)";
    auto log = log_target(kTargetTws);
    if (per_id.suppressed > 0) {
        log->warn(
            "Dropped TWS message {} for request {}: {} ({} more of message {} dropped since "
            "the last report)",
            id_text, req_text, printable_text(reason), per_id.suppressed, id_text);
    } else {
        log->warn("Dropped TWS message {} for request {}: {}", id_text, req_text,
                  printable_text(reason));
    }
    // The window restarts only at a report, not at each counted drop.
    per_id.last = now;
    per_id.suppressed = 0;
}

asio::awaitable<Result<void>> Connection::handshake(std::string address, std::int32_t client_id) {
    auto log = log_target(kTargetTws);
    // Kept for the log lines of end_all.
    address_ = address;
    client_id_ = client_id;
    auto parts = split_address(address);
    if (!parts) {
        co_return tl::unexpected(std::move(parts.error()));
    }
    tcp::resolver resolver(strand_);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(parts->first, parts->second, kAwait);
    if (resolve_error) {
        co_return make_error("Failed to resolve TWS host " + printable_text(parts->first) + ": " +
                                 resolve_error.message(),
                             ErrorKind::Resolve);
    }
    // async_connect tries the resolved endpoints in turn and stops at the first that connects.
    auto [connect_error, endpoint] = co_await asio::async_connect(socket_, endpoints, kAwait);
    if (connect_error) {
        const ErrorKind kind = connect_error == asio::error::connection_refused ? ErrorKind::Refused
                               : connect_error == asio::error::timed_out        ? ErrorKind::Timeout
                                                                                : ErrorKind::Io;
        co_return make_error("Failed to connect to TWS: " + connect_error.message(), kind);
    }
    boost::system::error_code ignored;
    // Small request frames go out at once instead of waiting to be combined; a failure to set this
    // is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);

    const std::string hello = encode_handshake();
    if (auto [error, n] = co_await asio::async_write(socket_, asio::buffer(hello), kAwait); error) {
        co_return make_error("Failed to send the TWS handshake: " + error.message(), ErrorKind::Io);
    }
    const std::string early_eof =
        "TWS closed the connection before the session was ready (early eof)";
    // The first reply is the server hello, not a normal message, so it is decoded apart.
    if (auto failure = co_await read_fields()) {
        if (failure->eof) {
            co_return make_error(early_eof, kClosedBeforeReady);
        }
        co_return make_error("TWS handshake failed: " + failure->text, ErrorKind::Protocol);
    }
    auto reply = decode_server_hello(fields_);
    if (!reply) {
        // Any decoding fault here counts as a protocol failure, whatever kind the decoder gave.
        reply.error().kind = ErrorKind::Protocol;
        co_return tl::unexpected(std::move(reply.error()));
    }
    if (const auto* redirect = std::get_if<Redirect>(&*reply)) {
        co_return make_error("TWS redirected the connection to " +
                                 printable_text(redirect->address) + "; connect there instead",
                             ErrorKind::Protocol);
    }
    const auto& server = std::get<ServerHello>(*reply);
    if (auto supported = check_server_version(server.server_version); !supported) {
        supported.error().kind = ErrorKind::Protocol;
        co_return tl::unexpected(std::move(supported.error()));
    }
    // Stored before the session starts: decode_message needs it for every message that follows.
    server_version_ = server.server_version;
    log->debug("TWS server version {}, connection time {}", server_version_,
               printable_text(server.connection_time));

    const std::string start = encode_start_api(client_id);
    if (auto [error, n] = co_await asio::async_write(socket_, asio::buffer(start), kAwait); error) {
        co_return make_error("Failed to start the TWS API session: " + error.message(),
                             ErrorKind::Io);
    }

    // The last error that is not a notice, so an early close can be reported together with its
    // likely cause.
    std::optional<std::string> last_error;
    for (;;) {
        if (auto failure = co_await read_fields()) {
            if (!failure->eof) {
                co_return make_error("TWS handshake failed: " + failure->text, ErrorKind::Protocol);
            }
            co_return make_error(last_error ? *last_error + "; then " + early_eof : early_eof,
                                 kClosedBeforeReady);
        }
        auto message = decode_message(fields_, server_version_);
        if (!message) {
            message.error().kind = ErrorKind::Protocol;
            co_return tl::unexpected(std::move(message.error()));
        }
        // The next valid id marks the session as ready; messages before it are only logged or
        // skipped.
        if (std::holds_alternative<NextValidId>(*message)) {
            break;
        }
        if (const auto* error = std::get_if<ErrorMessage>(&*message)) {
            const std::string text = error_text(error->code, printable_text(error->message));
            // TWS closes the socket after this one; not waiting for that copes with either order.
            if (error->code == kClientIdInUseCode) {
                co_return make_error(text, kClientIdInUse);
            }
            if (is_notice_code(error->code)) {
                log->info("TWS notice {}: {}", error->code, printable_text(error->message));
            } else {
                log->warn("TWS: {}", text);
                last_error = text;
            }
        } else if (const auto* accounts = std::get_if<ManagedAccounts>(&*message)) {
            log->debug("TWS managed accounts: {}", printable_text(accounts->accounts));
        }
    }
    {
        // Set under the lock, so start_request on another task sees the connection open only once
        // the handshake is done.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    co_return Result<void>{};
}

void Connection::start_reader() {
    // A reader that fails ends the connection as a read error does: every stream sees its end.
    spawn_task(strand_, read_loop(), TaskName{kTargetTws, "TWS reader"},
               [self = shared_from_this()](const std::string& what) {
                   asio::post(self->strand_, [self, what] {
                       self->wake_consumers();
                       self->end_all("the reader failed: " + what);
                   });
               });
}

// An error only for a framing fault, which ends the reader. An unused message returns false; one
// that fails to split or decode is reported to dropped_ and returns false too, so it alone is
// lost.
Result<bool> Connection::decode_frame(std::string_view payload, Incoming& message) {
    if (auto framed = check_payload(payload); !framed) {
        return tl::unexpected(std::move(framed.error()));
    }
    // The id first: a message this client does not read is not even split.
    const auto id = peek_message_id(payload);
    // A payload whose id does not parse falls through to decoding, so its failure is reported
    // rather than silently skipped.
    if (id && !is_used_message(*id)) {
        return false;
    }
    auto decoded = split_fields(payload, fields_).and_then([&] {
        return decode_message(fields_, server_version_);
    });
    if (!decoded) {
        // The request id is read from whatever fields were split, so the report can name the
        // request.
        dropped_.report(id, message_request_id(fields_, server_version_), decoded.error().message);
        return false;
    }
    message = std::move(*decoded);
    return true;
}

asio::awaitable<void> Connection::read_loop() {
    // Holds the Connection alive for as long as the loop runs, even once every Client has let it
    // go.
    auto self = shared_from_this();
    std::string reason;
    Incoming message;
    for (;;) {
        auto next = frames_.next();
        if (next.kind == FrameBuffer::Next::Kind::Bad) {
            reason = next.error;
            break;
        }
        if (next.kind == FrameBuffer::Next::Kind::NeedMore) {
            // Everything read so far is queued: each consumer is woken once per read, not once
            // per message.
            wake_consumers();
            const auto space = frames_.prepare();
            auto [error, count] =
                co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
            if (error) {
                reason = error == asio::error::eof ? "TWS closed the connection" : error.message();
                break;
            }
            frames_.commit(count);
            continue;
        }
        auto decoded = decode_frame(next.payload, message);
        if (!decoded) {
            reason = decoded.error().message;
            break;
        }
        if (!*decoded) {
            continue;
        }
        if (options_.before_dispatch) {
            // Whatever this throws leaves the coroutine, so the failure handler set in
            // start_reader ends every request.
            options_.before_dispatch(message);
        }
        dispatch(message);
        if (blocked_) {
            // A consumer's queue is full: hand over what is queued and wait for it to take some.
            auto blocked = std::move(blocked_);
            wake_consumers();
            co_await blocked->wait_for_room();
        }
    }
    // Items already queued are handed over before the queues are finished.
    wake_consumers();
    end_all(reason);
}

void Connection::wake_consumers() {
    // Each queue is listed at most once, so its consumer is woken once however many items came.
    for (auto& queue : to_wake_) {
        queue->wake();
    }
    to_wake_.clear();
}

template <class Item>
void Connection::put(const std::shared_ptr<ItemQueue<Item>>& queue, Item item) {
    bool full = false;
    // A queue that refuses the item is closed or finished; the item is dropped.
    if (!queue->put(std::move(item), full)) {
        return;
    }
    // The back check skips the linear search in the common case of a run of messages for one
    // request.
    if (to_wake_.empty() || to_wake_.back() != queue) {
        if (std::find(to_wake_.begin(), to_wake_.end(), queue) == to_wake_.end()) {
            to_wake_.push_back(queue);
        }
    }
    // full comes after the item was stored: the reader pauses after this message, not before it.
    if (full) {
        blocked_ = queue;
    }
}

template <class Item>
void Connection::deliver(std::int32_t req_id, Item item) {
    // The request of the last message is usually the next one's too. A cached queue whose
    // request has gone since is closed or finished, and put() then drops the item.
    if (req_id == cached_id_) {
        // The same id with a queue of another item type falls through to the lookup, which then
        // drops the item.
        if (const auto* cached = std::get_if<std::shared_ptr<ItemQueue<Item>>>(&cached_queue_)) {
            put(*cached, std::move(item));
            return;
        }
    }
    std::shared_ptr<ItemQueue<Item>> queue;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(req_id);
        if (it == entries_.end()) {
            return;  // cancelled, ended, or never ours
        }
        // A message whose type does not match the request's queue is dropped.
        const auto* target = std::get_if<std::shared_ptr<ItemQueue<Item>>>(&it->second.queue);
        if (target == nullptr) {
            return;
        }
        queue = *target;
    }
    // The cache is touched only on the reader's path and by end_all, so it needs no lock.
    cached_id_ = req_id;
    cached_queue_ = queue;
    put(queue, std::move(item));
}

void Connection::dispatch(Incoming& message) {
    if (auto* l2 = std::get_if<MarketDepthL2>(&message)) {
        // Both depth messages feed the same DepthItem queue.
        deliver(l2->req_id, DepthItem(std::move(l2->row)));
    } else if (auto* depth = std::get_if<MarketDepth>(&message)) {
        deliver(depth->req_id, DepthItem(depth->row));
    } else if (auto* trade = std::get_if<TickByTick>(&message)) {
        deliver(trade->req_id, TradeItem(std::move(trade->trade)));
    } else if (auto* size = std::get_if<TickSizeMessage>(&message)) {
        deliver(size->req_id, MarketDataItem(size->tick));
    } else if (auto* text = std::get_if<TickStringMessage>(&message)) {
        deliver(text->req_id, MarketDataItem(std::move(text->tick)));
    } else if (auto* price = std::get_if<TickPriceMessage>(&message)) {
        deliver(price->req_id, MarketDataItem(price->tick));
    } else if (auto* data = std::get_if<ContractData>(&message)) {
        deliver(data->req_id, DetailsItem(std::move(data->details)));
    } else if (auto* end = std::get_if<ContractDataEnd>(&message)) {
        std::shared_ptr<ItemQueue<DetailsItem>> queue;
        {
            std::lock_guard lock(mutex_);
            const auto it = entries_.find(end->req_id);
            // Erased under the lock, so a release afterwards finds nothing and sends no cancel for
            // a request TWS has finished.
            if (it != entries_.end()) {
                if (auto* q =
                        std::get_if<std::shared_ptr<ItemQueue<DetailsItem>>>(&it->second.queue)) {
                    queue = *q;
                    entries_.erase(it);
                }
            }
        }
        if (queue) {
            // The end record is queued before finish, so the consumer sees it as the last item.
            put(queue, DetailsItem(*end));
            queue->finish();
        }
    } else if (auto* error = std::get_if<ErrorMessage>(&message)) {
        dispatch_error(*error);
    }
}

void Connection::dispatch_error(const ErrorMessage& message) {
    auto log = log_target(kTargetTws);
    // A negative id concerns the connection, not a request: it is only logged.
    if (message.id < 0) {
        if (is_notice_code(message.code)) {
            log->info("TWS notice {}: {}", message.code, printable_text(message.message));
        } else {
            log->warn("TWS: {}", error_text(message.code, printable_text(message.message)));
        }
        return;
    }
    std::optional<AnyQueue> queue;
    bool ends = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(message.id);
        if (it != entries_.end()) {
            queue = it->second.queue;
            const bool details =
                std::holds_alternative<std::shared_ptr<ItemQueue<DetailsItem>>>(*queue);
            // For contract details every code that is not a notice ends the request; for streams
            // only the codes ends_request names do.
            ends = details ? !is_notice_code(message.code) : ends_request(message.code);
            if (ends) {
                // TWS serves the request no more: nothing to cancel.
                entries_.erase(it);
            }
        }
    }
    // A late error for a request already released or ended is only logged.
    if (!queue) {
        log->debug("TWS message for request {} that is not open: {}", message.id,
                   error_text(message.code, printable_text(message.message)));
        return;
    }
    const bool notice = is_notice_code(message.code);
    // Builds the notice or error as the item type of whichever queue the request has.
    const auto item = [&]<class Item>() {
        return notice ? Item(Notice{message.code, printable_text(message.message)})
                      : Item(request_error(message));
    };
    if (auto* depth = std::get_if<std::shared_ptr<ItemQueue<DepthItem>>>(&*queue)) {
        put(*depth, item.template operator()<DepthItem>());
        if (ends) {
            (*depth)->finish();
        }
    } else if (auto* trades = std::get_if<std::shared_ptr<ItemQueue<TradeItem>>>(&*queue)) {
        put(*trades, item.template operator()<TradeItem>());
        if (ends) {
            (*trades)->finish();
        }
    } else if (auto* ticks = std::get_if<std::shared_ptr<ItemQueue<MarketDataItem>>>(&*queue)) {
        put(*ticks, item.template operator()<MarketDataItem>());
        if (ends) {
            (*ticks)->finish();
        }
    } else if (auto* details = std::get_if<std::shared_ptr<ItemQueue<DetailsItem>>>(&*queue)) {
        // Notices for contract details are logged, not queued, since that queue takes records, an
        // end and errors.
        if (!ends) {
            log->debug("TWS notice for contract details request {}: {}", message.id,
                       printable_text(message.message));
            return;
        }
        put(*details, DetailsItem(request_error(message)));
        (*details)->finish();
    }
}

void Connection::end_all(const std::string& reason) {
    // Swapped out under the lock, so the queues are finished outside it and a request started
    // afterwards is refused by open_.
    std::unordered_map<std::int32_t, Entry> entries;
    bool ours = false;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        // closing_ tells a close this client asked for, logged at debug, from an unexpected end,
        // logged as a warning.
        ours = closing_;
        entries.swap(entries_);
    }
    // Cleared so a queue that end_all finished is not reached through the cache.
    cached_id_ = 0;
    cached_queue_ = {};
    auto log = log_target(kTargetTws);
    if (ours) {
        log->debug("TWS connection to {} closed (client_id={})", address_, client_id_);
    } else {
        log->warn("TWS connection to {} ended (client_id={}): {}", address_, client_id_,
                  printable_text(reason));
    }
    for (auto& [id, entry] : entries) {
        std::visit([](auto& queue) { queue->finish(); }, entry.queue);
    }
    shutdown_socket();
}

void Connection::queue_bytes_locked(std::string_view frame) {
    // The caller holds mutex_. writing_ lets only one write chain run; posting starts it on the
    // strand instead of on the calling task.
    outgoing_.append(frame);
    if (!writing_) {
        writing_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
    }
}

bool Connection::start_request(std::int32_t req_id, Entry entry, std::string frame) {
    std::lock_guard lock(mutex_);
    // Refused once closed or closing, so no entry is added that end_all would not finish.
    if (!open_ || closing_) {
        return false;
    }
    // Registered before the frame is queued, so TWS's first reply finds the entry.
    entries_.emplace(req_id, std::move(entry));
    queue_bytes_locked(frame);
    return true;
}

void Connection::release(std::int32_t req_id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(req_id);
    // An entry TWS already ended, or end_all removed, needs no cancel.
    if (it == entries_.end()) {
        return;
    }
    const std::string cancel = std::move(it->second.cancel_frame);
    entries_.erase(it);
    // An empty cancel frame means the request has nothing to cancel; nothing is sent once the
    // connection is closing.
    if (open_ && !closing_ && !cancel.empty()) {
        queue_bytes_locked(cancel);
    }
}

void Connection::write_next() {
    {
        std::lock_guard lock(mutex_);
        if (outgoing_.empty()) {
            writing_ = false;
            // The last bytes are out, so a close waiting for them can shut the socket now.
            if (closing_) {
                // The last bytes are out: now the connection may go.
                asio::post(strand_, [self = shared_from_this()] { self->shutdown_socket(); });
            }
            return;
        }
        // New frames keep going to outgoing_ while in_flight_, which the write reads from, stays
        // untouched until it completes.
        in_flight_.clear();
        in_flight_.swap(outgoing_);
    }
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                          // A failed write drops every pending frame; shutting the socket makes
                          // the reader end the requests.
                          if (error) {
                              {
                                  std::lock_guard lock(self->mutex_);
                                  self->writing_ = false;
                                  self->outgoing_.clear();
                              }
                              // The reader sees the closed socket and ends every request.
                              self->shutdown_socket();
                              return;
                          }
                          // Loops until outgoing_ is empty, sending whatever piled up during the
                          // last write in one go.
                          self->write_next();
                      });
}

void Connection::close() {
    std::lock_guard lock(mutex_);
    // A second close does nothing.
    if (closing_) {
        return;
    }
    closing_ = true;
    // With a write in progress, write_next shuts the socket once outgoing_ has drained.
    if (!writing_) {
        asio::post(strand_, [self = shared_from_this()] { self->shutdown_socket(); });
    }
}

void Connection::shutdown_socket() {
    boost::system::error_code ignored;
    // May run more than once, through close, end_all and a failed write; the socket is only shut
    // while open, but the closed signal is sent each time.
    if (socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    closed_tx_.send(true);
}

}  // namespace tessary::tws
