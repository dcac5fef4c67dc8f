/*
 * Checks which runtime folders are accepted and how the window registry stores, finds and drops
 * entries. The folder cases form a parameter table: each one prepares the path, and the test then
 * expects runtimeFolder() either to return it or to throw. The registry tests work in a temporary
 * folder, publish entries through the fixture's add() and read them back by title, class or
 * handle. Other processes are played by forked children, by altered start times and by entry files
 * written by hand, because the folder's files are what processes share.
 */
#include "platform/desktop/runtimeFolder.h"
#include "platform/desktop/windowRegistry.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::desktop {
namespace {

using test_support::TempRuntimeFolder;
namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of dumping
// the bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RuntimeFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RuntimeFolderTest, AcceptsOnlyAPrivateFolderOfTheUser) {
  TempRuntimeFolder rt;
  const fs::path folder = fs::path(rt.path()) / "velmo";
  // Has to run before the first runtimeFolder() call: "Missing" prepares nothing, so there the
  // call itself must create the folder.
  GetParam().prepare(folder);
  if (GetParam().accepted) {
    EXPECT_EQ(runtimeFolder(), folder);
    // lstat does not follow a link, so a link in place of the folder would fail the S_ISDIR check
    // below.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also keeps the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700 and not just 0700 in its lower nine bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  } else {
    EXPECT_THROW(runtimeFolder(), RuntimeFolderError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RuntimeFolderTest,
    ::testing::Values(
        FolderCase{"Missing", [](const fs::path&) {}, true},
        FolderCase{"Private", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, true},
        FolderCase{"OpenToOthers",
                   [](const fs::path& p) {
                     ::mkdir(p.c_str(), 0700);
                     ::chmod(p.c_str(), 0755);
                   },
                   false},
        FolderCase{"AFile", [](const fs::path& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0700)); }, false},
        FolderCase{"ALinkToAPrivateFolder",
                   [](const fs::path& p) {
                     // The target would pass by itself, being a folder with mode 0700, so the link
                     // is the one reason left to refuse.
                     fs::path real = p.parent_path() / "real";
                     ::mkdir(real.c_str(), 0700);
                     ::symlink(real.c_str(), p.c_str());
                   },
                   false},
        FolderCase{"OwnedByAnotherUser",
                   [](const fs::path& p) {
                     ::mkdir(p.c_str(), 0700);
                     if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the folder away";
                   },
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RuntimeFolderPath, FallsBackToTheTempFolderWithTheUid) {
  TempRuntimeFolder rt;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", rt.path().c_str(), 1);
  // With effective uid 1000 and TMPDIR=/x this expects /x/velmo-1000. The path is computed only,
  // nothing is created.
  EXPECT_EQ(runtimeFolderPath(), fs::path(rt.path()) / ("velmo-" + std::to_string(::geteuid())));
  ::unsetenv("TMPDIR");
}

// A pid that belonged to a process that has ended.
pid_t endedPid() {
  // The child must be reaped with waitpid: until then it is a zombie that still holds its pid, and
  // the process would not look ended.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers the child copied from the test process, which
  // would otherwise run or print twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class RegistryTest : public ::testing::Test {
protected:
  // The creation time is given by the test and not read from a clock, so the order of entries is
  // fixed. The returned copy keeps the handle, and a test can change it and publish it again as
  // the same window.
  WindowEntry add(const char* cls, const char* title, uint64_t created, pid_t pid = ::getpid()) {
    WindowEntry e;
    e.handle = WindowRegistry::newHandle();
    e.pid = pid;
    // Pid and start time together name the owner, since a pid alone can be reused by a later
    // process.
    e.ownerStart = processStartTime(pid);
    e.created = created;
    e.className = cls;
    e.title = title;
    reg->publish(e);
    return e;
  }
  // Declared before the registry, and so constructed first: the registry must be taken when the
  // temporary folder is already in place.
  TempRuntimeFolder rt;
  std::shared_ptr<WindowRegistry> reg = WindowRegistry::current();
};

TEST_F(RegistryTest, FindsByTitleWithoutRegardToCaseNewestFirst) {
  auto older = add("ssSimpleIPC_CommWnd", "ssSimpleIPC_IPCName", 100);
  auto newer = add("ssSimpleIPC_CommWnd", "SSSIMPLEIPC_ipcname", 200);
  add("tfrmmain", "Other", 300);
  // A null class matches windows of any class. The two titles differ in case only, and 200 comes
  // before 100.
  auto found = reg->findAll(nullptr, "ssSimpleIPC_IPCName");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].handle, newer.handle);
  EXPECT_EQ(found[1].handle, older.handle);
  EXPECT_EQ(found[0].title, "SSSIMPLEIPC_ipcname");
  // A title has to match in full; a mere beginning of it finds nothing.
  EXPECT_FALSE(reg->find(nullptr, "ssSimpleIPC"));
}

TEST_F(RegistryTest, FindsByClassAndKeepsTheOrderWhenRetitled) {
  auto first = add("TfrmMain", "a", 100);
  auto second = add("tfrmmain", "b", 200);
  auto found = findWindow("tfrmmain", nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->handle, second.handle);
  first.title = "renamed";
  // Same handle, created still 100: the entry is replaced, and renaming it does not move it ahead
  // of the one created at 200.
  reg->publish(first);
  EXPECT_EQ(findWindow("TFRMMAIN", nullptr)->handle, second.handle);
  EXPECT_EQ(reg->find(nullptr, "RENAMED")->handle, first.handle);
  // The old title must be gone as well, or the window would be found under both.
  EXPECT_FALSE(reg->find(nullptr, "a"));
}

TEST_F(RegistryTest, EntriesOfEndedOwnersAreRemovedAndNotCounted) {
  auto live = add("c", "chan", 100);
  // Newer than the live entry, so it would come first in the results if ended owners were not left
  // out.
  auto dead = add("c", "chan", 200, endedPid());
  // Our own pid with another start time stands for a pid reused since the entry was made.
  WindowEntry reused = live;
  reused.handle = WindowRegistry::newHandle();
  reused.ownerStart += 1;
  reused.created = 300;
  reg->publish(reused);
  auto found = reg->findAll(nullptr, "chan");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].handle, live.handle);
  // The entry file lies beside the endpoint with the extension .w. The search above has deleted
  // it, not merely skipped it.
  EXPECT_FALSE(fs::exists(reg->endpointPath(dead.handle).replace_extension(".w")));
  EXPECT_EQ(reg->entries(false).size(), 1u);
}

TEST_F(RegistryTest, OtherProcessesSeeChangesAtOnce) {
  auto e = add("c", "before", 100);
  ASSERT_TRUE(reg->find(nullptr, "before"));  // fills this process's cache
  pid_t child = ::fork();
  if (child == 0) {
    // A registry object of its own, as another process would have.
    WindowRegistry other(reg->folder());
    // The copy keeps the handle, so the child replaces the parent's entry and does not add a
    // second one.
    WindowEntry changed = e;
    changed.title = "after";
    other.publish(changed);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Makes sure the child did publish; a crash there shows as a nonzero status.
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(reg->find(nullptr, "before"));
  EXPECT_TRUE(reg->find(nullptr, "after"));
}

TEST_F(RegistryTest, IgnoresDamagedEntries) {
  // The last: twenty digits past 64 bits, which once ended the search with an exception.
  for (const char* text : {"", "velmo-window 1\n", "velmo-window 1\nhandle 5\npid x\n", "garbage",
                           "velmo-window 1\nhandle 260\npid 1\nstart 99999999999999999999\ncreated 5\nxid 0\n"
                           "class 63\ntitle 74\n"}) {
    // Static, so it counts on through the loop: the files get the numbers 0x100 to 0x104. The last
    // is 260 in decimal, which matches the handle line of the last text, so that entry is not at
    // odds with its file name.
    static int n = 0;
    char name[32];
    std::snprintf(name, sizeof name, "%016x.w", 0x100 + n++);
    int fd = ::open((reg->folder() / name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(fd);
  }
  add("c", "good", 100);
  auto all = reg->entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "good");
}

// An entry file as another process wrote it, under the name of its handle.
void writeEntryFile(const fs::path& folder, WindowHandle handle, const std::string& text) {
  char name[32];
  // Sixteen hex digits with leading zeros, the name under which the registry looks for the handle.
  std::snprintf(name, sizeof name, "%016llx.w", static_cast<unsigned long long>(handle));
  int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(RegistryTest, MalformedEntriesAreSkippedAndRemovedOnceTheirOwnerIsGone) {
  struct Case {
    const char* what;
    const char* line;  // replaces the line of the same key in a sound entry
    bool ownerAlive;   // the owner named by the entry's file name
  };
  const Case cases[] = {
      {"a handle beyond 64 bits", "handle 99999999999999999999", true},
      {"a pid beyond 32 bits", "pid 99999999999", true},
      {"a negative pid", "pid -5", true},
      {"a start time beyond 64 bits", "start 18446744073709551616", true},
      {"a creation time beyond 64 bits", "created 99999999999999999999", true},
      {"an X window beyond 64 bits", "xid 99999999999999999999", true},
      {"a handle beyond 64 bits, owner gone", "handle 99999999999999999999", false},
      {"a pid beyond 32 bits, owner gone", "pid 99999999999", false},
  };
  const WindowEntry good = add("c", "good", 100);
  uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t owner = c.ownerAlive ? ::getpid() : endedPid();
    // The upper 32 bits hold the owner's pid, the lower ones a number per case. Pid 1234 (0x4d2)
    // gives 0x000004d200007001 in the first case. The owner can thus be told from the file name
    // even when the pid line is unreadable.
    const WindowHandle handle = static_cast<WindowHandle>(owner) << 32 | (0x7000 + ++n);
    // The word before the first space, "pid" for "pid -5", picks the line to replace; the other
    // lines stay sound.
    const std::string key = std::string(c.line).substr(0, std::string(c.line).find(' '));
    std::string text = "velmo-window 1\n";
    for (const std::string& line :
         {"handle " + std::to_string(handle), "pid " + std::to_string(owner),
          "start " + std::to_string(processStartTime(::getpid())), std::string("created 50"), std::string("xid 0"),
          std::string("class 63"), std::string("title 676f6f64")})
      text += (line.substr(0, line.find(' ')) == key ? std::string(c.line) : line) + "\n";
    writeEntryFile(reg->folder(), handle, text);
    reg->publish(good);  // any change makes every registry look at the folder again
    std::vector<WindowEntry> all;
    ASSERT_NO_THROW(all = reg->findAll(nullptr, "good"));
    ASSERT_EQ(all.size(), 1u);
    // The malformed entry says created 50, so 100 proves that the sound one was found.
    EXPECT_EQ(all[0].created, 100u);
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.w", static_cast<unsigned long long>(handle));
    // A damaged file stays while its owner runs and is deleted once the owner has ended.
    EXPECT_EQ(fs::exists(reg->folder() / name), c.ownerAlive);
  }
}

}  // namespace
}  // namespace velmo::desktop
