// What a hostile server sends to make a parser hold far more than it read: one empty
// attribute repeated, to be put inside a start tag. Shared, since the fake server copies a
// script for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Kestrel::Testing {

inline std::shared_ptr<const std::string> RepeatedAttributes(size_t count) {
    const std::string attribute = " a=\"\"";
    std::string text;
    text.reserve(count * attribute.size());
    for (size_t i = 0; i < count; ++i) text += attribute;
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace Kestrel::Testing
