// Test helper: turns the text of one received element into its response object the way a
// session's parser thread does, with the session's registrations in place.
#pragma once

#include <memory>
#include <string>

#include "foundation/xml_node.h"
#include "ximss/responses.h"
#include "ximss/session.h"

namespace Kestrel {
namespace XIMSS {
namespace Testing {

// Null when the text does not parse or its element has no creator.
inline std::unique_ptr<Response> Receive(const std::string& text) {
    RegisterSessionResponses();
    const XMLNode element = XMLNode::ParseString(text);
    if (element.IsEmpty()) return nullptr;
    return CreateResponse(element);
}

// The received element as the given class; null when it is another.
template <class T>
std::unique_ptr<T> ReceiveAs(const std::string& text) {
    std::unique_ptr<Response> response = Receive(text);
    if (!dynamic_cast<T*>(response.get())) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(response.release()));
}

}  // namespace Testing
}  // namespace XIMSS
}  // namespace Kestrel
