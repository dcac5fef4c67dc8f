// velmo-host as a separate process on the test control: lines in, lines out.

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "examples/velmo-host/lineReader.h"
#include "platform/com/guid.h"
#include "platform/com/registryStore.h"
#include "tests/support/tempFolder.h"

// POSIX leaves it to the program to declare this; run copies the environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmo::test_support::TempFolder;

// What one run of the host left behind. status is the raw value from waitpid, to be read with
// WIFEXITED and WEXITSTATUS, lines is its standard output cut at line breaks, and err is its
// standard error as one text.
struct HostRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

// Gives each test a temporary folder with its own registry, configuration and runtime directories,
// so that the host registers controls there and not in the user's registry. Runs within one test
// share the folder, which is how a test can see that a second run finds the library registered.
class VelmoHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/config");
    fs::create_directories(dir_ + "/runtime");
    // The XDG rules want the runtime directory open to its owner alone, mode 0700.
    fs::permissions(dir_ + "/runtime", fs::perms::owner_all);
  }

  std::string registry() const { return dir_ + "/registry"; }

  // Feeds input to velmo-host and collects what it writes until it ends (bounded).
  // With closeAfter, stdin stays open until a line holding it was written; then stdin is
  // closed, or the signal sent when one is given.
  HostRun run(const std::string& input, std::vector<std::string> args = {"server", "--library", VELMO_TEST_CONTROL},
              const std::string& closeAfter = {}, int signal = 0) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's ends of the pipes out of the host. If the host inherited
    // in[1], it would hold its own input open and never see its end. The copies made by adddup2 on
    // 0, 1 and 2 do not carry the flag and stay open.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env = {"VELMO_REGISTRY=" + registry(), "XDG_CONFIG_HOME=" + dir_ + "/config",
                                    "XDG_RUNTIME_DIR=" + dir_ + "/runtime"};
    // Inherited entries with the names set above are left out, so that none appears twice. Other
    // variables starting with XDG_ are dropped as well, and the rest of the environment passes
    // through.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("VELMO_REGISTRY=") && !entry.starts_with("XDG_")) env.push_back(entry);
    }
    // These arrays point into env, args and program, which must not change or move before
    // posix_spawn returns. The closing null pointers are how it finds the ends.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMO_HOST;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    // The test's copies of the host's ends are closed next: while out[1] or err[1] stayed open
    // here, reading would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The input goes in while the output comes out, so that neither pipe stalls the host.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // Closes the host's input once everything is written, unless closeAfter keeps it open for the
    // read loop to close. The -1 marks the descriptor as closed, so that no later step closes it
    // again.
    const auto inputDone = [&] {
      if (written < input.size() || !closeAfter.empty() || in[1] < 0) return;
      ::close(in[1]);
      in[1] = -1;
    };
    // Empty input never reaches the write below, so its end has to be signalled here; otherwise
    // the host would wait until the deadline.
    inputDone();

    HostRun result;
    std::string output;
    // Each poll waits at most 200 ms, so the deadline is noticed even when the host writes
    // nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {-1, POLLOUT, 0}};
    // Counts the output pipes that have not reached their end; the loop is done when both have.
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      // poll ignores a negative descriptor. Once nothing is left to write the pipe must not be
      // watched, since it would be ready at once and turn the loop into a busy wait.
      fds[2].fd = in[1] >= 0 && written < input.size() ? in[1] : -1;
      if (::poll(fds, 3, 200) <= 0) continue;
      if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the host is gone
        inputDone();
      }
      for (int i = 0; i < 2; ++i) {
        // A pipe whose writer is gone and whose data is used up may report POLLHUP alone; the read
        // then returns 0 and retires the entry.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[65536];
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? output : result.err).append(chunk, static_cast<std::size_t>(n));
          // Searches all the output so far, because the awaited text may be split over two reads.
          if (in[1] >= 0 && !closeAfter.empty() && output.find(closeAfter) != std::string::npos) {
            if (signal) {
              ::kill(pid, signal);
              // Cleared so that it is not sent again as soon as it has gone out; a later read that
              // still finds the text closes the input instead.
              signal = 0;
            } else {
              ::close(in[1]);
              in[1] = -1;
            }
          }
        }
      }
    }
    // Still open when the host ended by a signal or ran into the deadline.
    if (in[1] >= 0) ::close(in[1]);
    // Without this, waitpid would block on a host that never ends.
    if (open > 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, &result.status, 0);
    ::close(out[0]);
    ::close(err[0]);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
  }

  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  TempFolder folder_{"velmo-host"};
  const std::string dir_ = folder_.path();
};

// Answers pair up with the input by order, and only the blank line and the comment get none. The
// second call shows that names ignore case and that arguments are converted: the string "5000"
// becomes a number and true counts as -1, giving 4999. Setting Active fails because it is read
// only.
TEST_F(VelmoHostTest, CallsResultsAndErrorsFollowTheLineProtocol) {
  const HostRun r = run(
      "Add 2 40\n"
      "add \"5000\" true\n"
      "Echo \"say \\\"hi\\\" \\\\ there\"\n"
      "Negate 5\n"
      "Swap 1 2\n"
      "Fail \"Compression level needs to be between 5 and 100\"\n"
      "NotBuilt\n"
      "NoSuchMethod 1\n"
      "Add 1\n"
      "Add 1 2 3\n"
      "Add 1 \"abc\"\n"
      "Echo \"unterminated\n"
      "\n"
      "# a comment, skipped as the blank line before it\n"
      "get Caption\n"
      "set Caption \"New caption\"\n"
      "get caption\n"
      "get Active\n"
      "set Active false\n"
      "Add 3 4");  // the last line without its line break still counts
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const std::vector<std::string> expected = {
      "RESULT 0x00000000 42",
      "RESULT 0x00000000 4999",
      "RESULT 0x00000000 \"say \\\"hi\\\" \\\\ there\"",
      "RESULT 0x00000000 false",
      "RESULT 0x00000000 2 1",
      "ERROR 0x8000FFFF \"Compression level needs to be between 5 and 100\"",
      "ERROR 0x80004001 \"Not implemented\"",
      "ERROR 0x80020006 \"Unknown name: NoSuchMethod\"",
      "ERROR 0x8002000E \"Invalid number of parameters\"",
      "ERROR 0x8002000E \"Invalid number of parameters\"",
      "ERROR 0x80020005 \"Type mismatch\"",
      "ERROR 0x80020005 \"Unterminated string\"",
      "RESULT 0x00000000 \"TestControl\"",
      "RESULT 0x00000000",
      "RESULT 0x00000000 \"New caption\"",
      "RESULT 0x00000000 true",
      "ERROR 0x80020003 \"Member not found\"",
      "RESULT 0x00000000 7",
      "EVENT OnDestroy",
  };
  EXPECT_EQ(r.lines, expected) << r.err;
}

// "Echo", a space and two quotes take 7 bytes, so kMaxLineBytes - 7 letters make a line of exactly
// 16777216 bytes, the longest that is kept. The one before it is over the bound and gets a single
// error.
TEST_F(VelmoHostTest, ALineLongerThanTheBoundIsAnsweredWithAnErrorAndSkipped) {
  // 64 MiB in one line: read in linear time (a search of the whole buffer at every read took
  // minutes), never kept whole, and the lines around it served as usual.
  const std::string input = "Add 1 2\nEcho \"" + std::string(std::size_t(64) << 20, 'x') + "\"\nAdd 3 4\nEcho \"" +
                            std::string(velmo::examples::kMaxLineBytes - 7, 'y') + "\"\n";
  const auto started = std::chrono::steady_clock::now();
  const HostRun r = run(input);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  // The checks below index into the lines, so a wrong count has to end the test here.
  ASSERT_EQ(r.lines.size(), 5u) << r.err;
  EXPECT_EQ(r.lines[0], "RESULT 0x00000000 3");
  EXPECT_EQ(r.lines[1], "ERROR 0x80070057 \"Line longer than 16777216 bytes: skipped\"");
  EXPECT_EQ(r.lines[2], "RESULT 0x00000000 7");
  // A line of the bound itself is kept.
  EXPECT_EQ(r.lines[3].size(), std::string("RESULT 0x00000000 \"\"").size() + velmo::examples::kMaxLineBytes - 7);
  EXPECT_EQ(r.lines[4], "EVENT OnDestroy");
  // Less than the 10 seconds after which run kills the host, so a slow reader shows up as slow
  // here.
  EXPECT_LT(took, std::chrono::seconds(8));
}

// The control fires these events while the call is still running. The key of OnKeyPress is an
// inout parameter, and its event line shows the value, 65.
TEST_F(VelmoHostTest, EventsArriveBeforeTheResultOfTheCallThatFiredThem) {
  const HostRun r = run("Chat \"hello \\\"you\\\"\"\nPressKey 65\n");
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const std::vector<std::string> expected = {"EVENT OnChat \"hello \\\"you\\\"\"", "RESULT 0x00000000",
                                             "EVENT OnKeyPress 65", "RESULT 0x00000000 65", "EVENT OnDestroy"};
  EXPECT_EQ(r.lines, expected) << r.err;
}

// The call with 30 is made first but its event comes last, so the events follow their delays and
// not the order of the calls. Input stays open until "first" is written, as its end would destroy
// the control before the delayed events fire.
TEST_F(VelmoHostTest, EventsFromTheControlsLoopArriveWhileTheHostReadsItsInput) {
  const HostRun r = run("Later 30 \"first\"\nLater 1 \"second\"\n", {"server", "--library", VELMO_TEST_CONTROL},
                        "EVENT OnChat \"first\"");
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const std::vector<std::string> expected = {"RESULT 0x00000000", "RESULT 0x00000000", "EVENT OnChat \"second\"",
                                             "EVENT OnChat \"first\"", "EVENT OnDestroy"};
  EXPECT_EQ(r.lines, expected) << r.err;
}

TEST_F(VelmoHostTest, TerminationDestroysTheControlAsEndOfInputDoes) {
  // The signal goes out only after the RESULT line. By then it is handled, since main sets up
  // StopSignals before it starts reading commands. Input is still open, so it is not its end that
  // stops the host.
  for (int sig : {SIGTERM, SIGINT}) {
    const HostRun r = run("Add 1 2\n", {"server", "--library", VELMO_TEST_CONTROL}, "RESULT", sig);
    // A process killed by the signal's default action would not count as exited, so this tells a
    // handled signal from a fatal one.
    EXPECT_TRUE(WIFEXITED(r.status)) << sig;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"RESULT 0x00000000 3", "EVENT OnDestroy"})) << sig;
  }
}

TEST_F(VelmoHostTest, DashDashHelpSaysHowToUseTheHostAndEndsWell) {
  // main looks for --help among all arguments before it parses the control list, so "client
  // --help" makes no control and needs no library.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"client", "--help"}}) {
    const HostRun r = run("", args);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    // With position 0, rfind can match only at the start, which makes this a test of the prefix.
    EXPECT_EQ(r.lines[0].rfind("usage: velmo-host server|client", 0), 0u) << r.lines[0];
  }
}

TEST_F(VelmoHostTest, HelpPrintsTheMembersFromTheControlsTypeInformation) {
  const HostRun r = run("", {"server", "help", "--library", VELMO_TEST_CONTROL});
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  // Only these lines are looked for, wherever they stand, so the test control may gain members
  // without breaking the test.
  for (const char* line : {"methods:", "  Add(a I4, b I4) -> sum I4", "  Swap(a I4, b I4, out first I4) -> second I4",
                           "properties:", "  Caption BSTR, read/write", "  Active BOOL, read only",
                           "events:", "  OnKeyPress(inout Key I2)"}) {
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), line), r.lines.end()) << line;
  }
  // In help mode main makes the control but never adds it to the host, so its destruction goes
  // unreported.
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "EVENT OnDestroy"), 0) << "no events are printed";
}

TEST_F(VelmoHostTest, RegistersTheLibraryOnceInTheGivenRegistry) {
  // Empty input is enough to register the library, because main makes the control before it reads
  // any command.
  ASSERT_EQ(WEXITSTATUS(run("").status), 0);
  velmo::com::RegistryStore store(registry());
  ASSERT_TRUE(store.load());
  const auto clsidKeys = store.subKeys("CLSID");
  ASSERT_EQ(clsidKeys.size(), 1u);
  // The canonical path is what counts: the host resolves the path first and then compares it with
  // the registry as plain text.
  EXPECT_EQ(store.value("CLSID\\" + clsidKeys[0] + "\\InprocServer32"), fs::canonical(VELMO_TEST_CONTROL).string());
  // Registering again would rewrite the file and move this time.
  const auto written = fs::last_write_time(registry());
  ASSERT_EQ(WEXITSTATUS(run("Add 1 1\n").status), 0);
  EXPECT_EQ(fs::last_write_time(registry()), written) << "already registered: left alone";
}

// Status 2 stands for arguments that cannot be parsed, status 1 for a control that cannot be
// found, registered, made or sized. A width of 0 and a size with spaces both fail as arguments,
// before any library is looked for.
TEST_F(VelmoHostTest, BadArgumentsAndMissingLibrariesEndTheHostWithAReason) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"viewer"}, 2},
      {{"server", "--library"}, 2},
      {{"server", "--library", "/nonexistent/libNothing.so"}, 1},
      {{"client", "--library", "/bin/sh"}, 1},  // not a control library
      {{"server", "--size", "0x240"}, 2},
      {{"server", "--size", "320 x 240"}, 2},
      {{"server", "--library", VELMO_TEST_CONTROL, "--size", "320x240"}, 1},  // a control that takes no size
  };
  for (const Case& c : cases) {
    const HostRun r = run("", c.args);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(r.err.empty());
    // Reasons and the usage text go to standard error, so a script reading the answers sees
    // nothing here.
    EXPECT_TRUE(r.lines.empty());
  }
}

}  // namespace

namespace {

// With more than one control the first word of a line picks the control, and its name follows the
// first word of the answer. The spaces around it do not matter. "Add 1 1" lacks a name, so Add is
// taken for one, and such an error carries no control's name.
TEST_F(VelmoHostTest, SeveralControlsEachLineNamingItsControl) {
  const HostRun r =
      run("server Add 2 40\n"
          "client Chat \"to the client\"\n"
          "  server   Fail \"no\"\n"
          "\n"
          "# a comment\n"
          "viewer Add 1 1\n"
          "client get Caption\n"
          "Add 1 1\n",
          {"server", "--library", VELMO_TEST_CONTROL, "client", "--library", VELMO_TEST_CONTROL});
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const std::vector<std::string> expected = {
      "RESULT server 0x00000000 42",
      "EVENT client OnChat \"to the client\"",
      "RESULT client 0x00000000",
      "ERROR server 0x8000FFFF \"no\"",
      "ERROR 0x80070057 \"No control named viewer\"",
      "RESULT client 0x00000000 \"TestControl\"",
      "ERROR 0x80070057 \"No control named Add\"",
      // The last added goes first.
      "EVENT client OnDestroy",
      "EVENT server OnDestroy",
  };
  EXPECT_EQ(r.lines, expected) << r.err;
}

TEST_F(VelmoHostTest, ControlsFromBareLibrariesAreNamedByTheirFile) {
  // Taken from the path the build gives, so the test holds whatever the library is called.
  const std::string stem = fs::path(VELMO_TEST_CONTROL).stem().string().substr(3);  // without "lib"
  // The same library given twice makes two separate controls; the second gets a 2 after its name
  // and is destroyed first.
  const HostRun r = run(stem + " Add 1 2\n" + stem + "2 Add 3 4\n", {VELMO_TEST_CONTROL, VELMO_TEST_CONTROL});
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  const std::vector<std::string> expected = {"RESULT " + stem + " 0x00000000 3", "RESULT " + stem + "2 0x00000000 7",
                                             "EVENT " + stem + "2 OnDestroy", "EVENT " + stem + " OnDestroy"};
  EXPECT_EQ(r.lines, expected) << r.err;
}

}  // namespace
