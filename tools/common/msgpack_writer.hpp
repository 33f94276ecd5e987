// The MessagePack writer of the simulators, the tests and the benchmarks. By default it picks
// encodings the way a typical encoder does: the smallest integer encoding (non-negative values
// as unsigned), fixstr/str 8/16/32, float 64 for every float, fixmap/map 16/32 and
// fixarray/array 16/32. uint16 and uint64 write one width whatever the value, for bytes that a
// test or benchmark fixes by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {

class MsgpackWriter {
  public:
    MsgpackWriter& map(std::size_t entries);
    MsgpackWriter& array(std::size_t elements);
    MsgpackWriter& str(std::string_view text);
    MsgpackWriter& uint(std::uint64_t value);
    MsgpackWriter& uint16(std::uint16_t value);
    MsgpackWriter& uint64(std::uint64_t value);
    MsgpackWriter& integer(std::int64_t value);
    MsgpackWriter& float64(double value);
    MsgpackWriter& nil();
    MsgpackWriter& boolean(bool value);

    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void marker(std::uint8_t byte) { out_.push_back(static_cast<char>(byte)); }
    void big_endian(std::uint64_t value, int bytes);
    void header(std::size_t count, std::uint8_t fix_base, std::size_t fix_limit,
                std::uint8_t marker16, std::uint8_t marker32);

    std::string out_;
};

}  // namespace tessary
