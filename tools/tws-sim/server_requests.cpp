// The requests of a ready session: checks, fault switches, contract details, and starting and
// cancelling streams.
#include <algorithm>
#include <set>

#include "connection.hpp"
#include "error_texts.hpp"
#include "requests.hpp"
#include "server.hpp"

namespace tws_sim {

void Server::handle_request(Connection& c, const RequestShape& shape,
                            const std::vector<std::string>& fields) {
    // Both checks are needed: a present but empty req_id is refused even if parse_integer would
    // accept it, and the error goes out with id -1 because no usable request id exists.
    const auto req_id = parse_integer(field(shape, fields, "req_id"));
    if (!req_id || field(shape, fields, "req_id").empty()) {
        event(c, "malformed " + shape.name + " reason=bad-integer field=req_id");
        send_error(c, -1, 320, default_text(320, -1));
        return;
    }
    const RequestKind kind = *shape.kind;
    // Cancels skip the duplicate, notice and error-rule checks below and go straight to
    // cancel_stream.
    if (shape.cancel) {
        cancel_stream(c, kind, *req_id, shape, fields);
        return;
    }
    // Ended streams stay in c.streams until produce erases them, so a just-cancelled id can still
    // count as a duplicate here.
    const bool duplicate = c.streams.count(*req_id) > 0;
    if (duplicate) {
        send_error(c, *req_id, 322, default_text(322, *req_id));
        return;
    }
    // Every matching notice rule sends its message and the request still goes ahead, so one
    // request can get several notices.
    for (const auto& rule : options_.notice_for) {
        if (rule.kind == kind) {
            send_error(c, *req_id, *rule.code,
                       rule.text.empty() ? default_text(*rule.code, *req_id) : rule.text);
        }
    }
    // Only the first matching error rule is sent, and it refuses the request; an empty rule text
    // falls back to the default text for the code.
    for (const auto& rule : options_.error_for) {
        if (rule.kind == kind) {
            send_error(c, *req_id, *rule.code,
                       rule.text.empty() ? default_text(*rule.code, *req_id) : rule.text);
            return;
        }
    }
    if (kind == RequestKind::contract) {
        send_contract_details(c, *req_id, field(shape, fields, "symbol"),
                              field(shape, fields, "sec_type"));
        return;
    }
    start_stream(c, kind, *req_id, shape, fields);
}

void Server::send_contract_details(Connection& c, long long req_id, const std::string& symbol,
                                   const std::string& sec_type) {
    // Only sec_type "STK" is looked up; any other type gets error 200, the same as an unknown
    // symbol.
    const ContractInfo* info = sec_type == "STK" ? contracts_->find(symbol) : nullptr;
    if (!info) {
        send_error(c, req_id, 200, default_text(200, req_id));
        return;
    }
    // The switch repeats the same contract as two records; contract_data_fields gets the record
    // index, so the records may differ.
    const int records = options_.two_contract_records ? 2 : 1;
    for (int record = 0; record < records; ++record) {
        FrameWriter writer;
        writer.add("10");
        for (const auto& f : contract_data_fields(*info, req_id, c.version, record)) {
            writer.add(f);
        }
        send(c, writer.finish());
    }
    // One end message follows all records, so the client learns that no more records are coming.
    send(c, FrameWriter().add("52").add("1").add(req_id).finish());
    event(c,
          "sent contract req_id=" + std::to_string(req_id) + " records=" + std::to_string(records));
}

void Server::start_stream(Connection& c, RequestKind kind, long long req_id,
                          const RequestShape& shape, const std::vector<std::string>& fields) {
    const std::string& symbol = field(shape, fields, "symbol");
    const ContractInfo* info =
        field(shape, fields, "sec_type") == "STK" ? contracts_->find(symbol) : nullptr;
    if (!info) {
        send_error(c, req_id, 200, default_text(200, req_id));
        return;
    }
    // The stream is built before the kind checks; any early return below drops it without touching
    // c.streams.
    auto s = std::make_unique<Stream>();
    s->kind = kind;
    s->req_id = req_id;
    if (kind == RequestKind::depth) {
        if (options_.refuse_depth) {
            send_error(c, req_id, 309, default_text(309, req_id));
            return;
        }
        const auto depth_streams = std::count_if(
            c.streams.begin(), c.streams.end(),
            [](const auto& entry) { return entry.second->kind == RequestKind::depth; });
        // The count includes every depth stream still in the map, so a fourth depth request on one
        // connection is refused with 309.
        if (depth_streams >= 3) {
            send_error(c, req_id, 309, default_text(309, req_id));
            return;
        }
        const auto rows = parse_integer(field(shape, fields, "rows"));
        // Zero, negative or unparsable rows are refused; a valid value is parsed again below and
        // capped at 100.
        if (!rows || *rows <= 0) {
            event(c, "malformed reqMktDepth reason=bad-integer field=rows");
            send_error(c, req_id, 321, default_text(321, req_id));
            return;
        }
        s->smart_depth = field(shape, fields, "smart_depth") == "1";
    } else if (kind == RequestKind::trades) {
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
        // Using <= also checks the piece after the last comma: "100,233" yields "100" then "233",
        // and an empty list checks one empty piece.
        while (start <= ticks.size()) {
            const auto comma = std::min(ticks.find(',', start), ticks.size());
            if (ticks.substr(start, comma - start) == "233") {
                s->rt_volume = true;
            }
            start = comma + 1;
        }
    }
    // One Market per symbol per connection is shared by all its streams. The seed mixes the option
    // seed, the symbol hash and the connection id shifted into the high 32 bits, so connections
    // see different prices.
    auto& market = c.markets[symbol];
    if (!market) {
        market = std::make_shared<Market>(
            options_.seed ^ symbol_hash(symbol) ^ (static_cast<std::uint64_t>(c.id) << 32),
            info->start_price, options_.fractional_sizes);
    }
    s->market = market;
    s->vwap = info->start_price;
    s->total_volume = 100000 + market->uniform(0, 50000);
    // When several end rules match the kind, the last one wins.
    for (const auto& rule : options_.end_stream) {
        if (rule.kind == kind) {
            s->end_rule = &rule;
        }
    }
    s->next_due = Clock::now();
    // The reference stays valid after the move because only the unique_ptr moves, not the Stream
    // it owns.
    Stream& stream = *s;
    c.streams.emplace(req_id, std::move(s));
    event(c, "stream start kind=" + std::string(kind_name(kind)) +
                 " req_id=" + std::to_string(req_id));
    if (kind == RequestKind::depth) {
        const int rows = static_cast<int>(
            std::min<long long>(*parse_integer(field(shape, fields, "rows")), 100));
        stream.book = std::make_unique<DepthBook>(*stream.market, rows);
        for (const DepthOp& op : stream.book->fill()) {
            stream.pending.push_back(depth_frame(req_id, stream.smart_depth, op));
        }
    } else if (kind == RequestKind::volume) {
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

void Server::cancel_stream(Connection& c, RequestKind kind, long long req_id,
                           const RequestShape& shape, const std::vector<std::string>& fields) {
    const auto it = c.streams.find(req_id);
    // A cancel matches only a live stream of the same kind; a cancel for another kind's id counts
    // as not found.
    const bool found = it != c.streams.end() && it->second->kind == kind && !it->second->ended;
    if (kind == RequestKind::depth) {
        // The flag must match the request's: a mismatch cancels nothing.
        if (!found || (field(shape, fields, "smart_depth") == "1") != it->second->smart_depth) {
            send_error(c, req_id, 310, default_text(310, req_id));
            return;
        }
    }
    // Trades and volume cancels with an unknown id are ignored without an error.
    if (!found) {
        return;
    }
    // The stream stays in c.streams marked ended and is erased on the next produce turn.
    end_stream(c, *it->second, "cancel");
}

}  // namespace tws_sim
