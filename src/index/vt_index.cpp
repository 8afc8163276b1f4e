// VTIndex: opening, the IIndex bookkeeping and the page store.
//
// The file is a sequence of 4096-byte pages; every number in it is an unsigned 32-bit
// little-endian value, and a page is named by its byte offset. Offset 0 is the header, so
// 0 elsewhere means "none" or "end of list".
//
//   header (page 0)   uidNext | messages | rootOffset | uidListOffset | zero ...
//   node page         59 key slots of 64 bytes, then 80 child offsets (at most 60 used)
//     key slot        word (40 bytes, zero-padded, no terminator when full) | 6 list heads
//   list page         1023 UIDs (0 = free) | next page of the chain
//
// A fresh file is three pages: the header, an empty root at 4096 and the first page of the
// UID list at 8192. Pages are only ever appended; none is freed or reused.
//
// Nothing in the file is trusted: every offset read from it is checked against the file's
// size, and every walk remembers the pages it has passed, so a damaged file ends a walk
// with an error instead of a loop or a read past its end.

#include "index/vt_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/vt_index_format.h"

namespace Kestrel {
namespace BTree {

using namespace VTFormat;

namespace {

int OpenFile(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Calls step with the bytes done so far until size bytes are done, again after a short or
// interrupted call; stops at the end of the file or an error. Returns the bytes done.
template <class Step>
size_t Transfer(size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

off_t At(uint32_t position, size_t from) { return static_cast<off_t>(uint64_t{position} + from); }

}  // namespace

VTIndex::VTIndex(const std::string& path) {
    if (path.empty()) {
        ok = false;
        error = "bad file name";
        failure = Failure::kOther;
        return;
    }
    file = OpenFile(path, O_RDWR);
    if (file < 0) {
        // Appending creates a missing file and leaves one that appeared meanwhile alone.
        const int created = OpenFile(path, O_WRONLY | O_CREAT | O_APPEND);
        if (created < 0) {
            ok = false;
            error = "failed to create file " + path;
            failure = Failure::kOther;
            return;
        }
        ::close(created);
        file = OpenFile(path, O_RDWR);
        if (file < 0) {
            ok = false;
            error = "failed to open file " + path;
            failure = Failure::kOther;
            return;
        }
    }
    const bool failed = MeasureFile() || (fileSize < kFreshFileSize ? InitFile() : ReadHeader());
    if (failed) {
        // error holds the reason; a half-read file is not used at all.
        ok = false;
        root.reset();
        uids.clear();
        ::close(file);
        file = -1;
    }
}

VTIndex::~VTIndex() {
    if (file >= 0) {
        ::close(file);
    }
}

bool VTIndex::Node::IsFull() const { return keys.size() >= kMaxKeys; }

bool VTIndex::IsOk() { return ok; }

std::string VTIndex::GetError() { return error; }

IIndex::Failure VTIndex::LastFailure() { return failure; }

bool VTIndex::BeginTransaction() { return false; }

bool VTIndex::EndTransaction() { return false; }

bool VTIndex::PrepareInsert() { return false; }

bool VTIndex::Finalize() { return false; }

bool VTIndex::RemoveUids(const std::vector<uint32_t>&) { return false; }

const std::vector<uint32_t>& VTIndex::GetUids() { return uids; }

uint32_t VTIndex::GetUidNext() { return uidNext; }

bool VTIndex::SetUidNext(uint32_t value) {
    uidNext = value;
    return WriteHeader();
}

uint32_t VTIndex::GetMessagesCount() { return messages; }

bool VTIndex::SetMessagesCount(uint32_t value) {
    messages = value;
    return WriteHeader();
}

bool VTIndex::Fail(Failure kind, const std::string& text) {
    failure = kind;
    error = text;
    return true;
}

bool VTIndex::InitFile() {
    uidNext = 0;
    messages = 0;
    rootOffset = kPageSize;
    uidListOffset = 2 * kPageSize;
    if (WriteHeader() || CreateNode(rootOffset, true, &root)) {
        return true;
    }
    const Page zero{};
    return WriteAt(uidListOffset, zero.data(), zero.size());
}

bool VTIndex::ReadHeader() {
    Page page;
    if (ReadBytes(0, page.data())) {
        return true;
    }
    uidNext = GetUInt32(&page[kUidNextField]);
    messages = GetUInt32(&page[kMessagesField]);
    rootOffset = GetUInt32(&page[kRootOffsetField]);
    uidListOffset = GetUInt32(&page[kUidListOffsetField]);
    // A zero offset here would name the header itself.
    if (CheckPage(uidListOffset) || ReadList(uidListOffset, uids)) {
        return true;
    }
    return CheckPage(rootOffset) || LoadNode(rootOffset, &root);
}

bool VTIndex::WriteHeader() {
    if (file < 0) {
        // Opening failed; error still says why.
        return true;
    }
    Page page{};
    PutUInt32(&page[kUidNextField], uidNext);
    PutUInt32(&page[kMessagesField], messages);
    PutUInt32(&page[kRootOffsetField], rootOffset);
    PutUInt32(&page[kUidListOffsetField], uidListOffset);
    return WriteAt(0, page.data(), page.size());
}

bool VTIndex::ReadList(uint32_t head, std::vector<uint32_t>& list) {
    PageSet visited;
    Page page;
    for (uint32_t offset = head; offset != 0;) {
        if (VisitOnce(visited, offset)) {
            return true;
        }
        if (ReadPage(offset, page.data())) {
            return true;
        }
        for (size_t i = 0; i < kListEntries; ++i) {
            const uint32_t uid = GetUInt32(&page[4 * i]);
            if (uid == 0) {
                return false;
            }
            list.push_back(uid);
        }
        offset = GetUInt32(&page[kListNextField]);
    }
    return false;
}

bool VTIndex::FindAppendSlot(uint32_t head, uint32_t* position) {
    const Page zero{};
    if (head == 0) {
        return AppendPage(zero.data(), position);
    }
    PageSet visited;
    Page page;
    for (uint32_t offset = head;;) {
        if (VisitOnce(visited, offset)) {
            return true;
        }
        if (ReadPage(offset, page.data())) {
            return true;
        }
        for (size_t i = 0; i < kListEntries; ++i) {
            if (GetUInt32(&page[4 * i]) == 0) {
                *position = offset + static_cast<uint32_t>(4 * i);
                return false;
            }
        }
        const uint32_t next = GetUInt32(&page[kListNextField]);
        if (next == 0) {
            uint8_t link[4];
            if (AppendPage(zero.data(), position)) {
                return true;
            }
            PutUInt32(link, *position);
            return WriteAt(offset + kListNextField, link, sizeof link);
        }
        offset = next;
    }
}

bool VTIndex::AppendUid(uint32_t uid) {
    uint32_t position = 0;
    if (FindAppendSlot(uidListOffset, &position)) {
        return true;
    }
    uint8_t entry[4];
    PutUInt32(entry, uid);
    return WriteAt(position, entry, sizeof entry);
}

bool VTIndex::LoadNode(uint32_t offset, std::unique_ptr<Node>* node) {
    Page page;
    if (ReadPage(offset, page.data())) {
        return true;
    }
    auto loaded = std::make_unique<Node>();
    loaded->offset = offset;
    for (size_t k = 0; k < kMaxKeys; ++k) {
        Key key = ParseKey(&page[k * kKeySlotSize]);
        if (key.word.empty()) {
            break;
        }
        loaded->keys.push_back(std::move(key));
    }
    for (size_t c = 0; c < kChildSlots; ++c) {
        const uint32_t child = GetUInt32(&page[kChildrenField + 4 * c]);
        if (child == 0) {
            break;
        }
        loaded->children.push_back(child);
    }
    // Descents index children by key position, so the counts must fit together.
    if (!loaded->children.empty() &&
        (loaded->keys.empty() || loaded->children.size() != loaded->keys.size() + 1)) {
        return Fail(Failure::kDamaged, "bad node page " + std::to_string(offset));
    }
    *node = std::move(loaded);
    return false;
}

bool VTIndex::LoadChild(uint32_t offset, PageSet& visited, int depth, std::unique_ptr<Node>* node) {
    if (depth > kMaxDepth) {
        return Fail(Failure::kDamaged, "tree too deep at page " + std::to_string(offset));
    }
    return VisitOnce(visited, offset) || LoadNode(offset, node);
}

bool VTIndex::VisitOnce(PageSet& visited, uint32_t offset) {
    if (!visited.insert(offset).second) {
        return Fail(Failure::kDamaged, "page " + std::to_string(offset) + " visited twice");
    }
    return false;
}

bool VTIndex::CreateNode(uint32_t offset, bool write, std::unique_ptr<Node>* node) {
    if (write) {
        const Page zero{};
        if (WriteAt(offset, zero.data(), zero.size())) {
            return true;
        }
    }
    *node = std::make_unique<Node>();
    (*node)->offset = offset;
    return false;
}

bool VTIndex::CheckPage(uint32_t offset) {
    // Another writer may have grown the file since it was measured.
    const auto inFile = [&] { return offset + uint64_t{kPageSize} <= fileSize; };
    if (offset >= kPageSize && (inFile() || (!MeasureFile() && inFile()))) {
        return false;
    }
    return Fail(Failure::kDamaged, "bad page offset " + std::to_string(offset));
}

bool VTIndex::MeasureFile() {
    struct stat status;
    if (file < 0 || ::fstat(file, &status) != 0) {
        return Fail(Failure::kOther, "failed to read the file size");
    }
    fileSize = static_cast<uint64_t>(status.st_size);
    return false;
}

bool VTIndex::ReadPage(uint32_t offset, uint8_t* page) {
    return CheckPage(offset) || ReadBytes(offset, page);
}

bool VTIndex::ReadBytes(uint32_t position, uint8_t* page) {
    const size_t done = Transfer(kPageSize, [&](size_t from) {
        return ::pread(file, page + from, kPageSize - from, At(position, from));
    });
    if (done < kPageSize) {
        return Fail(Failure::kDamaged, "failed to read page " + std::to_string(position));
    }
    return false;
}

bool VTIndex::WriteAt(uint32_t position, const uint8_t* bytes, size_t size) {
    const size_t done = Transfer(size, [&](size_t from) {
        return ::pwrite(file, bytes + from, size - from, At(position, from));
    });
    if (done < size) {
        return Fail(Failure::kWriteFailed, "failed to write at " + std::to_string(position));
    }
    if (position + uint64_t{size} > fileSize) {
        fileSize = position + uint64_t{size};
    }
    return false;
}

bool VTIndex::AppendPage(const uint8_t* page, uint32_t* offset) {
    if (MeasureFile()) {
        return true;
    }
    // Offsets are 32-bit: the file cannot grow past 4 GiB.
    if (fileSize + kPageSize > kMaxFileSize) {
        return Fail(Failure::kWriteFailed, "index file is full");
    }
    *offset = static_cast<uint32_t>(fileSize);
    return WriteAt(*offset, page, kPageSize);
}

}  // namespace BTree
}  // namespace Kestrel
