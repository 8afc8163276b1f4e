// MimeRegistry: the process-wide map from a MIME content type ("type/subtype") to the
// creator of its part class. Filled by the indexing task's constructor before any message is
// parsed, then only read; it takes no lock, so nothing may register while parsing runs.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "mail/mime.h"

namespace Kestrel {
namespace Mail {

class AbstractMimeCreator {
public:
    virtual ~AbstractMimeCreator() {}

    // A new, unparsed part.
    virtual std::unique_ptr<Mime> Create(const std::string& partId) = 0;
};

template <typename T>
class MimeCreator : public AbstractMimeCreator {
public:
    std::unique_ptr<Mime> Create(const std::string& partId) override {
        return std::make_unique<T>(partId);
    }
};

class MimeRegistry {
public:
    // The first registration of a content type wins; a later creator is dropped.
    static void Register(const std::string& contentType,
                         std::unique_ptr<AbstractMimeCreator> creator);

    // A new, unparsed part of the class registered for exactly this content type. Without
    // one, a plain Mime of this content type, and warnings is set to name it.
    static std::unique_ptr<Mime> Create(const std::string& contentType, const std::string& partId,
                                        std::string& warnings);

private:
    using Map = std::unordered_map<std::string, std::unique_ptr<AbstractMimeCreator>>;
    static Map& Entries();
};

template <typename T>
void RegisterMimeCreator(const std::string& contentType) {
    MimeRegistry::Register(contentType, std::make_unique<MimeCreator<T>>());
}

// Registers the part classes of the content types the indexer reads: text/plain, text/html,
// message/rfc822 and the multiparts. Calling it again changes nothing.
void RegisterIndexingMimeCreators();

}  // namespace Mail
}  // namespace Kestrel
