// The two ways decode_envelope reads a payload. Internal to wire/ (and to the tests and the fuzz
// target, which check the two against each other).
#pragma once

#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "wire/messages.hpp"

namespace tessary::detail {

// The decoder for every payload: each accepted input, each error text and the order in which
// faults are reported.
Result<L2Envelope> decode_envelope_full(std::span<const std::uint8_t> payload);

// One pass over the common shape of a message (str keys, "seq" and "type" ahead of the fields,
// values in their usual encodings, no fault at all). Fills `out`, which must be a default
// L2Envelope, and returns true when it took the payload; returns false at the first thing it
// does not take, leaving `out` to be thrown away. It takes only payloads that the full decoder
// accepts, with the same result.
bool decode_common_envelope(std::span<const std::uint8_t> payload, L2Envelope& out);

}  // namespace tessary::detail
