/*
 * Checks lookup and extraction against a small table, with a temporary folder for each test that
 * writes. Inode numbers tell a replaced file from one left alone, and thrown errors are reduced to
 * their codes for comparison.
 */
#include "platform/resources/resources.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/outsideTool.h"

namespace {

using namespace velmo::resources;
using velmo::test_support::TempFolder;

// The last byte is zero, so handling the block as a C string would lose it and fail the content
// check.
constexpr std::array<uint8_t, 5> kProgram{0x7f, 'E', 'L', 'F', 0};
// The second entry exists but has no bytes, which lookup and extraction treat like a missing name.
constexpr std::array<Resource, 2> kTable{{{"CLIENT", kProgram}, {"EMPTY", {}}}};

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 0 means nothing was thrown. An exception of another type passes through and fails the test.
int errorOf(const std::string& name, const std::string& file) {
  try {
    ExtractResourceToFile(kTable, name, file);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(Resources, FoundByName) {
  EXPECT_EQ(FindResource(kTable, "CLIENT").size(), kProgram.size());
  EXPECT_TRUE(FindResource(kTable, "client").empty());
  EXPECT_TRUE(FindResource(kTable, "EMPTY").empty());
  EXPECT_TRUE(FindResource({}, "CLIENT").empty());
}

TEST(Resources, WrittenOutWholeAsAProgramOverAnOlderFile) {
  TempFolder dir;
  const std::string file = dir.file("tessaro");
  // The unnamed stream closes at the end of the statement, so the text is written before chmod.
  // Its 24 characters would leave a tail behind the 5 new bytes if the file were overwritten
  // without being cut.
  std::ofstream(file) << "an older and longer file";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ExtractResourceToFile(kTable, "CLIENT", file);
  EXPECT_EQ(contents(file), std::string(kProgram.begin(), kProgram.end()));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Resources, ARunningProgramKeepsItsFileAndTheSameBytesAreNotWrittenAgain) {
  TempFolder dir;
  const std::string file = dir.file("tessaro");
  std::ofstream(file) << "the program that runs";
  // The open descriptor plays the running program. It also keeps the old inode in use, so the new
  // file cannot receive the same number.
  const int running = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  struct stat before {
  }, after{}, again{}, old{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ExtractResourceToFile(kTable, "CLIENT", file);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(contents(file), std::string(kProgram.begin(), kProgram.end()));
  // The open file still holds the old program.
  ASSERT_EQ(::fstat(running, &old), 0);
  // The descriptor still sees 21 bytes, while the path now leads to 5.
  EXPECT_EQ(old.st_size, std::string("the program that runs").size());
  ::close(running);
  ExtractResourceToFile(kTable, "CLIENT", file);
  ASSERT_EQ(::stat(file.c_str(), &again), 0);
  // Writing again would put a new inode under the name; the equal number shows that the early
  // return was taken.
  EXPECT_EQ(again.st_ino, after.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Resources, RefusedWithoutTheResourceOrThroughALink) {
  TempFolder dir;
  const std::string target = dir.file("target"), link = dir.file("link");
  std::ofstream(target) << "kept";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string name, file;
    int error;
  } cases[] = {
      {"MISSING", dir.file("a"), ENOENT},
      {"EMPTY", dir.file("b"), ENOENT},
      {"CLIENT", link, ELOOP},
      {"CLIENT", dir.file("no/such/folder"), ENOENT},
  };
  // Missing and empty resources fail before the path is looked at. The link is refused by lstat.
  // The last case passes that check, as nothing is there, and fails with ENOENT when the temporary
  // file is created in a folder that does not exist.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.name, c.file), c.error) << c.name << " " << c.file;
  // Neither the link nor its target was written through.
  EXPECT_EQ(contents(target), "kept");
  EXPECT_FALSE(std::ifstream(dir.file("a")).good());
}

}  // namespace
