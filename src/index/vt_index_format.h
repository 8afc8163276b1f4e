// The VTIndex page layout and word tables, shared by VTIndex's source files only.
// Pure constants and functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrel {
namespace BTree {
namespace VTFormat {

constexpr uint32_t kPageSize = 4096;
using Page = std::array<uint8_t, kPageSize>;

// Header, fresh file, file limit.
constexpr size_t kUidNextField = 0;
constexpr size_t kMessagesField = 4;
constexpr size_t kRootOffsetField = 8;
constexpr size_t kUidListOffsetField = 12;
constexpr uint32_t kFreshFileSize = 3 * kPageSize;
constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;

// Node page: key slots, then child offsets. Minimum degree 30: a split leaves 29 keys on
// each side and moves key 29 up.
constexpr size_t kMaxKeys = 59;
constexpr size_t kKeySlotSize = 64;
constexpr size_t kWordSize = 40;
constexpr size_t kHeadsField = 40;
constexpr size_t kFields = 6;
constexpr size_t kChildrenField = kMaxKeys * kKeySlotSize;
constexpr size_t kChildSlots = 80;
constexpr size_t kSplitKey = 29;

// List page: UIDs, then the next page of the chain.
constexpr size_t kListEntries = 1023;
constexpr size_t kListNextField = 4092;

// A tree that fills 4 GiB is 6 levels deep; anything deeper is a damaged file.
constexpr int kMaxDepth = 32;

// Little-endian whatever the host, so that every host writes the same file.
inline uint32_t GetUInt32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

inline void PutUInt32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Shorter words are neither stored nor searched for.
constexpr uint32_t kMinWordLength = 3;

// Words compare as unsigned bytes; a prefix sorts first.
int CompareWords(const std::string& a, const std::string& b);

// The stop words, separated by single blanks.
const std::string& StopWordList();

}  // namespace VTFormat
}  // namespace BTree
}  // namespace Kestrel
