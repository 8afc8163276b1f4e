// GuardedIndexFiles: index files guarded as both programs guard them, for every test of the
// test program that includes this header (a GoogleTest environment, set up before the first
// test). Header only, so that the tests of the index store need no fake server.
#pragma once

#include <gtest/gtest.h>

#include "index/sqlite_fts.h"

namespace Kestrel {
namespace Testing {

class GuardedIndexFiles : public ::testing::Environment {
public:
    void SetUp() override { BTree::GuardIndexFiles(); }
};
inline ::testing::Environment* const kGuardedIndexFiles =
    ::testing::AddGlobalTestEnvironment(new GuardedIndexFiles);

}  // namespace Testing
}  // namespace Kestrel
