// The walk over the envelope map: "seq", the tag, and the variant's fields read by the field
// readers, with the error reported being the first one the order of the decode meets.
#include "wire/detail/envelope.hpp"

#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "wire/detail/message_fields.hpp"
#include "wire/messages.hpp"
#include "wire/msgpack.hpp"

namespace tessary {

namespace {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// The envelope

// An envelope entry that is neither "seq" nor "type", met before the tag.
struct FieldEntry {
    MsgpackValue key;
    std::size_t value_position;
};
static_assert(std::is_trivially_destructible_v<FieldEntry>);

// Fields met before "type" are kept until the tag is known; an envelope with more of them than
// this is read a second time from the payload instead.
constexpr std::size_t kBufferedEntries = 24;

// Room for the kept fields, left uninitialised: each decode fills only what it uses.
struct FieldSlots {
    FieldSlots() {}
    const FieldEntry& operator[](std::size_t i) const { return items[i]; }
    void emplace(std::size_t i, const MsgpackValue& key, std::size_t value_position) {
        new (&items[i]) FieldEntry{key, value_position};
    }
    union {
        FieldEntry items[kBufferedEntries];
    };
};

// The walk over the envelope map, shared by its generic start and its per-variant rest.
struct EnvelopeScan {
    explicit EnvelopeScan(std::span<const std::uint8_t> data) : payload(data), reader(data) {}

    std::span<const std::uint8_t> payload;
    MsgpackReader reader;
    std::uint32_t entries = 0;  // in the map
    std::uint32_t next = 0;     // the next entry to read
    std::size_t body_start = 0;
    bool seq_seen = false;
    std::uint64_t seq = 0;
    std::size_t field_count = 0;
    FieldSlots fields;
    Failure failure;
};

// A "seq" entry, its key just read: a second one, or a value that is not a non-negative
// integer, fails at once.
bool take_seq(EnvelopeScan& scan) {
    if (scan.seq_seen) {
        return scan.failure.set(duplicate_field("seq"));
    }
    scan.seq_seen = true;
    return read_seq(scan.reader, scan.seq, scan.failure);
}

tl::unexpected<Error> failed(EnvelopeScan& scan) {
    return tl::unexpected(scan.failure.take());
}

// The rest of the walk once the tag is known: fields met before it are read from their kept
// positions, later ones as they come. A field that fails is remembered, not reported, until the
// map is known to be well-formed and "seq" and "type" are settled, so the reported error is the
// one the order of the decode meets first.
template <class Record>
Result<L2Envelope> finish_envelope(EnvelopeScan& scan) {
    Result<L2Envelope> result(tl::in_place);
    Record& record = result->message.template emplace<Record>();
    std::uint32_t seen = 0;
    bool field_failed = false;
    Failure field_failure;
    bool value_read = false;
    for (std::size_t i = 0; i < scan.field_count && !field_failed; ++i) {
        MsgpackReader reader(scan.payload.subspan(scan.fields[i].value_position));
        field_failed =
            !apply_entry(record, scan.fields[i].key, reader, seen, 1, value_read, field_failure);
    }
    bool type_twice = false;
    MsgpackValue key;
    for (; scan.next < scan.entries; ++scan.next) {
        if (const MsgpackStatus status = scan.reader.next(key); status != MsgpackStatus::Ok) {
            scan.failure.set(status);
            return failed(scan);
        }
        const EnvelopeKey kind = classify_envelope_key(key);
        if (kind == EnvelopeKey::Refused) {
            scan.failure.set(invalid_type(key, "a field name", {}));
            return failed(scan);
        }
        if (kind == EnvelopeKey::Seq) {
            if (!take_seq(scan)) {
                return failed(scan);
            }
            continue;
        }
        if (kind == EnvelopeKey::Type) {
            type_twice = true;
        } else if (!field_failed) {
            // On success the value has been read whole, which checks it as skipping would.
            MsgpackReader value_reader = scan.reader;
            if (apply_entry(record, key, value_reader, seen, 1, value_read, field_failure)) {
                if (value_read) {
                    scan.reader = value_reader;
                    continue;
                }
            } else {
                field_failed = true;
            }
        }
        if (const MsgpackStatus status = scan.reader.skip_value(1); status != MsgpackStatus::Ok) {
            scan.failure.set(status);
            return failed(scan);
        }
    }
    if (!scan.seq_seen) {
        return tl::unexpected(missing_field("seq"));
    }
    if (type_twice) {
        return tl::unexpected(duplicate_field("type"));
    }
    if (field_failed || !check_required<Record>(seen, field_failure)) {
        return tl::unexpected(field_failure.take());
    }
    result->seq = scan.seq;
    return result;
}

// The envelope read a second time, entry by entry, for maps with many fields before "type".
template <class Record>
Result<L2Envelope> reread_envelope(EnvelopeScan& scan) {
    Result<L2Envelope> result(tl::in_place,
                              L2Envelope{scan.seq, L2Message(std::in_place_type<Record>)});
    MsgpackReader reader(
        scan.payload.subspan(scan.body_start, scan.reader.position() - scan.body_start));
    if (!read_map_fields<Record, true>(std::get<Record>(result->message), reader, scan.entries, 1,
                                       scan.failure)) {
        return failed(scan);
    }
    return result;
}

template <template <class> class Step>
Result<L2Envelope> for_variant(std::size_t tag, EnvelopeScan& scan) {
    switch (tag) {
        case 0:
            return Step<Depth>::run(scan);
        case 1:
            return Step<Trade>::run(scan);
        case 2:
            return Step<RtVolume>::run(scan);
        case 3:
            return Step<ContractInfo>::run(scan);
        case 4:
            return Step<Snapshot>::run(scan);
        default:
            return Step<DepthStatus>::run(scan);
    }
}

template <class Record>
struct Finish {
    static Result<L2Envelope> run(EnvelopeScan& scan) { return finish_envelope<Record>(scan); }
};

template <class Record>
struct Reread {
    static Result<L2Envelope> run(EnvelopeScan& scan) { return reread_envelope<Record>(scan); }
};

}  // namespace

// One walk over the map in the common case: entries before "type" are checked and kept, the tag
// is resolved when met, and from there the variant's fields are read in place. The error
// reported is still the first one in the order of the decode's steps: every structural fault of
// the map, then "seq", then the tag, then the fields in wire order, then absent fields.
Result<L2Envelope> detail::decode_envelope_full(std::span<const std::uint8_t> payload) {
    EnvelopeScan scan(payload);
    MsgpackValue head;
    if (const MsgpackStatus status = scan.reader.next(head); status != MsgpackStatus::Ok) {
        return tl::unexpected(msgpack_error(status));
    }
    if (head.family != MsgpackFamily::Map) {
        return tl::unexpected(invalid_type(head, "struct L2Envelope", {}));
    }
    scan.entries = head.length;
    scan.body_start = scan.reader.position();

    bool type_seen = false;
    bool type_twice = false;
    bool tag_failed = false;
    Failure tag_failure;
    std::size_t tag = 0;
    MsgpackValue key;
    for (; scan.next < scan.entries; ++scan.next) {
        if (const MsgpackStatus status = scan.reader.next(key); status != MsgpackStatus::Ok) {
            return tl::unexpected(msgpack_error(status));
        }
        const EnvelopeKey kind = classify_envelope_key(key);
        if (kind == EnvelopeKey::Refused) {
            return tl::unexpected(invalid_type(key, "a field name", {}));
        }
        if (kind == EnvelopeKey::Seq) {
            if (!take_seq(scan)) {
                return failed(scan);
            }
            continue;
        }
        if (kind == EnvelopeKey::Type) {
            if (type_seen) {
                type_twice = true;
            } else {
                type_seen = true;
                // A value that cannot be read is left to the skip below to report.
                MsgpackReader tag_reader = scan.reader;
                MsgpackValue tag_value;
                if (tag_reader.next(tag_value) == MsgpackStatus::Ok) {
                    tag_failed = !resolve_tag(tag_value, tag, tag_failure);
                    if (!tag_failed && scan.field_count <= kBufferedEntries) {
                        if (const MsgpackStatus status = scan.reader.skip_value(1);
                            status != MsgpackStatus::Ok) {
                            return tl::unexpected(msgpack_error(status));
                        }
                        ++scan.next;
                        return for_variant<Finish>(tag, scan);
                    }
                }
            }
        } else {
            if (scan.field_count < kBufferedEntries) {
                scan.fields.emplace(scan.field_count, key, scan.reader.position());
            }
            ++scan.field_count;
        }
        if (const MsgpackStatus status = scan.reader.skip_value(1); status != MsgpackStatus::Ok) {
            return tl::unexpected(msgpack_error(status));
        }
    }
    if (!scan.seq_seen) {
        return tl::unexpected(missing_field("seq"));
    }
    if (!type_seen) {
        return tl::unexpected(missing_field("type"));
    }
    if (tag_failed) {
        return tl::unexpected(tag_failure.take());
    }
    if (type_twice) {
        return tl::unexpected(duplicate_field("type"));
    }
    return for_variant<Reread>(tag, scan);
}

}  // namespace tessary
