// Pacing the streams of each connection: a turn's batch per stream, the backlog bound, and the
// counting fault switches (end a stream, close or stall the connection).
#include <iterator>

#include "connection.hpp"
#include "error_texts.hpp"
#include "server.hpp"

namespace tws_sim {

void Server::end_stream(Connection& c, Stream& s, const std::string& reason) {
    if (s.ended) {
        return;
    }
    s.ended = true;
    s.pending.clear();
    event(c, "stream end kind=" + std::string(kind_name(s.kind)) +
                 " req_id=" + std::to_string(s.req_id) + " reason=" + reason);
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
                for (auto& frame : next_frames(s)) {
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

}  // namespace tws_sim
