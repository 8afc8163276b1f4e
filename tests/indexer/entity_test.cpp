// The entity contract's child queue: order, one completion per entity, a flat stack when
// children complete inside their own start, and owners destroyed by their own handlers.
#include "indexer/entity.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace Kestrel {
namespace Entity {
namespace {

// Stands in for the server: the completions that children left for later, run one at a
// time the way the dispatcher thread runs answers.
struct FakeDispatcher {
    std::deque<std::function<void()>> pending;
    void RunAll() {
        while (!pending.empty()) {
            std::function<void()> next = std::move(pending.front());
            pending.pop_front();
            next();
        }
    }
};

// What the test entities write down.
struct Journal {
    std::vector<std::string> events;
    int alive = 0;
    int running = 0;  // started and not yet completed
    int maxRunning = 0;
};

// A leaf that completes at once (sync) or when the dispatcher gets to it.
class Leaf : public IEntity {
public:
    Leaf(std::string name, bool sync, Journal& journal, FakeDispatcher& dispatcher)
        : name_(std::move(name)), sync_(sync), journal_(journal), dispatcher_(dispatcher) {
        ++journal_.alive;
    }
    ~Leaf() override { --journal_.alive; }

    void StartIndexing(XIMSS::ISession*, const DoneHandler& onDone) override {
        journal_.events.push_back("start " + name_);
        journal_.maxRunning = std::max(journal_.maxRunning, ++journal_.running);
        onDone_ = onDone;
        if (sync_) {
            Complete();
        } else {
            dispatcher_.pending.push_back([this] { Complete(); });
        }
    }

private:
    void Complete() {
        journal_.events.push_back("done " + name_);
        --journal_.running;
        CallDone(onDone_);
    }

    std::string name_;
    bool sync_;
    Journal& journal_;
    FakeDispatcher& dispatcher_;
    DoneHandler onDone_;
};

// A parent: runs its children through a ChildQueue, then completes.
class Parent : public IEntity {
public:
    Parent(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {
        ++journal_.alive;
    }
    ~Parent() override { --journal_.alive; }

    void Add(std::unique_ptr<IEntity> child) { children_.Append(std::move(child)); }

    void StartIndexing(XIMSS::ISession* session, const DoneHandler& onDone) override {
        journal_.events.push_back("start " + name_);
        onDone_ = onDone;
        children_.Run(session, [this] { OnChildrenDone(); });
    }

private:
    void OnChildrenDone() {
        journal_.events.push_back("done " + name_);
        CallDone(onDone_);
    }

    std::string name_;
    Journal& journal_;
    DoneHandler onDone_;
    ChildQueue children_;
};

TEST(ChildQueueTest, AHundredThousandChildrenCompletingAtOnceKeepTheStackFlat) {
    // Nested starts would need one set of frames per child: far beyond a thread's stack.
    const int kChildren = 100000;
    Journal journal;
    FakeDispatcher dispatcher;
    ChildQueue queue;
    for (int i = 0; i < kChildren; ++i) {
        queue.Append(std::make_unique<Leaf>(std::to_string(i), true, journal, dispatcher));
    }
    int emptied = 0;
    queue.Run(nullptr, [&] { ++emptied; });
    EXPECT_EQ(1, emptied);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(0, journal.alive);
    EXPECT_EQ(1, journal.maxRunning);
    ASSERT_EQ(2u * kChildren, journal.events.size());
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ("start " + std::to_string(i), journal.events[2 * i]);
        EXPECT_EQ("done " + std::to_string(i), journal.events[2 * i + 1]);
    }
}

// Every mix of children completing at once and later: strict order, one at a time, the
// queue's own completion exactly once and only after the last child.
TEST(ChildQueueTest, RunsMixedChildrenOneAtATimeInOrder) {
    const std::vector<std::vector<bool>> mixes = {
        {},
        {true},
        {false},
        {true, true, false},
        {false, true, true},
        {false, false, true, false},
        {true, false, true, false, true},
    };
    for (const std::vector<bool>& mix : mixes) {
        Journal journal;
        FakeDispatcher dispatcher;
        ChildQueue queue;
        std::vector<std::string> expected;
        for (size_t i = 0; i < mix.size(); ++i) {
            const std::string name = std::to_string(i);
            queue.Append(std::make_unique<Leaf>(name, mix[i], journal, dispatcher));
            expected.push_back("start " + name);
            expected.push_back("done " + name);
        }
        expected.push_back("empty");
        queue.Run(nullptr, [&] { journal.events.push_back("empty"); });
        dispatcher.RunAll();
        EXPECT_EQ(expected, journal.events) << "children: " << mix.size();
        EXPECT_EQ(0, journal.alive);
        EXPECT_LE(journal.maxRunning, 1);
    }
}

// A window lets that many children run at once: they start in order, never more than the
// window run together, every child completes and the queue's handler runs once, last.
TEST(ChildQueueTest, WindowRunsUpToThatManyChildrenAtOnceInOrder) {
    struct Case {
        size_t window;
        std::vector<bool> mix;  // true: the child completes inside its own start
        int maxRunning;
    } cases[] = {
        {3, {}, 0},
        {3, {false, false, false, false, false, false, false}, 3},
        {3, {true, false, true, false, false, true, false}, 3},
        {16, {false, false, false}, 3},
        {2, {true, true, true, true}, 1},
        {0, {false, false}, 1},  // 0 means one at a time
    };
    for (const Case& c : cases) {
        Journal journal;
        FakeDispatcher dispatcher;
        ChildQueue queue;
        for (size_t i = 0; i < c.mix.size(); ++i) {
            queue.Append(std::make_unique<Leaf>(std::to_string(i), c.mix[i], journal, dispatcher));
        }
        int emptied = 0;
        queue.Run(
            nullptr,
            [&] {
                ++emptied;
                journal.events.push_back("empty");
            },
            c.window);
        dispatcher.RunAll();
        SCOPED_TRACE("window " + std::to_string(c.window) + ", children " +
                     std::to_string(c.mix.size()));
        EXPECT_EQ(1, emptied);
        EXPECT_EQ(0, journal.alive);
        EXPECT_EQ(c.maxRunning, journal.maxRunning);
        ASSERT_FALSE(journal.events.empty());
        EXPECT_EQ("empty", journal.events.back());
        std::vector<std::string> starts;
        for (const std::string& event : journal.events) {
            if (event.rfind("start ", 0) == 0) starts.push_back(event.substr(6));
        }
        ASSERT_EQ(c.mix.size(), starts.size());
        for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(std::to_string(i), starts[i]);
    }
}

TEST(ChildQueueTest, WindowKeepsTheStackFlatWhenChildrenCompleteAtOnce) {
    const int kChildren = 100000;
    Journal journal;
    FakeDispatcher dispatcher;
    ChildQueue queue;
    for (int i = 0; i < kChildren; ++i) {
        queue.Append(std::make_unique<Leaf>(std::to_string(i), i % 7 != 0, journal, dispatcher));
    }
    int emptied = 0;
    queue.Run(
        nullptr, [&] { ++emptied; }, 16);
    dispatcher.RunAll();
    EXPECT_EQ(1, emptied);
    EXPECT_EQ(0, journal.alive);
    EXPECT_LE(journal.maxRunning, 16);
}

// A walk three levels deep, with leaves of both kinds: depth-first, each parent done after
// its last child, the root's handler called once.
TEST(ChildQueueTest, NestedParentsWalkDepthFirst) {
    Journal journal;
    FakeDispatcher dispatcher;
    auto root = std::make_unique<Parent>("root", journal);
    for (int p = 0; p < 3; ++p) {
        auto parent = std::make_unique<Parent>("p" + std::to_string(p), journal);
        for (int c = 0; c < 3; ++c) {
            const bool sync = (p + c) % 2 == 0;
            parent->Add(std::make_unique<Leaf>(std::to_string(p) + std::to_string(c), sync, journal,
                                               dispatcher));
        }
        root->Add(std::move(parent));
    }
    root->Add(std::make_unique<Parent>("empty", journal));
    int rootDone = 0;
    root->StartIndexing(nullptr, [&] { ++rootDone; });
    dispatcher.RunAll();
    EXPECT_EQ(1, rootDone);
    const std::vector<std::string> expected = {
        "start root", "start p0", "start 00", "done 00",  "start 01",    "done 01",    "start 02",
        "done 02",    "done p0",  "start p1", "start 10", "done 10",     "start 11",   "done 11",
        "start 12",   "done 12",  "done p1",  "start p2", "start 20",    "done 20",    "start 21",
        "done 21",    "start 22", "done 22",  "done p2",  "start empty", "done empty", "done root"};
    EXPECT_EQ(expected, journal.events);
    root.reset();
    EXPECT_EQ(0, journal.alive);
}

// The owner's handler destroys the owner, and with it the queue that is calling it.
TEST(ChildQueueTest, OwnerMayBeDestroyedByItsOwnCompletion) {
    for (bool sync : {true, false}) {
        Journal journal;
        FakeDispatcher dispatcher;
        auto owner = std::make_unique<Parent>("owner", journal);
        owner->Add(std::make_unique<Leaf>("a", true, journal, dispatcher));
        owner->Add(std::make_unique<Leaf>("b", sync, journal, dispatcher));
        owner->StartIndexing(nullptr, [&] { owner.reset(); });
        dispatcher.RunAll();
        EXPECT_EQ(nullptr, owner);
        EXPECT_EQ(0, journal.alive);
    }
}

// A child that never completes (its answer never comes) holds up the queue; destroying the
// queue destroys every child without a further call.
TEST(ChildQueueTest, ChildThatNeverCompletesIsDestroyedWithTheQueue) {
    Journal journal;
    FakeDispatcher dispatcher;
    int emptied = 0;
    {
        ChildQueue queue;
        queue.Append(std::make_unique<Leaf>("lost", false, journal, dispatcher));
        queue.Append(std::make_unique<Leaf>("never", true, journal, dispatcher));
        queue.Run(nullptr, [&] { ++emptied; });
        dispatcher.pending.clear();  // the connection is gone
        EXPECT_EQ(2, journal.alive);
    }
    EXPECT_EQ(0, journal.alive);
    EXPECT_EQ(0, emptied);
    EXPECT_EQ(std::vector<std::string>{"start lost"}, journal.events);
}

TEST(CallDoneTest, HandlerMayDestroyTheObjectHoldingIt) {
    struct Holder {
        DoneHandler onDone;
    };
    auto holder = std::make_unique<Holder>();
    int calls = 0;
    holder->onDone = [&holder, &calls] {
        holder.reset();
        ++calls;
    };
    CallDone(holder->onDone);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, holder);

    DoneHandler empty;
    CallDone(empty);  // an empty handler is not called
}

}  // namespace
}  // namespace Entity
}  // namespace Kestrel
