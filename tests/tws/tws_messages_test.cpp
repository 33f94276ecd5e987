// The TWS messages against hand-written bytes: the handshake, every request the client sends and
// every incoming message it reads, at the server versions whose layouts differ.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "record_printers.hpp"
#include "tws/codec.hpp"
#include "tws/messages.hpp"

namespace tessary::tws {
namespace {

using namespace std::string_literals;

// Only four fields are set. The other eight of the twelve wire fields in kAbat encode as 0 or
// empty.
Contract abat() {
    Contract c;
    c.symbol = "ABAT";
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// The twelve contract fields of abat().
const std::string kAbat =
    "0\0"
    "ABAT\0"
    "STK\0"
    "\0"
    "0\0"
    "\0"
    "\0"
    "SMART\0"
    "\0"
    "USD\0"
    "\0"
    "\0"s;

std::string framed(const std::string& payload) {
    return encode_frame(payload);
}

TEST(TwsHandshake, OpensWithThePrefixAndTheVersionRange) {
    // The "API\0" prefix goes out unframed. It is followed by a framed 9-byte version range with
    // no NUL terminator.
    EXPECT_EQ(encode_handshake(),
              "API\0"s
              "\0\0\0\x09"
              "v100..178"s);
    // Message 71, version 2, client id 1100 and one empty trailing field. The length is 3 + 2 + 5
    // + 1 = 11.
    EXPECT_EQ(encode_start_api(1100),
              "\0\0\0\x0b"s
              "71\0"
              "2\0"
              "1100\0"
              "\0"s);
}

// A first field of -1 turns the hello into a Redirect whose second field is the address. Otherwise
// the first field is the server version and the second the connection time.
TEST(TwsHandshake, ReadsTheServerVersionOrARedirect) {
    std::vector<std::string_view> fields;
    const std::string version =
        "178\0"
        "20240102 09:30:00 EET\0"s;
    ASSERT_TRUE(split_fields(version, fields));
    const auto hello = decode_server_hello(fields);
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::get<ServerHello>(*hello).server_version, 178);
    EXPECT_EQ(std::get<ServerHello>(*hello).connection_time, "20240102 09:30:00 EET");

    const std::string moved =
        "-1\0"
        "10.0.0.2:4002\0"s;
    ASSERT_TRUE(split_fields(moved, fields));
    const auto redirect = decode_server_hello(fields);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(std::get<Redirect>(*redirect).address, "10.0.0.2:4002");

    // "v178" is not an integer, so the hello is refused.
    const std::string not_a_version = "v178\0"s;
    ASSERT_TRUE(split_fields(not_a_version, fields));
    EXPECT_FALSE(decode_server_hello(fields));
}

// Versions 176 through 200 inclusive pass. 175 and 201 just outside fail, and the error names the
// rejected version.
TEST(TwsHandshake, AcceptsOnlyVersions176To200) {
    for (const int version : {100, 175, 201, 220}) {
        const auto checked = check_server_version(version);
        ASSERT_FALSE(checked) << version;
        EXPECT_THAT(checked.error().message, testing::HasSubstr(std::to_string(version)));
    }
    for (const int version : {176, 178, 193, 200}) {
        EXPECT_TRUE(check_server_version(version)) << version;
    }
}

// Requests that carry a contract return a fallible result, because contract text may be refused;
// cancels return plain strings. The layouts differ: tick-by-tick (97) has no version field, while
// depth (10, version 5) and market data (1, version 11) do. Booleans are written as 1 or 0. The
// depth row count -3 is passed through unchecked.
TEST(TwsRequests, EncodeTheirFieldsInOrder) {
    const Contract c = abat();
    const struct {
        std::string name;
        std::string got;
        std::string want;
    } cases[] = {
        {"reqMktDepth", *encode_req_mkt_depth(7, c, 10, true),
         framed("10\0"
                "5\0"
                "7\0"s +
                kAbat +
                "10\0"
                "1\0"
                "\0"s)},
        {"reqMktDepth rows -3", *encode_req_mkt_depth(7, c, -3, true),
         framed("10\0"
                "5\0"
                "7\0"s +
                kAbat +
                "-3\0"
                "1\0"
                "\0"s)},
        {"cancelMktDepth", encode_cancel_mkt_depth(7, true),
         framed("11\0"
                "1\0"
                "7\0"
                "1\0"s)},
        {"reqTickByTickData", *encode_req_tick_by_tick(8, c, "AllLast", 0, false),
         framed("97\0"
                "8\0"s +
                kAbat +
                "AllLast\0"
                "0\0"
                "0\0"s)},
        {"cancelTickByTickData", encode_cancel_tick_by_tick(8),
         framed("98\0"
                "8\0"s)},
        {"reqMktData", *encode_req_mkt_data(9, c, "233", false, false),
         framed("1\0"
                "11\0"
                "9\0"s +
                kAbat +
                "0\0"
                "233\0"
                "0\0"
                "0\0"
                "\0"s)},
        {"cancelMktData", encode_cancel_mkt_data(9),
         framed("2\0"
                "2\0"
                "9\0"s)},
        {"reqContractDetails", *encode_req_contract_details(10, c),
         framed("9\0"
                "8\0"
                "10\0"s +
                kAbat +
                "0\0"
                "\0"
                "\0"
                "\0"s)},
    };
    for (const auto& r : cases) {
        EXPECT_EQ(r.got, r.want) << r.name;
    }
}

// Contract texts are checked like FieldWriter::text. A NUL, an ESC or non-ASCII bytes make every
// contract-taking encoder refuse.
TEST(TwsRequests, AContractTextThatCannotTravelIsRefused) {
    Contract c = abat();
    c.symbol = "AB\0AT"s;
    EXPECT_FALSE(encode_req_mkt_depth(1, c, 10, true));
    c.symbol = "ABAT\x1b";
    EXPECT_FALSE(encode_req_tick_by_tick(1, c, "AllLast", 0, false));
    c.symbol = "\xc3\x89";
    EXPECT_FALSE(encode_req_contract_details(1, c));
    EXPECT_FALSE(encode_req_mkt_data(1, c, "233", false, false));
}

// Defaults to server version 178. On a split or decode failure it records a test failure and
// returns a default Incoming, so a later std::get throws rather than reading garbage.
Incoming decode(const std::string& payload, int version = 178) {
    std::vector<std::string_view> fields;
    EXPECT_TRUE(split_fields(payload, fields)) << payload;
    auto message = decode_message(fields, version);
    EXPECT_TRUE(message) << (message ? "" : message.error().message);
    return message ? *message : Incoming{};
}

// The reverse of decode: decoding must fail, and the error message is returned for matching.
std::string decode_error_text(const std::string& payload, int version = 178) {
    std::vector<std::string_view> fields;
    EXPECT_TRUE(split_fields(payload, fields));
    auto message = decode_message(fields, version);
    EXPECT_FALSE(message) << payload;
    return message ? "" : message.error().message;
}

// At 178 the error message carries a version field (2) before id and code. At 194 that field is
// gone, and an empty advanced-reject field plus a millisecond timestamp follow the text. The
// layout is chosen by server version.
TEST(TwsIncoming, ErrorMessagesAtBothLayouts) {
    const auto old_layout = decode(
        "4\0"
        "2\0"
        "-1\0"
        "2104\0"
        "Market data farm connection is OK:usfarm\0"
        "\0"s);
    const auto& a = std::get<ErrorMessage>(old_layout);
    EXPECT_EQ(a.id, -1);
    EXPECT_EQ(a.code, 2104);
    EXPECT_EQ(a.message, "Market data farm connection is OK:usfarm");

    const auto new_layout = decode(
        "4\0"
        "7\0"
        "200\0"
        "No security definition has been found\0"
        "\0"
        "1700000000000\0"s,
        194);
    const auto& b = std::get<ErrorMessage>(new_layout);
    EXPECT_EQ(b.id, 7);
    EXPECT_EQ(b.code, 200);
    EXPECT_EQ(b.message, "No security definition has been found");

    // Before 166 there is no advanced-reject field; the decoder does not need it.
    const auto short_form = decode(
        "4\0"
        "2\0"
        "3\0"
        "10089\0"
        "Caf\\u00e9\0"s);
    EXPECT_EQ(std::get<ErrorMessage>(short_form).message, "Caf\xc3\xa9");
}

// Message 13, version 1, req 5, then the row fields in the same order as DepthRowL2. The final 1
// becomes true.
TEST(TwsIncoming, DepthRowsWithAndWithoutMarketMaker) {
    const auto l2 = decode(
        "13\0"
        "1\0"
        "5\0"
        "3\0"
        "NSDQ\0"
        "0\0"
        "1\0"
        "12.34\0"
        "200.5\0"
        "1\0"s);
    const auto& m = std::get<MarketDepthL2>(l2);
    EXPECT_EQ(m.req_id, 5);
    EXPECT_EQ(m.row, (DepthRowL2{3, "NSDQ", 0, 1, 12.34, 200.5, true}));

    const auto plain = decode(
        "12\0"
        "1\0"
        "5\0"
        "0\0"
        "2\0"
        "0\0"
        "4.5\0"
        "\0"s);
    const auto& d = std::get<MarketDepth>(plain);
    // Message 12 has no market-maker field. Its empty last field reads as 0.0.
    EXPECT_EQ(d.row, (DepthRow{0, 2, 0, 4.5, 0.0}));
}

// Tick type 2 is decoded. Time 86461 is seconds since the epoch, and attribute mask 3 sets both
// flags. Tick type 3 is returned as Skipped.
TEST(TwsIncoming, TickByTickTradesAndSkippedQuotes) {
    const auto trade = decode(
        "99\0"
        "4\0"
        "2\0"
        "86461\0"
        "4.22\0"
        "100\0"
        "3\0"
        "NYSE\0"
        "\0"s);
    const auto& t = std::get<TickByTick>(trade);
    EXPECT_EQ(t.req_id, 4);
    EXPECT_EQ(t.trade, (TradeTick{2, std::chrono::sys_seconds(std::chrono::seconds(86461)), 4.22,
                                  100.0, true, true, "NYSE", ""}));

    const auto quote = decode(
        "99\0"
        "4\0"
        "3\0"
        "61\0"
        "4.2\0"
        "4.3\0"
        "100\0"
        "200\0"
        "0\0"s);
    EXPECT_TRUE(std::holds_alternative<Skipped>(quote));
}

// Sizes become doubles, and the tick string is kept whole, with its semicolons unparsed.
TEST(TwsIncoming, MarketDataTicks) {
    const auto size =
        std::get<TickSizeMessage>(decode("2\0"
                                         "6\0"
                                         "9\0"
                                         "8\0"
                                         "323886\0"s));
    EXPECT_EQ(size.req_id, 9);
    EXPECT_EQ(size.tick, (TickSize{8, 323886.0}));

    const auto rt =
        std::get<TickStringMessage>(decode("46\0"
                                           "6\0"
                                           "9\0"
                                           "48\0"
                                           "701.28;1;1348075471534;67854;701.46918464;true\0"s));
    EXPECT_EQ(rt.tick, (TickString{48, "701.28;1;1348075471534;67854;701.46918464;true"}));

    const auto price =
        std::get<TickPriceMessage>(decode("1\0"
                                          "6\0"
                                          "9\0"
                                          "4\0"
                                          "202.55\0"
                                          "2\0"
                                          "0\0"s));
    EXPECT_EQ(price.tick.tick_type, 4);
    // The trailing 2 and 0 are read past; only the type and price are checked.
    EXPECT_EQ(price.tick.price, 202.55);
}

// Message 10 carries no version field here, so the second field is the request id 6. The optional
// empty field after the third contract field gives the 182 layout.
std::string contract_data(bool last_trade_date_field) {
    return "10\0"
           "6\0"
           "ABAT\0"
           "STK\0"
           "\0"s +
           (last_trade_date_field ? "\0"s : ""s) +
           "0\0"
           "\0"
           "SMART\0"
           "USD\0"
           "ABAT\0"
           "NMS\0"
           "ABAT\0"
           "265598\0"
           "0.01\0"
           "\0"
           "ACTIVETIM,AD\0"
           "SMART,NASDAQ\0"
           "1\0"
           "0\0"
           "AMERICAN BATTERY\\u00c9 CO\0"
           "NASDAQ\0"
           "\0"
           "Industrial\0"
           "Environmental Control\0"
           "Sub\0"
           "US/Eastern\0"
           "0900-1600\0"
           "0930-1600\0"
           "\0"
           "\0"
           "1\0"
           "ISIN\0"
           "US0000000000\0"
           "1\0"
           "\0"
           "\0"
           "26,26\0"
           "\0"
           "COMMON\0"
           "0.0001\0"
           "0.0001\0"
           "100\0"s;
}

TEST(TwsIncoming, ContractDataAtBothLayoutsAndItsEnd) {
    for (const int version : {178, 182}) {
        const auto message = decode(contract_data(version >= 182), version);
        const auto& d = std::get<ContractData>(message);
        EXPECT_EQ(d.req_id, 6) << version;
        EXPECT_EQ(d.details.symbol, "ABAT") << version;
        EXPECT_EQ(d.details.con_id, 265598) << version;
        EXPECT_EQ(d.details.min_tick, 0.01) << version;
        EXPECT_EQ(d.details.long_name, "AMERICAN BATTERY\xc3\x89 CO") << version;
        EXPECT_EQ(d.details.primary_exchange, "NASDAQ") << version;
        EXPECT_EQ(d.details.industry, "Industrial") << version;
        EXPECT_EQ(d.details.category, "Environmental Control") << version;
        EXPECT_EQ(d.details.time_zone_id, "US/Eastern") << version;
    }
    // Message 52, version 1, request 6.
    EXPECT_EQ(std::get<ContractDataEnd>(decode("52\0"
                                               "1\0"
                                               "6\0"s))
                  .req_id,
              6);
}

// Accounts stay as one comma-separated text.
TEST(TwsIncoming, StartUpMessagesAndUnusedOnes) {
    EXPECT_EQ(std::get<NextValidId>(decode("9\0"
                                           "1\0"
                                           "42\0"s))
                  .order_id,
              42);
    EXPECT_EQ(std::get<ManagedAccounts>(decode("15\0"
                                               "1\0"
                                               "DU123,DU456\0"s))
                  .accounts,
              "DU123,DU456");
    // Unused messages are skipped whole, whatever their fields.
    for (const std::string& payload : {"81\0"
                                       "9000\0"
                                       "0.01\0"
                                       "9c0001\0"
                                       "3\0"s,
                                       "58\0"
                                       "1\0"
                                       "9000\0"
                                       "1\0"s,
                                       "777\0"s,
                                       "45\0"
                                       "x\0"s}) {
        // Skipped messages are never parsed. Unknown id 777 and id 45 followed by "x" both decode
        // without error.
        EXPECT_TRUE(std::holds_alternative<Skipped>(decode(payload))) << payload;
    }
}

// An empty id is "not a number" here, unlike FieldReader, which reads empty as 0. Errors carry the
// message id, and field indices count from just after it, so "x" in 13,1,5,x is field 2. "12,34"
// fails because a comma is not a decimal point.
TEST(TwsIncoming, FieldsThatDoNotParseAreErrors) {
    const struct {
        std::string payload;
        std::string text;
    } cases[] = {
        {"abc\0"s, "id is not a number"},
        {"\0"s, "id is not a number"},
        {"13\0"
         "1\0"
         "5\0"
         "x\0"
         "NSDQ\0"
         "0\0"
         "1\0"
         "12.34\0"
         "200\0"
         "1\0"s,
         "TWS message 13: TWS message field 2 is not an integer"},
        {"13\0"
         "1\0"
         "5\0"
         "3\0"
         "NSDQ\0"
         "0\0"
         "1\0"
         "12,34\0"
         "200\0"
         "1\0"s,
         "is not a number"},
        {"12\0"
         "1\0"
         "5\0"
         "0\0"
         "2\0"
         "0\0"
         "4.5\0"
         "ten\0"s,
         "is not a size"},
        {"13\0"
         "1\0"
         "5\0"
         "3\0"s,
         "ends early"},
        {"99\0"
         "4\0"
         "2\0"
         "soon\0"s,
         "is not an integer"},
        {"4\0"
         "2\0"
         "-1\0"s,
         "ends early"},
        {"10\0"
         "6\0"
         "ABAT\0"s,
         "ends early"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(decode_error_text(c.payload), testing::HasSubstr(c.text)) << c.payload;
    }
}

// Three groups: notices, which never end a request; codes that end a request; and codes that are
// neither, after which the stream continues. error_text prefixes the code as "TWS error <code>: ".
TEST(TwsErrorCodes, NoticesAndTheCodesThatEndARequest) {
    for (const int code : {2100, 2104, 2106, 2158, 2169}) {
        EXPECT_TRUE(is_notice_code(code)) << code;
        EXPECT_FALSE(ends_request(code)) << code;
    }
    for (const int code : {200, 309, 316, 322, 354, 10089, 10189}) {
        EXPECT_FALSE(is_notice_code(code)) << code;
        EXPECT_TRUE(ends_request(code)) << code;
    }
    // Errors after which the stream goes on.
    for (const int code : {317, 2099, 2170, 10090, 10167, 1100, 1102}) {
        EXPECT_FALSE(is_notice_code(code)) << code;
        EXPECT_FALSE(ends_request(code)) << code;
    }
    EXPECT_EQ(error_text(326, "in use"), "TWS error 326: in use");
}

}  // namespace
}  // namespace tessary::tws
