// The TWS client against the simulator and against a small scripted peer: the handshake and its
// refusals, dispatch by request id, cancellations, errors that end a request, contract details,
// and the end of every stream when the connection goes or turns malformed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "feed_test_support.hpp"
#include "log_capture.hpp"
#include "tws/client.hpp"
#include "tws/codec.hpp"
#include "tws_sim_process.hpp"
#include "wait.hpp"

namespace tessary::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace asio::experimental::awaitable_operators;

// Upper bound for each wait on the simulator, a log line or a stream item; the tests wait this
// long only when something fails.
constexpr auto kWait = 10s;

// Builds a contract with only symbol, security type, exchange and currency set; other fields keep
// their defaults.
Contract stock(const std::string& symbol) {
    Contract c;
    c.symbol = symbol;
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Runs the asynchronous connect to completion on the runtime. The default client id 1100 is the
// one the log lines and the "--used-ids" case below expect.
Result<Client> connect(Runtime& runtime, const std::string& address, std::int32_t id = 1100) {
    return runtime.block_on(Client::connect(runtime.executor(), address, id));
}

// Result of one bounded read: next_within sets exactly one of item, ended and timed_out.
template <class Item>
struct Next {
    std::optional<Item> item;
    bool ended = false;
    bool timed_out = false;
};

// Polls before waiting: a queued item is returned even if the stream has ended, so items sent just
// before the end are not lost. The timer is made once, outside the loop, so the timeout covers the
// whole call, not each wake-up. When ready() wins the race, the operator|| cancels the timer wait
// and the loop checks again. Index 1 means the timer finished first.
template <class Item>
asio::awaitable<Next<Item>> next_within(Subscription<Item>& subscription,
                                        std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    for (;;) {
        if (auto item = subscription.try_next()) {
            co_return Next<Item>{std::move(item), false, false};
        }
        if (subscription.ended()) {
            co_return Next<Item>{std::nullopt, true, false};
        }
        auto woke = co_await (subscription.ready() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 1) {
            co_return Next<Item>{std::nullopt, false, true};
        }
    }
}

// Blocks the calling thread until the read finishes, so tests can read several streams from plain
// threads.
template <class Item>
Next<Item> next(Runtime& runtime, Subscription<Item>& subscription,
                std::chrono::milliseconds timeout = kWait) {
    return runtime.block_on(next_within(subscription, timeout));
}

// Reads items until the stream ends; fails the test when it does not end in time.
template <class Item>
std::vector<Item> drain(Runtime& runtime, Subscription<Item>& subscription) {
    // Also returns the items read before a timeout, so a test can still check what did arrive.
    std::vector<Item> items;
    for (;;) {
        auto got = next(runtime, subscription);
        if (got.timed_out) {
            ADD_FAILURE() << "the stream did not end";
            return items;
        }
        if (got.ended) {
            return items;
        }
        items.push_back(std::move(*got.item));
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TwsClientHandshake, ConnectsAndReportsTheNegotiatedVersion) {
    // The simulator is capped at 177 while the client offers 100 to 178, so 177 is the expected
    // agreed version.
    TwsSimProcess sim({"--max-version", "177"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address(), 1234);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->server_version(), 177);
    EXPECT_EQ(client->client_id(), 1234);
    EXPECT_TRUE(client->is_open());
    ASSERT_TRUE(
        sim.wait_for_line("handshake min_version=100 max_version=178 options= conn=1", kWait));
    EXPECT_TRUE(
        sim.wait_for_line("request startApi version=2 client_id=1234 capabilities= conn=1", kWait));
    EXPECT_TRUE(sim.wait_for_line("connect client_id=1234 version=177 conn=1", kWait));

    // Taken before the client is moved into the inner scope and destroyed, so the test can still
    // watch the flag afterwards. Destroying the moved-to client is what makes the simulator log a
    // disconnect with reason=peer.
    const auto closed = client->closed_flag();
    { auto gone = std::move(*client); }
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1234 reason=peer conn=1", kWait));
    EXPECT_TRUE(wait_until([&] { return closed->load(); }));
}

TEST(TwsClientHandshake, RefusalsCarryADisplayText) {
    // Each case lists simulator flags and the substrings the refusal message must contain, so the
    // wording of every refusal is pinned down.
    const struct {
        std::vector<std::string> sim;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--force-version", "175"}, {"175", "older than this client needs"}},
        {{"--force-version", "201"}, {"201", "does not speak"}},
        {{"--redirect", "10.1.2.3:4002"}, {"redirected", "10.1.2.3:4002"}},
        {{"--used-ids", "1100"},
         {"TWS error 326: ", "Unable to connect as the client id is already in use"}},
        {{"--close-on-start"}, {"early eof"}},
    };
    // Each case gets its own simulator and runtime, so no connection state carries over between
    // cases.
    for (const auto& c : cases) {
        TwsSimProcess sim(c.sim);
        Runtime runtime(2);
        const auto client = connect(runtime, sim.address());
        ASSERT_FALSE(client) << c.sim.front();
        for (const auto& text : c.texts) {
            EXPECT_THAT(client.error().message, testing::HasSubstr(text)) << c.sim.front();
        }
    }
}

TEST(TwsClientHandshake, ConnectErrorsWithoutAPeer) {
    Runtime runtime(2);
    // Covers a refused TCP connect and two address strings rejected while parsing host and port.
    const struct {
        std::string address;
        std::string text;
    } cases[] = {
        {"127.0.0.1:1", "Failed to connect to TWS: "},
        {"127.0.0.1", "expected host:port"},
        {"127.0.0.1:x1", "the port is not a number"},
    };
    for (const auto& c : cases) {
        const auto client = connect(runtime, c.address);
        ASSERT_FALSE(client) << c.address;
        EXPECT_THAT(client.error().message, testing::HasSubstr(c.text)) << c.address;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(TwsClientStreams, RequestsOverOneConnectionGetTheirOwnItemsAndCancelOnDrop) {
    // Runtime(4) leaves room for three readers to block on the runtime at the same time.
    TwsSimProcess sim({"--rate", "200"});
    Runtime runtime(4);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    // Request ids are given out in order on one connection, 1, 2 and 3 here; the cancel lines
    // checked at the end name these ids.
    auto depth = client->request_market_depth(stock("ABAT"), 10, true);
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    auto ticks = client->request_market_data(stock("ABAT"), "233", false, false);
    ASSERT_TRUE(depth && trades && ticks);
    EXPECT_EQ(depth->request_id(), 1);
    EXPECT_EQ(trades->request_id(), 2);
    EXPECT_EQ(ticks->request_id(), 3);

    // The three are read by three threads at once; each sees only its own kind.
    std::size_t rows = 0, prints = 0, volume = 0, rt_volume = 0, other = 0;
    // rows and prints are each written by one thread only and read after join, so they need no
    // locking.
    std::thread depth_reader([&] {
        while (rows < 50) {
            auto got = next(runtime, *depth);
            ASSERT_TRUE(got.item) << "depth";
            ASSERT_TRUE(std::holds_alternative<DepthRowL2>(*got.item));
            EXPECT_TRUE(std::get<DepthRowL2>(*got.item).smart_depth);
            ++rows;
        }
    });
    std::thread trade_reader([&] {
        while (prints < 20) {
            auto got = next(runtime, *trades);
            ASSERT_TRUE(got.item) << "trades";
            ASSERT_TRUE(std::holds_alternative<TradeTick>(*got.item));
            EXPECT_EQ(std::get<TradeTick>(*got.item).tick_type, 2);
            ++prints;
        }
    });
    // Reads until at least three size ticks of type 8 and three string ticks of type 48 have
    // arrived; every other tick on this stream is counted in other.
    while (volume < 3 || rt_volume < 3) {
        auto got = next(runtime, *ticks);
        ASSERT_TRUE(got.item) << "ticks";
        if (const auto* size = std::get_if<TickSize>(&*got.item); size && size->tick_type == 8) {
            ++volume;
        } else if (const auto* text = std::get_if<TickString>(&*got.item);
                   text && text->tick_type == 48) {
            ++rt_volume;
        } else {
            ++other;
        }
    }
    depth_reader.join();
    trade_reader.join();
    EXPECT_GT(other, 0u) << "the ordinary ticks arrive too";

    { auto dropped = std::move(*depth); }
    ASSERT_TRUE(
        sim.wait_for_line("cancel cancelMktDepth version=1 req_id=1 smart_depth=1 conn=1", kWait));
    { auto dropped = std::move(*trades); }
    ASSERT_TRUE(sim.wait_for_line("cancel cancelTickByTickData req_id=2 conn=1", kWait));
    { auto dropped = std::move(*ticks); }
    ASSERT_TRUE(sim.wait_for_line("cancel cancelMktData version=2 req_id=3 conn=1", kWait));
    // Three cancels leave the connection itself open.
    EXPECT_TRUE(client->is_open());
}

TEST(TwsClientStreams, NoticesAndErrorsReachTheirRequestAndEndingErrorsEndIt) {
    // Gives depth a notice, trades an ending error 10189, and the volume stream an error 317 after
    // which it goes on.
    TwsSimProcess sim({"--rate", "200", "--notice-for", "depth:2152:Exchange farm notice",
                       "--error-for", "trades:10189", "--end-stream", "volume:5:317"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_TRUE(depth);
    // The notice arrives as the first item of the depth stream, ahead of any row, and the rows
    // that follow show it did not end the stream.
    auto first = next(runtime, *depth);
    ASSERT_TRUE(first.item);
    ASSERT_TRUE(std::holds_alternative<Notice>(*first.item));
    EXPECT_EQ(std::get<Notice>(*first.item).code, 2152);
    EXPECT_EQ(std::get<Notice>(*first.item).message, "Exchange farm notice");
    auto row = next(runtime, *depth);
    ASSERT_TRUE(row.item);
    EXPECT_TRUE(std::holds_alternative<DepthRowL2>(*row.item)) << "the stream goes on";

    // 10189 refuses the request: the error, then the end; nothing to cancel afterwards.
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    ASSERT_TRUE(trades);
    const auto items = drain(runtime, *trades);
    ASSERT_EQ(items.size(), 1u);
    // std::get throws if the single item is not a RequestError, which fails the test.
    const auto& error = std::get<RequestError>(items.front());
    EXPECT_EQ(error.code, 10189);
    EXPECT_THAT(error.text, testing::StartsWith("TWS error 10189: "));
    { auto dropped = std::move(*trades); }

    // 317 is an error after which the stream continues, as far as TWS is concerned.
    auto ticks = client->request_market_data(stock("ABAT"), "233", false, false);
    ASSERT_TRUE(ticks);
    bool saw_317 = false;
    // At most 200 items are read, so a stream that never sends 317 fails the check below instead
    // of looping.
    for (int i = 0; i < 200 && !saw_317; ++i) {
        auto got = next(runtime, *ticks);
        ASSERT_TRUE(got.item);
        if (const auto* e = std::get_if<RequestError>(&*got.item)) {
            EXPECT_EQ(e->code, 317);
            saw_317 = true;
        }
    }
    EXPECT_TRUE(saw_317);
    EXPECT_FALSE(ticks->ended());
    // The refused trades request ended on its error, so dropping it sent no cancel.
    EXPECT_EQ(sim.count("cancel cancelTickByTickData"), 0u);
}

TEST(TwsClientStreams, ALostConnectionEndsEveryStream) {
    // The simulator closes the connection after 30 items, so the two streams together can hold at
    // most 30.
    TwsSimProcess sim({"--rate", "200", "--close-after", "30"});
    Runtime runtime(2);
    LogCapture logs;
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;
    auto depth = client->request_market_depth(stock("ABAT"), 5, true);
    auto trades = client->request_tick_by_tick(stock("ABAT"), "AllLast", 0, false);
    ASSERT_TRUE(depth && trades);
    // Both drains end only because the lost connection ends every stream; a stream left open would
    // time out and fail.
    const auto rows = drain(runtime, *depth);
    const auto prints = drain(runtime, *trades);
    EXPECT_GT(rows.size() + prints.size(), 0u);
    EXPECT_LE(rows.size() + prints.size(), 30u);
    EXPECT_TRUE(logs.wait_for("WARN tessary::tws: TWS connection to " + sim.address() +
                                  " ended (client_id=1100): TWS closed the connection",
                              kWait));
    EXPECT_FALSE(client->is_open());
    // Once the connection is gone, new requests fail at once instead of returning a stream that
    // never ends.
    const auto late = client->request_market_depth(stock("ABAT"), 5, true);
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().message, testing::HasSubstr("Not connected to TWS"));
}

TEST(TwsClientContracts, RecordsUntilTheEndAndErrorsForUnknownSymbols) {
    TwsSimProcess sim({"--two-contract-records"});
    Runtime runtime(2);
    auto client = connect(runtime, sim.address());
    ASSERT_TRUE(client) << client.error().message;

    const Contract cafe = stock("CAFE");
    // Waits for every record up to the end marker and returns them as one vector, two here.
    const auto records = runtime.block_on(client->request_contract_details(cafe));
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].symbol, "CAFE");
    EXPECT_THAT((*records)[0].long_name, testing::HasSubstr("\xc3\x89"));
    EXPECT_EQ((*records)[1].primary_exchange, "ARCA");
    // The two records have consecutive contract ids.
    EXPECT_EQ((*records)[1].con_id, (*records)[0].con_id + 1);

    const Contract unknown = stock("ZZZZ");
    // An unknown symbol comes back as an error result, not an empty vector, and the connection
    // stays usable.
    const auto none = runtime.block_on(client->request_contract_details(unknown));
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message, testing::StartsWith("TWS error 200: "));
    EXPECT_TRUE(client->is_open());
}

// ---------------------------------------------------------------------------------------------
// A scripted peer: the handshake, NEXT_VALID_ID, then whatever bytes the test gives it.

class ScriptedPeer {
  public:
    // Binding loopback with port zero from the zeroed sockaddr lets the kernel choose a free port,
    // which getsockname reads back. The backlog of one suits the single connection serve accepts.
    // The default hello is a framed version 178 followed by a time string.
    explicit ScriptedPeer(std::string after_ready,
                          std::string hello = encode_frame("178\0"
                                                           "20240102 09:30:00 UTC\0"s))
        : after_ready_(std::move(after_ready)), hello_(std::move(hello)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Each test declares the peer before the client, so the client is destroyed first; by this
    // join, the final read loop in serve has already seen the close.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    // Loops over short reads. Returns false on end of file or on an error, and keeps only the
    // bytes of the latest call in last_.
    bool read_exactly(int fd, std::size_t n) {
        std::string buffer(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const auto r = ::read(fd, buffer.data() + got, n - got);
            if (r <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        last_ = buffer;
        return true;
    }
    // Reads a four-byte big-endian length, then that many bytes; for example, the bytes 00 00 00
    // 0A give a body of 10 bytes.
    bool read_frame(int fd) {
        if (!read_exactly(fd, 4)) {
            return false;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(last_.data());
        const std::size_t length =
            (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        return read_exactly(fd, length);
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an error return rather than SIGPIPE; on
    // any failure the rest is dropped without notice.
    void write_all(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(w);
        }
    }
    // Runs on its own thread, follows the client's handshake step by step, and answers each step
    // only after reading it. The first four bytes come unframed before the first frame. A failed
    // read skips the remaining steps.
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        if (read_exactly(fd, 4) && read_frame(fd)) {
            write_all(fd, hello_);
            if (read_frame(fd)) {  // startApi
                write_all(fd, encode_frame("9\0"
                                           "1\0"
                                           "1\0"s));
                if (read_frame(fd)) {  // the test's request
                    write_all(fd, after_ready_);
                }
            }
        }
        // Hold the socket until the client closes it, so its error is about the bytes only.
        char sink[256];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }

    std::string after_ready_;
    std::string hello_;
    // Holds the bytes of the latest read; read_frame takes its length from here.
    std::string last_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(TwsClientMalformed, AFaultyMessageEndsTheConnectionAndEveryStream) {
    // A depth row body that parses; the rows count in each case says how many of these reach the
    // stream before the fault.
    const std::string row =
        "13\0"
        "1\0"
        "1\0"
        "0\0"
        "NSDQ\0"
        "0\0"
        "1\0"
        "4.5\0"
        "100\0"
        "1\0"s;
    const struct {
        std::string name;
        std::string bytes;
        std::size_t rows;
        std::string reason;
    } cases[] = {
        {"length over the limit", encode_frame(row) + "\x01\0\0\0"s, 1,
         "more than the protocol allows"},
        {"no final NUL",
         encode_frame(row) + encode_frame("9\0"
                                          "1"s),
         1, "not terminated"},
        {"empty frame", encode_frame(""), 0, "empty message"},
        {"field that does not parse",
         encode_frame("13\0"
                      "1\0"
                      "1\0"
                      "0\0"
                      "NSDQ\0"
                      "0\0"
                      "bid\0"
                      "4.5\0"
                      "100\0"
                      "1\0"s),
         0, "TWS message 13: TWS message field 5 is not an integer: \"bid\""},
        {"message cut short",
         encode_frame("13\0"
                      "1\0"
                      "1\0"s),
         0, "ends early"},
    };
    // Each case uses a fresh peer, runtime and log capture, so exactly one warning line per
    // connection can be counted.
    for (const auto& c : cases) {
        ScriptedPeer peer(c.bytes);
        Runtime runtime(2);
        LogCapture logs;
        auto client = connect(runtime, peer.address());
        ASSERT_TRUE(client) << c.name << ": " << client.error().message;
        auto depth = client->request_market_depth(stock("ABAT"), 5, true);
        ASSERT_TRUE(depth);
        const auto items = drain(runtime, *depth);
        EXPECT_EQ(items.size(), c.rows) << c.name;
        EXPECT_TRUE(logs.wait_for(c.reason, kWait)) << c.name;
        // The connection end is logged once per connection, however many streams it ends.
        EXPECT_EQ(logs.count("WARN tessary::tws: TWS connection to " + peer.address() +
                             " ended (client_id=1100): "),
                  1u)
            << c.name;
        EXPECT_FALSE(client->is_open()) << c.name;
    }
}

// Here the fault is in the hello itself, so connect fails instead of returning a client.
TEST(TwsClientMalformed, AFaultyHandshakeIsAConnectError) {
    const struct {
        std::string name;
        std::string hello;
        std::string text;
    } cases[] = {
        {"not a version", encode_frame("v178\0"s), "something other than a version"},
        {"oversized", "\xff\0\0\0"s, "more than the protocol allows"},
        {"unterminated", encode_frame("178"s), "not terminated"},
    };
    for (const auto& c : cases) {
        // The after-ready bytes are empty because the peer never gets past the hello.
        ScriptedPeer peer("", c.hello);
        Runtime runtime(2);
        const auto client = connect(runtime, peer.address());
        ASSERT_FALSE(client) << c.name;
        EXPECT_THAT(client.error().message, testing::HasSubstr(c.text)) << c.name;
    }
}

}  // namespace
}  // namespace tessary::tws
