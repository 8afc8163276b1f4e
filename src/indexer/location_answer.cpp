// Location answers and their check.
#include "indexer/location_answer.h"

namespace Kestrel {
namespace Entity {
namespace {

// Splits at each '/' and compares every component, the last one included, to "..": "a/../b" and
// "a/.." give true, while "a..b" and "" give false.
bool HasParentComponent(const std::string& location) {
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type slash = location.find('/', start);
        const std::string::size_type end = slash == std::string::npos ? location.size() : slash;
        if (location.compare(start, end - start, "..") == 0) return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

void LocationAnswer::Add(const std::string& location) {
    answered_ = true;
    suffix_ += "/" + location;
    // Every answer extends the suffix, but only the first unusable one sets the problem; answers
    // after it are not checked.
    if (!problem_.empty()) return;
    if (location.empty()) {
        if (!mayBeEmpty_) problem_ = "empty location";
    } else if (location[0] == '/' || HasParentComponent(location)) {
        problem_ = "unsafe location: " + location;
    }
}

std::string LocationAnswer::Problem() const {
    // A command with no Add at all fails, even where empty answers are allowed.
    if (!answered_) return "no result";
    return problem_;
}

}  // namespace Entity
}  // namespace Kestrel
