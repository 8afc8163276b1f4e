// IIndex: the full-text index of one mailbox as the rest of the system sees it.
// Owned by the mailbox entity (std::unique_ptr), lent as a plain pointer to its message
// batch. Used by one thread at a time; implementations take no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrel {
namespace Mail {
class IEmail;
}  // namespace Mail

namespace BTree {

// Every operation that can fail returns true on failure and leaves the reason in
// GetError; IsOk alone has the opposite sense. Opening happens in the implementation's
// constructor, closing in its destructor.
class IIndex {
public:
    virtual ~IIndex() {}

    // True when the last result the index recorded was a success; asked right after
    // construction to learn whether the file could be opened.
    virtual bool IsOk() = 0;
    // The last error text; a later success does not clear it.
    virtual std::string GetError() = 0;

    // The two failures a caller handles apart from the rest.
    enum class Failure {
        kNone,
        kDamaged,      // the file is damaged or no index file at all: it must be rebuilt
        kWriteFailed,  // the file could not be written (disk full, size limit, I/O error)
        kOther,
    };
    // The kind of the last failure, asked right after an operation reported one. Search,
    // whose list cannot show a failure, leaves kNone when it succeeds.
    virtual Failure LastFailure() = 0;

    // Reads the whole file to find damage, for a file that a process may have been writing
    // when it died. True when the file is damaged (LastFailure kDamaged) or could not be
    // read through (another failure).
    virtual bool Check() = 0;

    virtual bool BeginTransaction() = 0;
    virtual bool EndTransaction() = 0;

    // AddMessage is called only between a successful PrepareInsert and Finalize.
    virtual bool PrepareInsert() = 0;
    virtual bool Finalize() = 0;

    // date is the message date as ParseDateTime computes it; email is read, not kept.
    virtual bool AddMessage(uint32_t uid, uint32_t date, Mail::IEmail* email) = 0;
    // An empty list does nothing and succeeds.
    virtual bool RemoveUids(const std::vector<uint32_t>& uids) = 0;
    // The UIDs the index holds, in no particular order. The caller copies the list.
    virtual const std::vector<uint32_t>& GetUids() = 0;

    virtual uint32_t GetUidNext() = 0;
    virtual bool SetUidNext(uint32_t value) = 0;
    virtual uint32_t GetMessagesCount() = 0;
    virtual bool SetMessagesCount(uint32_t value) = 0;

    // field: empty searches every text, "date" takes a date range given in filter,
    // anything else names one stored text. The order is the implementation's.
    virtual std::vector<uint32_t> Search(const std::string& filter, const std::string& field) = 0;
};

}  // namespace BTree
}  // namespace Kestrel
