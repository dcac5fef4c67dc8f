/*
 * Checks the file-writing functions against real files in a temporary folder: what they refuse,
 * what they leave behind and how they report a failure. Each check looks at the folder as well as
 * the result, so a stray temporary file or a damaged neighbour fails the test. Cases that need a
 * write to fail partway run under a file-size limit and hand back a small code, where 0 means
 * success and other values tell which expectation broke.
 */
#include "platform/base/fileOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fileSizeLimit.h"
#include "tests/support/outsideTool.h"

namespace velmo::base {
namespace {

using test_support::TempFolder;

// A file that cannot be opened reads as empty text.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names that begin with a dot count too, which matters because replaceFileWhole gives its
// temporary files such names.
std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// What may stand where a file is to be written, and what the open says about it.
struct PlaceCase {
  const char* name;
  // Empty when the two functions word the refusal differently: for a folder, openFileForWriting
  // passes on the system's reason, while replaceFileWhole says it is not a regular file.
  const char* reason;
  std::function<void(const std::string& place, const std::string& target)> make;
};

TEST(FileOutputTest, LinksFifosAndOtherNonFilesAreRefusedAtOnceAndLeftAlone) {
  const PlaceCase cases[] = {
      {"link to a file", "it is a symbolic link",
       [](const std::string& place, const std::string& target) { ASSERT_EQ(::symlink(target.c_str(), place.c_str()), 0); }},
      {"dangling link", "it is a symbolic link",
       [](const std::string& place, const std::string& target) {
         // An open that followed this link would create the missing target, and the entry count
         // would then rise.
         ASSERT_EQ(::symlink((target + ".none").c_str(), place.c_str()), 0);
       }},
      {"FIFO without a reader", "it is not a regular file",
       [](const std::string& place, const std::string&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"folder", "", [](const std::string& place, const std::string&) { ASSERT_EQ(::mkdir(place.c_str(), 0700), 0); }},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string target = dir.file("precious");
    test_support::writeFile(target, {'k', 'e', 'e', 'p'});
    // Pass 0 tries openFileForWriting and pass 1 replaceFileWhole, each on an obstacle of its own.
    for (int replaceWhole = 0; replaceWhole < 2; ++replaceWhole) {
      const std::string place = dir.file(std::string("place") + char('0' + replaceWhole));
      c.make(place, target);
      // Counted after the obstacle is made, so that it is part of the expected number.
      const std::size_t before = entries(dir.path());
      const auto begun = std::chrono::steady_clock::now();
      std::string error;
      if (replaceWhole) {
        EXPECT_FALSE(replaceFileWhole(place, "picture", 7, &error));
      } else {
        const int fd = openFileForWriting(place, &error);
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
      }
      // The FIFO has no partner, so a call that waited for one would go past this bound.
      EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(500));
      // rfind from position 0 is a prefix test; it also holds for the folder case, which has no
      // fixed reason.
      EXPECT_EQ(error.rfind("cannot create " + place + ": ", 0), 0u) << error;
      if (*c.reason) {
        EXPECT_EQ(error, "cannot create " + place + ": " + c.reason);
      }
      // Shows that a refused link did not get its target emptied.
      EXPECT_EQ(contents(target), "keep");
      EXPECT_EQ(entries(dir.path()), before);  // nothing left beside it
    }
  }
}

TEST(FileOutputTest, ReplacingWholeWritesAFileOrKeepsTheOldOne) {
  TempFolder dir;
  const std::string file = dir.file("snap.jpg");
  std::string error;
  ASSERT_TRUE(replaceFileWhole(file, "first", 5, &error)) << error;
  // Under the common umask 022 a new file would get 0644, so 0640 after the second write shows
  // that the mode was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(replaceFileWhole(file, "second", 6, &error)) << error;
  EXPECT_EQ(contents(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);
  // The temporary file belongs in the same missing folder, so its creation already fails.
  EXPECT_FALSE(replaceFileWhole(dir.file("no/such/folder.jpg"), "x", 1, &error));

  // A write that fails (here a file-size limit, as a full disk) leaves the old picture whole and
  // nothing beside it, and the process lives: the limit is a write failure, not a signal.
  const std::string big(64 * 1024, 'b');
  // With 64 KiB to write and a limit of 16 KiB, the file cannot be completed. Code 1 means the
  // replacement claimed success, 2 that the error text differs.
  const int code = test_support::runWithFileSizeLimit(16 * 1024, [&] {
    std::string why;
    if (replaceFileWhole(file, big.data(), big.size(), &why)) return 1;
    return why == "cannot write " + file + ": File too large" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(contents(file), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileOutputTest, FileSizeSignalIsTurnedOffOnceUnlessTheHostHandlesIt) {
  TempFolder dir;
  // A host's own handler stays.
  const int kept = test_support::runWithFileSizeLimit(1024, [&] {
    // A handler that does nothing is enough: ignoreFileSizeSignal replaces the default action and
    // no other.
    struct sigaction own {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    ::sigaction(SIGXFSZ, &own, nullptr);
    ignoreFileSizeSignal();
    struct sigaction now {};
    ::sigaction(SIGXFSZ, nullptr, &now);
    return now.sa_handler == own.sa_handler ? 0 : 1;
  });
  EXPECT_EQ(kept, 0);
  // Otherwise the first file opened for writing turns it off, and a write past the limit fails.
  const int code = test_support::runWithFileSizeLimit(1024, [&] {
    // A null error is allowed; the descriptor alone tells the outcome.
    const int fd = openFileForWriting(dir.file("log"), nullptr);
    if (fd < 0) return 1;
    const std::string text(4096, 't');
    std::string why;
    // The "log" argument is used for the message, not to open anything. Of the 4096 bytes 1024
    // fit, and the next write fails.
    return !writeAllTo(fd, text.data(), text.size(), "log", &why) && why == "cannot write log: File too large" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  // Unlike replaceFileWhole, a direct write keeps the part that was stored.
  EXPECT_EQ(std::filesystem::file_size(dir.file("log")), 1024u);
}

}  // namespace
}  // namespace velmo::base
