// The process-wide MIME registry.
#include "mail/mime_registry.h"

#include <utility>

namespace Kestrel {
namespace Mail {

MimeRegistry::Map& MimeRegistry::Entries() {
    // Made on first use and destroyed at exit, so no static initialisation order matters.
    static Map entries;
    return entries;
}

void MimeRegistry::Register(const std::string& contentType,
                            std::unique_ptr<AbstractMimeCreator> creator) {
    if (!creator) return;
    // try_emplace keeps the first creator for a content type; a later registration for the same
    // type is ignored, and its creator is destroyed. A null creator never gets this far.
    Entries().try_emplace(contentType, std::move(creator));
}

std::unique_ptr<Mime> MimeRegistry::Create(const std::string& contentType,
                                           const std::string& partId, std::string& warnings) {
    const Map& entries = Entries();
    const auto it = entries.find(contentType);
    if (it != entries.end()) {
        std::unique_ptr<Mime> part = it->second->Create(partId);
        // A creator that returns null is treated like an unregistered type, so callers never
        // receive null.
        if (part) return part;
    }
    // The assignment replaces any earlier warning instead of appending to it.
    warnings = "Ignore unknown MIME-type: " + contentType;
    return std::make_unique<Mime>(contentType, partId);
}

// This must run before any CreateMime call. Otherwise every part becomes a plain Mime that adds no
// text. The related, signed and report types reuse the mixed class, so each of their children is
// read in order.
void RegisterIndexingMimeCreators() {
    RegisterMimeCreator<TextPlainMime>("text/plain");
    RegisterMimeCreator<TextHtmlMime>("text/html");
    RegisterMimeCreator<MessageRfc822Mime>("message/rfc822");
    RegisterMimeCreator<MultipartMixedMime>("multipart/mixed");
    RegisterMimeCreator<MultipartMixedMime>("multipart/related");
    RegisterMimeCreator<MultipartMixedMime>("multipart/signed");
    RegisterMimeCreator<MultipartMixedMime>("multipart/report");
    RegisterMimeCreator<MultipartAlternativeMime>("multipart/alternative");
}

}  // namespace Mail
}  // namespace Kestrel
