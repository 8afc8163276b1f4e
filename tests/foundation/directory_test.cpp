// Directory and OpenPlainFile on real temporary directories: what a walk follows and refuses,
// what the file rule opens and refuses, and that nothing blocks or is reached through a link.
#include "foundation/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "support/temp_dir.h"

namespace Kestrel::Utils {
namespace {

using Testing::IsDirectory;
using Testing::PathExists;
using Testing::ReadFile;
using Testing::TempDir;

// A user that is neither root nor this process's: the mail server's, planting links.
constexpr uid_t kOtherUser = 65534;

// What OpenPlainFile does with each kind of thing a name may hold, for reading and writing.
TEST(OpenPlainFileTest, OpensOnlyARegularFileOfOneName) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;  // makes dir.Path("name")
        FileRefusal refusal;                        // kNone: opened
    } cases[] = {
        {"a file", [](const TempDir& dir) { dir.Write("name", "text"); }, FileRefusal::kNone},
        {"nothing, created", [](const TempDir&) {}, FileRefusal::kNone},
        {"a link to a file",
         [](const TempDir& dir) {
             ::symlink(dir.Path("target").c_str(), dir.Path("name").c_str());
         },
         FileRefusal::kNotRegular},
        {"a link to nothing",
         [](const TempDir& dir) {
             ::symlink(dir.Path("nowhere").c_str(), dir.Path("name").c_str());
         },
         FileRefusal::kNotRegular},
        {"a link to a device",
         [](const TempDir& dir) { ::symlink("/dev/null", dir.Path("name").c_str()); },
         FileRefusal::kNotRegular},
        {"a directory", [](const TempDir& dir) { ::mkdir(dir.Path("name").c_str(), 0755); },
         FileRefusal::kNotRegular},
        {"a pipe, which must not hold the open",
         [](const TempDir& dir) { ::mkfifo(dir.Path("name").c_str(), 0644); },
         FileRefusal::kNotRegular},
        {"a second name of a file",
         [](const TempDir& dir) { ::link(dir.Path("target").c_str(), dir.Path("name").c_str()); },
         FileRefusal::kLinked},
    };
    for (const Case& c : cases) {
        for (const int flags : {O_RDONLY, O_RDWR | O_CREAT}) {
            SCOPED_TRACE(std::string(c.what) + (flags == O_RDONLY ? ", reading" : ", writing"));
            TempDir dir;
            dir.Write("target", "precious");
            c.plant(dir);
            if (flags == O_RDONLY && !PathExists(dir.Path("name")) &&
                c.refusal == FileRefusal::kNone) {
                continue;  // nothing to read
            }
            const int dirFd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(dirFd, 0);
            FileRefusal refusal = FileRefusal::kLinked;
            struct stat opened;
            const auto start = std::chrono::steady_clock::now();
            const int fd = OpenPlainFile(dirFd, "name", flags, 0644, &refusal, &opened);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            const int error = errno;
            EXPECT_EQ(refusal, c.refusal);
            if (c.refusal == FileRefusal::kNone) {
                EXPECT_GE(fd, 0) << std::strerror(error);
                EXPECT_TRUE(S_ISREG(opened.st_mode));
                EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(error, c.refusal == FileRefusal::kLinked ? EMLINK : ELOOP);
            }
            if (fd >= 0) ::close(fd);
            ::close(dirFd);
            EXPECT_EQ(ReadFile(dir.Path("target")), "precious");
            EXPECT_FALSE(PathExists(dir.Path("nowhere")));
        }
    }
}

TEST(DirectoryTest, WalksDownAndMakesWhatIsMissingWhenAsked) {
    TempDir temp;
    const Directory base = Directory::Open(temp.Path());
    ASSERT_TRUE(base.IsOpen()) << base.Cause();

    const Directory missing = base.Below("a/b/c");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_TRUE(missing.Missing());
    EXPECT_EQ(missing.Cause(), temp.Path("a") + ": No such file or directory");
    EXPECT_FALSE(PathExists(temp.Path("a")));

    bool created = false;
    const Directory made = base.Below("a//./b/c/", true, &created);
    ASSERT_TRUE(made.IsOpen()) << made.Cause();
    EXPECT_TRUE(created);
    EXPECT_EQ(made.Path(), temp.Path("a/b/c"));
    EXPECT_TRUE(IsDirectory(temp.Path("a/b/c")));

    const Directory again = base.Below("a/b/c", true, &created);
    EXPECT_TRUE(again.IsOpen());
    EXPECT_FALSE(created);

    // Files by name in it; a copy shares the directory.
    const Directory copy = made;
    const int fd = copy.OpenFile("file", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<std::string> names;
    ASSERT_TRUE(made.List(&names));
    EXPECT_EQ(names, std::vector<std::string>{"file"});
    EXPECT_EQ(made.Rename("file", "renamed"), 0);
    EXPECT_TRUE(PathExists(temp.Path("a/b/c/renamed")));
    EXPECT_EQ(made.Remove("renamed"), 0);
    EXPECT_EQ(base.Below("a/b").Remove("c"), 0) << "an empty directory's name goes too";
    EXPECT_FALSE(PathExists(temp.Path("a/b/c")));
}

// Below stays below: what is no directory, a parent reference and another user's link end the
// walk with the cause, and nothing is made beyond them.
TEST(DirectoryTest, RefusesWhatWouldLeadOutOfTheTree) {
    TempDir temp;
    ASSERT_EQ(::mkdir(temp.Path("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.Path("elsewhere").c_str(), 0755), 0);
    temp.Write("base/file", "");
    const Directory base = Directory::Open(temp.Path("base"));
    struct Case {
        const char* relative;
        std::string cause;
    } cases[] = {
        {"file/index", temp.Path("base/file") + ": Not a directory"},
        {"../elsewhere/index", temp.Path("base/..") + ": parent directory reference"},
        {"a/../../elsewhere", temp.Path("base/a") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const Directory below = base.Below(c.relative, /*create=*/false);
        EXPECT_FALSE(below.IsOpen());
        EXPECT_EQ(below.Cause(), c.cause);
    }
    EXPECT_FALSE(base.Below("../elsewhere/index", /*create=*/true).IsOpen());
    EXPECT_FALSE(PathExists(temp.Path("elsewhere/index")));
}

// A link that this process's user (or root) made is followed: an administrator's link to
// another disk. One that another user made is not, whatever it leads to, and nothing is
// made below it.
TEST(DirectoryTest, FollowsOnlyLinksOfRootOrItsOwnUser) {
    TempDir temp;
    ASSERT_EQ(::mkdir(temp.Path("base").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.Path("disk").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(temp.Path("disk").c_str(), temp.Path("base/own").c_str()), 0);
    const Directory base = Directory::Open(temp.Path("base"));

    const Directory own = base.Below("own/index", true);
    ASSERT_TRUE(own.IsOpen()) << own.Cause();
    EXPECT_TRUE(IsDirectory(temp.Path("disk/index")));

    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    ASSERT_EQ(::symlink(temp.Path("disk").c_str(), temp.Path("base/planted").c_str()), 0);
    ASSERT_EQ(::lchown(temp.Path("base/planted").c_str(), kOtherUser, kOtherUser), 0);
    const Directory planted = base.Below("planted/other", true);
    EXPECT_FALSE(planted.IsOpen());
    EXPECT_FALSE(planted.Missing());
    EXPECT_EQ(planted.Cause(), temp.Path("base/planted") + ": symbolic link of another user");
    EXPECT_FALSE(PathExists(temp.Path("disk/other")));
}

// Files reached by name in a directory stay there when the path to the directory is turned
// elsewhere afterwards.
TEST(DirectoryTest, KeepsWorkingInTheDirectoryOpenedWhenItsPathIsRedirected) {
    TempDir temp;
    ASSERT_EQ(::mkdir(temp.Path("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.Path("elsewhere").c_str(), 0755), 0);
    const Directory tree = Directory::Open(temp.Path("tree"));
    ASSERT_EQ(::rename(temp.Path("tree").c_str(), temp.Path("moved").c_str()), 0);
    ASSERT_EQ(::symlink(temp.Path("elsewhere").c_str(), temp.Path("tree").c_str()), 0);
    const int fd = tree.OpenFile("file", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(PathExists(temp.Path("moved/file")));
    EXPECT_FALSE(PathExists(temp.Path("elsewhere/file")));
}

}  // namespace
}  // namespace Kestrel::Utils
