// A small MessagePack writer that picks encodings the way a typical encoder does: the smallest
// integer encoding (non-negative values as unsigned), fixstr/str 8/16/32, float 64 for every
// float, fixmap/map 16/32 and fixarray/array 16/32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace relay_sim {

class MsgpackWriter {
  public:
    void map(std::size_t entries);
    void array(std::size_t elements);
    void str(std::string_view text);
    void uint(std::uint64_t value);
    void integer(std::int64_t value);
    void float64(double value);
    void nil();
    void boolean(bool value);

    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void marker(std::uint8_t byte) { out_.push_back(static_cast<char>(byte)); }
    void big_endian(std::uint64_t value, int bytes);
    void header(std::size_t count, std::uint8_t fix_base, std::size_t fix_limit,
                std::uint8_t marker16, std::uint8_t marker32);

    std::string out_;
};

}  // namespace relay_sim
