// VTIndex: the index of one mailbox in a paged B-tree file of its own, an alternative to
// SQLiteFTS behind IIndex. Owned by whoever creates it (std::unique_ptr); used by one thread
// at a time. Takes no locks, and two objects on one file do not coordinate.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/index.h"

namespace Kestrel {
namespace BTree {

// Every change is written to the file when it is made, so the transaction and prepare calls
// have nothing to do. The file has no way to remove a UID: RemoveUids changes nothing.
class VTIndex : public IIndex {
public:
    // The two separator sets of Tokenize: texts (subject, body) and addresses (the others).
    static const std::string kTextSeparators;
    static const std::string kAddressSeparators;

    // Opens the file at path, creating it when missing; see IsOk and GetError.
    explicit VTIndex(const std::string& path);
    ~VTIndex() override;

    VTIndex(const VTIndex&) = delete;
    VTIndex& operator=(const VTIndex&) = delete;

    bool IsOk() override;
    std::string GetError() override;
    // A page that cannot be read or makes no sense is damage; a failed write or a file at
    // its size limit a failed write.
    Failure LastFailure() override;
    // Walks every node of the tree and every list the file holds, as a search or an
    // insertion would meet them.
    bool Check() override;
    bool BeginTransaction() override;
    bool EndTransaction() override;
    bool PrepareInsert() override;
    bool Finalize() override;
    bool AddMessage(uint32_t uid, uint32_t date, Mail::IEmail* email) override;
    bool RemoveUids(const std::vector<uint32_t>& uids) override;
    // The UIDs as read when the file was opened; later additions are only in the file.
    const std::vector<uint32_t>& GetUids() override;
    uint32_t GetUidNext() override;
    bool SetUidNext(uint32_t value) override;
    uint32_t GetMessagesCount() override;
    bool SetMessagesCount(uint32_t value) override;
    std::vector<uint32_t> Search(const std::string& filter, const std::string& field) override;

    // The distinct words of text under which it is indexed and searched, in order of first
    // occurrence: lower-cased, without stop words, numbers and tokens shorter than
    // minLength or longer than the 40 bytes a key holds.
    std::vector<std::string> Tokenize(const std::string& text, uint32_t minLength,
                                      const std::string& separators) const;

    // Listings for inspecting a file by hand, on standard output or on out: every word in
    // order with its posting lists, or the tree node by node. They stop at the first damaged
    // page and return true.
    bool DumpTree();
    bool DumpTree(std::ostream& out);
    bool DumpNode();
    bool DumpNode(std::ostream& out);

private:
    // One word of the tree with the first page of its posting list in each of the six fields
    // (subject, from, to, cc, bcc, body); 0 where the word has no posting in that field.
    struct Key {
        std::string word;
        std::array<uint32_t, 6> heads{};
    };

    // One tree node in memory. offset 0: the node has no page yet.
    struct Node {
        uint32_t offset = 0;
        std::vector<Key> keys;
        std::vector<uint32_t> children;

        bool IsFull() const;
        Key GetKey(size_t index) const { return keys[index]; }
        uint32_t GetChild(size_t index) const { return children[index]; }
        uint32_t GetOffset() const { return offset; }
    };

    // Page offsets met on one walk, so that a damaged file cannot make it loop.
    using PageSet = std::unordered_set<uint32_t>;

    // Page store. Every operation that can fail sets error and returns true.
    bool InitFile();
    bool ReadHeader();
    bool WriteHeader();
    bool ReadList(uint32_t head, std::vector<uint32_t>& list);
    bool FindAppendSlot(uint32_t head, uint32_t* position);
    bool AppendUid(uint32_t uid);
    bool LoadNode(uint32_t offset, std::unique_ptr<Node>* node);
    // LoadNode for a walk: refuses a page the walk has passed and a depth no tree reaches.
    bool LoadChild(uint32_t offset, PageSet& visited, int depth, std::unique_ptr<Node>* node);
    bool VisitOnce(PageSet& visited, uint32_t offset);
    bool CreateNode(uint32_t offset, bool write, std::unique_ptr<Node>* node);
    bool CheckPage(uint32_t offset);
    bool ReadPage(uint32_t offset, uint8_t* page);
    bool ReadBytes(uint32_t position, uint8_t* page);
    bool WriteAt(uint32_t position, const uint8_t* bytes, size_t size);
    bool MeasureFile();
    bool AppendPage(const uint8_t* page, uint32_t* offset);

    // Lookup and search.
    bool Lookup(const Node& node, const std::string& word, int field,
                std::vector<uint32_t>& postings);
    bool ReadPostings(const Key& key, int field, std::vector<uint32_t>& postings);

    // Insertion.
    bool InsertWord(const std::string& word, int field, uint32_t uid);
    bool InsertNonFull(Node& node, const std::string& word, int field, uint32_t uid);
    bool SplitChild(Node& parent, size_t index, Node& child);
    bool NewKey(const std::string& word, int field, uint32_t uid, Key* key);
    bool AddPosting(Key& key, int field, uint32_t uid);
    bool WriteNode(Node& node);
    static void SerializeKey(const Key& key, uint8_t* slot);
    static Key ParseKey(const uint8_t* slot);

    // Check and listings.
    bool CheckTree(const Node& node, PageSet& visited, int depth);
    bool DumpTree(const Node& node, std::ostream& out, PageSet& visited, int depth);
    bool DumpKey(const Key& key, std::ostream& out);
    bool DumpKeyField(const Key& key, std::ostream& out, int field);
    bool DumpNode(const Node& node, std::ostream& out, PageSet& visited, int depth);

    bool Fail(Failure kind, const std::string& text);

    std::unique_ptr<Node> root;
    // The index file, read and written with pread/pwrite so that every transfer's outcome
    // is known at once; -1 when not open.
    int file = -1;
    std::string error;
    Failure failure = Failure::kNone;
    bool ok = true;
    uint32_t uidNext = 0;
    uint32_t messages = 0;
    uint32_t rootOffset = 0;
    uint32_t uidListOffset = 0;
    std::vector<uint32_t> uids;
    // The file's size as last seen; no page past it is read.
    uint64_t fileSize = 0;
};

}  // namespace BTree
}  // namespace Kestrel
