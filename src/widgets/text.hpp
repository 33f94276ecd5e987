// Styled text: a span is one run of text in one style, a line a row of spans.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "widgets/style.hpp"

namespace tessary::widgets {

struct Span {
    std::string content;  // UTF-8
    Style style;

    Span() = default;
    Span(std::string text, Style span_style = {}) : content(std::move(text)), style(span_style) {}
};

struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::vector<Span> parts) : spans(std::move(parts)) {}
    Line(Span span) { spans.push_back(std::move(span)); }

    // Display width in cells, with the same character rules as the buffer.
    int width() const;
};

}  // namespace tessary::widgets
