// The connection loop: the listener, poll(2) over every connection, the handshake and
// startApi, and writing with bounded buffers.
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.hpp"
#include "connection.hpp"
#include "error_texts.hpp"
#include "requests.hpp"

namespace tws_sim {

namespace {

// How long a half-closed connection waits for the peer to close before the server closes it.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Each event becomes one flushed stdout line, so a process reading the output sees it at once.
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)), contracts_(std::make_unique<Contracts>(options_.symbols)) {}

// Dead connections already hold -1, so only descriptors still open are closed.
Server::~Server() {
    for (auto& [id, c] : connections_) {
        if (c->fd >= 0) {
            ::close(c->fd);
        }
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

bool Server::listen(std::string& error) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // SO_REUSEADDR lets a restarted simulator bind a port that still has connections in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose. getsockname below reads the real port back, and that port is
    // the one printed.
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.bind.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.bind;
        return false;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        error = "cannot listen on " + options_.bind + ":" + std::to_string(options_.port) + ": " +
                std::strerror(errno);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    print_line("listening tws " + options_.bind + ":" + std::to_string(ntohs(address.sin_port)));
    return true;
}

void Server::event(const Connection& c, const std::string& text) {
    print_line(text + " conn=" + std::to_string(c.id));
}

// Each pass rebuilds the poll set: slot 0 is the listener and slot i + 1 is polled[i]. POLLOUT is
// requested only while output is queued. Dead connections are erased only at the end of a pass, so
// the pointers in polled stay valid throughout it.
void Server::run(const volatile std::sig_atomic_t& stop) {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!stop) {
        fds.clear();
        polled.clear();
        fds.push_back({listener_, POLLIN, 0});
        for (auto& [id, c] : connections_) {
            short events = POLLIN;
            if (c->backlog() > 0) {
                events |= POLLOUT;
            }
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout_ms());
        // EINTR from a signal falls through to the stop check instead of ending the loop.
        if (ready < 0 && errno != EINTR) {
            std::perror("tws-sim: poll");
            return;
        }
        if (stop) {
            break;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                // Connections accepted here are not in polled for this pass. They still get
                // produce and flush below, and are polled on the next pass.
                accept_all();
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Connection& c = *polled[i];
                // A connection can die earlier in the same pass, for example when client_id_in_use
                // reads from it on behalf of another connection.
                if (c.dead) {
                    continue;
                }
                if (fds[i + 1].revents & POLLOUT) {
                    flush(c);
                }
                // POLLHUP and POLLERR also go to read_from, whose recv then reports the end or
                // error and retires the connection.
                if (!c.dead && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    read_from(c);
                }
            }
        }
        const auto now = Clock::now();
        // Production and flushing run on every pass, not only when poll reports readiness, so
        // timed streams advance on timeouts.
        for (auto& [id, c] : connections_) {
            if (!c->dead) {
                produce(*c);
            }
            if (!c->dead) {
                flush(*c);
            }
            // The peer never closed its side within kDrainTime, so the half-closed socket is now
            // closed from this end.
            if (!c->dead && c->write_shut && now >= c->drain_deadline) {
                ::close(c->fd);
                c->fd = -1;
                c->dead = true;
            }
        }
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second->dead) {
                if (it->second->fd >= 0) {
                    ::close(it->second->fd);
                }
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The default wait is 1 s. It shrinks to the nearest drain deadline and, when the rate is
// positive, to the earliest next_due of a live stream whose connection has backlog under
// kRateLimitedBacklog. With rate 0 or below, any live stream whose connection has backlog under
// kUnlimitedBacklog returns 0 at once. Streams on connections that are not ready, or are stalled
// or closing, do not count. A deadline already past clamps to 0.
int Server::poll_timeout_ms() const {
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const auto& [id, c] : connections_) {
        if (c->write_shut) {
            // Rounding up turns a remaining 0.3 ms into 1 ms rather than a zero-wait poll.
            timeout = std::min(
                timeout, std::chrono::ceil<std::chrono::milliseconds>(c->drain_deadline - now));
        }
        if (c->state != Connection::State::ready || c->stalled || c->closing) {
            continue;
        }
        for (const auto& [req_id, s] : c->streams) {
            if (s->ended) {
                continue;
            }
            if (options_.rate <= 0) {
                if (c->backlog() < kUnlimitedBacklog) {
                    return 0;
                }
                continue;
            }
            if (c->backlog() < kRateLimitedBacklog) {
                timeout = std::min(timeout,
                                   std::chrono::ceil<std::chrono::milliseconds>(s->next_due - now));
            }
        }
    }
    return static_cast<int>(std::max<long long>(timeout.count(), 0));
}

void Server::accept_all() {
    // Accepts until accept4 fails, which for the non-blocking listener includes an empty queue.
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // TCP_NODELAY sends each small frame without Nagle batching.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = next_connection_id_++;
        // The host text stays "?" if inet_ntop fails.
        char host[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        event(*c, std::string("accept peer=") + host + ":" + std::to_string(ntohs(peer.sin_port)));
        connections_.emplace(c->id, std::move(c));
    }
}

void Server::read_from(Connection& c) {
    char chunk[65536];
    // A bounded amount per turn, so one busy client cannot starve the others.
    for (int turn = 0; turn < 16 && !c.dead; ++turn) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // A return of 0 is the peer's orderly close. A closing connection was waiting for it and
        // is closed without a second disconnect line; any other connection is dropped with reason
        // peer.
        if (n <= 0) {
            if (c.closing) {
                ::close(c.fd);
                c.fd = -1;
                c.dead = true;
            } else {
                drop(c, "peer");
            }
            return;
        }
        if (c.closing) {
            continue;  // a refused or closing connection: the rest is not read
        }
        c.reader.feed(chunk, static_cast<std::size_t>(n));
        // The state can change inside this loop from handshake to await_start, so later frames in
        // the same chunk go to the frame parser.
        while (!c.closing && !c.dead) {
            const ReadResult result = c.state == Connection::State::handshake
                                          ? c.reader.next_handshake()
                                          : c.reader.next_frame();
            if (result.kind == ReadResult::Kind::need_more) {
                break;
            }
            if (result.kind == ReadResult::Kind::error) {
                event(c, std::string("malformed ") +
                             (c.state == Connection::State::handshake ? "handshake " : "frame ") +
                             result.error);
                begin_close(c, "malformed");
                break;
            }
            if (c.state == Connection::State::handshake) {
                handle_handshake(c, result.fields.front());
            } else {
                handle_frame(c, result.fields);
            }
        }
    }
}

void Server::handle_handshake(Connection& c, const std::string& text) {
    // Precedence: a redirect beats everything, then force_version overrides negotiation even below
    // min_version. Otherwise the answer is the lower of the two maxima: a client offering up to
    // 187 against a max of 178 gets 178, and a client whose max is 90 against a min of 100 is
    // refused.
    const auto range = parse_version_text(text);
    if (!range) {
        event(c, "malformed handshake reason=bad-version-text text=" + escape_value(text));
        begin_close(c, "malformed");
        return;
    }
    event(c, "handshake min_version=" + std::to_string(range->min) + " max_version=" +
                 std::to_string(range->max) + " options=" + escape_value(range->options));
    if (!options_.redirect.empty()) {
        // A redirect answers with version -1 followed by the target.
        send(c, frame_of({"-1", options_.redirect}));
        event(c, "redirect to=" + escape_value(options_.redirect));
        begin_close(c, "redirect");
        return;
    }
    int answer = std::min(range->max, options_.max_version);
    if (options_.force_version) {
        answer = *options_.force_version;
    } else if (range->max < options_.min_version) {
        event(c, "refused version max_version=" + std::to_string(range->max) +
                     " min_supported=" + std::to_string(options_.min_version));
        begin_close(c, "version");
        return;
    }
    c.version = answer;
    const std::string time = connection_time_text();
    send(c, frame_of({std::to_string(answer), time}));
    event(c, "version answer=" + std::to_string(answer) + " time=" + escape_value(time));
    // From here only startApi is accepted; other known requests are logged as before-start-api.
    c.state = Connection::State::await_start;
}

bool Server::client_id_in_use(Connection& asking, long long id) {
    // Ids in used_ids count as held even though no connection holds them.
    if (options_.used_ids.count(id)) {
        return true;
    }
    for (auto& [conn_id, other] : connections_) {
        // Only the first live, non-closing holder is examined; reading from it may mark it dead or
        // closing, after which the search goes on.
        if (other.get() == &asking || other->dead || other->closing || other->client_id != id) {
            continue;
        }
        // The holder may have closed already with its end still unread here (its cancellations
        // come first): read what it sent before deciding.
        read_from(*other);
        if (!other->dead && !other->closing) {
            return true;
        }
    }
    return false;
}

void Server::handle_frame(Connection& c, const std::vector<std::string>& fields) {
    // Check order: an unknown id is only logged. A wrong field count is logged and answered with
    // 320, but the connection stays open. startApi, the only shape without a kind, is handled in
    // any state. Every other request needs a ready connection that is not stalled.
    const RequestShape* found = find_request(fields[0]);
    if (!found) {
        std::string line = "request unknown msg_id=" + escape_value(fields[0]);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            line += " f" + std::to_string(i) + "=" + escape_value(fields[i]);
        }
        event(c, line);
        return;
    }
    const RequestShape& shape = *found;
    if (fields.size() != shape.fields.size() + 1) {
        std::string line = "malformed " + shape.name +
                           " reason=field-count fields=" + std::to_string(fields.size() - 1) +
                           " expected=" + std::to_string(shape.fields.size());
        for (std::size_t i = 1; i < fields.size(); ++i) {
            line += " f" + std::to_string(i) + "=" + escape_value(fields[i]);
        }
        event(c, line);
        send_error(c, -1, 320, default_text(320, -1));
        return;
    }
    std::string line = std::string(shape.cancel ? "cancel " : "request ") + shape.name;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        line += " " + shape.fields[i] + "=" + escape_value(fields[i + 1]);
    }
    event(c, line);
    if (!shape.kind) {
        handle_start_api(c, fields);
        return;
    }
    if (c.state != Connection::State::ready) {
        event(c, "malformed " + shape.name + " reason=before-start-api");
        return;
    }
    if (c.stalled) {
        return;  // a stalled session answers nothing
    }
    handle_request(c, shape, fields);
}

void Server::handle_start_api(Connection& c, const std::vector<std::string>& fields) {
    if (c.state == Connection::State::ready) {
        event(c, "malformed startApi reason=repeated");
        return;
    }
    // Field 2 is client_id, after the version at field 1. Empty text is refused explicitly.
    const auto id = parse_integer(fields[2]);
    if (!id || fields[2].empty()) {
        event(c, "malformed startApi reason=bad-integer field=client_id");
        send_error(c, -1, 320, default_text(320, -1));
        begin_close(c, "malformed");
        return;
    }
    // close_on_start takes effect before the duplicate-id check, so no 326 is sent.
    if (options_.close_on_start) {
        begin_close(c, "close-on-start");
        return;
    }
    if (client_id_in_use(c, *id)) {
        send_error(c, -1, 326, default_text(326, -1));
        event(c, "refused client_id=" + std::to_string(*id) + " code=326");
        begin_close(c, "refused");
        return;
    }
    // Once ready, the client receives managed accounts (message 15) and the next valid id (message
    // 9), with notices 2104, 2106 and 2158 placed before or after them as notices_first says.
    c.client_id = *id;
    c.state = Connection::State::ready;
    event(c, "connect client_id=" + std::to_string(*id) + " version=" + std::to_string(c.version));
    const auto notices = [&] {
        send_error(c, -1, 2104, default_text(2104, -1));
        send_error(c, -1, 2106, default_text(2106, -1));
        send_error(c, -1, 2158, default_text(2158, -1));
    };
    if (options_.notices_first) {
        notices();
    }
    send(c, FrameWriter().add("15").add("1").add(options_.accounts).finish());
    send(c, FrameWriter().add("9").add("1").add(options_.next_valid_id).finish());
    if (!options_.notices_first) {
        notices();
    }
}

// The layout depends on the negotiated version. Version 178 gives 4, 2, id, code, text, then an
// empty field. Version 194 drops the "2" and adds a millisecond timestamp after the empty field.
void Server::send_error(Connection& c, long long id, int code, const std::string& text) {
    FrameWriter w;
    w.add("4");
    if (c.version < 194) {
        w.add("2");
    }
    w.add(id).add(code).add(text);
    if (c.version >= 166) {
        w.add("");
    }
    if (c.version >= 194) {
        w.add(unix_millis());
    }
    send(c, w.finish());
    event(c, "sent error id=" + std::to_string(id) + " code=" + std::to_string(code));
}

// Output is only queued here; flush writes it. Frames for dead, half-closed or stalled connections
// are discarded. A fully sent buffer is reset first so it does not grow without bound.
void Server::send(Connection& c, std::string frame) {
    if (c.dead || c.write_shut || c.stalled) {
        return;
    }
    if (c.out_offset == c.out.size()) {
        c.out.clear();
        c.out_offset = 0;
    }
    c.out += frame;
}

void Server::flush(Connection& c) {
    // A partial write advances out_offset, and the rest waits for the next POLLOUT or pass.
    while (c.backlog() > 0) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_offset, c.backlog(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // MSG_NOSIGNAL turns a broken pipe into an EPIPE error here instead of a SIGPIPE.
        if (n < 0) {
            if (c.closing) {
                ::close(c.fd);
                c.fd = -1;
                c.dead = true;
            } else {
                drop(c, "write-error");
            }
            return;
        }
        c.out_offset += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_offset = 0;
    if (c.closing && !c.write_shut) {
        // Half-close and read on until the peer closes: closing with unread input would reset
        // the connection and could destroy the last messages (a 326) before the client reads
        // them.
        ::shutdown(c.fd, SHUT_WR);
        c.write_shut = true;
        c.drain_deadline = Clock::now() + kDrainTime;
    }
}

// Repeated calls do nothing. Streams are ended and their pending data cleared so nothing new is
// produced, but frames already queued are still written, and the half-close in flush comes only
// after they are out.
void Server::begin_close(Connection& c, const std::string& reason) {
    if (c.closing || c.dead) {
        return;
    }
    c.closing = true;
    for (auto& [req_id, s] : c.streams) {
        s->ended = true;
        s->pending.clear();
    }
    event(c, "disconnect client_id=" +
                 (c.client_id ? std::to_string(*c.client_id) : std::string("none")) +
                 " reason=" + reason);
    flush(c);
}

// Closes at once and discards any unsent output. It logs the same disconnect line that begin_close
// does.
void Server::drop(Connection& c, const std::string& reason) {
    if (c.dead) {
        return;
    }
    event(c, "disconnect client_id=" +
                 (c.client_id ? std::to_string(*c.client_id) : std::string("none")) +
                 " reason=" + reason);
    ::close(c.fd);
    c.fd = -1;
    c.dead = true;
}

}  // namespace tws_sim
