// Directory and OpenPlainFile on real temporary directories: what a walk follows and refuses,
// what the file rule opens and refuses, and that nothing blocks or is reached through a link.
#include "foundation/directory.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "foundation/text.h"
#include "support/temp_dir.h"

namespace Kestrel::Utils {
namespace {

using Testing::IsDirectory;
using Testing::PathExists;
using Testing::ReadFile;
using Testing::TempDir;

// A user that is neither root nor this process's: the mail server's, planting links.
constexpr uid_t kOtherUser = 65534;
// Another one again: the web server's, which may pass the mail server's directories, not list
// them.
constexpr uid_t kWebUser = 33;

// Whether this build opens a directory for search alone, as it does where the system can; a
// build without passes a directory it may not read by name.
#if (defined(O_PATH) || defined(O_SEARCH) || defined(O_EXEC)) && \
    !defined(KESTREL_WITHOUT_SEARCH_OPEN)
constexpr bool kOpensForSearch = true;
#else
constexpr bool kOpensForSearch = false;
#endif

// Mode 0111: anyone may pass, nobody but root may list.
constexpr mode_t kPassOnly = 0111;

// What run returns, run in a child process that mode 0111 keeps from listing a directory: as
// the web server's user when this process is root (who lists anything), else as this one.
// "unrun" when the child could not run as that user.
std::string AsPasserBy(const std::function<std::string()>& run) {
    int out[2];
    if (::pipe(out) != 0) return "unrun";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const gid_t group = kWebUser;
        if (::geteuid() == 0 &&
            (::setgroups(1, &group) != 0 || ::setgid(kWebUser) != 0 || ::setuid(kWebUser) != 0)) {
            _exit(1);
        }
        const std::string result = run();
        _exit(WriteAll(out[1], result) ? 0 : 1);
    }
    ::close(out[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<size_t>(count));
    }
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "unrun";
    }
    return result;
}

// Whether AsPasserBy's child reaches dir at all.
bool PasserByReaches(const std::string& dir) {
    return AsPasserBy([&] { return std::string(PathExists(dir) ? "reached" : ""); }) == "reached";
}

// Swaps what two names hold: in one step where the system can, else in three renames through
// aside, so that a walk may also meet the name missing.
void Exchange(const std::string& name, const std::string& spare, const std::string& aside) {
#ifdef RENAME_EXCHANGE
    (void)aside;
    ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
#else
    ::rename(name.c_str(), aside.c_str());
    ::rename(spare.c_str(), name.c_str());
    ::rename(aside.c_str(), spare.c_str());
#endif
}

// The identity of a directory as "<device>:<inode>"; empty when there is none.
std::string IdentityOf(const struct stat& info) {
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}
std::string IdentityOf(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 ? IdentityOf(info) : std::string();
}
std::string IdentityOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? IdentityOf(info) : std::string();
}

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
// Copies share one path, opened or failed: an entity per account of a million, each with a copy
// of its domain's directory under a 4 KB location, held a copy of the path each (6.1 GB).
TEST(DirectoryTest, CopiesShareTheirPath) {
    TempDir temp;
    const Directory base = Directory::Open(temp.Path());
    ASSERT_TRUE(base.IsOpen()) << base.Cause();
    const Directory failed = base.Below("missing");
    for (const Directory* original : {&base, &failed}) {
        const Directory copy = *original;
        EXPECT_EQ(&copy.Path(), &original->Path());
        EXPECT_EQ(copy.Cause(), original->Cause());
    }
    EXPECT_EQ(Directory().Path(), "");
}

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

// A link is followed only when it is trusted whole: root or this process's user made it (an
// administrator's link to another disk), it has no other name, and its text leads there by the
// same rule, name by name; so many links in a row end the walk as the system's own resolution
// would. Nothing is made where a refused link leads, nor where a link leads nowhere.
TEST(DirectoryTest, FollowsALinkOnlyWhenItIsTrustedWhole) {
    struct Case {
        const char* what;
        bool otherUser;                             // plants a link of another user: root only
        std::function<void(const TempDir&)> plant;  // makes base/name
        const char* stop;    // where the walk stops, below temp; nullptr: it reaches disk/index
        const char* reason;  // and why
    };
    const auto chain = [](const TempDir& temp, int links) {
        for (int i = 0; i + 1 < links; ++i) {
            ::symlink(("c" + std::to_string(i + 1)).c_str(),
                      temp.Path("base/c" + std::to_string(i)).c_str());
        }
        ::symlink("../disk", temp.Path("base/c" + std::to_string(links - 1)).c_str());
        ::symlink("c0", temp.Path("base/name").c_str());
    };
    const Case cases[] = {
        {"own, absolute", false,
         [](const TempDir& temp) {
             ::symlink(temp.Path("disk").c_str(), temp.Path("base/name").c_str());
         },
         nullptr, ""},
        {"own, relative, through the directory above", false,
         [](const TempDir& temp) { ::symlink("../disk", temp.Path("base/name").c_str()); }, nullptr,
         ""},
        {"own, through another own link", false,
         [](const TempDir& temp) {
             ::symlink("hop/.", temp.Path("base/name").c_str());
             ::symlink(temp.Path("disk").c_str(), temp.Path("base/hop").c_str());
         },
         nullptr, ""},
        {"own, 40 in a row", false, [&](const TempDir& temp) { chain(temp, 39); }, nullptr, ""},
        {"own, 41 in a row", false, [&](const TempDir& temp) { chain(temp, 40); }, "base/c39",
         "Too many levels of symbolic links"},
        {"own, a loop", false,
         [](const TempDir& temp) { ::symlink("name", temp.Path("base/name").c_str()); },
         "base/name", "Too many levels of symbolic links"},
        {"own, with a second name", false,
         [](const TempDir& temp) {
             ::symlink(temp.Path("disk").c_str(), temp.Path("own").c_str());
             ::linkat(AT_FDCWD, temp.Path("own").c_str(), AT_FDCWD, temp.Path("base/name").c_str(),
                      0);
         },
         "base/name", "symbolic link with other names"},
        {"own, to nothing", false,
         [](const TempDir& temp) {
             ::symlink(temp.Path("nowhere").c_str(), temp.Path("base/name").c_str());
         },
         "nowhere", "No such file or directory"},
        {"another user's", true,
         [](const TempDir& temp) {
             ::symlink(temp.Path("disk").c_str(), temp.Path("base/name").c_str());
             ::lchown(temp.Path("base/name").c_str(), kOtherUser, kOtherUser);
         },
         "base/name", "symbolic link of another user"},
        {"own, through another user's", true,
         [](const TempDir& temp) {
             ::symlink("../shared/disk", temp.Path("base/name").c_str());
             ::symlink(temp.Path("elsewhere").c_str(), temp.Path("shared").c_str());
             ::lchown(temp.Path("shared").c_str(), kOtherUser, kOtherUser);
         },
         "base/../shared", "symbolic link of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherUser && ::geteuid() != 0) continue;  // a link of another user takes root
        TempDir temp;
        for (const char* dir : {"base", "disk", "elsewhere", "elsewhere/disk"}) {
            ASSERT_EQ(::mkdir(temp.Path(dir).c_str(), 0755), 0);
        }
        c.plant(temp);
        const Directory base = Directory::Open(temp.Path("base"));
        bool created = false;
        const Directory below = base.Below("name/index", /*create=*/true, &created);
        if (c.stop == nullptr) {
            ASSERT_TRUE(below.IsOpen()) << below.Cause();
            EXPECT_TRUE(created);
            EXPECT_EQ(below.Path(), temp.Path("base/name/index"));
            EXPECT_TRUE(IsDirectory(temp.Path("disk/index")));
        } else {
            EXPECT_FALSE(below.IsOpen());
            EXPECT_FALSE(below.Missing());
            EXPECT_EQ(below.Cause(), temp.Path(c.stop) + ": " + c.reason);
            EXPECT_FALSE(created);
            EXPECT_FALSE(PathExists(temp.Path("disk/index")));
        }
        EXPECT_FALSE(PathExists(temp.Path("elsewhere/disk/index")));
        EXPECT_FALSE(PathExists(temp.Path("nowhere")));
    }
}

// A directory that may be searched but not listed is passed as the system's own walk passes it,
// below the base directory and along an administrator's link alike: a web server's search
// reaches every index directory it could reach by path. Only a listing needs the right to read.
// The trust rules hold as they do in a directory that may be read. (Without a search-only open, a
// directory passed by name holds nothing the walk may use itself: no file, no link.)
TEST(DirectoryTest, PassesADirectoryItMayNotList) {
    TempDir temp;
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    if (!PasserByReaches(temp.Path())) GTEST_SKIP() << "the scratch directory is out of reach";
    for (const char* dir : {"base", "base/pass", "base/pass/index", "disk", "disk/index", "hidden",
                            "hidden/deep", "hidden/disk", "hidden/disk/index"}) {
        ASSERT_EQ(::mkdir(temp.Path(dir).c_str(), 0755), 0);
    }
    for (const char* file :
         {"base/pass/file", "base/pass/index/file", "disk/index/file", "hidden/disk/index/file"}) {
        temp.Write(file, "");
    }
    ASSERT_EQ(::symlink(temp.Path("hidden/disk").c_str(), temp.Path("base/name").c_str()), 0);
    ASSERT_EQ(::symlink("../hidden/deep/../disk", temp.Path("base/down").c_str()), 0);
    ASSERT_EQ(::symlink(temp.Path("disk").c_str(), temp.Path("base/pass/name").c_str()), 0);
    ASSERT_EQ(::symlink(temp.Path("disk").c_str(), temp.Path("own").c_str()), 0);
    ASSERT_EQ(::linkat(AT_FDCWD, temp.Path("own").c_str(), AT_FDCWD,
                       temp.Path("base/pass/second").c_str(), 0),
              0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::symlink(temp.Path("disk").c_str(), temp.Path("base/pass/other").c_str()), 0);
        ASSERT_EQ(::lchown(temp.Path("base/pass/other").c_str(), kOtherUser, kOtherUser), 0);
    }
    for (const char* dir : {"base/pass", "hidden", "hidden/deep"}) {
        ASSERT_EQ(::chmod(temp.Path(dir).c_str(), kPassOnly), 0);
    }

    const std::string denied = SystemErrorText(EACCES);
    struct Case {
        const char* what;
        const char* relative;
        const char* reaches;  // below temp; nullptr: the walk stops at stop
        bool listed;          // the directory reached may be listed
        const char* stop;
        std::string reason;
    } cases[] = {
        {"one on the way", "pass/index", "base/pass/index", true, nullptr, ""},
        {"the last one", "pass", kOpensForSearch ? "base/pass" : nullptr, false, "base/pass",
         denied},
        {"an administrator's link through one", "name/index", "hidden/disk/index", true, nullptr,
         ""},
        {"an administrator's link whose text goes down and up through two", "down/index",
         "hidden/disk/index", true, nullptr, ""},
        {"an administrator's link lying in one", "pass/name/index",
         kOpensForSearch ? "disk/index" : nullptr, true, "base/pass/name", denied},
        {"another user's link lying in one", "pass/other/index", nullptr, false, "base/pass/other",
         kOpensForSearch ? "symbolic link of another user" : denied},
        {"a second name of an administrator's link in one", "pass/second/index", nullptr, false,
         "base/pass/second", kOpensForSearch ? "symbolic link with other names" : denied},
        {"a parent reference below one", "pass/../disk", nullptr, false, "base/pass/..",
         "parent directory reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!root && std::string(c.relative) == "pass/other/index") continue;
        const std::string result = AsPasserBy([&] {
            const Directory below = Directory::Open(temp.Path("base")).Below(c.relative);
            if (!below.IsOpen()) return below.Cause();
            std::vector<std::string> names;
            const int fd = below.OpenFile("file", O_RDONLY, 0);
            if (fd >= 0) ::close(fd);
            return IdentityOf(below.Descriptor()) + (below.List(&names) ? " listed" : "") +
                   (fd >= 0 ? " file" : "");
        });
        if (c.reaches != nullptr) {
            EXPECT_EQ(result,
                      IdentityOf(temp.Path(c.reaches)) + (c.listed ? " listed" : "") + " file");
        } else {
            EXPECT_EQ(result, temp.Path(c.stop) + ": " + c.reason);
        }
    }
}

// A name swapped, again and again, between a trusted link and one of another user: whatever the
// name holds at each step of a walk, the walk opens where the trusted link leads or fails; it
// never takes the other link's target for the trusted one's. (Renamed, not replaced: a link
// renamed away and back is the same link. Exchanged at once where the system can, so that the
// name is never missing.)
TEST(DirectoryTest, ALinkSwappedWhileItIsWalkedIsNotTakenForTheOneLookedAt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    TempDir temp;
    for (const char* dir : {"base", "good", "good/x", "evil", "evil/x"}) {
        ASSERT_EQ(::mkdir(temp.Path(dir).c_str(), 0755), 0);
    }
    ASSERT_EQ(::symlink("../good", temp.Path("base/name").c_str()), 0);
    ASSERT_EQ(::symlink("../evil", temp.Path("base/spare").c_str()), 0);
    ASSERT_EQ(::lchown(temp.Path("base/spare").c_str(), kOtherUser, kOtherUser), 0);
    struct stat good;
    struct stat evil;
    ASSERT_EQ(::stat(temp.Path("good/x").c_str(), &good), 0);
    ASSERT_EQ(::stat(temp.Path("evil/x").c_str(), &evil), 0);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const std::string name = temp.Path("base/name");
        const std::string spare = temp.Path("base/spare");
        const std::string aside = temp.Path("base/aside");
        while (!done) {
            Exchange(name, spare, aside);
        }
    });
    const Directory base = Directory::Open(temp.Path("base"));
    int reachedGood = 0;
    int reachedEvil = 0;
    for (int i = 0; i < 20000; ++i) {
        const Directory below = base.Below("name/x");
        struct stat opened;
        if (!below.IsOpen() || ::fstat(below.Descriptor(), &opened) != 0) continue;
        reachedGood += SameFile(opened, good);
        reachedEvil += SameFile(opened, evil);
    }
    done = true;
    swapper.join();
    EXPECT_EQ(reachedEvil, 0) << "the trusted target reached " << reachedGood << " times";
}

// A directory that may not be listed, exchanged again and again with another user's link to a
// directory elsewhere: whatever the name holds at each step of a walk, the walk reaches the
// directory below the one looked at or fails; it never reaches through the link. (A directory
// passed by name is walked through by the system again, for the name after it.)
TEST(DirectoryTest, ADirectoryItMayNotListSwappedForALinkIsNotWalkedThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
    TempDir temp;
    ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
    if (!PasserByReaches(temp.Path())) GTEST_SKIP() << "the scratch directory is out of reach";
    for (const char* dir : {"base", "base/pass", "base/pass/x", "evil", "evil/x"}) {
        ASSERT_EQ(::mkdir(temp.Path(dir).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(temp.Path("base/pass").c_str(), kPassOnly), 0);
    ASSERT_EQ(::symlink("../evil", temp.Path("base/spare").c_str()), 0);
    ASSERT_EQ(::lchown(temp.Path("base/spare").c_str(), kOtherUser, kOtherUser), 0);
    const std::string good = IdentityOf(temp.Path("base/pass/x"));
    const std::string evil = IdentityOf(temp.Path("evil/x"));

    // A process of its own: the walker's is forked while no thread of this one runs.
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        const std::string name = temp.Path("base/pass");
        const std::string spare = temp.Path("base/spare");
        const std::string aside = temp.Path("base/aside");
        for (;;) {
            Exchange(name, spare, aside);
        }
    }
    ASSERT_GT(swapper, 0);
    const std::string reached = AsPasserBy([&] {
        const Directory base = Directory::Open(temp.Path("base"));
        int reachedGood = 0;
        int reachedEvil = 0;
        for (int i = 0; i < 20000; ++i) {
            const Directory below = base.Below("pass/x");
            const std::string identity = below.IsOpen() ? IdentityOf(below.Descriptor()) : "";
            reachedGood += identity == good;
            reachedEvil += identity == evil;
        }
        return std::to_string(reachedEvil) + " through the link, " + std::to_string(reachedGood) +
               " below the directory";
    });
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_EQ(reached.rfind("0 through the link, ", 0), 0u) << reached;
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
