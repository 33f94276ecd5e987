/*
 * A static table keyed by message-id text gives each request its name, cancel flag, field names
 * and kind. find_request looks an id up in it. field maps a field name to its index in a received
 * frame, shifted by one because frame field 0 is the message id. with_contract places the twelve
 * contract field names between a request's leading and trailing names.
 */
#include "requests.hpp"

#include <algorithm>
#include <map>

namespace tws_sim {

namespace {

// The names of the fields after the message id, per request.
const std::vector<std::string> kContractFields = {
    "con_id",           "symbol",   "sec_type",     "last_trade_date",
    "strike",           "right",    "multiplier",   "exchange",
    "primary_exchange", "currency", "local_symbol", "trading_class"};

// For reqMktDepth this yields version, req_id, the 12 contract names, then rows, smart_depth and
// options: 17 names, so a valid frame has 18 fields.
std::vector<std::string> with_contract(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
    head.insert(head.end(), kContractFields.begin(), kContractFields.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::map<std::string, RequestShape>& request_shapes() {
    using enum RequestKind;
    // A function-local static is built once on first use and lives for the rest of the program, so
    // pointers into it stay valid.
    static const std::map<std::string, RequestShape> shapes = {
        {"71", {"startApi", false, {"version", "client_id", "capabilities"}, std::nullopt}},
        {"1",
         {"reqMktData", false,
          with_contract({"version", "req_id"}, {"delta_neutral", "generic_ticks", "snapshot",
                                                "regulatory_snapshot", "options"}),
          volume}},
        {"2", {"cancelMktData", true, {"version", "req_id"}, volume}},
        {"9",
         {"reqContractDetails", false,
          with_contract({"version", "req_id"},
                        {"include_expired", "sec_id_type", "sec_id", "issuer_id"}),
          contract}},
        {"10",
         {"reqMktDepth", false,
          with_contract({"version", "req_id"}, {"rows", "smart_depth", "options"}), depth}},
        {"11", {"cancelMktDepth", true, {"version", "req_id", "smart_depth"}, depth}},
        {"97",
         {"reqTickByTickData", false,
          with_contract({"req_id"}, {"tick_type", "number_of_ticks", "ignore_size"}), trades}},
        {"98", {"cancelTickByTickData", true, {"req_id"}, trades}},
    };
    return shapes;
}

}  // namespace

const RequestShape* find_request(const std::string& msg_id) {
    const auto& shapes = request_shapes();
    const auto it = shapes.find(msg_id);
    return it == shapes.end() ? nullptr : &it->second;
}

// The field named `name` of a request whose shape matched.
const std::string& field(const RequestShape& shape, const std::vector<std::string>& fields,
                         const std::string& name) {
    const auto it = std::find(shape.fields.begin(), shape.fields.end(), name);
    // Requires name to be one of shape.fields and fields to hold exactly one more entry than the
    // shape. For cancelMktData, req_id is shape index 1, so this reads fields[2].
    return fields[static_cast<std::size_t>(it - shape.fields.begin()) + 1];
}

}  // namespace tws_sim
