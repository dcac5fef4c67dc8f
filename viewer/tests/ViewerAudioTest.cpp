// The viewer's audio playback as the main window drives it: listen at the start, restart at
// admission and at every resume. What it says, it says once and only when it means something.

#include "viewer/ViewerAudio.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/loop/loop.h"
#include "platform/wave/waveDevices.h"
#include "relay/u_brClient_main.h"

namespace {

using namespace velmo;

// A relay that never answers: a bound UDP port on loopback.
class SilentRelay {
public:
  SilentRelay() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentRelay() { ::close(fd_); }
  int32_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_ = 0;
};

class ViewerAudioTest : public ::testing::Test {
protected:
  void use(const char* devices) {
    ::setenv("VELMO_WAVE_DEVICES", devices, 1);
    wave::refreshDevices();
  }
  void TearDown() override {
    ::unsetenv("VELMO_WAVE_DEVICES");
    wave::refreshDevices();
  }
  std::vector<std::string> lines;
  loop::Loop& loop = loop::Loop::forThisThread();
};

TEST_F(ViewerAudioTest, AnOutputDeviceThatDoesNotOpenIsSaidOnceASession) {
  use("out:Broken=wav:/nonexistent-folder/speaker.wav");
  SilentRelay relay;
  viewer::ViewerAudio audio([&](const std::string& line) { lines.push_back(line); });
  audio.listen("127.0.0.1", relay.port(), 0);
  audio.restart();  // admitted
  audio.stop();     // paused
  audio.restart();  // resumed
  audio.restart();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("audio: the output device does not open: ", 0), 0u) << lines[0];
  // A new session says it again.
  audio.listen("127.0.0.1", relay.port(), 0);
  audio.restart();
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(ViewerAudioTest, NoFormatIsSaidOnlyFromTheAdmissionOn) {
  use("out:Speaker=null");
  SilentRelay relay;
  viewer::ViewerAudio audio([&](const std::string& line) { lines.push_back(line); });
  audio.listen("127.0.0.1", relay.port(), 0);
  // The relay sends nothing before the server admits the viewer: no word while it waits.
  loop.runFor(relay::Tclient_form_main::kNoFormatTimeoutMs + 500);
  EXPECT_TRUE(lines.empty()) << lines.front();
  audio.restart();
  ASSERT_TRUE(loop.runUntil([&] { return !lines.empty(); }, relay::Tclient_form_main::kNoFormatTimeoutMs + 3000));
  EXPECT_EQ(lines[0], "audio: no audio format from 127.0.0.1:" + std::to_string(relay.port()) + " within 5 s");
}

}  // namespace
