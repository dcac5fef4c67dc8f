/*
 * Runs the real viewer program against a scripted server and plays its parent over the text
 * channel. A test calls codeFrames first if it needs pictures, then startServer, which learns the
 * port, then startViewer with fields(), which passes that port on. Everything shares one loop in
 * this thread, so the waits turn it while they poll, and texts from the viewer gather in texts_.
 * The server's log and the coded frames lie in the private folder, which is removed last.
 */
#pragma once
// The fixture of the viewer's process tests: a private runtime folder, the parent channel, the
// Python session server and the viewer program, each ended in teardown.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "components/ssSimpleIPC.h"
#include "platform/loop/loop.h"
#include "platform/process/process.h"
#include "tests/support/loopbackSocket.h"
#include "tests/support/outsideTool.h"
#include "tests/support/tempFolder.h"

namespace velmo::viewer::testing {

// Channel means on the scale of the bytes they come from, 0 to 255.
struct Rgb {
  double r = 0, g = 0, b = 0;
};

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range: byte 0xAF gives 10 and 15, hence "af", where a
  // negative char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ViewerProcessTest : public ::testing::Test {
protected:
  static constexpr const char* kChannel = "{6F1C2A4E-0B7D-4C55-9E21-5A0D3B7C8E11}";
  static constexpr int kDeadlineMs = 8000;

  void SetUp() override {
    folders_.emplace("viewer-process");
    dir_ = folders_->root().string();
    // The loop is made before the channel and released after it in TearDown, so the channel never
    // outlives it.
    loop_ = std::make_unique<loop::Loop>();
    parent_ = std::make_unique<components::TssSimpleIPC>();
    parent_->setIPCName(kChannel);
    // Each text is kept, UALIVE included, and UALIVE is answered from within the delivery. A test
    // that lets the loop stand still leaves the viewer without that answer.
    parent_->OnTextMsgRecieved = [this](components::TssSimpleIPC& self, std::string text) {
      texts_.push_back(text);
      if (text == "UALIVE") self.SendText("ALIVE");
    };
  }

  void TearDown() override {
    // The children end first, while the channel, the loop and the folder they use still exist.
    // Both are empty when a test never started them.
    if (viewer_) viewer_->terminate(500);
    if (server_) server_->terminate(500);
    parent_.reset();
    loop_.reset();
    folders_.reset();
  }

  const std::string& dir() const { return dir_; }
  components::TssSimpleIPC& parent() { return *parent_; }
  const std::vector<std::string>& texts() const { return texts_; }
  // Filters out a text that repeats at its own pace, such as UALIVE, so that the rest can be
  // compared as an exact list.
  std::vector<std::string> textsWithout(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& t : texts_)
      if (t != text) out.push_back(t);
    return out;
  }
  // The parent channel's component goes away, as when the control ended.
  void leaveChannel() { parent_.reset(); }

  void runFor(uint32_t ms) { loop_->runFor(ms); }
  // Serves the channel in short turns until done() holds or ms have passed.
  bool waitUntil(const std::function<bool()>& done, uint32_t ms = kDeadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is tried at least once even with 0 ms, and
    // once more after the last turn.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      loop_->runFor(10);
    }
    return true;
  }
  bool waitForText(const std::string& text, uint32_t ms = kDeadlineMs) {
    // Searches everything received since SetUp, so a text that came before the call satisfies it
    // at once.
    return waitUntil([&] { return std::find(texts_.begin(), texts_.end(), text) != texts_.end(); }, ms);
  }

  static std::string bin(const std::string& name) { return std::string(VELMO_TEST_PROGRAM_DIR) + "/" + name; }

  void codeFrames(int width, int height, const std::string& rgb) {
    frames_ = dir_ + "/frames.bin";
    auto coder = process::ChildProcess::spawn(bin("viewer_frame_coder"),
                                              {"viewer_frame_coder", frames_, std::to_string(width),
                                               std::to_string(height), "4", "solid", rgb});
    ASSERT_TRUE(coder);
    // Blocks without turning the loop, so call this before the viewer runs. The assertions here
    // return from this helper only; the calling test goes on unless it checks for a fatal failure.
    const auto status = coder->waitExit(kDeadlineMs);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

  void startServer(const std::vector<std::string>& steps, bool stalled = false) {
    const std::string portFile = dir_ + "/port";
    std::vector<std::string> args{"python3",
                                  std::string(VELMO_TEST_SOURCE_DIR) + "/viewer/tests/fake_session_server.py",
                                  "--log",
                                  dir_ + "/server.log",
                                  "--port-file",
                                  portFile};
    if (stalled) args.push_back("--stalled");
    // Frames reach the server only if codeFrames ran earlier; otherwise the option is left out.
    if (!frames_.empty()) {
      args.push_back("--frames");
      args.push_back(frames_);
    }
    args.insert(args.end(), steps.begin(), steps.end());
    process::SpawnOptions options;
    // python3 is given by bare name and needs the search path, whereas the other programs are
    // started by the full path from bin().
    options.searchPath = true;
    server_ = process::ChildProcess::spawn("python3", args, options);
    ASSERT_TRUE(server_);
    // The port file appearing is the sign that the server is up; port_ stays 0 until it is read.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(portFile); }));
    std::ifstream(portFile) >> port_;
  }

  // A port nobody listens on.
  static std::string closedPort() { return std::to_string(test_support::unusedLoopbackPort()); }

  std::vector<std::string> fields(const std::string& port = "") const {
    // The viewer takes these by position, so empty entries must stay in place. An empty port
    // argument means the server's own port; closedPort() can be passed instead to have the
    // connection refused. kChannel is the name SetUp gave the parent channel.
    return {"127.0.0.1", port.empty() ? std::to_string(port_) : port,
            "0",         "bob",
            "320",       "240",
            "",          "",
            "",          "",
            "",          kChannel,
            "FROMCLIENT"};
  }

  // stderrFile, when given, receives the viewer's stderr.
  void startViewer(const std::vector<std::string>& f, bool withDisplay = false, const std::string& program = "",
                   const std::string& stderrFile = "") {
    std::vector<std::string> args{"tessaro"};
    args.insert(args.end(), f.begin(), f.end());
    process::SpawnOptions options;
    options.workingDir = dir_;
    // An empty DISPLAY keeps the viewer from reaching an X display the test run may have.
    if (!withDisplay) options.extraEnv.push_back("DISPLAY=");
    // A copy away from the build tree is told where the kit's libraries are, as the controls do.
    if (!program.empty()) options.extraEnv.push_back(std::string("LD_LIBRARY_PATH=") + VELMO_TEST_LIBRARY_DIR);
    // The child inherits our stderr: it is that file while the child starts.
    const int saved = stderrFile.empty() ? -1 : ::dup(STDERR_FILENO);
    if (saved >= 0) {
      // O_CLOEXEC keeps this extra descriptor out of the child; the copy dup2 makes on stderr does
      // not carry the flag and so survives the exec.
      const int file = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(file, STDERR_FILENO);
      ::close(file);
    }
    viewer_ = process::ChildProcess::spawn(program.empty() ? bin("tessaro") : program, args, options);
    // Put back before the assertion below, whose early return would otherwise leave the test's own
    // stderr on the file.
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
    ASSERT_TRUE(viewer_);
  }

  bool viewerRunning() { return viewer_ && viewer_->running(); }
  pid_t viewerPid() const { return viewer_ ? viewer_->pid() : 0; }

  // The viewer ends (serving the channel meanwhile) with that exit code.
  bool waitForExit(int code, uint32_t ms = kDeadlineMs) {
    if (!waitUntil([&] { return !viewer_->running(); }, ms)) return false;
    // The process has already ended, so a wait of 0 ms is enough to fetch its status. A viewer
    // killed by a signal matches no code, as WIFEXITED is false then.
    const auto status = viewer_->waitExit(0);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
  }
  bool waitForServer() {
    // Waits for the server to finish its steps and exit, whatever its exit code.
    return waitUntil([&] { return !server_->running(); });
  }

  std::vector<std::string> serverLog() const {
    // Read afresh on each call; a log not yet written gives an empty list.
    std::ifstream in(dir_ + "/server.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Asks for snapshots until one is reported (frames may not be drawn yet).
  bool snapshot(const std::string& file) {
    const std::string reply = "SNAPPED*" + file;
    // 40 tries of up to 200 ms make 8 s, the same bound as kDeadlineMs. Since old texts stay in
    // texts_, use a file name new to the test, or an earlier reply counts.
    for (int i = 0; i < 40; ++i) {
      parent_->SendText("SNAP," + file);
      if (waitForText(reply, 200)) return true;
    }
    return false;
  }

  // Runs an outside tool to its end (bounded), serving the channel meanwhile.
  test_support::ToolResult runTool(const std::vector<std::string>& args) {
    // The 1 ms turns keep UALIVE answered while the tool works.
    return test_support::runTool(args, kDeadlineMs, [this] { loop_->runFor(1); });
  }

  // The mean colour of a picture file as ffmpeg decodes it, when it has that size.
  std::optional<Rgb> meanColour(const std::string& file, int width, int height) {
    const auto decoded = runTool({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (decoded.exitCode != 0) return {};
    const auto& bytes = decoded.out;
    // Three bytes a pixel, so 320 by 240 must give exactly 230400; another size, or a file with
    // several frames, yields no colour.
    if (bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) return {};
    Rgb sum;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      sum.r += bytes[i];
      sum.g += bytes[i + 1];
      sum.b += bytes[i + 2];
    }
    const double n = static_cast<double>(width) * height;
    return Rgb{sum.r / n, sum.g / n, sum.b / n};
  }

  std::string ffprobe(const std::string& file) {
    // -count_frames makes ffprobe decode the whole stream, so the text carries the number of
    // frames actually read. The exit code is not looked at here.
    return runTool({"ffprobe", "-v", "error", "-count_frames", "-show_streams", file}).text();
  }

private:
  std::optional<test_support::PrivateFolders> folders_;
  std::string dir_;
  std::string frames_;
  int port_ = 0;
  std::unique_ptr<loop::Loop> loop_;
  std::unique_ptr<components::TssSimpleIPC> parent_;
  std::vector<std::string> texts_;
  std::optional<process::ChildProcess> viewer_;
  std::optional<process::ChildProcess> server_;
};

}  // namespace velmo::viewer::testing
