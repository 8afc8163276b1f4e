// The message batch against an index that counts its calls and fails where a case says:
// commits every thousand messages or every kByteLimit bytes of text, the outcome of each
// addition, and the stop.
#include "indexer/message_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "index/fake_email.h"
#include "mail/email.h"

namespace Kestrel {
namespace Entity {
namespace {

using Failure = BTree::IIndex::Failure;

// The bytes of the six texts of a message that the index stores.
size_t TextBytes(const Mail::IEmail& email) {
    // Six sizes summed, so a message whose texts are all empty counts zero; the byte-limit test
    // compares the index's tally with this value times the number of messages added.
    return email.GetSubject().size() + email.GetFrom().size() + email.GetTo().size() +
           email.GetCc().size() + email.GetBcc().size() + email.GetBody().size();
}

// Fails the nth call of one operation (1-based) with a kind of failure; counts every call.
class ScriptedIndex : public BTree::IIndex {
public:
    // failing names the one operation that fails and nth its 1-based call; a name no override
    // passes, such as "none", or an nth of 0 makes every call succeed, since Call counts a call
    // before comparing.
    ScriptedIndex(std::string failing, int nth, Failure kind)
        : failing_(std::move(failing)), nth_(nth), kind_(kind) {}

    bool IsOk() override { return true; }
    // The text names the scripted operation, so a line of the batch shows which call failed, as in
    // "End transaction index error: scripted EndTransaction failure".
    std::string GetError() override { return "scripted " + failing_ + " failure"; }
    // Gives the case's kind whichever call came last, so it only means something once the scripted
    // call has failed.
    Failure LastFailure() override { return kind_; }
    // Each counted operation returns Call's answer, where true marks the failure, the same sense
    // in which the batch's Begin and End return true on failure.
    bool Check() override { return Call("Check"); }
    bool BeginTransaction() override { return Call("BeginTransaction"); }
    bool EndTransaction() override { return Call("EndTransaction"); }
    bool PrepareInsert() override { return Call("PrepareInsert"); }
    bool Finalize() override { return Call("Finalize"); }
    bool AddMessage(uint32_t, uint32_t, Mail::IEmail* email) override {
        // The bytes are tallied before the scripted answer, so a failed addition still counts its
        // texts; a null email adds nothing.
        if (email != nullptr) bytes_ += TextBytes(*email);
        return Call("AddMessage");
    }
    bool RemoveUids(const std::vector<uint32_t>&) override { return Call("RemoveUids"); }
    // uids_ is never filled, so the batch always sees an empty list; returning a member keeps the
    // reference valid after the call.
    const std::vector<uint32_t>& GetUids() override { return uids_; }
    uint32_t GetUidNext() override { return 1; }
    bool SetUidNext(uint32_t) override { return false; }
    uint32_t GetMessagesCount() override { return 0; }
    bool SetMessagesCount(uint32_t) override { return false; }
    std::vector<uint32_t> Search(const std::string&, const std::string&) override { return {}; }

    // The bytes of the texts offered to AddMessage.
    size_t Bytes() const { return bytes_; }

    // find rather than operator[], so asking about an operation never called gives 0 without
    // adding it to the map.
    int Calls(const std::string& operation) const {
        const auto found = calls_.find(operation);
        return found == calls_.end() ? 0 : found->second;
    }

private:
    // Every call is counted first, then fails only if it is the nth of the scripted operation:
    // with ("AddMessage", 5) the fifth addition returns true, and the first four and all later
    // ones return false.
    bool Call(const std::string& operation) {
        return ++calls_[operation] == nth_ && operation == failing_;
    }

    std::string failing_;
    int nth_;
    Failure kind_;
    std::map<std::string, int> calls_;  // by operation
    std::vector<uint32_t> uids_;
    size_t bytes_ = 0;
};

struct Outcome {
    std::vector<std::string> lines;  // of the batch itself
    std::vector<Failure> stops;      // what the stop handler was told
    // Tallies of Add's results as Offer's switch sorts them.
    int added = 0, failed = 0, refused = 0;
    bool ended = false;  // End succeeded
};

// Offers count messages, then ends the batch unless it has stopped.
Outcome Offer(ScriptedIndex& index, int count) {
    Outcome outcome;
    // The log callback drops the level and keeps the text; both callbacks write into outcome by
    // reference.
    MessageBatch batch([&](unsigned, const std::string& text) { outcome.lines.push_back(text); },
                       [&](Failure failure) { outcome.stops.push_back(failure); });
    Mail::Email email;
    // Begin returns true on failure; the run then ends with no addition and ended false, as the
    // failed first begin case expects with zero AddMessage calls.
    if (batch.Begin(&index)) return outcome;
    for (int uid = 1; uid <= count; ++uid) {
        switch (batch.Add(static_cast<uint32_t>(uid), 0, &email)) {
            case MessageBatch::Result::kAdded:
                ++outcome.added;
                break;
            case MessageBatch::Result::kFailed:
                ++outcome.failed;
                break;
            case MessageBatch::Result::kRefused:
                ++outcome.refused;
                break;
        }
    }
    // End is asked only when the batch has not stopped, and ended is true only when End then
    // returns false; after a stop End is never called and ended stays false.
    if (!batch.IsStopped()) outcome.ended = !batch.End();
    return outcome;
}

TEST(MessageBatchTest, CommitsEveryThousandMessagesWithOnePreparedInsert) {
    // "none" matches no overridden operation, so every call succeeds.
    ScriptedIndex index("none", 0, Failure::kNone);
    const Outcome outcome = Offer(index, 2500);
    EXPECT_EQ(outcome.added, 2500);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(index.Calls("PrepareInsert"), 1);
    // 2,500 messages make three transactions: a commit after the 1,000th and after the 2,000th,
    // and the last 500 committed by End; PrepareInsert and Finalize run once for the whole batch.
    EXPECT_EQ(index.Calls("BeginTransaction"), 3);
    EXPECT_EQ(index.Calls("EndTransaction"), 3);
    EXPECT_EQ(index.Calls("Finalize"), 1);
    EXPECT_TRUE(outcome.lines.empty());
}

// A transaction also ends once the texts added in it, all six of each message, reach the byte
// limit; the index gets every text whole.
TEST(MessageBatchTest, CommitsOnceTheTextsReachTheByteLimit) {
    using BTree::Testing::FakeEmail;
    const size_t quarter = MessageBatch::kByteLimit / 4;
    // Rounded up so that six of these texts hold at least a quarter: were quarter 100, each would
    // be (100 + 5) / 6 = 17 bytes and six would make 102.
    const std::string sixth((quarter + 5) / 6, 'x');
    // Four quarters reach the limit on the fourth addition, which commits and opens a second
    // transaction that End then commits, giving two; four bodies a byte short end four bytes under
    // the limit, so only End commits.
    struct Case {
        const char* what;
        FakeEmail email;
        int messages;
        int transactions;
    } cases[] = {
        {"a quarter of the limit each", FakeEmail::Body(std::string(quarter, 'x')), 4, 2},
        {"every text counts", FakeEmail({sixth, sixth, sixth, sixth, sixth, sixth}), 4, 2},
        {"a byte short of a quarter", FakeEmail::Body(std::string(quarter - 1, 'x')), 4, 1},
    };
    // c is not const because Add takes a non-const pointer to the email.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedIndex index("none", 0, Failure::kNone);
        MessageBatch batch([](unsigned, const std::string&) {}, [](Failure) {});
        // Begin and End return false on success.
        ASSERT_FALSE(batch.Begin(&index));
        for (int uid = 1; uid <= c.messages; ++uid) {
            EXPECT_EQ(batch.Add(static_cast<uint32_t>(uid), 0, &c.email),
                      MessageBatch::Result::kAdded);
        }
        EXPECT_FALSE(batch.End());
        EXPECT_EQ(index.Calls("BeginTransaction"), c.transactions);
        EXPECT_EQ(index.Calls("EndTransaction"), c.transactions);
        // PrepareInsert runs once per batch even when the byte limit commits inside it.
        EXPECT_EQ(index.Calls("PrepareInsert"), 1);
        // The index got every text whole: its tally equals each message's bytes times the count.
        EXPECT_EQ(index.Bytes(), TextBytes(c.email) * static_cast<size_t>(c.messages));
    }
}

// Each failure: what the additions gave, the lines, the stop, and how far the index was used.
TEST(MessageBatchTest, FailuresAndTheStop) {
    // One scripted failure per case, with the expected Add tallies, lines, stop reports, additions
    // that reached the index, and whether End succeeded.
    struct Case {
        const char* what;
        std::string failing;
        int nth;
        Failure kind;
        int added, failed, refused;
        std::vector<std::string> lines;
        std::vector<Failure> stops;
        int addCalls;  // AddMessage calls that reached the index
        bool ended;
    } cases[] = {
        {"an ordinary failed add",
         "AddMessage",
         5,
         Failure::kOther,
         1499,
         1,
         0,
         {},
         {},
         1500,
         true},
        {"a failed write in an add",
         "AddMessage",
         5,
         Failure::kWriteFailed,
         4,
         1,
         1495,
         {},
         {Failure::kWriteFailed},
         5,
         false},
        {"damage met by an add",
         "AddMessage",
         5,
         Failure::kDamaged,
         4,
         0,
         1496,
         {},
         {Failure::kDamaged},
         5,
         false},
        {"a failed commit",
         "EndTransaction",
         1,
         Failure::kWriteFailed,
         999,
         0,
         501,
         {"End transaction index error: scripted EndTransaction failure"},
         {Failure::kWriteFailed},
         1000,
         false},
        {"damage met by a commit",
         "EndTransaction",
         1,
         Failure::kDamaged,
         999,
         0,
         501,
         {},
         {Failure::kDamaged},
         1000,
         false},
        {"a failed begin after a commit",
         "BeginTransaction",
         2,
         Failure::kOther,
         999,
         0,
         501,
         {"PrepareInsert/BeginTransaction index error: scripted BeginTransaction failure"},
         {Failure::kOther},
         1000,
         false},
        {"a failed first begin",
         "PrepareInsert",
         1,
         Failure::kOther,
         0,
         0,
         0,
         {"PrepareInsert/BeginTransaction index error: scripted PrepareInsert failure"},
         {Failure::kOther},
         0,
         false},
        {"a failed last commit",
         "EndTransaction",
         2,
         Failure::kWriteFailed,
         1500,
         0,
         0,
         {"End transaction index error: scripted EndTransaction failure"},
         {Failure::kWriteFailed},
         1500,
         false},
        {"a failed finalize",
         "Finalize",
         1,
         Failure::kOther,
         1500,
         0,
         0,
         {"Finalize index error: scripted Finalize failure"},
         {Failure::kOther},
         1500,
         false},
    };
    // Each case offers 1,500 messages, so EndTransaction's first call is the commit after the
    // 1,000th addition and its second the one in End; BeginTransaction's second call opens the
    // transaction after that commit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedIndex index(c.failing, c.nth, c.kind);
        // An ordinary failed add marks only its message and the run goes on; a failed write also
        // stops the batch and refuses the other 1,495 without reaching the index; damage stops it
        // too but counts the damaged message as refused, 1 + 1,495 = 1,496; a failed mid-run
        // commit leaves 999 added and refuses the 1,000th with the 500 after it, 501.
        const Outcome outcome = Offer(index, 1500);
        EXPECT_EQ(outcome.added, c.added);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_EQ(outcome.refused, c.refused);
        EXPECT_EQ(outcome.lines, c.lines);
        EXPECT_EQ(outcome.stops, c.stops);
        EXPECT_EQ(index.Calls("AddMessage"), c.addCalls);
        // A failed final commit or finalize keeps all 1,500 added but makes the batch stop, so
        // ended stays false.
        EXPECT_EQ(outcome.ended, c.ended);
    }
}

TEST(MessageBatchTest, AllAddedOnlyWhenNothingWasMissedOrFailed) {
    Mail::Email email;
    struct Case {
        const char* what;
        bool miss;
        int failAt;  // the nth add fails; 0: none does
        bool allAdded;
    } cases[] = {{"every message", false, 0, true},
                 {"a message not fetched", true, 0, false},
                 {"an add failed", false, 2, false}};
    for (const Case& c : cases) {
        // A failAt of 0 matches no call, since counts start at 1; 2 fails the second addition with
        // an ordinary failure, which does not stop the batch.
        ScriptedIndex index("AddMessage", c.failAt, Failure::kOther);
        MessageBatch batch([](unsigned, const std::string&) {}, [](Failure) {});
        ASSERT_FALSE(batch.Begin(&index));
        // The results of Add are ignored here; only AllAdded is checked.
        for (uint32_t uid = 1; uid <= 3; ++uid) batch.Add(uid, 0, &email);
        // Miss records a message that was not fetched, which by itself makes AllAdded false.
        if (c.miss) batch.Miss();
        EXPECT_FALSE(batch.End());
        EXPECT_EQ(batch.AllAdded(), c.allAdded) << c.what;
    }
}

}  // namespace
}  // namespace Entity
}  // namespace Kestrel
