// The TWS API messages this client speaks: the handshake, the requests it sends and the incoming
// messages it reads, for negotiated server versions 176 to 200 (text protocol). No I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace tessary::tws {

// The version range offered, and the range accepted from the server: field layouts below assume
// at least 176; from 201 the server would switch to binary message ids.
inline constexpr int kClientMinVersion = 100;
inline constexpr int kClientMaxVersion = 178;
inline constexpr int kMinServerVersion = 176;
inline constexpr int kMaxServerVersion = 200;

// Incoming message ids.
enum MessageId : std::int32_t {
    kTickPrice = 1,
    kTickSize = 2,
    kErrMsg = 4,
    kNextValidId = 9,
    kContractData = 10,
    kMarketDepth = 12,
    kMarketDepthL2 = 13,
    kManagedAccts = 15,
    kTickString = 46,
    kContractDataEnd = 52,
    kTickByTick = 99,
};

// The contract of a request; the fields as TWS orders them.
struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;

    bool operator==(const Contract&) const = default;
};

// ----- handshake -------------------------------------------------------------------------------

// "API\0" and the framed version range, as the client opens every connection.
std::string encode_handshake();

struct ServerHello {
    int server_version = 0;
    std::string connection_time;

    bool operator==(const ServerHello&) const = default;
};
struct Redirect {
    std::string address;

    bool operator==(const Redirect&) const = default;
};

// The server's first message: its version and connection time, or a redirect.
Result<std::variant<ServerHello, Redirect>> decode_server_hello(
    std::span<const std::string_view> fields);

// An error naming the version when it is outside kMinServerVersion..kMaxServerVersion.
Result<void> check_server_version(int version);

std::string encode_start_api(std::int32_t client_id);

// ----- requests (framed; an error when a text of the contract cannot travel as a field) ---------

Result<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                        std::string_view generic_ticks, bool snapshot,
                                        bool regulatory_snapshot);
std::string encode_cancel_mkt_data(std::int32_t req_id);
Result<std::string> encode_req_contract_details(std::int32_t req_id, const Contract& contract);
Result<std::string> encode_req_mkt_depth(std::int32_t req_id, const Contract& contract,
                                         std::int32_t rows, bool smart_depth);
std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
Result<std::string> encode_req_tick_by_tick(std::int32_t req_id, const Contract& contract,
                                            std::string_view tick_type,
                                            std::int32_t number_of_ticks, bool ignore_size);
std::string encode_cancel_tick_by_tick(std::int32_t req_id);

// ----- incoming ---------------------------------------------------------------------------------

struct ErrorMessage {
    std::int32_t id = -1;  // the request id, or -1 for the connection as a whole
    std::int32_t code = 0;
    std::string message;

    bool operator==(const ErrorMessage&) const = default;
};
struct NextValidId {
    std::int64_t order_id = 0;

    bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
    std::string accounts;

    bool operator==(const ManagedAccounts&) const = default;
};

struct ContractDetails {
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string currency;
    std::string local_symbol;
    std::string market_name;
    std::int64_t con_id = 0;
    double min_tick = 0.0;
    std::string long_name;
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;

    bool operator==(const ContractDetails&) const = default;
};
struct ContractData {
    std::int32_t req_id = 0;
    ContractDetails details;

    bool operator==(const ContractData&) const = default;
};
struct ContractDataEnd {
    std::int32_t req_id = 0;

    bool operator==(const ContractDataEnd&) const = default;
};

// A depth row (side 1 bid, 0 ask; operation 0 insert, 1 update, 2 delete), as TWS sends it.
struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;

    bool operator==(const DepthRow&) const = default;
};
struct DepthRowL2 {
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;
    bool smart_depth = false;

    bool operator==(const DepthRowL2&) const = default;
};
struct MarketDepth {
    std::int32_t req_id = 0;
    DepthRow row;

    bool operator==(const MarketDepth&) const = default;
};
struct MarketDepthL2 {
    std::int32_t req_id = 0;
    DepthRowL2 row;

    bool operator==(const MarketDepthL2&) const = default;
};

// One tick-by-tick trade ("Last" or "AllLast").
struct TradeTick {
    std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
    std::chrono::sys_seconds time{};
    double price = 0.0;
    double size = 0.0;
    bool past_limit = false;
    bool unreported = false;
    std::string exchange;
    std::string special_conditions;

    bool operator==(const TradeTick&) const = default;
};
struct TickByTick {
    std::int32_t req_id = 0;
    TradeTick trade;

    bool operator==(const TickByTick&) const = default;
};

struct TickPrice {
    std::int32_t tick_type = 0;
    double price = 0.0;
    double size = 0.0;
    std::int32_t attributes = 0;

    bool operator==(const TickPrice&) const = default;
};
struct TickSize {
    std::int32_t tick_type = 0;
    double size = 0.0;

    bool operator==(const TickSize&) const = default;
};
struct TickString {
    std::int32_t tick_type = 0;
    std::string value;

    bool operator==(const TickString&) const = default;
};
struct TickPriceMessage {
    std::int32_t req_id = 0;
    TickPrice tick;

    bool operator==(const TickPriceMessage&) const = default;
};
struct TickSizeMessage {
    std::int32_t req_id = 0;
    TickSize tick;

    bool operator==(const TickSizeMessage&) const = default;
};
struct TickStringMessage {
    std::int32_t req_id = 0;
    TickString tick;

    bool operator==(const TickStringMessage&) const = default;
};

// A message this client does not use (or a tick-by-tick message of a quote type): skipped whole.
struct Skipped {
    std::int32_t id = 0;

    bool operator==(const Skipped&) const = default;
};

using Incoming = std::variant<Skipped, ErrorMessage, NextValidId, ManagedAccounts, ContractData,
                              ContractDataEnd, MarketDepth, MarketDepthL2, TickByTick,
                              TickPriceMessage, TickSizeMessage, TickStringMessage>;

// Whether decode_message reads messages of this id; every other message is skipped whole,
// without splitting its fields.
bool is_used_message(std::int32_t id);

// The request id a message names, read from its fields (the id first) where the message has
// one and it is a number; for a report about a message that did not decode.
std::optional<std::int32_t> message_request_id(std::span<const std::string_view> fields,
                                               int server_version);

// Decodes one message (its fields, the id first) as a server of `server_version` sends it.
// A field of a used message that does not parse, or a used message that ends early, is an error;
// fields after the last one used are not looked at.
Result<Incoming> decode_message(std::span<const std::string_view> fields, int server_version);

// ----- what an ERR_MSG means for its request ---------------------------------------------------

// TWS emptied its depth book for the request: the rows held so far are void, the book comes
// afresh and the stream goes on.
inline constexpr std::int32_t kDepthReset = 317;

// Codes 2100 to 2169 are warnings: informational, the request goes on.
bool is_notice_code(std::int32_t code);
// Codes with which TWS refuses or ends a request: after such an error no more data comes for it.
bool ends_request(std::int32_t code);
// The display text of an error: "TWS error {code}: {message}".
std::string error_text(std::int32_t code, std::string_view message);

}  // namespace tessary::tws
