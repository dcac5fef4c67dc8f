/*
 * Checks what reaches stderr and the log file under different settings. The channel is shared by
 * the whole process, so the LogSettings fixture clears the environment and reloads the settings
 * before and after each of its tests. Most tests capture stderr around a few writes and compare
 * the exact text. The last test instead runs a separate probe program, because the default log
 * path comes from the place of the running executable.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/outsideTool.h"

namespace {

using namespace velmo;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the channel's settings for one test and puts them back after it.
class LogSettings : public ::testing::Test {
protected:
  // Clearing first keeps variables inherited from the shell out of the test.
  void SetUp() override { clear(); }
  void TearDown() override {
    log::fileSwitch() = false;
    clear();
  }
  static void clear() {
    for (const char* name : {"VELMO_LOG_LEVEL", "VELMO_LOG_STDERR", "VELMO_LOG_FILE"}) ::unsetenv(name);
    // reloadSettings keeps the default level, so it has to be put back by hand.
    log::setDefaultStderrLevel(log::Level::notice);
    log::reloadSettings();
  }
  static void set(const char* name, const char* value) {
    ::setenv(name, value, 1);
    // The channel reads the environment once, so a changed variable has no effect until this
    // reload.
    log::reloadSettings();
  }
  // Captures just this one write; anything said earlier, such as during set(), is not in the
  // result.
  static std::string stderrOf(log::Level level, const char* component, const char* text) {
    ::testing::internal::CaptureStderr();
    log::write(level, component, text);
    return ::testing::internal::GetCapturedStderr();
  }
};

// One row of the table below. A null variable stays unset, and an empty expected text means that
// the line is held back.
struct StderrCase {
  const char* level;  // VELMO_LOG_LEVEL, or null
  const char* onOff;  // VELMO_LOG_STDERR, or null
  log::Level written;
  const char* expected;  // what stderr shows
};

// Takes clear() and set() from the fixture and the row from the parameter interface.
class LogStderr : public LogSettings, public ::testing::WithParamInterface<StderrCase> {};

TEST_P(LogStderr, ShowsWhatTheSettingsAskFor) {
  const auto& c = GetParam();
  if (c.level) set("VELMO_LOG_LEVEL", c.level);
  if (c.onOff) set("VELMO_LOG_STDERR", c.onOff);
  EXPECT_EQ(stderrOf(c.written, "unit", "what happened"), c.expected);
}

// The rows cover the default threshold, each side of a chosen one, and the off switch. With
// "error" chosen, a warning ranks lower and shows nothing; "0" silences even an error, whatever
// the level; "1" leaves stderr on.
INSTANTIATE_TEST_SUITE_P(
    Log, LogStderr,
    ::testing::Values(StderrCase{nullptr, nullptr, log::Level::error, "unit: error: what happened\n"},
                      StderrCase{nullptr, nullptr, log::Level::warning, "unit: warning: what happened\n"},
                      StderrCase{nullptr, nullptr, log::Level::notice, "unit: what happened\n"},
                      StderrCase{nullptr, nullptr, log::Level::info, ""},
                      StderrCase{"warning", nullptr, log::Level::notice, ""},
                      StderrCase{"info", nullptr, log::Level::info, "unit: what happened\n"},
                      StderrCase{"debug", nullptr, log::Level::debug, "unit: debug: what happened\n"},
                      StderrCase{"error", nullptr, log::Level::warning, ""},
                      StderrCase{"error", nullptr, log::Level::error, "unit: error: what happened\n"},
                      StderrCase{nullptr, "0", log::Level::error, ""},
                      StderrCase{"debug", "0", log::Level::error, ""},
                      StderrCase{nullptr, "1", log::Level::warning, "unit: warning: what happened\n"}));

// The complaint is written during the reload inside set(), so the capture has to start before it.
// The info line stays hidden because notice still applies.
TEST_F(LogSettings, AnUnknownLevelIsNamedAndTheDefaultStays) {
  ::testing::internal::CaptureStderr();
  set("VELMO_LOG_LEVEL", "loud");
  log::info("unit", "not shown");
  log::warning("unit", "shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "velmo: warning: VELMO_LOG_LEVEL=loud names no level (debug, info, notice, warning, error)\n"
            "unit: warning: shown\n");
}

TEST_F(LogSettings, AProgramRunByHandMayLowerItsDefaultButTheSettingWins) {
  log::setDefaultStderrLevel(log::Level::info);
  EXPECT_EQ(stderrOf(log::Level::info, "unit", "connected"), "unit: connected\n");
  set("VELMO_LOG_LEVEL", "warning");
  // The program's default is still info here, yet the variable's warning level decides.
  EXPECT_EQ(stderrOf(log::Level::info, "unit", "connected"), "");
}

// The text itself is the key, so two texts give two lines over three passes. Reloading does not
// clear the memory of said keys, so these texts should stay unique to this test within the
// process.
TEST_F(LogSettings, ARepeatedFailureIsSaidOnce) {
  ::testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; ++pass) {
    log::errorOnce("loop", "pass failed: no buffer");
    log::errorOnce("loop", "pass failed: closed");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "loop: error: pass failed: no buffer\nloop: error: pass failed: closed\n");
}

// The blank before the break, "\r" and "\n" together become one blank, and the final break leaves
// nothing behind.
TEST_F(LogSettings, OneMessageIsOneLine) {
  EXPECT_EQ(stderrOf(log::Level::error, "unit", "Unable to open waveIn device, error text: \r\nno device\n"),
            "unit: error: Unable to open waveIn device, error text: no device\n");
}

TEST_F(LogSettings, TheFileHoldsEveryLineWhileOnAndTheOwnersBare) {
  test_support::TempFolder folder;
  const std::string file = folder.file("named.log");
  set("VELMO_LOG_FILE", file.c_str());
  set("VELMO_LOG_STDERR", "0");
  EXPECT_EQ(log::filePath(), file);
  log::setFileOwner("owner");
  log::error("owner", "before the switch");
  // A line written while the switch is off must not even create the file.
  EXPECT_FALSE(fs::exists(file));
  log::fileSwitch() = true;
  log::error("owner", "Exception raised in zolOpenAudioIn text");
  log::info("other", "connected");
  // Debug lies below the stderr threshold and stderr is off as well, but the file takes the line
  // regardless.
  log::debug("other", "detail");
  log::fileSwitch() = false;
  log::error("owner", "after the switch");
  const std::string text = readFile(file);
  // The date's form depends on the locale, so the pattern asks just for some text before " : ". A
  // full match also proves that the lines before and after the switch are absent.
  EXPECT_TRUE(std::regex_match(text, std::regex(".+ : Exception raised in zolOpenAudioIn text\n"
                                                ".+ : other: connected\n"
                                                ".+ : other: debug: detail\n")))
      << text;
  // Neither clear() nor a reload resets the owner, so it is put back here for later tests.
  log::setFileOwner("");
}

// Needs no fixture, since the probe is another process with a channel of its own.
TEST(LogFile, BesideTheProgramElseInTheUsersStateFolder) {
  // The probe runs from a folder it cannot write (as another user when we are root, for whom
  // permissions do not count).
  test_support::TempFolder folder;
  const fs::path bin = fs::path(folder.path()) / "bin";
  const fs::path state = fs::path(folder.path()) / "state";
  fs::create_directories(bin);
  fs::create_directories(state);
  fs::create_directory_symlink(VELMO_TEST_LIBRARY_DIR, fs::path(folder.path()) / "lib");
  // The program is copied, not linked: /proc/self/exe resolves links, and the log's place must
  // come out in this folder.
  fs::copy_file(LOG_PROBE, bin / "probe");
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(state.c_str(), 0777);
  ::chmod(bin.c_str(), 0555);
  // The modes set above make bin readable but closed to writing, and let any user write to state,
  // which the changed user below needs.
  std::vector<std::string> argv = {"env", "XDG_STATE_HOME=" + state.string(), "VELMO_LOG_STDERR=1"};
  if (::geteuid() == 0) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  argv.push_back((bin / "probe").string());
  const auto result = test_support::runTool(argv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // filePath() still names the first choice although the lines went elsewhere.
  EXPECT_EQ(result.text(), (bin / "probe.velmo.log").string() + "\n");
  EXPECT_FALSE(fs::exists(bin / "probe.velmo.log"));
  const std::string moved = (state / "velmo" / "probe.velmo.log").string();
  // The info line is expected here but not on stderr, where the default level holds it back. On
  // stderr the owner's line precedes the warning, because write() serves stderr before it tries
  // the file.
  const std::string text = readFile(moved);
  EXPECT_TRUE(std::regex_match(text, std::regex(".+ : from the owner\n.+ : other: from another component\n")))
      << text;
  // Said once, where the user looks, with both places named.
  EXPECT_EQ(result.err, "owner: error: from the owner\nvelmo: warning: cannot write the log file " +
                            (bin / "probe.velmo.log").string() + " (Permission denied); writing " + moved + "\n");
  ::chmod(bin.c_str(), 0755);
}

}  // namespace
