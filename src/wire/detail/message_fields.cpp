/*
 * Builds the relay decoder's error texts, each wrapped by text_error into an Error with an empty
 * second member, for the field readers to hand to Failure::set.
 */
#include "wire/detail/message_fields.hpp"

namespace tessary::detail {

Error text_error(std::string text) {
    return Error{std::move(text), {}};
}

Error invalid_type(const MsgpackValue& value, std::string_view expected, std::string_view field) {
    std::string text = "invalid type: " + msgpack_describe(value) + ", expected ";
    text += expected;
    // Keys and headers are read with no field, so the field suffix is left off.
    if (!field.empty()) {
        text += " for field `";
        text += field;
        text += '`';
    }
    return text_error(std::move(text));
}

Error out_of_range(const MsgpackValue& value, std::string_view expected, std::string_view field) {
    // Unsigned encodings print uint_value and others int_value, so a value above the int64 range
    // still shows its own digits.
    std::string text =
        "invalid value: integer `" +
        (value.is_unsigned() ? std::to_string(value.uint_value) : std::to_string(value.int_value)) +
        "`, expected ";
    text += expected;
    text += " for field `";
    text += field;
    text += '`';
    return text_error(std::move(text));
}

Error duplicate_field(std::string_view field) {
    return text_error("duplicate field `" + std::string(field) + "`");
}

Error missing_field(std::string_view field) {
    return text_error("missing field `" + std::string(field) + "`");
}

}  // namespace tessary::detail
