#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "tests/support/tempFolder.h"

namespace {

using velmo::process::ChildProcess;
namespace fs = std::filesystem;
using velmo::test_support::TempFolder;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs python3 with a script; the child's answer lands in a file.
std::optional<ChildProcess> python(const std::string& script, std::vector<std::string> extra = {},
                                   velmo::process::SpawnOptions options = {}) {
  std::vector<std::string> args{"python3", "-c", script};
  args.insert(args.end(), extra.begin(), extra.end());
  options.searchPath = true;
  return ChildProcess::spawn("python3", args, options);
}

TEST(ChildProcess, ArgumentsArriveUnchangedWithoutAShell) {
  TempFolder dir;
  const fs::path out = dir.file("argv");
  const std::vector<std::string> fields{"a b", "\"quoted\"", "", "$HOME", "x;rm -rf /", "\\"};
  std::vector<std::string> extra{out.string()};
  extra.insert(extra.end(), fields.begin(), fields.end());
  auto child = python("import sys\nopen(sys.argv[1],'w').write('\\0'.join(sys.argv[2:]))", extra);
  ASSERT_TRUE(child);
  const auto status = child->waitExit(10000);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string expected;
  for (size_t i = 0; i < fields.size(); ++i) expected += (i ? std::string(1, '\0') : "") + fields[i];
  EXPECT_EQ(readFile(out), expected);
}

TEST(ChildProcess, WorkingDirEnvironmentAndNoInheritedDescriptors) {
  TempFolder dir;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Far above what the child opens itself, and deliberately without close-on-exec.
  const int leaky[2] = {dup2(ends[0], 200), dup2(ends[1], 201)};
  close(ends[0]);
  close(ends[1]);
  velmo::process::SpawnOptions options;
  options.workingDir = dir.path();
  options.extraEnv = {"VELMO_PROBE=yes"};
  auto child = python(
      "import os\nopen('report','w').write(os.getcwd()+'|'+os.environ.get('VELMO_PROBE','')+'|'+"
      "','.join(sorted(x for x in os.listdir('/proc/self/fd') if int(x)>2)))",
      {}, options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitExit(10000));
  close(leaky[0]);
  close(leaky[1]);
  const std::string report = readFile(dir.file("report"));
  const auto first = report.find('|');
  const auto second = report.find('|', first + 1);
  EXPECT_EQ(fs::path(report.substr(0, first)), fs::canonical(dir.path()));
  EXPECT_EQ(report.substr(first + 1, second - first - 1), "yes");
  const std::string fds = "," + report.substr(second + 1) + ",";
  EXPECT_EQ(fds.find(",200,"), std::string::npos) << report;
  EXPECT_EQ(fds.find(",201,"), std::string::npos) << report;
}

TEST(ChildProcess, MissingProgramFails) { EXPECT_FALSE(ChildProcess::spawn("/nonexistent/velmo-program", {"x"})); }

TEST(ChildProcess, WaitTimesOutThenTerminateEndsIt) {
  auto child = ChildProcess::spawn("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->running());
  EXPECT_FALSE(child->waitExit(20));
  child->terminate(2000);
  EXPECT_FALSE(child->running());
  // terminate has already stored the status, so no time is needed. Death by a signal rules out
  // that sleep simply finished.
  const auto status = child->waitExit(0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST(ProcessSnapshot, ListsUsAndNotAZombieChild) {
  const auto me = velmo::process::snapshotProcesses();
  EXPECT_TRUE(std::any_of(me.begin(), me.end(), [](const auto& e) { return e.pid == getpid(); }));
  EXPECT_TRUE(velmo::process::isProcessRunning(getpid()));

  auto child = ChildProcess::spawn("/bin/true", {"true"});
  ASSERT_TRUE(child);
  // Wait for the end without reaping: the child stays a zombie until then.
  pollfd p{child->fd(), POLLIN, 0};
  // poll sees the end but does not collect it, so the pid stays taken and its /proc entry remains
  // in state Z.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  const pid_t pid = child->pid();
  EXPECT_FALSE(velmo::process::isProcessRunning(pid));
  const auto now = velmo::process::snapshotProcesses();
  EXPECT_FALSE(std::any_of(now.begin(), now.end(), [pid](const auto& e) { return e.pid == pid; }));
  EXPECT_TRUE(child->waitExit(0));
}

TEST(ProcessSnapshot, UnknownPidIsNotRunning) {
  EXPECT_FALSE(velmo::process::isProcessRunning(0));
  EXPECT_FALSE(velmo::process::isProcessRunning(-1));
  // This lies far above the largest pid Linux hands out, 4194304.
  EXPECT_FALSE(velmo::process::isProcessRunning(0x7ffffff0));
}

}  // namespace
