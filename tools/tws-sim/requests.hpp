// The requests the simulator understands: each one's message id, name, fields and kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"

namespace tws_sim {

struct RequestShape {
    std::string name;
    bool cancel = false;
    // The names of the fields after the message id.
    std::vector<std::string> fields;
    // The stream or answer it asks for or cancels; none for startApi.
    std::optional<RequestKind> kind;
};

// The shape of the request with message id `msg_id`; null for an id the simulator does not know.
const RequestShape* find_request(const std::string& msg_id);

// The field named `name` of a request whose shape matched (its field count is the shape's).
const std::string& field(const RequestShape& shape, const std::vector<std::string>& fields,
                         const std::string& name);

}  // namespace tws_sim
