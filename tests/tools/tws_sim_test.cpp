// test label: concurrent
// The TWS simulator does what the direct-mode tests rely on: the handshake and its versions,
// client ids in use, well-formed depth, trade and volume streams, cancellations, contract
// details and the fault switches. The client here is the test support's blocking socket peer,
// sharing no code with the project's TWS client or with the simulator's codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "raw_tws_client.hpp"
#include "scripted_tws_peer.hpp"
#include "tws_sim_process.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::string>;

// Each wait for a simulator event line gives up after this long, so a missing line fails the test
// instead of hanging it.
constexpr auto kWait = 10s;

// The twelve contract fields of a stock request.
Fields contract(const std::string& symbol) {
    // Only the symbol varies. This fixes the field count of each request built from it:
    // depth_request, for example, gives 3 + 12 + 3 = 18 fields.
    return {"0", symbol, "STK", "", "0", "", "", "SMART", "", "USD", "", ""};
}

// head is taken by value and returned with middle and then tail appended; tail defaults to empty
// for two-part messages.
Fields concat(Fields head, const Fields& middle, const Fields& tail = {}) {
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The field after the row count is the flag the depth test varies. With "1" the simulator answers
// with "13" messages of ten fields; with "0" it answers with "12" messages of eight fields.
Fields depth_request(int req_id, const std::string& symbol, int rows, const char* smart = "1") {
    return concat({"10", "5", std::to_string(req_id)}, contract(symbol),
                  {std::to_string(rows), smart, ""});
}
// The tick type is sent as free text, so a test can pass a value the simulator refuses, such as
// "alllast".
Fields trades_request(int req_id, const std::string& symbol, const std::string& tick_type) {
    return concat({"97", std::to_string(req_id)}, contract(symbol), {tick_type, "0", "0"});
}
Fields volume_request(int req_id, const std::string& symbol) {
    return concat({"1", "11", std::to_string(req_id)}, contract(symbol),
                  {"0", "233", "0", "0", ""});
}
Fields details_request(int req_id, const std::string& symbol) {
    return concat({"9", "8", std::to_string(req_id)}, contract(symbol), {"0", "", "", ""});
}

// Empty text is rejected explicitly: strtod would leave end at its start, which is the terminating
// '\0', and so pass the second check. On a bad field the failure is non-fatal and the partly
// parsed value is returned, so the caller's checks still run.
double number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == '\0') << "not a number: '" << text << "'";
    return value;
}

// from_chars must consume the whole text. "5x" parses 5 but fails because end stops short; on a
// parse error value stays 0.
long long integer(const std::string& text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(!text.empty() && ec == std::errc() && end == text.data() + text.size())
        << "not an integer: '" << text << "'";
    return value;
}

using RawTws = RawTwsClient;

// One side of the book as the client would keep it: rows addressed by position, insert and
// delete shifting the rows below.
struct Row {
    double price;
    double size;
};

// ---------------------------------------------------------------------------------------------

TEST(TwsSimHandshake, StartUpMessagesAndEventLines) {
    // The accounts and the next id given here reappear as the first two start-up messages below.
    TwsSimProcess sim({"--accounts", "DU111,DU222", "--next-valid-id", "7"});
    RawTws tws(sim.port());
    // The reply carries the agreed version and a connect time. 178 is the top of the range start()
    // offers here, and the simulator's top unless --max-version says otherwise.
    const Fields reply = tws.start(1100);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "178");
    EXPECT_TRUE(std::regex_match(reply[1], std::regex(R"(\d{8} \d\d:\d\d:\d\d UTC)"))) << reply[1];
    // Five messages here: the accounts, the next valid id, and three notices.
    const auto start_up = tws.read_start_up();
    ASSERT_EQ(start_up.size(), 5u);
    EXPECT_EQ(start_up[0], (Fields{"15", "1", "DU111,DU222"}));
    EXPECT_EQ(start_up[1], (Fields{"9", "1", "7"}));
    const char* kNotice = "connection is OK";
    // Each notice uses the six-field error layout: "4", version "2", id -1, a code, text
    // containing kNotice, and an empty last field.
    for (std::size_t i = 2; i < 5; ++i) {
        ASSERT_EQ(start_up[i].size(), 6u);
        EXPECT_EQ(start_up[i][0], "4");
        EXPECT_EQ(start_up[i][1], "2");
        EXPECT_EQ(start_up[i][2], "-1");
        EXPECT_NE(start_up[i][4].find(kNotice), std::string::npos);
        EXPECT_EQ(start_up[i][5], "");
    }
    EXPECT_EQ(start_up[2][3], "2104");
    EXPECT_EQ(start_up[3][3], "2106");
    EXPECT_EQ(start_up[4][3], "2158");

    // Waiting for the connect line first ensures the lines before it are all logged before lines()
    // takes its snapshot.
    EXPECT_TRUE(sim.wait_for_line("connect client_id=1100 version=178 conn=1", kWait));
    const auto lines = sim.lines();
    ASSERT_GE(lines.size(), 6u);
    // rfind(text, 0) == 0 is a prefix test; the port after the colon varies.
    EXPECT_EQ(lines[0].rfind("listening tws 127.0.0.1:", 0), 0u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(accept peer=127\.0\.0\.1:\d+ conn=1)")));
    EXPECT_EQ(lines[2], "handshake min_version=100 max_version=178 options= conn=1");
    // The time after "time=" varies, so only the prefix is compared.
    EXPECT_EQ(lines[3].rfind("version answer=178 time=", 0), 0u);
    EXPECT_EQ(lines[4], "request startApi version=2 client_id=1100 capabilities= conn=1");
    EXPECT_EQ(lines[5], "connect client_id=1100 version=178 conn=1");

    // A client close is logged as reason=peer. The process is then killed and still has to exit
    // with status 0.
    tws.close();
    EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1100 reason=peer conn=1", kWait));
    sim.kill();
    EXPECT_EQ(sim.exit_status(), 0);
}

TEST(TwsSimHandshake, VersionAnswers) {
    struct Case {
        std::vector<std::string> args;
        std::string client_text;
        Fields reply;  // empty: the socket is closed without a reply
        std::string event;
    };
    const std::vector<Case> cases = {
        {{}, "v100..178", {"178"}, "version answer=178 "},
        {{},
         "v100..150 +PACEAPI",
         {"150"},
         "handshake min_version=100 max_version=150 options=+PACEAPI"},
        {{}, "v176", {"176"}, "handshake min_version=176 max_version=176 options="},
        {{"--max-version", "170"}, "v100..178", {"170"}, "version answer=170 "},
        {{"--force-version", "201"}, "v100..178", {"201"}, "version answer=201 "},
        {{"--min-version", "180"},
         "v100..178",
         {},
         "refused version max_version=178 min_supported=180"},
        {{"--redirect", "10.1.2.3:4002"},
         "v100..178",
         {"-1", "10.1.2.3:4002"},
         "redirect to=10.1.2.3:4002"},
        {{}, "x100..178", {}, "malformed handshake reason=bad-version-text text=x100..178"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client_text + " with " + (c.args.empty() ? "" : c.args[0]));
        // Each case starts a fresh simulator, so flags such as --min-version affect that case
        // only.
        TwsSimProcess sim(c.args);
        RawTws tws(sim.port());
        // The answer shows the negotiation: v100..150 gets 150, --max-version 170 gets 170, and
        // --force-version 201 gets 201 even above the client's range. --min-version 180 is above
        // the client's 178, so the socket closes with no reply.
        tws.send_version(c.client_text);
        if (c.reply.empty()) {
            EXPECT_TRUE(tws.at_end());
        } else {
            const auto reply = tws.read();
            ASSERT_TRUE(reply);
            // A one-field expectation means version plus connect time; only the version is
            // compared, since the time varies.
            if (c.reply.size() == 1) {
                ASSERT_EQ(reply->size(), 2u);
                EXPECT_EQ((*reply)[0], c.reply[0]);
            } else {
                // A redirect is the whole reply, {"-1", address}, and the connection closes right
                // after it.
                EXPECT_EQ(*reply, c.reply);
                EXPECT_TRUE(tws.at_end());
            }
        }
        EXPECT_TRUE(sim.wait_for_line(c.event, kWait));
    }
}

TEST(TwsSimHandshake, ErrorMessageLayoutFollowsTheVersion) {
    struct Case {
        std::string version;
        std::size_t fields;
        bool has_version_field;
    };
    for (const Case& c :
         std::vector<Case>{{"v176", 6, true}, {"v165", 5, true}, {"v194", 6, false}}) {
        SCOPED_TRACE(c.version);
        // --max-version 200 lets v194 be answered as asked, not capped at 178.
        TwsSimProcess sim({"--max-version", "200"});
        RawTws tws(sim.port());
        tws.start(5, c.version);
        // The first error message on a fresh connection is the 2104 notice. That makes the id and
        // code positions the only things that differ between layouts.
        const auto error = tws.read_until([](const Fields& f) { return f[0] == "4"; });
        ASSERT_TRUE(error);
        ASSERT_EQ(error->size(), c.fields);
        // With the version field the layout is "4", version, id, code; without it the id moves to
        // position 1. v165 has the version field but one field fewer than v176.
        const std::size_t id = c.has_version_field ? 2 : 1;
        EXPECT_EQ((*error)[id], "-1");
        EXPECT_EQ((*error)[id + 1], "2104");
    }
}

TEST(TwsSimClientIds, UsedAndConnectedIdsAreRefusedWith326) {
    TwsSimProcess sim({"--used-ids", "1100,1101"});
    // Each refused id uses its own connection to the same simulator. The refusal closes that
    // connection, so at_end follows the 326 error.
    for (const int id : {1100, 1101}) {
        RawTws tws(sim.port());
        tws.start(id);
        const auto error = tws.read();
        ASSERT_TRUE(error);
        ASSERT_EQ(error->size(), 6u);
        EXPECT_EQ((*error)[0], "4");
        EXPECT_EQ((*error)[2], "-1");
        EXPECT_EQ((*error)[3], "326");
        EXPECT_EQ((*error)[4],
                  "Unable to connect as the client id is already in use. Retry with a unique "
                  "client id.");
        EXPECT_TRUE(tws.at_end());
        EXPECT_TRUE(
            sim.wait_for_line("refused client_id=" + std::to_string(id) + " code=326", kWait));
    }

    // A live session holds its id; the refused attempt leaves it untouched.
    RawTws first(sim.port());
    // This session holds 1102 while the second connection below tries the same id.
    first.start(1102);
    first.read_start_up();
    {
        RawTws second(sim.port());
        second.start(1102);
        const auto error = second.read();
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)[3], "326");
        EXPECT_TRUE(second.at_end());
    }
    // The details request is answered through to its "52" end, showing the refusal left the first
    // session working.
    first.send(details_request(1, "MSFT"));
    EXPECT_TRUE(first.read_until([](const Fields& f) { return f[0] == "52"; }));

    // A session that cancels and closes right before the next one connects with its id: the
    // simulator reads the old end first, so the id is free again (a viewer's symbol switch).
    first.send(depth_request(2, "MSFT", 5));
    // The depth stream must be live before it is cancelled, so this waits for its first "13"
    // message.
    EXPECT_TRUE(first.read_until([](const Fields& f) { return f[0] == "13"; }));
    // Cancel, close and reconnect run with no pause between them; the simulator has to read the
    // old connection's end before it checks the new id.
    first.send({"11", "1", "2", "1"});
    first.close();
    RawTws third(sim.port());
    third.start(1102);
    const auto start_up = third.read_start_up();
    ASSERT_FALSE(start_up.empty());
    EXPECT_NE(start_up[0][0], "4");
    // Connections are numbered per accept: the two refused ones are 1 and 2, first is 3, second is
    // 4, so third is 5.
    ASSERT_TRUE(sim.wait_for_line("connect client_id=1102 version=178 conn=5", kWait));
    const auto lines = sim.lines();
    // at gives the index of the first line containing text, or lines.size() if none. A missing
    // line therefore sorts last and makes the EXPECT_LT below fail.
    const auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    };
    // The log order has to be: old stream cancelled, then old session disconnected, then new
    // session connected.
    EXPECT_LT(at("cancel cancelMktDepth version=1 req_id=2 smart_depth=1"),
              at("disconnect client_id=1102 reason=peer"));
    EXPECT_LT(at("disconnect client_id=1102 reason=peer"),
              at("connect client_id=1102 version=178 conn=5"));
}

// Every depth message is well formed and every operation is valid on the book the client keeps;
// the book never has more rows than requested, stays sorted and uncrossed.
TEST(TwsSimStreams, DepthMessagesKeepAConsistentBook) {
    struct Case {
        const char* smart;
        std::string id;
        std::size_t fields;
    };
    for (const Case& c : std::vector<Case>{{"1", "13", 10}, {"0", "12", 8}}) {
        SCOPED_TRACE(c.id);
        TwsSimProcess sim({"--rate", "0", "--seed", "3"});
        RawTws tws(sim.port());
        tws.start(1);
        tws.read_start_up();
        constexpr int kRows = 6;
        tws.send(depth_request(3, "ABAT", kRows, c.smart));
        // Indexed by the side field. Side 0 must rise in price and side 1 must fall, and the front
        // of side 1 stays below the front of side 0.
        std::vector<Row> sides[2];
        // Largest row count seen on each side, used to show that each side does reach kRows.
        std::size_t fullest[2] = {0, 0};
        // Counts per operation as applied below: 0 inserts, 1 replaces, 2 deletes.
        int operations[3] = {0, 0, 0};
        for (int i = 0; i < 3000; ++i) {
            const auto f = tws.read();
            ASSERT_TRUE(f);
            ASSERT_EQ((*f)[0], c.id);
            ASSERT_EQ(f->size(), c.fields);
            EXPECT_EQ((*f)[1], "1");
            EXPECT_EQ((*f)[2], "3");
            const bool smart = c.id == "13";
            const auto position = static_cast<std::size_t>(integer((*f)[3]));
            // The smart layout adds two fields: [4] must be non-empty and [9] must be "1".
            // Operation, side, price and size therefore start at 5 instead of 4 (10 fields against
            // 8).
            if (smart) {
                EXPECT_FALSE((*f)[4].empty());
                EXPECT_EQ((*f)[9], "1");
            }
            const std::size_t o = smart ? 5 : 4;
            const auto operation = integer((*f)[o]);
            const auto side = integer((*f)[o + 1]);
            const double price = number((*f)[o + 2]);
            const double size = number((*f)[o + 3]);
            ASSERT_TRUE(operation >= 0 && operation <= 2);
            ASSERT_TRUE(side == 0 || side == 1);
            EXPECT_GT(price, 0.0);
            EXPECT_GT(size, 0.0);
            ++operations[operation];
            auto& rows = sides[side];
            if (operation == 0) {
                // An insert may land at position == size, which appends; a replace or delete needs
                // an existing row.
                ASSERT_LE(position, rows.size());
                rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(position), {price, size});
            } else {
                ASSERT_LT(position, rows.size());
                if (operation == 1) {
                    rows[position] = {price, size};
                } else {
                    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position));
                }
            }
            // The row limit holds after every single message, not only at the end.
            ASSERT_LE(rows.size(), static_cast<std::size_t>(kRows));
            fullest[side] = std::max(fullest[side], rows.size());
            for (std::size_t r = 1; r < rows.size(); ++r) {
                if (side == 0) {
                    ASSERT_LT(rows[r - 1].price, rows[r].price);
                } else {
                    ASSERT_GT(rows[r - 1].price, rows[r].price);
                }
            }
            // The sides are only compared when both have rows; an empty side cannot be crossed.
            if (!sides[0].empty() && !sides[1].empty()) {
                ASSERT_LT(sides[1].front().price, sides[0].front().price);
            }
        }
        // A change may take a row away before it puts one back: a side is full between changes.
        EXPECT_EQ(fullest[0], static_cast<std::size_t>(kRows));
        EXPECT_EQ(fullest[1], static_cast<std::size_t>(kRows));
        EXPECT_GE(sides[0].size() + 1, static_cast<std::size_t>(kRows));
        EXPECT_GE(sides[1].size() + 1, static_cast<std::size_t>(kRows));
        // Inserts must exceed the 12 needed to fill both sides once, so rows were also put back
        // after deletes. The other two counts show that replaces and deletes both happen.
        EXPECT_GT(operations[0], 2 * kRows);
        EXPECT_GT(operations[1], 100);
        EXPECT_GT(operations[2], 10);
    }
}

TEST(TwsSimStreams, TickByTickLayouts) {
    struct Case {
        std::string tick_type;
        std::string type_field;  // empty: refused with 10189
        std::size_t fields;
    };
    // The lower-case "alllast" is refused, so tick types are matched with case.
    const std::vector<Case> cases = {{"AllLast", "2", 9},
                                     {"Last", "1", 9},
                                     {"BidAsk", "3", 9},
                                     {"MidPoint", "4", 5},
                                     {"alllast", "", 0}};
    TwsSimProcess sim({"--rate", "0", "--fractional-sizes"});
    RawTws tws(sim.port());
    tws.start(1);
    tws.read_start_up();
    // Each case gets its own id (11 to 15), so messages still in flight from an earlier, cancelled
    // case are not taken for this one.
    int req_id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick_type);
        ++req_id;
        tws.send(trades_request(req_id, "MSFT", c.tick_type));
        const std::string id = std::to_string(req_id);
        if (c.type_field.empty()) {
            const auto error =
                tws.read_until([&](const Fields& f) { return f[0] == "4" && f[2] == id; });
            ASSERT_TRUE(error);
            EXPECT_EQ((*error)[3], "10189");
            continue;
        }
        bool fractional = false;
        for (int i = 0; i < 200; ++i) {
            // The request id sits at [1] in this layout. read_until skips messages of other ids
            // rather than failing on them.
            const auto f = tws.read_until([&](const Fields& f) { return f[1] == id; });
            ASSERT_TRUE(f);
            ASSERT_EQ((*f)[0], "99");
            ASSERT_EQ(f->size(), c.fields);
            EXPECT_EQ((*f)[2], c.type_field);
            // [3] must be within 60 seconds of this machine's clock.
            EXPECT_LT(std::llabs(integer((*f)[3]) - static_cast<long long>(std::time(nullptr))),
                      60);
            EXPECT_GT(number((*f)[4]), 0.0);
            // Only types 1 and 2 carry a size at [5], "0" or "2" at [6], and a non-empty [7].
            if (c.type_field == "1" || c.type_field == "2") {
                const double size = number((*f)[5]);
                // A size counts as fractional when it differs from its truncation, as 12.5 does
                // from 12.
                fractional =
                    fractional || size != static_cast<double>(static_cast<long long>(size));
                EXPECT_TRUE((*f)[6] == "0" || (*f)[6] == "2");
                EXPECT_FALSE((*f)[7].empty());
            }
        }
        if (c.type_field == "2") {
            EXPECT_TRUE(fractional) << "--fractional-sizes gave no fractional trade size";
        }
        // Sending "98" with the id cancels the stream, which the simulator logs as a stream end
        // with reason=cancel.
        tws.send({"98", id});
        EXPECT_TRUE(
            sim.wait_for_line("stream end kind=trades req_id=" + id + " reason=cancel", kWait));
    }
}

TEST(TwsSimStreams, MarketDataCarriesVolumeAndRtVolumeAmongOtherTicks) {
    TwsSimProcess sim({"--rate", "0"});
    RawTws tws(sim.port());
    tws.start(1);
    tws.read_start_up();
    tws.send(volume_request(5, "ABAT"));
    const auto params = tws.read();
    ASSERT_TRUE(params);
    // The first two replies are fixed and compared whole before any ticks arrive.
    EXPECT_EQ(*params, (Fields{"81", "5", "0.01", "9c0001", "3"}));
    const auto type = tws.read();
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, (Fields{"58", "1", "5", "1"}));
    int prices = 0;
    int volumes = 0;
    int rt_volumes = 0;
    int unpriced = 0;
    double last_volume = 0;
    // Every tick message carries "6" at [1] and request id 5 at [2]; the message id at [0] selects
    // the layout checked below.
    for (int i = 0; i < 2000; ++i) {
        const auto f = tws.read();
        ASSERT_TRUE(f);
        ASSERT_GE(f->size(), 5u);
        EXPECT_EQ((*f)[1], "6");
        EXPECT_EQ((*f)[2], "5");
        const std::string& id = (*f)[0];
        const std::string& tick = (*f)[3];
        if (id == "1") {
            ASSERT_EQ(f->size(), 7u);
            EXPECT_TRUE(tick == "1" || tick == "2" || tick == "4");
            EXPECT_GT(number((*f)[4]), 0.0);
            ++prices;
        } else if (id == "2") {
            ASSERT_EQ(f->size(), 5u);
            EXPECT_TRUE(tick == "0" || tick == "3" || tick == "5" || tick == "8");
            // Tick 8 values must rise strictly from message to message; last_volume keeps the
            // latest one for the tick 48 check.
            if (tick == "8") {
                const double volume = number((*f)[4]);
                EXPECT_GT(volume, last_volume);
                last_volume = volume;
                ++volumes;
            }
        } else {
            ASSERT_EQ(id, "46");
            ASSERT_EQ(f->size(), 5u);
            if (tick == "48") {
                // The first part is either two numbers or ";0". After it come a 13-digit field,
                // the volume (group 5), a number with exactly eight decimals, and "true". Group 2
                // matches only in the two-number form.
                static const std::regex kRtVolume(
                    R"(((\d+\.?\d*);(\d+\.?\d*)|;0);(\d{13});(\d+\.?\d*);(\d+\.\d{8});true)");
                std::smatch m;
                ASSERT_TRUE(std::regex_match((*f)[4], m, kRtVolume)) << (*f)[4];
                // Counts the ";0" form, in which group 2 is unmatched.
                unpriced += m[2].matched ? 0 : 1;
                // The volume inside tick 48 must equal the most recent tick 8 value, so each tick
                // 48 comes after the tick 8 it repeats.
                EXPECT_EQ(number(m[5]), last_volume);
                ++rt_volumes;
            } else {
                EXPECT_EQ(tick, "45");
            }
        }
    }
    EXPECT_GT(prices, 100);
    EXPECT_GT(volumes, 100);
    EXPECT_GT(rt_volumes, 100);
    EXPECT_GT(unpriced, 0);
}

// After a cancellation no message of that stream follows the reply to a later request, while the
// stream that was not cancelled goes on.
TEST(TwsSimStreams, CancellationStopsOnlyItsStream) {
    // Both streams have to be running before the cancel, so the first "99" message is awaited.
    TwsSimProcess sim({"--rate", "200"});
    RawTws tws(sim.port());
    tws.start(1);
    tws.read_start_up();
    tws.send(depth_request(3, "ABAT", 5));
    tws.send(trades_request(4, "ABAT", "AllLast"));
    ASSERT_TRUE(tws.read_until([](const Fields& f) { return f[0] == "99"; }));
    // Cancels depth stream 3. The details request sent next acts as a marker: once its "52" end
    // arrives, no "13" message may follow.
    tws.send({"11", "1", "3", "1"});
    tws.send(details_request(9, "ABAT"));
    ASSERT_TRUE(tws.read_until([](const Fields& f) { return f[0] == "52"; }));
    // Twenty more trade messages show that the uncancelled stream goes on; any depth message among
    // them fails at once.
    for (int trades = 0; trades < 20;) {
        const auto f = tws.read();
        ASSERT_TRUE(f);
        ASSERT_NE((*f)[0], "13") << "depth after its cancellation";
        trades += (*f)[0] == "99" ? 1 : 0;
    }
    EXPECT_TRUE(
        sim.wait_for_line("cancel cancelMktDepth version=1 req_id=3 smart_depth=1 conn=1", kWait));
    EXPECT_TRUE(sim.wait_for_line("stream end kind=depth req_id=3 reason=cancel conn=1", kWait));

    // Cancels that match nothing: a depth cancel with the wrong flag or id gets 310 and stops
    // nothing; the others are ignored.
    tws.send({"11", "1", "4", "1"});
    // The depth cancel names id 4, which is a trades stream. The 310 error carries that id, and
    // the trades stream keeps running.
    const auto error = tws.read_until([](const Fields& f) { return f[0] == "4"; });
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[2], "4");
    EXPECT_EQ((*error)[3], "310");
    // A cancel for an id with no stream is ignored without an error.
    tws.send({"2", "2", "77"});
    tws.send({"98", "4"});
    EXPECT_TRUE(sim.wait_for_line("stream end kind=trades req_id=4 reason=cancel conn=1", kWait));
    // Only depth 3 and trades 4 ended, so neither the refused cancel nor the ignored one stopped
    // anything.
    EXPECT_EQ(sim.count("stream end"), 2u);
}

TEST(TwsSimContracts, DetailsRecordsAndUnknownSymbols) {
    // --two-contract-records makes MSFT come back as two records; --symbols makes ZZZQ known, so
    // its request is answered.
    TwsSimProcess sim({"--two-contract-records", "--symbols", "ZZZQ"});
    RawTws tws(sim.port());
    tws.start(1);
    tws.read_start_up();
    tws.send(details_request(6, "MSFT"));
    std::vector<Fields> records;
    // Records arrive as "10" messages until the "52" end for request 6; any other message id
    // fails.
    for (;;) {
        const auto f = tws.read();
        ASSERT_TRUE(f);
        if ((*f)[0] == "52") {
            EXPECT_EQ(*f, (Fields{"52", "1", "6"}));
            break;
        }
        ASSERT_EQ((*f)[0], "10");
        records.push_back(*f);
    }
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        // Positions after the id: 1 reqId, 2 symbol, 12 conId, 19 longName, 20 primaryExchange,
        // 22 industry, 23 category, 30 secIdListCount, then the pairs and nine more fields.
        ASSERT_EQ(r.size(), 31u + 2u + 9u);
        EXPECT_EQ(r[1], "6");
        EXPECT_EQ(r[2], "MSFT");
        EXPECT_EQ(r[3], "STK");
        EXPECT_EQ(r[19], "MICROSOFT CORP");
        EXPECT_EQ(r[22], "Technology");
        EXPECT_EQ(r[23], "Software");
        EXPECT_EQ(r[30], "1");
        EXPECT_EQ(r[31], "ISIN");
        EXPECT_EQ(r[38], "COMMON");
    }
    EXPECT_EQ(records[0][20], "NASDAQ");
    // The two records must have different values at [12].
    EXPECT_NE(records[0][12], records[1][12]);

    tws.send(details_request(7, "CAFE"));
    const auto cafe = tws.read_until([](const Fields& f) { return f[0] == "10"; });
    ASSERT_TRUE(cafe);
    // The name arrives with a literal backslash escape in the text, not the encoded character.
    EXPECT_EQ((*cafe)[19], "CAF\\u00c9 HOLDINGS INC");
    tws.send(details_request(8, "ZZZQ"));
    const auto extra = tws.read_until([](const Fields& f) { return f[0] == "52" && f[2] == "8"; });
    ASSERT_TRUE(extra);

    // Unknown symbols: error 200 for the request and nothing else, for details and streams.
    tws.send(details_request(9, "NOPE"));
    tws.send(depth_request(10, "NOPE", 5));
    tws.send(details_request(11, "ABAT"));
    // The two unknown-symbol requests get exactly one error each, in order. The next message is
    // already the record for request 11, so nothing else was sent for them.
    for (const std::string id : {"9", "10"}) {
        const auto f = tws.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, (Fields{"4", "2", id, "200",
                              "No security definition has been found for the request", ""}));
    }
    const auto next = tws.read();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[0], "10");
    EXPECT_EQ((*next)[1], "11");
    EXPECT_TRUE(sim.wait_for_line("sent error id=9 code=200", kWait));
    // The wait ensures the last record is logged before counting; the exact count then shows that
    // no record went out for the unknown symbols.
    EXPECT_TRUE(sim.wait_for_count("sent contract", 4, kWait));
    EXPECT_EQ(sim.count("sent contract"), 4u);
}

TEST(TwsSimFaults, ErrorsNoticesAndEndsOfStreams) {
    struct Case {
        std::vector<std::string> args;
        Fields request;
        std::string code;     // the ERR_MSG expected for the request
        int data_before = 0;  // data messages of the request before the error
        bool data_after = false;
        std::string event;
    };
    // The switch values read as kind:code[:text] for --error-for and --notice-for, and
    // kind:count:code[:text] for --end-stream. The count is the number of data messages sent
    // before the error.
    const std::vector<Case> cases = {
        {{"--error-for", "depth:354"},
         depth_request(3, "ABAT", 5),
         "354",
         0,
         false,
         "sent error id=3 code=354"},
        {{"--refuse-depth"},
         depth_request(3, "ABAT", 5),
         "309",
         0,
         false,
         "sent error id=3 code=309"},
        {{"--error-for", "contract:200:nothing here"},
         details_request(3, "ABAT"),
         "200",
         0,
         false,
         "sent error id=3 code=200"},
        {{"--notice-for", "volume:10167"},
         volume_request(3, "ABAT"),
         "10167",
         0,
         true,
         "stream start kind=volume req_id=3"},
        {{"--end-stream", "trades:4:10189:halted"},
         trades_request(3, "ABAT", "AllLast"),
         "10189",
         4,
         false,
         "stream end kind=trades req_id=3 reason=end-stream"},
        {{"--end-stream", "depth:3:316"},
         depth_request(3, "ABAT", 5),
         "316",
         3,
         false,
         "stream end kind=depth req_id=3 reason=end-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto args = c.args;
        // --rate 0 is added to every case after the case's own flags.
        args.insert(args.end(), {"--rate", "0"});
        TwsSimProcess sim(args);
        RawTws tws(sim.port());
        tws.start(1);
        tws.read_start_up();
        tws.send(c.request);
        int data = 0;
        // Data messages are counted until the first error for request 3; every case expects one.
        for (;;) {
            const auto f = tws.read();
            ASSERT_TRUE(f);
            if ((*f)[0] == "4") {
                EXPECT_EQ((*f)[2], "3");
                EXPECT_EQ((*f)[3], c.code);
                if (c.code == "200") {
                    EXPECT_EQ((*f)[4], "nothing here");
                }
                if (c.args[0] == "--end-stream" && c.code == "10189") {
                    EXPECT_EQ((*f)[4], "halted");
                }
                break;
            }
            ++data;
        }
        EXPECT_EQ(data, c.data_before);
        // The answer to a later request (an error 200 for an unknown symbol, or the switch's
        // error) shows whether the stream goes on.
        tws.send(depth_request(50, "NOPE", 1));
        bool more = false;
        const auto end = tws.read_until([&](const Fields& f) {
            // The request id is at [1] in the tick-by-tick layout and at [2] in the depth and
            // market data layouts, so both places are checked.
            more = more || (f.size() > 2 && (f[1] == "3" || f[2] == "3"));
            return f[0] == "4" && f[2] == "50";
        });
        ASSERT_TRUE(end);
        // After a notice the volume stream keeps going, so "46" or "2" messages still arrive.
        if (c.data_after) {
            EXPECT_TRUE(
                tws.read_until([](const Fields& f) { return f[0] == "46" || f[0] == "2"; }));
        } else {
            EXPECT_FALSE(more) << "data after the error";
        }
        EXPECT_TRUE(sim.wait_for_line(c.event, kWait));
    }
}

TEST(TwsSimFaults, CloseAfterStallAndCloseOnStart) {
    {
        TwsSimProcess sim({"--rate", "0", "--close-after", "7"});
        RawTws tws(sim.port());
        tws.start(1);
        tws.read_start_up();
        tws.send(trades_request(3, "ABAT", "AllLast"));
        int data = 0;
        // read gives no value once the simulator closes. timed_out tells that close apart from a
        // wait that ran out, so exactly 7 data messages came before a real close.
        while (tws.read()) {
            ++data;
        }
        EXPECT_FALSE(tws.timed_out());
        EXPECT_EQ(data, 7);
        EXPECT_TRUE(sim.wait_for_line("disconnect client_id=1 reason=close-after conn=1", kWait));
    }
    {
        TwsSimProcess sim({"--rate", "0", "--stall-after", "5"});
        RawTws tws(sim.port());
        tws.start(1);
        tws.read_start_up();
        tws.send(trades_request(3, "ABAT", "AllLast"));
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(tws.read());
        }
        // After five data messages the connection stalls but stays open.
        EXPECT_TRUE(sim.wait_for_line("stall conn=1", kWait));
        // Requests are still read and logged, but nothing is answered.
        tws.send(details_request(4, "ABAT"));
        // The request is still read and logged while stalled, but gets no answer.
        EXPECT_TRUE(sim.wait_for_line("request reqContractDetails version=8 req_id=4", kWait));
        // An absence cannot be waited for; a frame that came late would only let this pass.
        EXPECT_TRUE(tws.nothing_within(300ms));
    }
    {
        // The connection closes right after start, before any client id is taken, so the log shows
        // client_id=none.
        TwsSimProcess sim({"--close-on-start"});
        RawTws tws(sim.port());
        tws.start(1);
        EXPECT_TRUE(tws.at_end());
        EXPECT_TRUE(
            sim.wait_for_line("disconnect client_id=none reason=close-on-start conn=1", kWait));
    }
}

TEST(TwsSimFaults, MalformedInputIsLoggedAndAnswered) {
    struct Case {
        std::string bytes;
        std::string event;
        bool closes;
    };
    const std::vector<Case> cases = {
        {tws_length(3) + std::string("1\0x", 3), "malformed frame reason=no-final-nul conn=1",
         true},
        {tws_length(0x1000000), "malformed frame reason=too-long length=16777216 conn=1", true},
        {tws_message(concat({"10", "5", "3"}, contract("ABAT"), {"5", "1"})),
         "malformed reqMktDepth reason=field-count fields=16 expected=17 f1=5 f2=3 f3=0 f4=ABAT",
         false},
        {tws_message({"98", "x"}), "malformed cancelTickByTickData reason=bad-integer field=req_id",
         false},
        {tws_message({"49", "1", "a b"}), "request unknown msg_id=49 f1=1 f2=a\\x20b conn=1",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // Each case gets a fresh simulator, so a closed connection cannot affect the next case.
        TwsSimProcess sim;
        RawTws tws(sim.port());
        tws.start(1);
        tws.read_start_up();
        tws.send_raw(c.bytes);
        EXPECT_TRUE(sim.wait_for_line(c.event, kWait));
        if (c.closes) {
            EXPECT_TRUE(tws.at_end());
        } else {
            tws.send(details_request(8, "ABAT"));
            EXPECT_TRUE(tws.read_until([](const Fields& f) { return f[0] == "52"; }));
        }
    }
}

// Each connection has its own client id but both use request id 1, so streams must be kept per
// connection.
TEST(TwsSimConnections, SeveralAtOnceEachWithItsStreams) {
    TwsSimProcess sim({"--rate", "100"});
    RawTws a(sim.port());
    RawTws b(sim.port());
    a.start(1);
    b.start(2);
    a.read_start_up();
    b.read_start_up();
    a.send(depth_request(1, "ABAT", 3));
    b.send(depth_request(1, "MSFT", 3));
    // Reads alternate between the clients, so each connection's depth stream has to keep running
    // while the other is read.
    for (int i = 0; i < 20; ++i) {
        const auto fa = a.read();
        const auto fb = b.read();
        ASSERT_TRUE(fa && fb);
        EXPECT_EQ((*fa)[0], "13");
        EXPECT_EQ((*fb)[0], "13");
    }
    EXPECT_TRUE(sim.wait_for_line("stream start kind=depth req_id=1 conn=1", kWait));
    EXPECT_TRUE(sim.wait_for_line("stream start kind=depth req_id=1 conn=2", kWait));
}

}  // namespace
}  // namespace tessary
