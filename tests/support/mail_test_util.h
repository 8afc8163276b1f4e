// Helpers shared by the tests of the MIME parts and of the index stores: XML parsing.
// Free functions; call them from a test's thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_node.h"
#include "mail/mime.h"
#include "mail/mime_registry.h"

namespace Kestrel {
namespace Mail {
namespace Testing {

inline XMLNode ParseXml(const std::string& text) {
    XMLParseResult result;
    XMLNode node = XMLNode::ParseString(text, &result);
    EXPECT_EQ(result.error, 0) << result.description << " in " << text;
    return node;
}

}  // namespace Testing
}  // namespace Mail
}  // namespace Kestrel
