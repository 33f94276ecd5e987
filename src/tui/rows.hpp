// Drawing lines of text straight into the frame's buffer, and the stack-built texts of their
// parts: a frame formats its numbers without a heap allocation per part.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "widgets/buffer.hpp"
#include "widgets/rect.hpp"
#include "widgets/style.hpp"

namespace tessary {

// Text built for one part of a line, on the stack.
using Text = fmt::basic_memory_buffer<char, 128>;

inline std::string_view view_of(const Text& text) {
    return std::string_view(text.data(), text.size());
}

// The price text rule, appended.
inline void append_price(Text& out, double price) {
    if (price >= 1.0) {
        fmt::format_to(std::back_inserter(out), "{:.2f}", price);
    } else {
        fmt::format_to(std::back_inserter(out), "{:.4f}", price);
    }
}

// Lines of coloured parts written straight into the buffer, one row after the other from the top
// of an area, each cut at the area's right edge, as a paragraph draws them. Lines below the
// bottom edge are not drawn, so a caller that checks full() need not build them either.
class TextRows {
  public:
    TextRows(widgets::Buffer& buffer, const widgets::Rect& area)
        : buffer_(buffer), area_(area.intersection(buffer.area())), y_(area_.y) {}

    bool full() const { return area_.empty() || y_ >= area_.bottom(); }

    // Starts the next line; its parts follow with part().
    void line() {
        ++y_;
        x_ = area_.x;
    }
    void part(std::string_view text, widgets::Style style) {
        if (y_ <= area_.y || y_ > area_.bottom() || x_ >= area_.right()) return;
        x_ = buffer_.set_string(x_, y_ - 1, text, style, area_);
    }
    template <class... Args>
    void part(widgets::Style style, fmt::format_string<Args...> format, Args&&... args) {
        if (y_ <= area_.y || y_ > area_.bottom() || x_ >= area_.right()) return;
        Text text;
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
        part(view_of(text), style);
    }

  private:
    widgets::Buffer& buffer_;
    widgets::Rect area_;
    int y_;  // one past the row of the current line
    int x_ = 0;
};

}  // namespace tessary
