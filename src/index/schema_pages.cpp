// The walk of a schema table, as SQLite's file format lays it out:
//
//   file header   100 bytes at the start of page 1: "SQLite format 3\0", the page size at 16
//                 (1 standing for 65536), the bytes reserved at the end of each page at 20
//   tree page     a header at 100 on page 1, at 0 on any other: its type at 0 (13 a leaf, 5 an
//                 interior page of a table), its cell count at 3, the right-most child at 8 of
//                 an interior page; then the cells' offsets, two bytes each
//   interior cell a child's page number (4 bytes) and a key; the children in order, then the
//                 right-most one, hold the rows in the order SQLite lists them
//   leaf cell     the record's size and row id (varints), then the record, whose end, past
//                 what a page keeps locally, lies in a chain of overflow pages, each starting
//                 with the next one's number
//   record        a header of serial types (varints), then the values: type, name, table,
//                 root page, SQL
//
// Every number comes from a file anyone may have written, so none is taken on trust: page
// numbers past the file, offsets past the page and varints past the cell are malformed; the
// pages visited, the depth and the bytes read are bounded by what our own schema needs at the
// smallest page size, so that a loop in the tree or a record of a gigabyte costs nothing.
#include "index/schema_pages.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Kestrel {
namespace BTree {
namespace {

constexpr size_t kFileHeaderSize = 100;
// The first read takes this much, the header and with it page 1 of every file of this page size
// or smaller, so that most looks read the file once.
constexpr uint32_t kFirstRead = 4096;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL, the first 16 bytes
constexpr unsigned char kLeafPage = 13;
constexpr unsigned char kInteriorPage = 5;
// SQLite refuses a usable page size below this.
constexpr uint32_t kLeastUsable = 480;
// Our schema needs a handful of pages at 512 bytes a page; a tree of more, or deeper than
// SQLite itself descends, holds more than ours.
constexpr int kMostPages = 64;
constexpr int kMostDepth = 20;
// The values of a schema row: type, name, table, root page, SQL; the first three name it.
constexpr int kNamingValues = 3;
constexpr int kValues = 5;

uint32_t Get2(const unsigned char* at) { return (uint32_t{at[0]} << 8) | at[1]; }

uint32_t Get4(const unsigned char* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// An SQLite varint at *at, before end: nine bytes at most, the last one whole. False when it
// runs past end.
bool GetVarint(const unsigned char*& at, const unsigned char* end, uint64_t* value) {
    uint64_t result = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const unsigned char byte = *at++;
        if (i == 8) {
            *value = (result << 8) | byte;
            return true;
        }
        result = (result << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) {
            *value = result;
            return true;
        }
    }
    return false;
}

// The bytes a value of serial type takes in a record; false for the two types SQLite reserves.
bool ValueSize(uint64_t serialType, uint64_t* size) {
    static constexpr uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (serialType == 10 || serialType == 11) return false;
    *size = serialType < 10 ? kFixed[serialType] : (serialType - 12) / 2;
    return true;
}

class Walk {
public:
    Walk(const PageReader& read, uint64_t mostBytes, const SchemaJudge& judge)
        : read_(read), judge_(judge), bytesLeft_(mostBytes) {}

    SchemaLook Run(uint64_t fileSize);

private:
    // false once the look is decided.
    bool Visit(uint32_t page, int depth);
    bool Row(const unsigned char* cell, const unsigned char* end);
    bool Payload(const unsigned char* local, size_t localSize, uint32_t overflow, size_t size,
                 std::string* out);
    // The row's values within what is at hand; false when what names it is not there.
    static bool Values(std::string_view record, SchemaRowView* row);
    // The page into the buffer of a level of the tree (or, for overflow pages, the one past
    // them), made when first needed and never cleared: every read overwrites it whole.
    const unsigned char* ReadPage(uint32_t page, int level);

    bool Stop(SchemaLook::Verdict verdict, std::string foreign = std::string()) {
        look_.verdict = verdict;
        look_.foreign = std::move(foreign);
        return false;
    }

    const PageReader& read_;
    const SchemaJudge& judge_;
    SchemaLook look_;
    uint32_t pageSize_ = 0;
    uint32_t usable_ = 0;
    uint64_t pageCount_ = 0;
    int pagesVisited_ = 0;
    uint64_t bytesLeft_;
    // One buffer a level of the tree, and one for overflow pages; the first holds page 1.
    std::unique_ptr<unsigned char[]> pages_[kMostDepth + 2];
    bool firstPageRead_ = false;
    std::string assembled_;  // a record that overflows its page
};

SchemaLook Walk::Run(uint64_t fileSize) {
    if (fileSize < kFileHeaderSize) return look_;
    pages_[0].reset(new unsigned char[kFirstRead]);
    const unsigned char* const header = pages_[0].get();
    if (!read_(pages_[0].get(), kFirstRead, 0)) {
        Stop(SchemaLook::Verdict::kUnreadable);
        return look_;
    }
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return look_;
    const uint32_t size = Get2(header + 16);
    pageSize_ = size == 1 ? 65536 : size;
    if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1)) != 0) return look_;
    if (pageSize_ - header[20] < kLeastUsable) return look_;
    usable_ = pageSize_ - header[20];
    pageCount_ = (fileSize + pageSize_ - 1) / pageSize_;
    firstPageRead_ = pageSize_ <= kFirstRead;
    if (!firstPageRead_) pages_[0].reset();
    Visit(1, 0);
    return look_;
}

const unsigned char* Walk::ReadPage(uint32_t page, int level) {
    // Page 1 is only ever the root.
    if (page == 1 && firstPageRead_) return pages_[0].get();
    std::unique_ptr<unsigned char[]>& buffer = pages_[level];
    if (!buffer) buffer.reset(new unsigned char[pageSize_]);
    if (read_(buffer.get(), pageSize_, uint64_t{page - 1} * pageSize_)) return buffer.get();
    Stop(SchemaLook::Verdict::kUnreadable);
    return nullptr;
}

bool Walk::Visit(uint32_t page, int depth) {
    if (depth > kMostDepth) return Stop(SchemaLook::Verdict::kMalformed);
    if (++pagesVisited_ > kMostPages) return Stop(SchemaLook::Verdict::kForeign, "entry");
    const unsigned char* const start = ReadPage(page, depth);
    if (start == nullptr) return false;
    const size_t at = page == 1 ? kFileHeaderSize : 0;
    const unsigned char* const end = start + usable_;
    const unsigned char kind = start[at];
    if (kind != kLeafPage && kind != kInteriorPage) return Stop(SchemaLook::Verdict::kMalformed);
    const size_t headerSize = kind == kLeafPage ? 8 : 12;
    const uint32_t cells = Get2(start + at + 3);
    const size_t firstCell = at + headerSize + 2 * size_t{cells};
    if (firstCell > usable_) return Stop(SchemaLook::Verdict::kMalformed);
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t offset = Get2(start + at + headerSize + 2 * i);
        if (offset < firstCell || offset >= usable_) return Stop(SchemaLook::Verdict::kMalformed);
        const unsigned char* cell = start + offset;
        if (kind == kLeafPage) {
            if (!Row(cell, end)) return false;
            continue;
        }
        if (end - cell < 4) return Stop(SchemaLook::Verdict::kMalformed);
        const uint32_t child = Get4(cell);
        if (child < 2 || child > pageCount_) return Stop(SchemaLook::Verdict::kMalformed);
        if (!Visit(child, depth + 1)) return false;
    }
    if (kind == kLeafPage) return true;
    const uint32_t right = Get4(start + at + 8);
    if (right < 2 || right > pageCount_) return Stop(SchemaLook::Verdict::kMalformed);
    return Visit(right, depth + 1);
}

// One row of the schema: named like one of ours, not seen before, and within the bytes left.
bool Walk::Row(const unsigned char* cell, const unsigned char* end) {
    uint64_t size = 0;
    uint64_t rowid = 0;
    if (!GetVarint(cell, end, &size) || !GetVarint(cell, end, &rowid)) {
        return Stop(SchemaLook::Verdict::kMalformed);
    }
    // What SQLite keeps on the page; the rest is in the overflow chain.
    const uint64_t most = usable_ - 35;
    uint64_t local = size;
    if (size > most) {
        const uint64_t least = (uint64_t{usable_} - 12) * 32 / 255 - 23;
        local = least + (size - least) % (usable_ - 4);
        if (local > most) local = least;
    }
    const bool overflows = local < size;
    if (uint64_t(end - cell) < local + (overflows ? 4 : 0)) {
        return Stop(SchemaLook::Verdict::kMalformed);
    }
    const bool within = size <= bytesLeft_;
    std::string_view record(reinterpret_cast<const char*>(cell), local);
    if (within && overflows) {
        if (!Payload(cell, local, Get4(cell + local), size, &assembled_)) return false;
        record = assembled_;
    }
    if (within) bytesLeft_ -= size;
    // Past the bytes left, what is local is enough to name it, perhaps.
    SchemaRowView row;
    if (!Values(record, &row) || (!within && row.name.empty())) {
        return Stop(SchemaLook::Verdict::kForeign, "entry");
    }
    std::string foreign = judge_(row, within);
    if (!foreign.empty()) return Stop(SchemaLook::Verdict::kForeign, std::move(foreign));
    if (!within) return Stop(SchemaLook::Verdict::kForeign, "entry");
    return true;
}

// The whole record: the local part, then the overflow chain for the rest. size is within the
// bytes left, so the chain is followed a few pages at most, whatever it links to.
bool Walk::Payload(const unsigned char* local, size_t localSize, uint32_t overflow, size_t size,
                   std::string* out) {
    out->assign(reinterpret_cast<const char*>(local), localSize);
    while (out->size() < size) {
        if (overflow < 2 || overflow > pageCount_) return Stop(SchemaLook::Verdict::kMalformed);
        const unsigned char* const data = ReadPage(overflow, kMostDepth + 1);
        if (data == nullptr) return false;
        const size_t take = std::min<size_t>(size - out->size(), usable_ - 4);
        out->append(reinterpret_cast<const char*>(data + 4), take);
        overflow = Get4(data);
    }
    return true;
}

// A record's header of serial types, then its values: the first three must be texts, the SQL
// a text or none. A value that runs past what is at hand is left empty, and the SQL of such a
// record is none. A header that claims to end before its own size does is no record's.
bool Walk::Values(std::string_view record, SchemaRowView* row) {
    const auto* const start = reinterpret_cast<const unsigned char*>(record.data());
    const unsigned char* at = start;
    uint64_t headerSize = 0;
    if (!GetVarint(at, start + record.size(), &headerSize) || headerSize > record.size() ||
        headerSize < static_cast<uint64_t>(at - start)) {
        return false;
    }
    const unsigned char* const headerEnd = start + headerSize;
    uint64_t offset = headerSize;
    std::string_view* const texts[kValues] = {&row->type, &row->name, &row->table, nullptr,
                                              nullptr};
    for (int i = 0; i < kValues; ++i) {
        uint64_t serialType = 0;
        uint64_t length = 0;
        if (!GetVarint(at, headerEnd, &serialType) || !ValueSize(serialType, &length)) {
            return false;
        }
        const bool text = serialType >= 13 && serialType % 2 == 1;
        const bool there = offset <= record.size() && length <= record.size() - offset;
        const std::string_view value = there ? record.substr(offset, length) : std::string_view();
        if (i < kNamingValues) {
            if (!text) return false;
            *texts[i] = value;
        } else if (i == kValues - 1) {
            if (text && there) {
                row->sql = value;
            } else if (serialType != 0) {
                row->sql = std::string_view();  // some SQL, not at hand: no row of ours
            }
        }
        offset += length;
    }
    return true;
}

}  // namespace

SchemaLook LookAtSchemaPages(const PageReader& read, uint64_t fileSize, uint64_t mostBytes,
                             const SchemaJudge& judge) {
    return Walk(read, mostBytes, judge).Run(fileSize);
}

std::string SchemaEntryKind(std::string_view type) {
    for (const char* kind : {"table", "index", "view", "trigger"}) {
        if (type == kind) return kind;
    }
    return "entry";
}

}  // namespace BTree
}  // namespace Kestrel
