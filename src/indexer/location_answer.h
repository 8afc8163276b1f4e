// LocationAnswer: the answers to one CLI location command (GETDOMAINLOCATION,
// GETACCOUNTLOCATION), checked before any of them becomes part of a directory path.
// A value owned by the entity that sent the command; dispatcher thread only.
#pragma once

#include <string>

namespace Kestrel {
namespace Entity {

class LocationAnswer {
public:
    // An account's location must name a directory of its own; a domain's may be empty.
    explicit LocationAnswer(bool mayBeEmpty) : mayBeEmpty_(mayBeEmpty) {}

    // Records one cliResult's text. Several answers each add their own "/" and text.
    void Add(const std::string& location);

    // Empty when the command gave a usable answer; otherwise the reason, for the command's
    // failure line. An answer is unusable when it is absolute or has a ".." component: joined
    // to the base directory it would lead out of it.
    std::string Problem() const;

    // "/" and the text of each answer, in order of arrival.
    const std::string& Suffix() const { return suffix_; }

private:
    const bool mayBeEmpty_;
    bool answered_ = false;
    std::string suffix_;
    std::string problem_;  // of the first unusable answer
};

}  // namespace Entity
}  // namespace Kestrel
