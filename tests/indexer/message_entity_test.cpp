// The message entity on its own: its log prefix and a start without a session. Fetching and
// adding are exercised through the mailbox entity in mailbox_test.cpp.
#include "indexer/message_entity.h"

#include <gtest/gtest.h>

#include "support/test_globals.h"

namespace Kestrel {
namespace Entity {
namespace {

using Testing::LogLine;

TEST(MessageEntityTest, NullSessionLogsItsStartAndCompletesAtOnce) {
    const struct {
        std::string folder;
        std::string prefix;
    } cases[] = {
        {"Drafts-Kestrel", "[Entity][Message] (Drafts)(42) "},
        {"~bob@a.example/Sent/2017-Kestrel", "[Entity][Message] (~bob@a.example/Sent/2017)(42) "},
        {"-Kestrel", "[Entity][Message] ()(42) "},
        {"Drafts", "[Entity][Message] (Drafts)(42) "},  // shorter than the suffix: used whole
    };
    for (const auto& c : cases) {
        Testing::ScopedGlobals globals;
        Message message(nullptr, c.folder, 42, "20200101T000000");
        int done = 0;
        message.StartIndexing(nullptr, [&] { ++done; });
        EXPECT_EQ(1, done) << c.folder;
        EXPECT_EQ((std::vector<LogLine>{{5, c.prefix + "Start indexing"}}), globals.log().Lines());
    }
}

}  // namespace
}  // namespace Entity
}  // namespace Kestrel
