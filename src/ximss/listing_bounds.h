// What the mail server's listings may name, for the indexing walk and the search alike, and
// the bound on the start tags and attributes of one received element that follows from them.
// Constants only.
//
// Each bound is far above what real servers hold; a listing past it fails as a failed request
// does ("Answer too large"). What a listing names is held until its turn (an entity per domain,
// account or mailbox, a map entry per alias), so the bounds are what keeps that memory finite.
#pragma once

#include <algorithm>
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

// What one entry of a CLI answer holds, in start tags and attributes: a dictionary entry
// <subKey key="name">value</subKey> two, an array item <subValue>value</subValue> one.
constexpr size_t kDictionaryEntryItems = 2;
constexpr size_t kArrayItemItems = 1;

// The start tags and attributes of a CLI answer of entries entries: theirs, a tenth more for
// what a server may add, and the answer's own element with its few attributes.
constexpr size_t CliAnswerItems(size_t entries, size_t itemsPerEntry) {
    return entries * itemsPerEntry + entries * itemsPerEntry / 10 + 16;
}

// The most start tags and attributes together that one received element may hold: the
// largest answer a program asks for, at its listing bound. Parsed, a tree takes a few hundred
// bytes a node and over a hundred an attribute: a denser element is dropped unparsed.
// kestrel: the accounts of a domain (its domains and mailboxes take fewer).
constexpr size_t kMaxMessageElements = std::max(CliAnswerItems(kMaxAccounts, kDictionaryEntryItems),
                                                CliAnswerItems(kMaxDomains, kArrayItemItems));
// osprey: the aliases of an account; kestrel's bound would let one element cost it some
// 500 MB.
constexpr size_t kSearchMaxElements = CliAnswerItems(kMaxAliases, kDictionaryEntryItems);

}  // namespace XIMSS
}  // namespace Kestrel
