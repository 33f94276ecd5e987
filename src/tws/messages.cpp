/*
 * Encodes the client's requests as TWS frames and decodes the messages TWS sends back into
 * Incoming values. Each request is built field by field with a FieldWriter, with the contract
 * fields always written in one shared order; requests that carry caller text pass through finish,
 * which turns an unsendable text into an error instead of a frame. Decoding parses the message id
 * from the first field, and a switch hands the remaining fields to a decoder for that message. The
 * first bad field throws a DecodeFault, which decode_message catches and returns as a kBadMessage
 * error. Some layouts depend on the server version agreed at the handshake.
 */
#include "tws/messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "tws/codec.hpp"

namespace tessary::tws {

namespace {

// Decoding stops at the first bad field; the fault travels to decode_message as an exception
// and leaves it as an error result.
struct DecodeFault {
    std::string text;
};

// Wraps FieldReader so each read returns the plain value or throws, which lets decoders read field
// after field without checking each result. Reads advance strictly in order, so a decoder must
// read or skip every field in wire order, including those it discards.
class Fields {
  public:
    explicit Fields(std::span<const std::string_view> fields) : reader_(fields) {}

    // Unwraps a reader result, moving its error message into the thrown fault so the error text
    // reaches decode_message unchanged.
    template <class T>
    static T value(Result<T> result) {
        if (!result) {
            throw DecodeFault{std::move(result.error().message)};
        }
        return std::move(*result);
    }

    std::int32_t int32() { return value(reader_.int32()); }
    std::int64_t int64() { return value(reader_.int64()); }
    double number() { return value(reader_.number()); }
    double decimal() { return value(reader_.decimal()); }
    std::string text() { return value(reader_.text()); }
    // Any nonzero integer counts as true; a field that is not an integer throws just as int32
    // does.
    bool boolean() { return int32() != 0; }
    void skip(std::size_t count = 1) {
        if (auto skipped = reader_.skip(count); !skipped) {
            throw DecodeFault{std::move(skipped.error().message)};
        }
    }
    bool at_end() const { return reader_.at_end(); }

  private:
    FieldReader reader_;
};

// Writes twelve contract fields in a fixed order that the market data, contract details, depth and
// tick-by-tick requests all share. TWS reads these fields by position, so reordering or dropping
// one shifts every field after it.
void write_contract(FieldWriter& w, const Contract& c) {
    w.integer(c.con_id)
        .text(c.symbol)
        .text(c.sec_type)
        .text(c.last_trade_date_or_contract_month)
        .number(c.strike)
        .text(c.right)
        .text(c.multiplier)
        .text(c.exchange)
        .text(c.primary_exchange)
        .text(c.currency)
        .text(c.local_symbol)
        .text(c.trading_class);
}

// Returns the built frame, or an error when the writer was given a text it rejected.
Result<std::string> finish(const FieldWriter& w) {
    if (!w.valid()) {
        return make_error(
            "The request holds a text that TWS cannot take (only printable ASCII can be sent)");
    }
    return w.frame();
}

// Below version 194 a version field comes before the request id, so it has to be skipped first.
// The trailing fields are never read, and nothing checks for leftovers, so they cause no fault.
ErrorMessage decode_error(Fields& f, int version) {
    ErrorMessage m;
    if (version < 194) {
        f.skip();  // version field
    }
    m.id = f.int32();
    m.code = f.int32();
    m.message = f.text();
    // advancedOrderRejectJson and, from 194, errorTime follow; neither is used.
    return m;
}

// Fields that are not kept, such as strike, priceMagnifier and underConId, are still read with
// their typed readers, so a malformed value in one of them fails the whole message. lastTradeDate
// is present only from version 182.
ContractData decode_contract_data(Fields& f, int version) {
    ContractData m;
    m.req_id = f.int32();
    auto& d = m.details;
    d.symbol = f.text();
    d.sec_type = f.text();
    f.skip();  // lastTradeDateOrContractMonth
    if (version >= 182) {
        f.skip();  // lastTradeDate
    }
    f.number();  // strike
    f.skip();    // right
    d.exchange = f.text();
    d.currency = f.text();
    d.local_symbol = f.text();
    d.market_name = f.text();
    f.skip();  // tradingClass
    d.con_id = f.int64();
    d.min_tick = f.number();
    f.skip(3);  // multiplier, orderTypes, validExchanges
    f.int32();  // priceMagnifier
    f.int64();  // underConId
    d.long_name = f.text();
    d.primary_exchange = f.text();
    f.skip();  // contractMonth
    d.industry = f.text();
    d.category = f.text();
    // Subcategory and time zone are read only when present, so a message that ends after category
    // still decodes, with those fields left at their defaults.
    if (!f.at_end()) {
        d.subcategory = f.text();
    }
    if (!f.at_end()) {
        d.time_zone_id = f.text();
    }
    return m;
}

// The request id, tick type and time are read before the type check, so a quote or midpoint tick
// with a bad time field is reported as a fault rather than skipped.
Incoming decode_tick_by_tick(Fields& f) {
    TickByTick m;
    m.req_id = f.int32();
    m.trade.tick_type = f.int32();
    const std::int64_t seconds = f.int64();
    if (m.trade.tick_type != 1 && m.trade.tick_type != 2) {
        return Skipped{kTickByTick};  // quotes and midpoints are not asked for
    }
    // The integer is taken as seconds since the Unix epoch.
    m.trade.time = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    m.trade.price = f.number();
    m.trade.size = f.decimal();
    const std::int32_t mask = f.int32();
    // Bit 1 of the mask is past_limit and bit 2 is unreported. For example, a mask of 3 sets both
    // flags and a mask of 2 sets only unreported.
    m.trade.past_limit = (mask & 1) != 0;
    m.trade.unreported = (mask & 2) != 0;
    m.trade.exchange = f.text();
    m.trade.special_conditions = f.text();
    return m;
}

// A message id that has no case here becomes Skipped with that id, not an error. In most cases the
// leading skip() drops the version field that precedes the request id.
Incoming decode_known(std::int32_t id, Fields& f, int version) {
    switch (id) {
        case kErrMsg:
            return decode_error(f, version);
        case kNextValidId: {
            f.skip();
            return NextValidId{f.int64()};
        }
        case kManagedAccts: {
            f.skip();
            return ManagedAccounts{f.text()};
        }
        case kContractData:
            return decode_contract_data(f, version);
        case kContractDataEnd: {
            f.skip();
            return ContractDataEnd{f.int32()};
        }
        case kMarketDepth: {
            f.skip();
            MarketDepth m;
            m.req_id = f.int32();
            m.row.position = f.int32();
            m.row.operation = f.int32();
            m.row.side = f.int32();
            m.row.price = f.number();
            m.row.size = f.decimal();
            return m;
        }
        case kMarketDepthL2: {
            f.skip();
            MarketDepthL2 m;
            m.req_id = f.int32();
            m.row.position = f.int32();
            m.row.market_maker = f.text();
            m.row.operation = f.int32();
            m.row.side = f.int32();
            m.row.price = f.number();
            m.row.size = f.decimal();
            // The smart-depth flag may be absent; in that case it defaults to false.
            m.row.smart_depth = f.at_end() ? false : f.boolean();
            return m;
        }
        case kTickByTick:
            return decode_tick_by_tick(f);
        case kTickPrice: {
            f.skip();
            TickPriceMessage m;
            m.req_id = f.int32();
            m.tick.tick_type = f.int32();
            m.tick.price = f.number();
            m.tick.size = f.decimal();
            m.tick.attributes = f.int32();
            return m;
        }
        case kTickSize: {
            f.skip();
            TickSizeMessage m;
            m.req_id = f.int32();
            m.tick.tick_type = f.int32();
            m.tick.size = f.decimal();
            return m;
        }
        case kTickString: {
            f.skip();
            TickStringMessage m;
            m.req_id = f.int32();
            m.tick.tick_type = f.int32();
            m.tick.value = f.text();
            return m;
        }
        default:
            return Skipped{id};
    }
}

}  // namespace

// The length-4 constructor is needed because the literal contains a NUL; constructing from a char
// pointer alone would stop before it. The version range that follows is sent as one framed field,
// for example v<min>..<max>.
std::string encode_handshake() {
    std::string out("API\0", 4);
    const std::string range =
        "v" + std::to_string(kClientMinVersion) + ".." + std::to_string(kClientMaxVersion);
    out += encode_frame(range);
    return out;
}

Result<std::variant<ServerHello, Redirect>> decode_server_hello(
    std::span<const std::string_view> fields) {
    FieldReader reader(fields);
    auto version = reader.int32();
    if (!version) {
        return make_error("TWS answered the handshake with something other than a version: " +
                          version.error().message);
    }
    // A negative version means TWS is redirecting; the next field names the address to reconnect
    // to.
    if (*version < 0) {
        auto address = reader.text();
        if (!address) {
            return make_error("TWS redirected the connection without naming an address");
        }
        return Redirect{std::move(*address)};
    }
    ServerHello hello;
    hello.server_version = *version;
    if (!reader.at_end()) {
        hello.connection_time = *reader.text();
    }
    return hello;
}

// Rejects a version outside the supported range on either side, with a separate message for each
// side.
Result<void> check_server_version(int version) {
    if (version < kMinServerVersion) {
        return make_error("TWS speaks API version " + std::to_string(version) +
                          ", older than this client needs (" + std::to_string(kMinServerVersion) +
                          " or newer); update TWS or IB Gateway");
    }
    if (version > kMaxServerVersion) {
        return make_error("TWS chose API version " + std::to_string(version) +
                          ", which this client does not speak (it offered " +
                          std::to_string(kClientMinVersion) + " to " +
                          std::to_string(kClientMaxVersion) + ")");
    }
    return {};
}

// The trailing empty field is part of the frame layout after the client id.
std::string encode_start_api(std::int32_t client_id) {
    FieldWriter w;
    w.integer(71).integer(2).integer(client_id).empty();
    return w.frame();
}

Result<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot,
                                        bool regulatory_snapshot) {
    FieldWriter w;
    w.integer(1).integer(11).integer(req_id);
    write_contract(w, contract);
    w.boolean(false)  // no delta-neutral contract
        .text(generic_ticks)
        .boolean(snapshot)
        .boolean(regulatory_snapshot)
        .empty();  // market data options
    return finish(w);
}

// Cancel frames carry only integers and booleans, so they skip finish and return a plain string.
std::string encode_cancel_mkt_data(std::int32_t req_id) {
    FieldWriter w;
    w.integer(2).integer(2).integer(req_id);
    return w.frame();
}

Result<std::string> encode_req_contract_details(std::int32_t req_id, const Contract& contract) {
    FieldWriter w;
    w.integer(9).integer(8).integer(req_id);
    write_contract(w, contract);
    w.boolean(false)  // include expired
        .empty()      // secIdType
        .empty()      // secId
        .empty();     // issuerId
    return finish(w);
}

Result<std::string> encode_req_mkt_depth(std::int32_t req_id, const Contract& contract,
                                         std::int32_t rows, bool smart_depth) {
    FieldWriter w;
    w.integer(10).integer(5).integer(req_id);
    write_contract(w, contract);
    w.integer(rows).boolean(smart_depth).empty();  // market depth options
    return finish(w);
}

std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
    FieldWriter w;
    w.integer(11).integer(1).integer(req_id).boolean(smart_depth);
    return w.frame();
}

Result<std::string> encode_req_tick_by_tick(std::int32_t req_id, const Contract& contract,
                                            std::string_view tick_type,
                                            std::int32_t number_of_ticks, bool ignore_size) {
    FieldWriter w;
    w.integer(97).integer(req_id);
    write_contract(w, contract);
    w.text(tick_type).integer(number_of_ticks).boolean(ignore_size);
    return finish(w);
}

std::string encode_cancel_tick_by_tick(std::int32_t req_id) {
    FieldWriter w;
    w.integer(98).integer(req_id);
    return w.frame();
}

// This list has to match the cases that decode_known handles.
bool is_used_message(std::int32_t id) {
    switch (id) {
        case kErrMsg:
        case kNextValidId:
        case kManagedAccts:
        case kContractData:
        case kContractDataEnd:
        case kMarketDepth:
        case kMarketDepthL2:
        case kTickByTick:
        case kTickPrice:
        case kTickSize:
        case kTickString:
            return true;
        default:
            return false;
    }
}

// Finds the request id without decoding the whole message, so a message that fails to decode can
// still be reported with its request id. For example, an error message sent at server version 190
// has the layout id, version, reqId, which gives position 2; from version 194 the version field is
// gone and the position is 1.
std::optional<std::int32_t> message_request_id(std::span<const std::string_view> fields,
                                               int server_version) {
    if (fields.empty()) {
        return std::nullopt;
    }
    std::int32_t id = 0;
    const auto first = fields.front();
    if (std::from_chars(first.data(), first.data() + first.size(), id).ec != std::errc()) {
        return std::nullopt;
    }
    // Where the request id stands: after the id, and after a version field where there is one.
    std::size_t at = 0;
    switch (id) {
        case kTickByTick:
        case kContractData:
            at = 1;
            break;
        case kErrMsg:
            at = server_version >= 194 ? 1 : 2;
            break;
        case kContractDataEnd:
        case kMarketDepth:
        case kMarketDepthL2:
        case kTickPrice:
        case kTickSize:
        case kTickString:
            at = 2;
            break;
        default:
            return std::nullopt;
    }
    // A message too short to hold the id field, or an id field that is empty or has trailing
    // characters such as "12x", yields nullopt rather than a guess.
    if (at >= fields.size()) {
        return std::nullopt;
    }
    std::int32_t req_id = 0;
    const auto field = fields[at];
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), req_id);
    if (field.empty() || error != std::errc() || end != field.data() + field.size()) {
        return std::nullopt;
    }
    return req_id;
}

// The message id must be wholly numeric, so an empty first field or one like "9a" is an error. The
// decoders receive the fields after the id (subspan(1)).
Result<Incoming> decode_message(std::span<const std::string_view> fields, int server_version) {
    if (fields.empty()) {
        return make_error("TWS sent a message without fields", kBadMessage);
    }
    std::int32_t id = 0;
    const auto first = fields.front();
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), id);
    if (first.empty() || error != std::errc() || end != first.data() + first.size()) {
        return make_error("TWS sent a message whose id is not a number: " + quote_field(first),
                          kBadMessage);
    }
    Fields f(fields.subspan(1));
    try {
        return decode_known(id, f, server_version);
    } catch (DecodeFault& fault) {
        return make_error("TWS message " + std::to_string(id) + ": " + fault.text, kBadMessage);
    }
}

// Codes 2100 through 2169 inclusive count as notices.
bool is_notice_code(std::int32_t code) {
    return code >= 2100 && code <= 2169;
}

// Returns true only for the eleven codes listed in the table; every other code leaves the request
// running.
bool ends_request(std::int32_t code) {
    // 200 no security definition; 309 too many depth requests; 316 depth halted (subscribe
    // again); 320-322 request not read / not valid / not processed; 354 and 10089 market data
    // not subscribed; 10168 delayed data not enabled; 10189 tick-by-tick failed; 10285 the API
    // version cannot carry fractional sizes.
    static constexpr std::array<std::int32_t, 11> kEnding = {200, 309,   316,   320,   321,  322,
                                                             354, 10089, 10168, 10189, 10285};
    return std::find(kEnding.begin(), kEnding.end(), code) != kEnding.end();
}

// For example, code 200 with the message "No security" becomes "TWS error 200: No security".
std::string error_text(std::int32_t code, std::string_view message) {
    return "TWS error " + std::to_string(code) + ": " + std::string(message);
}

}  // namespace tessary::tws
