#include "scripted_tws_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "wait.hpp"

namespace tessary {

namespace {

using namespace std::string_literals;

// Loops because read may return fewer bytes than asked. It returns false on end of stream or
// error, leaving `out` sized n with zeros after whatever arrived.
bool read_exactly(int fd, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const auto r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool read_frame(int fd, std::string& payload) {
    std::string header;
    if (!read_exactly(fd, header, 4)) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    // Header bytes 00 00 01 02 give 258, so 258 payload bytes are read next.
    const std::size_t length =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    return read_exactly(fd, payload, length);
}

// Leaves 0 for a missing field, a non-numeric one or an int32 overflow; from_chars stops at the
// first non-digit, so "12abc" gives 12.
std::int32_t number(const std::vector<std::string>& fields, std::size_t at) {
    std::int32_t value = 0;
    if (at < fields.size()) {
        std::from_chars(fields[at].data(), fields[at].data() + fields[at].size(), value);
    }
    return value;
}

}  // namespace

// Each char cast keeps only the low 8 bits of its shift, so 258 becomes the bytes 0, 0, 1, 2,
// which is the inverse of read_frame.
std::string tws_length(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

std::string tws_frame(const std::string& payload) {
    return tws_length(static_cast<std::uint32_t>(payload.size())) + payload;
}

// For {"9", "1", "1"} the payload is "9\0" "1\0" "1\0", six bytes, framed with length 6.
std::string tws_message(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& field : fields) {
        payload += field;
        payload.push_back('\0');
    }
    return tws_frame(payload);
}

// A trailing NUL adds no empty field: "a\0b\0" gives {a, b}, while "a\0\0" gives {a, ""}, and an
// empty payload gives no fields.
std::vector<std::string> tws_fields(const std::string& payload) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        const auto nul = payload.find('\0', start);
        if (nul == std::string::npos) {
            fields.push_back(payload.substr(start));
            break;
        }
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

struct ScriptedTwsPeer::Connection {
    int fd = -1;
    std::mutex write_mutex;
    bool open = true;  // guarded by the peer's mutex
    std::int32_t client_id = 0;
    bool session = false;
    std::thread thread;

    // Stops quietly on a send error or a closed peer. MSG_NOSIGNAL keeps a send to a closed socket
    // from raising SIGPIPE.
    void write_all(const std::string& bytes) {
        std::lock_guard lock(write_mutex);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(w);
        }
    }
};

ScriptedTwsPeer::ScriptedTwsPeer(Handler on_request, std::string hello)
    : on_request_(std::move(on_request)),
      hello_(hello.empty() ? tws_message({"178", "20240102 09:30:00 UTC"}) : std::move(hello)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, and getsockname then reads back which port
    // it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so accept_loop only runs once listener_ and port_ are set.
    acceptor_ = std::make_unique<std::thread>([this] { accept_loop(); });
}

ScriptedTwsPeer::~ScriptedTwsPeer() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        connections = connections_;
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_->join();
    ::close(listener_);
    for (auto& connection : connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        connection->thread.join();
        ::close(connection->fd);
    }
}

std::string ScriptedTwsPeer::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ScriptedTwsPeer::accept_loop() {
    for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(connection);
        // The thread is assigned while mutex_ is held, so the destructor, which copies the list
        // under the same lock, never joins an unassigned thread.
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

void ScriptedTwsPeer::serve(const std::shared_ptr<Connection>& connection) {
    const int fd = connection->fd;
    std::string bytes;
    // The first 4 bytes are the prefix and the framed message after it is the version range; both
    // are read and discarded.
    bool ok = read_exactly(fd, bytes, 4) && read_frame(fd, bytes);  // "API\0", version range
    if (ok) {
        connection->write_all(hello_);
        ok = read_frame(fd, bytes);  // startApi: 71, 2, client id, capabilities
    }
    if (ok) {
        const std::int32_t id = number(tws_fields(bytes), 2);
        // Only other connections that finished the handshake and are still open count, so an id
        // from a closed or refused connection can be used again.
        const auto taken_now = [&] {
            std::lock_guard lock(mutex_);
            return std::any_of(connections_.begin(), connections_.end(), [&](const auto& other) {
                return other != connection && other->session && other->open &&
                       other->client_id == id;
            });
        };
        // The id counts as taken only when wait_until reports that it did not come free within
        // clash_grace_.
        const bool taken = !wait_until([&] { return !taken_now(); }, clash_grace_);
        if (taken) {
            connection->write_all(
                tws_message({"4", "2", "-1", "326",
                             "Unable to connect as the client id is already in use. Retry with a "
                             "unique client id.",
                             ""}));
            // A refused connection never becomes a session and skips the request loop, going
            // straight to the drain.
            ok = false;
        } else {
            connection->write_all(tws_message({"9", "1", "1"}));
            std::lock_guard lock(mutex_);
            connection->client_id = id;
            connection->session = true;
            // session_ids_ keeps the id after the connection closes, so sessions() counts every
            // session ever made.
            session_ids_.push_back(id);
            newest_ = connection;
        }
    }
    // A request is recorded before the handler runs, so requests() lists it even when nothing is
    // answered.
    while (ok && read_frame(fd, bytes)) {
        PeerRequest request;
        request.fields = tws_fields(bytes);
        request.message_id = number(request.fields, 0);
        // Tick-by-tick requests and their cancellations carry no version field.
        const bool no_version = request.message_id == 97 || request.message_id == 98;
        // Other messages have a version field after the message id, which puts req_id in field 2.
        request.req_id = number(request.fields, no_version ? 1 : 2);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (on_request_) {
            // The handler runs on this connection's thread without mutex_ held, so several
            // connections may call it at once.
            const std::string answer = on_request_(request);
            if (!answer.empty()) {
                connection->write_all(answer);
            }
        }
    }
    // Drain until the client closes: the close is what the tests watch for.
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    std::lock_guard lock(mutex_);
    // open is cleared only once the client has closed or the destructor shut the socket, and only
    // then does open_sessions() drop.
    connection->open = false;
}

void ScriptedTwsPeer::push(const std::string& bytes) {
    std::shared_ptr<Connection> target;
    {
        std::lock_guard lock(mutex_);
        // Copying the shared_ptr under the lock lets the write run outside mutex_ while keeping
        // the connection alive.
        target = newest_;
    }
    if (target) {
        target->write_all(bytes);
    }
}

std::size_t ScriptedTwsPeer::sessions() const {
    std::lock_guard lock(mutex_);
    return session_ids_.size();
}

std::size_t ScriptedTwsPeer::open_sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(),
        [](const auto& connection) { return connection->session && connection->open; }));
}

std::vector<std::int32_t> ScriptedTwsPeer::session_ids() const {
    std::lock_guard lock(mutex_);
    return session_ids_;
}

std::vector<PeerRequest> ScriptedTwsPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tessary
