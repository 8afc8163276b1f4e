// Helpers of the tests that run the built osprey: alice's web session, worlds made of small
// mailboxes, the query a web page sends and the JSON answer it expects, and the one-message
// INBOX of the tests that flood osprey.
// Free functions; call them from a test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_ximss_server.h"
#include "support/search_world.h"

namespace Kestrel {
namespace Testing {

constexpr char kSession[] = "web-7d1e5c9a2b4f4e0d8c6a";  // alice's web session

// A mailbox of messages (uid, subject), each with the text "Text of <subject>".
inline FakeMailbox Box(const std::string& name, int boxSeq,
                       std::vector<std::pair<unsigned, std::string>> messages,
                       std::map<std::string, std::string> rights = {}) {
    FakeMailbox box;
    box.name = name;
    box.boxSeq = boxSeq;
    box.rights = std::move(rights);
    for (const auto& [uid, subject] : messages) {
        char date[16];
        std::snprintf(date, sizeof date, "20190301T1%05u", uid);
        box.messages.push_back(MakeFakeMessage(uid, date, subject, "Text of " + subject));
    }
    return box;
}

inline FakeAccount Account(const std::string& name, std::vector<FakeMailbox> boxes,
                           std::map<std::string, std::string> aliases = {}) {
    FakeAccount account;
    account.name = name;
    account.location = name + ".macnt";
    account.mailboxes = std::move(boxes);
    account.aliases = std::move(aliases);
    return account;
}

// osprey's JSON answer listing these (uid, mailbox) hits.
inline std::string Hits(const std::vector<std::pair<unsigned, std::string>>& hits) {
    std::string json = "[";
    for (const auto& [uid, mailbox] : hits) {
        if (json.size() > 1) json += ",";
        json += "{\"uid\":" + std::to_string(uid) + ",\"mailbox\":\"" + mailbox + "\"}";
    }
    return json + "]";
}

// alice's search of mailboxes (names separated by commas) for filter.
inline std::string Query(const std::string& mailboxes, const std::string& filter = "budget") {
    return "filter=" + filter + "&sessionId=" + kSession + "&mailbox=" + mailboxes;
}

// alice's INBOX with one message, "Budget plan" (UID 1), published, and a log level without
// traffic lines or kept texts: the world of the tests that flood osprey with what it must not
// hold.
inline ::testing::AssertionResult PublishQuietInbox(SearchWorld& sw) {
    if (!sw.Ok()) return ::testing::AssertionFailure() << "no search world";
    sw.world = OneAccountWorld("example.com", "Domains/example.com",
                               Account("alice", {Box("INBOX", 1, {{1, "Budget plan"}})}), kSession);
    if (!sw.Publish()) return ::testing::AssertionFailure() << "not published";
    sw.WriteConfig("loglevel=3\n");
    return ::testing::AssertionSuccess();
}

}  // namespace Testing
}  // namespace Kestrel
