// Helpers shared by the mail tests: the indexing task's content-type table and XML parsing.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_node.h"
#include "mail/mime.h"
#include "mail/mime_registry.h"

namespace Kestrel {
namespace Mail {
namespace Testing {

// The table the indexing task registers, in its order. Registering twice changes nothing.
inline void RegisterIndexingParts() {
    RegisterMimeCreator<TextPlainMime>("text/plain");
    RegisterMimeCreator<TextHtmlMime>("text/html");
    RegisterMimeCreator<MessageRfc822Mime>("message/rfc822");
    RegisterMimeCreator<MultipartMixedMime>("multipart/mixed");
    RegisterMimeCreator<MultipartMixedMime>("multipart/related");
    RegisterMimeCreator<MultipartMixedMime>("multipart/signed");
    RegisterMimeCreator<MultipartMixedMime>("multipart/report");
    RegisterMimeCreator<MultipartAlternativeMime>("multipart/alternative");
}

inline XMLNode ParseXml(const std::string& text) {
    XMLParseResult result;
    XMLNode node = XMLNode::ParseString(text, &result);
    EXPECT_EQ(result.error, 0) << result.description << " in " << text;
    return node;
}

}  // namespace Testing
}  // namespace Mail
}  // namespace Kestrel
