/*
 * Pins how requests draw their ids. MakeID with an empty id takes the next value of one shared
 * counter that runs from 1 to 100001 and then starts again at 1, and an explicit id is kept
 * without drawing. Construction order decides id order. Draws from several threads must never
 * collide within one cycle. ToXML is checked for stable, escaped wire text, and a Response's ToXML
 * must return the text it was built with.
 */
#include "ximss/message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ximss/requests.h"

namespace Kestrel {
namespace XIMSS {
namespace {

// Every call advances the shared counter, which is why the tests here compare ids with relative
// steps and never with fixed values.
unsigned long DrawID() { return std::stoul(Request::MakeID("")); }

TEST(RequestIDTest, CountsUpAndWrapsAfter100001) {
    unsigned long previous = DrawID();
    ASSERT_GE(previous, 1u);
    ASSERT_LE(previous, 100001u);
    // Walk once round the whole cycle: every step adds one, 100001 is followed by 1.
    bool wrapped = false;
    // 100001 steps from any starting point pass 100001 exactly once, so the wrap must be seen.
    for (int i = 0; i < 100001; ++i) {
        const unsigned long id = DrawID();
        if (previous == 100001) {
            EXPECT_EQ(id, 1u);
            wrapped = true;
        } else {
            ASSERT_EQ(id, previous + 1) << "after " << previous;
        }
        previous = id;
    }
    EXPECT_TRUE(wrapped);
}

TEST(RequestIDTest, ExplicitIDIsKeptAndDrawsNothing) {
    const unsigned long before = DrawID();
    EXPECT_EQ(Request::MakeID("17"), "17");
    AuthReq auth("answer", "abc");
    EXPECT_EQ(auth.GetID(), "abc");
    const unsigned long after = DrawID();
    // Neither the explicit "17" nor the AuthReq's "abc" drew from the counter, so this draw is
    // exactly one step past the one before them.
    EXPECT_EQ(after, before == 100001 ? 1u : before + 1);
}

TEST(RequestIDTest, IDsFollowTheOrderOfConstruction) {
    NoopReq first;
    ByeReq second;
    const unsigned long a = std::stoul(first.GetID());
    const unsigned long b = std::stoul(second.GetID());
    EXPECT_EQ(b, a == 100001 ? 1u : a + 1);
    EXPECT_EQ(first.GetName(), "noop");
    EXPECT_EQ(second.GetName(), "bye");
}

// Requests are built at the same time on the keep-alive, dispatcher and closing threads.
TEST(RequestIDTest, ConcurrentDrawsNeverRepeat) {
    constexpr int kThreads = 8;
    // 80000 draws stay under one cycle of 100001, so a duplicate cannot come from the counter
    // wrapping.
    constexpr int kPerThread = 10000;  // 80000 draws stay within one cycle of 100001
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            drawn[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(Request::MakeID(""));
        });
    }
    for (auto& thread : threads) thread.join();
    std::unordered_set<std::string> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(RequestTest, WireTextIsStableAndEscapesTheID) {
    AuthReq auth("v", "a&b<c>\"d'");
    // All five XML special characters in the id are escaped, and calling ToXML again gives the
    // same text.
    EXPECT_EQ(auth.ToXML(), "<auth id=\"a&amp;b&lt;c&gt;&quot;d&apos;\" value=\"v\"/>");
    EXPECT_EQ(auth.ToXML(), auth.ToXML());
    NoopReq noop;
    EXPECT_EQ(noop.ToXML(), "<noop id=\"" + noop.GetID() + "\"/>");
}

// A minimal response whose Parse does nothing, so the text it keeps is exactly what the
// constructor was given.
class PlainResponse : public Response {
public:
    PlainResponse(const std::string& id, const std::string& xml) : Response("plain", id, xml) {}
    void Parse(const XMLNode&) override {}
};

TEST(ResponseTest, ToXMLIsTheKeptText) {
    PlainResponse response("4", "<plain id=\"4\">text</plain>\n");
    EXPECT_EQ(response.GetName(), "plain");
    EXPECT_EQ(response.GetID(), "4");
    // Read through the base class, ToXML still returns the kept text, trailing newline included.
    const Message& message = response;
    EXPECT_EQ(message.ToXML(), "<plain id=\"4\">text</plain>\n");
}

}  // namespace
}  // namespace XIMSS
}  // namespace Kestrel
