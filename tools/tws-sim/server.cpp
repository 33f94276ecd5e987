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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>

#include "codec.hpp"
#include "contracts.hpp"
#include "market.hpp"

namespace tws_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Stream output stops while this much is unsent: a client that does not read costs bounded
// memory, and a fast client at rate 0 gets batches large enough to measure.
constexpr std::size_t kRateLimitedBacklog = 4 << 20;
constexpr std::size_t kUnlimitedBacklog = 256 << 10;
constexpr auto kDrainTime = std::chrono::seconds(2);

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string decimal_text(double value) {
    char text[32];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.10g", value);
    }
    return text;
}

std::string price_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

long long unix_seconds() {
    return static_cast<long long>(std::time(nullptr));
}

long long unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string connection_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S UTC", &tm);
    return text;
}

std::string default_text(int code, long long id) {
    switch (code) {
        case 200:
            return "No security definition has been found for the request";
        case 309:
            return "Max number (3) of market depth requests has been reached";
        case 310:
            return "Can't find the subscribed market depth with tickerId:" + std::to_string(id);
        case 316:
            return "Market depth data has been HALTED. Please re-subscribe.";
        case 317:
            return "Market depth data has been RESET. Please empty deep book contents before "
                   "applying any new entries.";
        case 320:
            return "Error reading request. Unable to parse data.";
        case 321:
            return "Error validating request.";
        case 322:
            return "Error processing request. Duplicate ticker id";
        case 326:
            return "Unable to connect as the client id is already in use. Retry with a unique "
                   "client id.";
        case 354:
            return "Requested market data is not subscribed.";
        case 10089:
            return "Requested market data requires additional subscription for API.";
        case 10167:
            return "Requested market data is not subscribed. Displaying delayed market data.";
        case 10189:
            return "Failed to request tick-by-tick data.";
        case 2104:
            return "Market data farm connection is OK:usfarm";
        case 2106:
            return "HMDS data farm connection is OK:ushmds";
        case 2158:
            return "Sec-def data farm connection is OK:secdefnj";
        default:
            return "Simulated error " + std::to_string(code);
    }
}

// The names of the fields after the message id, per request.
const std::vector<std::string> kContractFields = {
    "con_id",           "symbol",   "sec_type",     "last_trade_date",
    "strike",           "right",    "multiplier",   "exchange",
    "primary_exchange", "currency", "local_symbol", "trading_class"};

std::vector<std::string> with_contract(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
    head.insert(head.end(), kContractFields.begin(), kContractFields.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct RequestShape {
    std::string name;
    bool cancel;
    std::vector<std::string> fields;
};

const std::map<std::string, RequestShape>& request_shapes() {
    static const std::map<std::string, RequestShape> shapes = {
        {"71", {"startApi", false, {"version", "client_id", "capabilities"}}},
        {"1",
         {"reqMktData", false,
          with_contract({"version", "req_id"}, {"delta_neutral", "generic_ticks", "snapshot",
                                                "regulatory_snapshot", "options"})}},
        {"2", {"cancelMktData", true, {"version", "req_id"}}},
        {"9",
         {"reqContractDetails", false,
          with_contract({"version", "req_id"},
                        {"include_expired", "sec_id_type", "sec_id", "issuer_id"})}},
        {"10",
         {"reqMktDepth", false,
          with_contract({"version", "req_id"}, {"rows", "smart_depth", "options"})}},
        {"11", {"cancelMktDepth", true, {"version", "req_id", "smart_depth"}}},
        {"97",
         {"reqTickByTickData", false,
          with_contract({"req_id"}, {"tick_type", "number_of_ticks", "ignore_size"})}},
        {"98", {"cancelTickByTickData", true, {"req_id"}}},
    };
    return shapes;
}

// The field named `name` of a request whose shape matched.
const std::string& field(const RequestShape& shape, const std::vector<std::string>& fields,
                         const std::string& name) {
    const auto it = std::find(shape.fields.begin(), shape.fields.end(), name);
    return fields[static_cast<std::size_t>(it - shape.fields.begin()) + 1];
}

std::uint64_t symbol_hash(const std::string& symbol) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : symbol) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

}  // namespace

class Server::Contracts : public ContractTable {
  public:
    using ContractTable::ContractTable;
};

struct Server::Stream {
    std::string kind;  // depth, trades, volume
    long long req_id = 0;
    std::shared_ptr<Market> market;
    std::unique_ptr<DepthBook> book;
    bool smart_depth = true;
    std::string tick_type;
    bool rt_volume = false;
    double total_volume = 0;
    double vwap = 0;
    long long sent = 0;
    const FaultRule* end_rule = nullptr;
    Clock::time_point next_due;
    std::deque<std::string> pending;
    bool ended = false;
};

struct Server::Connection {
    int fd = -1;
    int id = 0;
    enum class State { handshake, await_start, ready } state = State::handshake;
    FrameReader reader;
    int version = 0;
    std::optional<long long> client_id;
    std::string out;
    std::size_t out_offset = 0;
    std::map<long long, std::unique_ptr<Stream>> streams;
    std::map<std::string, std::shared_ptr<Market>> markets;
    long long data_sent = 0;
    bool stalled = false;
    bool closing = false;     // no more input handled; flush, then half-close
    bool write_shut = false;  // half-closed; reading until the peer closes or the deadline
    Clock::time_point drain_deadline;
    bool dead = false;

    std::size_t backlog() const { return out.size() - out_offset; }
};

std::optional<FaultRule> parse_fault_rule(const std::string& text, bool with_count,
                                          std::string& error) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // TEXT is the rest of the switch and may hold colons itself.
    const std::size_t fixed = with_count ? 3 : 2;
    while (parts.size() < fixed) {
        const auto colon = text.find(':', start);
        if (colon == std::string::npos) {
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(text.substr(start));
    FaultRule rule;
    rule.kind = parts[0];
    static const std::set<std::string> kinds = {"depth", "trades", "volume", "contract"};
    if (!kinds.count(rule.kind) || (with_count && rule.kind == "contract")) {
        error = "unknown kind in '" + text + "'";
        return std::nullopt;
    }
    std::size_t next = 1;
    if (with_count) {
        const auto n = parts.size() > 1 ? parse_integer(parts[1]) : std::nullopt;
        if (!n || *n <= 0) {
            error = "expected KIND:N[:CODE[:TEXT]] with N > 0 in '" + text + "'";
            return std::nullopt;
        }
        rule.after = *n;
        next = 2;
    }
    if (parts.size() > next && !parts[next].empty()) {
        const auto code = parse_integer(parts[next]);
        if (!code) {
            error = "bad code in '" + text + "'";
            return std::nullopt;
        }
        rule.code = static_cast<int>(*code);
    } else if (!with_count) {
        error = "expected KIND:CODE[:TEXT] in '" + text + "'";
        return std::nullopt;
    }
    if (parts.size() > next + 1) {
        rule.text = parts[next + 1];
    }
    return rule;
}

Server::Server(Options options)
    : options_(std::move(options)), contracts_(std::make_unique<Contracts>(options_.symbols)) {}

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
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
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
        if (ready < 0 && errno != EINTR) {
            std::perror("tws-sim: poll");
            return;
        }
        if (stop) {
            break;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                accept_all();
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Connection& c = *polled[i];
                if (c.dead) {
                    continue;
                }
                if (fds[i + 1].revents & POLLOUT) {
                    flush(c);
                }
                if (!c.dead && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    read_from(c);
                }
            }
        }
        const auto now = Clock::now();
        for (auto& [id, c] : connections_) {
            if (!c->dead) {
                produce(*c);
            }
            if (!c->dead) {
                flush(*c);
            }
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

int Server::poll_timeout_ms() const {
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const auto& [id, c] : connections_) {
        if (c->write_shut) {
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
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = next_connection_id_++;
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
    const auto range = parse_version_text(text);
    if (!range) {
        event(c, "malformed handshake reason=bad-version-text text=" + escape_value(text));
        begin_close(c, "malformed");
        return;
    }
    event(c, "handshake min_version=" + std::to_string(range->min) + " max_version=" +
                 std::to_string(range->max) + " options=" + escape_value(range->options));
    if (!options_.redirect.empty()) {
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
    c.state = Connection::State::await_start;
}

bool Server::client_id_in_use(Connection& asking, long long id) {
    if (options_.used_ids.count(id)) {
        return true;
    }
    for (auto& [conn_id, other] : connections_) {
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
    const auto& shapes = request_shapes();
    const auto shape_it = shapes.find(fields[0]);
    if (shape_it == shapes.end()) {
        std::string line = "request unknown msg_id=" + escape_value(fields[0]);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            line += " f" + std::to_string(i) + "=" + escape_value(fields[i]);
        }
        event(c, line);
        return;
    }
    const RequestShape& shape = shape_it->second;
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
    if (fields[0] == "71") {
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
    handle_request(c, fields);
}

void Server::handle_start_api(Connection& c, const std::vector<std::string>& fields) {
    if (c.state == Connection::State::ready) {
        event(c, "malformed startApi reason=repeated");
        return;
    }
    const auto id = parse_integer(fields[2]);
    if (!id || fields[2].empty()) {
        event(c, "malformed startApi reason=bad-integer field=client_id");
        send_error(c, -1, 320, default_text(320, -1));
        begin_close(c, "malformed");
        return;
    }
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

void Server::handle_request(Connection& c, const std::vector<std::string>& fields) {
    const RequestShape& shape = request_shapes().at(fields[0]);
    const auto req_id = parse_integer(field(shape, fields, "req_id"));
    if (!req_id || field(shape, fields, "req_id").empty()) {
        event(c, "malformed " + shape.name + " reason=bad-integer field=req_id");
        send_error(c, -1, 320, default_text(320, -1));
        return;
    }
    static const std::map<std::string, std::string> kinds = {
        {"1", "volume"},  {"2", "volume"},  {"10", "depth"},  {"11", "depth"},
        {"97", "trades"}, {"98", "trades"}, {"9", "contract"}};
    const std::string& kind = kinds.at(fields[0]);
    if (shape.cancel) {
        cancel_stream(c, kind, *req_id, fields);
        return;
    }
    const bool duplicate = c.streams.count(*req_id) > 0;
    if (duplicate) {
        send_error(c, *req_id, 322, default_text(322, *req_id));
        return;
    }
    for (const auto& rule : options_.notice_for) {
        if (rule.kind == kind) {
            send_error(c, *req_id, *rule.code,
                       rule.text.empty() ? default_text(*rule.code, *req_id) : rule.text);
        }
    }
    for (const auto& rule : options_.error_for) {
        if (rule.kind == kind) {
            send_error(c, *req_id, *rule.code,
                       rule.text.empty() ? default_text(*rule.code, *req_id) : rule.text);
            return;
        }
    }
    if (kind == "contract") {
        send_contract_details(c, *req_id, field(shape, fields, "symbol"),
                              field(shape, fields, "sec_type"));
        return;
    }
    start_stream(c, kind, *req_id, fields);
}

void Server::send_contract_details(Connection& c, long long req_id, const std::string& symbol,
                                   const std::string& sec_type) {
    const ContractInfo* info = sec_type == "STK" ? contracts_->find(symbol) : nullptr;
    if (!info) {
        send_error(c, req_id, 200, default_text(200, req_id));
        return;
    }
    const int records = options_.two_contract_records ? 2 : 1;
    for (int record = 0; record < records; ++record) {
        FrameWriter writer;
        writer.add("10");
        for (const auto& f : contract_data_fields(*info, req_id, c.version, record)) {
            writer.add(f);
        }
        send(c, writer.finish());
    }
    send(c, FrameWriter().add("52").add("1").add(req_id).finish());
    event(c,
          "sent contract req_id=" + std::to_string(req_id) + " records=" + std::to_string(records));
}

void Server::start_stream(Connection& c, const std::string& kind, long long req_id,
                          const std::vector<std::string>& fields) {
    const RequestShape& shape = request_shapes().at(fields[0]);
    const std::string& symbol = field(shape, fields, "symbol");
    const ContractInfo* info =
        field(shape, fields, "sec_type") == "STK" ? contracts_->find(symbol) : nullptr;
    if (!info) {
        send_error(c, req_id, 200, default_text(200, req_id));
        return;
    }
    auto s = std::make_unique<Stream>();
    s->kind = kind;
    s->req_id = req_id;
    if (kind == "depth") {
        if (options_.refuse_depth) {
            send_error(c, req_id, 309, default_text(309, req_id));
            return;
        }
        const auto depth_streams =
            std::count_if(c.streams.begin(), c.streams.end(),
                          [](const auto& entry) { return entry.second->kind == "depth"; });
        if (depth_streams >= 3) {
            send_error(c, req_id, 309, default_text(309, req_id));
            return;
        }
        const auto rows = parse_integer(field(shape, fields, "rows"));
        if (!rows || *rows <= 0) {
            event(c, "malformed reqMktDepth reason=bad-integer field=rows");
            send_error(c, req_id, 321, default_text(321, req_id));
            return;
        }
        s->smart_depth = field(shape, fields, "smart_depth") == "1";
    } else if (kind == "trades") {
        static const std::set<std::string> types = {"Last", "AllLast", "BidAsk", "MidPoint"};
        s->tick_type = field(shape, fields, "tick_type");
        if (!types.count(s->tick_type)) {
            send_error(c, req_id, 10189,
                       default_text(10189, req_id) + " Invalid tick type: " + s->tick_type);
            return;
        }
    } else {
        const std::string& ticks = field(shape, fields, "generic_ticks");
        std::size_t start = 0;
        while (start <= ticks.size()) {
            const auto comma = std::min(ticks.find(',', start), ticks.size());
            if (ticks.substr(start, comma - start) == "233") {
                s->rt_volume = true;
            }
            start = comma + 1;
        }
    }
    auto& market = c.markets[symbol];
    if (!market) {
        market = std::make_shared<Market>(
            options_.seed ^ symbol_hash(symbol) ^ (static_cast<std::uint64_t>(c.id) << 32),
            info->start_price, options_.fractional_sizes);
    }
    s->market = market;
    s->vwap = info->start_price;
    s->total_volume = 100000 + market->uniform(0, 50000);
    for (const auto& rule : options_.end_stream) {
        if (rule.kind == kind) {
            s->end_rule = &rule;
        }
    }
    s->next_due = Clock::now();
    Stream& stream = *s;
    c.streams.emplace(req_id, std::move(s));
    event(c, "stream start kind=" + kind + " req_id=" + std::to_string(req_id));
    if (kind == "depth") {
        const int rows = static_cast<int>(
            std::min<long long>(*parse_integer(field(shape, fields, "rows")), 100));
        stream.book = std::make_unique<DepthBook>(*stream.market, rows);
        for (const DepthOp& op : stream.book->fill()) {
            FrameWriter w;
            if (stream.smart_depth) {
                w.add("13").add("1").add(req_id).add(op.position).add(op.market_maker);
            } else {
                w.add("12").add("1").add(req_id).add(op.position);
            }
            w.add(op.operation).add(op.side).add_double(op.price).add(decimal_text(op.size));
            if (stream.smart_depth) {
                w.add("1");
            }
            stream.pending.push_back(w.finish());
        }
    } else if (kind == "volume") {
        stream.pending.push_back(
            FrameWriter().add("81").add(req_id).add("0.01").add("9c0001").add("3").finish());
        stream.pending.push_back(FrameWriter().add("58").add("1").add(req_id).add("1").finish());
    }
    // The initial rows and the volume stream's preamble go out at once, like a snapshot.
    while (!stream.pending.empty() && !stream.ended && !c.closing && !c.stalled) {
        std::string frame = std::move(stream.pending.front());
        stream.pending.pop_front();
        if (!emit_data(c, stream, std::move(frame))) {
            break;
        }
    }
}

void Server::cancel_stream(Connection& c, const std::string& kind, long long req_id,
                           const std::vector<std::string>& fields) {
    const auto it = c.streams.find(req_id);
    const bool found = it != c.streams.end() && it->second->kind == kind && !it->second->ended;
    if (kind == "depth") {
        const RequestShape& shape = request_shapes().at(fields[0]);
        // The flag must match the request's: a mismatch cancels nothing.
        if (!found || (field(shape, fields, "smart_depth") == "1") != it->second->smart_depth) {
            send_error(c, req_id, 310, default_text(310, req_id));
            return;
        }
    }
    if (!found) {
        return;
    }
    end_stream(c, *it->second, "cancel");
}

void Server::end_stream(Connection& c, Stream& s, const std::string& reason) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    s.pending.clear();
    event(c, "stream end kind=" + s.kind + " req_id=" + std::to_string(s.req_id) +
                 " reason=" + reason);
}

std::vector<std::string> Server::next_frames(Connection& c, Stream& s) {
    (void)c;
    std::vector<std::string> frames;
    Market& m = *s.market;
    if (s.kind == "depth") {
        for (const DepthOp& op : s.book->step()) {
            FrameWriter w;
            if (s.smart_depth) {
                w.add("13").add("1").add(s.req_id).add(op.position).add(op.market_maker);
            } else {
                w.add("12").add("1").add(s.req_id).add(op.position);
            }
            w.add(op.operation).add(op.side).add_double(op.price).add(decimal_text(op.size));
            if (s.smart_depth) {
                w.add("1");
            }
            frames.push_back(w.finish());
        }
        return frames;
    }
    m.walk();
    const double center = static_cast<double>(m.center_ticks()) * Market::kTick;
    if (s.kind == "trades") {
        FrameWriter w;
        w.add("99").add(s.req_id);
        if (s.tick_type == "Last" || s.tick_type == "AllLast") {
            const double price = center + m.uniform(-1, 1) * Market::kTick;
            const double size = m.size();
            // AllLast includes trades off the consolidated tape: some unreported, odd lots.
            const int attr = s.tick_type == "AllLast" && m.chance(5) ? 2 : 0;
            const char* conditions = size < 100 ? "   I" : (m.chance(20) ? "T" : "");
            w.add(s.tick_type == "Last" ? 1 : 2)
                .add(unix_seconds())
                .add_double(price)
                .add(decimal_text(size))
                .add(attr)
                .add(m.exchange())
                .add(conditions);
        } else if (s.tick_type == "BidAsk") {
            w.add(3)
                .add(unix_seconds())
                .add_double(center - Market::kTick)
                .add_double(center + Market::kTick)
                .add(decimal_text(m.size()))
                .add(decimal_text(m.size()))
                .add(0);
        } else {
            w.add(4).add(unix_seconds()).add_double(center);
        }
        frames.push_back(w.finish());
        return frames;
    }
    // Volume: quotes the viewer ignores between trades that move the volume and the VWAP.
    if (m.chance(40)) {
        const bool bid = m.chance(50);
        const double size = m.size();
        frames.push_back(FrameWriter()
                             .add("1")
                             .add("6")
                             .add(s.req_id)
                             .add(bid ? 1 : 2)
                             .add_double(center + (bid ? -1 : 1) * Market::kTick)
                             .add(decimal_text(size))
                             .add(bid ? "1" : "0")
                             .finish());
        frames.push_back(FrameWriter()
                             .add("2")
                             .add("6")
                             .add(s.req_id)
                             .add(bid ? 0 : 3)
                             .add(decimal_text(size))
                             .finish());
        return frames;
    }
    const double price = center + m.uniform(-1, 1) * Market::kTick;
    const double size = m.size();
    s.vwap = (s.vwap * s.total_volume + price * size) / (s.total_volume + size);
    s.total_volume += size;
    const bool unpriced = m.chance(10);
    if (!unpriced) {
        frames.push_back(FrameWriter()
                             .add("1")
                             .add("6")
                             .add(s.req_id)
                             .add(4)
                             .add_double(price)
                             .add(decimal_text(size))
                             .add(0)
                             .finish());
        frames.push_back(
            FrameWriter().add("2").add("6").add(s.req_id).add(5).add(decimal_text(size)).finish());
    }
    frames.push_back(FrameWriter()
                         .add("2")
                         .add("6")
                         .add(s.req_id)
                         .add(8)
                         .add(decimal_text(s.total_volume))
                         .finish());
    frames.push_back(
        FrameWriter().add("46").add("6").add(s.req_id).add(45).add(unix_seconds()).finish());
    if (s.rt_volume) {
        char vwap[48];
        std::snprintf(vwap, sizeof vwap, "%.8f", s.vwap);
        const std::string text = (unpriced ? std::string() : price_text(price)) + ";" +
                                 (unpriced ? std::string("0") : decimal_text(size)) + ";" +
                                 std::to_string(unix_millis()) + ";" +
                                 decimal_text(s.total_volume) + ";" + vwap + ";true";
        frames.push_back(FrameWriter().add("46").add("6").add(s.req_id).add(48).add(text).finish());
    }
    return frames;
}

void Server::produce(Connection& c) {
    if (c.state != Connection::State::ready || c.closing || c.stalled) {
        return;
    }
    const auto now = Clock::now();
    const bool unlimited = options_.rate <= 0;
    const auto interval = unlimited ? Clock::duration::zero()
                                    : std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(1.0 / options_.rate));
    for (auto& [req_id, sp] : c.streams) {
        Stream& s = *sp;
        // At rate 0 a turn is a bounded batch per stream, so the streams share the socket.
        for (int batch = 0; batch < 256 && !s.ended && !c.closing && !c.stalled; ++batch) {
            if (c.backlog() >= (unlimited ? kUnlimitedBacklog : kRateLimitedBacklog)) {
                break;
            }
            if (!unlimited) {
                if (now < s.next_due) {
                    break;
                }
                s.next_due += interval;
                // After a pause (backlog, stall of the client) restart the pace, no burst.
                if (now - s.next_due > std::chrono::seconds(1)) {
                    s.next_due = now + interval;
                }
            }
            if (s.pending.empty()) {
                for (auto& frame : next_frames(c, s)) {
                    s.pending.push_back(std::move(frame));
                }
            }
            if (s.pending.empty()) {
                break;
            }
            std::string frame = std::move(s.pending.front());
            s.pending.pop_front();
            if (!emit_data(c, s, std::move(frame))) {
                break;
            }
        }
    }
    for (auto it = c.streams.begin(); it != c.streams.end();) {
        it = it->second->ended ? c.streams.erase(it) : std::next(it);
    }
}

// Sends one data message of a stream and applies the counting fault switches. False when the
// stream or the connection is to send nothing more.
bool Server::emit_data(Connection& c, Stream& s, std::string frame) {
    send(c, std::move(frame));
    ++s.sent;
    ++c.data_sent;
    if (s.end_rule && s.sent >= s.end_rule->after) {
        end_stream(c, s, "end-stream");
        if (s.end_rule->code) {
            const int code = *s.end_rule->code;
            send_error(c, s.req_id, code,
                       s.end_rule->text.empty() ? default_text(code, s.req_id) : s.end_rule->text);
        }
    }
    if (options_.close_after > 0 && c.data_sent >= options_.close_after) {
        begin_close(c, "close-after");
        return false;
    }
    if (options_.stall_after > 0 && c.data_sent >= options_.stall_after) {
        c.stalled = true;
        event(c, "stall");
        return false;
    }
    return !s.ended;
}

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
    while (c.backlog() > 0) {
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_offset, c.backlog(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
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
