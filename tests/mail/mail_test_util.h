// Helpers shared by the mail tests: XML parsing.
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
