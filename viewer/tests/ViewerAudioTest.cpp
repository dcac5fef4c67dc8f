// The viewer's audio playback as the main window drives it: listen at the start, restart at
// admission and at every resume. What it says, it says once and only when it means something.

#include "viewer/ViewerAudio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/loop/loop.h"
#include "platform/wave/waveDevices.h"
#include "relay/u_brClient_main.h"
#include "tests/support/loopbackSocket.h"

namespace {

using namespace velmo;

// A relay that never answers: a bound UDP port on loopback.
class SilentRelay : public test_support::LoopbackSocket {
public:
  SilentRelay() : LoopbackSocket(SOCK_DGRAM) {}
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
