// What the mail server's listings may name, for the indexing walk and the search alike, and
// the bound on the nodes of one element of a listing that follows from them. Constants only.
//
// Each bound is far above what real servers hold; a listing past it fails as a failed request
// does ("Answer too large"). What a listing names is held until its turn (an entity per domain,
// account or mailbox, a map entry per alias), so the bounds are what keeps that memory finite.
#pragma once

#include <cstddef>

#include "ximss/connection.h"

namespace Kestrel {
namespace XIMSS {

// LISTDOMAINS: real servers serve up to some ten thousand domains.
constexpr size_t kMaxDomains = 100000;
// LISTACCOUNTS of one domain: real domains hold up to some hundred thousand accounts.
constexpr size_t kMaxAccounts = 1000000;
// GETMAILBOXALIASES of one account: accounts have a handful.
constexpr size_t kMaxAliases = 10000;
// mailboxList of an account's mailboxes: accounts hold tens to a few thousand.
constexpr size_t kMaxMailboxes = 100000;
// The bytes of that listing: one element's cap, which is what the session lets in at once.
// That is 671 bytes a mailbox element on average, room for a name of some 400 bytes as
// received (the account's prefix and a path of 255 characters, some of them escaped) beside
// the element's numbers; an index file name holds at most 255 bytes of the path anyway.
constexpr size_t kMaxMailboxListingBytes = kMaxMessageBytes;

// The nodes of one entry of a CLI answer: a dictionary entry <subKey key="name">value</subKey>
// three, an array item <subValue>value</subValue> two.
constexpr size_t kDictionaryEntryNodes = 3;
constexpr size_t kArrayItemNodes = 2;

// The nodes of a CLI answer of entries entries: theirs, a tenth more for what a server may add,
// and the answer's own element with its few attributes.
constexpr size_t CliAnswerNodes(size_t entries, size_t nodesPerEntry) {
    return entries * nodesPerEntry + entries * nodesPerEntry / 10 + 16;
}

// The nodes one element of a listing may hold: the only answers whose elements may be larger
// than kMaxAnswerNodes. A listing of mailboxes comes as one element per mailbox, bounded by
// number and bytes above. Parsed, a tree takes a few hundred bytes a node, and a CLI answer is
// parsed twice: the accounts of a domain at their bound cost kestrel over a gigabyte, as a
// real listing of a million accounts does. No other answer comes near that.
constexpr size_t kAccountListingNodes = CliAnswerNodes(kMaxAccounts, kDictionaryEntryNodes);
constexpr size_t kDomainListingNodes = CliAnswerNodes(kMaxDomains, kArrayItemNodes);
constexpr size_t kAliasListingNodes = CliAnswerNodes(kMaxAliases, kDictionaryEntryNodes);

}  // namespace XIMSS
}  // namespace Kestrel
