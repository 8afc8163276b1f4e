// Prose: text made up for tests and benchmarks that need large, legitimate message texts.
// A free function; call it from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrel::Testing {

// About bytes of text in words of 2 to 9 letters from a vocabulary of 60,000, the common ones
// far more often than the rare (about 29,000 distinct words in 1 MB, as in a long book), so
// that its full-text index takes as much room as that of real prose. Each seed gives its own
// text, the same every time.
inline std::string Prose(unsigned seed, size_t bytes) {
    std::string text;
    text.reserve(bytes + 16);
    uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    };
    while (text.size() < bytes) {
        const double u = (next() & 0xffff) / 65536.0;
        uint32_t word = static_cast<uint32_t>(u * u * u * 60000);
        const unsigned length = 2 + word % 8;
        for (unsigned i = 0; i < length; ++i) {
            text += static_cast<char>('a' + word % 26);
            word = word / 26 + i * 7 + 3;
        }
        text += ' ';
    }
    return text;
}

}  // namespace Kestrel::Testing
