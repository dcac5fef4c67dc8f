/*
 * Exercises the audio client form through its controls and handlers, using virtual audio devices
 * and a loopback UDP socket in place of a relay. Each test builds its own form and calls create
 * before touching a control. What happens after a start is awaited with a time limit, by running
 * the thread's loop or by polling, and status lines are collected through onStatus.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/forms/presenter.h"
#include "platform/loop/loop.h"
#include "relay/CodecText.h"
#include "relay/tests/RelayRoad.h"

namespace {

using namespace velmo;
using namespace velmo::relay;
using namespace velmo::relay::testing;

TEST(ClientForm, DesignedControlsAndDefaults) {
  Tclient_form_main f;
  f.create();
  EXPECT_EQ(f.caption(), "Brimble");
  EXPECT_EQ(f.c_edit_host->text(), "192.168.1.1");
  EXPECT_EQ(f.c_edit_speakPort->text(), "17860");
  EXPECT_EQ(f.c_edit_listenPort->text(), "17861");
  EXPECT_TRUE(f.c_rb_speak->checked());
  EXPECT_FALSE(f.c_rb_listen->checked());
  EXPECT_EQ(f.c_button_go->caption(), "&Start");
  EXPECT_EQ(f.waveIn->pcm_samplesPerSec(), 22050u);
  EXPECT_EQ(f.waveIn->pcm_numChannels(), 1u);
  // 49 is 0x31, the wave format tag of GSM 6.10.
  EXPECT_EQ(f.codecIn->formatTag(), 49u);
  EXPECT_EQ(f.codecOut->formatTag(), 49u);
  EXPECT_FALSE(f.waveOut->autoActivate);
  EXPECT_EQ(f.c_label_stat->caption(), "Stat: ");
  EXPECT_FALSE(f.c_timer_update->enabled());
}

TEST(ClientForm, SpeakingWithoutAMicrophoneRaisesAndStartsNothing) {
  useDevices("out:Speaker=null");
  Tclient_form_main f;
  f.create();
  f.c_edit_host->setText("127.0.0.1");
  f.c_edit_speakPort->setText("9");
  // The device list above has an output only, so there is no input 3 to open.
  f.waveIn->setDeviceId(3);
  try {
    f.a_srv_startExecute();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 finds the text only at the very start, so this is a prefix test; the
    // system's own error text after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to open waveIn device, error text: \r\n", 0), 0u) << e.what();
  }
  // The exception must not leave half a chain behind, such as an open connection with no sound to
  // send.
  EXPECT_FALSE(f.ipClient->active());
  EXPECT_FALSE(f.waveIn->active());
  EXPECT_FALSE(f.a_cln_start->enabled());
}

// A UDP port that takes datagrams and never answers.
class SilentPeer {
public:
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
  // Because the socket stays open, datagrams sent to it are queued unread instead of being refused
  // as at a closed port.
  SilentPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(ClientForm, ListeningToARelayThatSendsNoFormatSaysSoAndStopsAtAnyTime) {
  useDevices("out:Speaker=null");
  SilentPeer peer;
  Tclient_form_main f;
  f.create();
  std::vector<std::string> status;
  f.onStatus = [&](const std::string& line) { status.push_back(line); };
  f.c_edit_host->setText("127.0.0.1");
  f.c_edit_listenPort->setText(std::to_string(peer.port()));
  f.c_rb_listen->setChecked(true);
  f.a_srv_startExecute();
  EXPECT_TRUE(f.ipClient->active());
  auto& loop = loop::Loop::forThisThread();
  // Returns as soon as a line arrives; the extra 3 seconds only allow for a slow machine. The
  // ASSERT also guards the status[0] below.
  ASSERT_TRUE(loop.runUntil([&] { return !status.empty(); }, Tclient_form_main::kNoFormatTimeoutMs + 3000));
  EXPECT_EQ(status[0], "no audio format from 127.0.0.1:" + std::to_string(peer.port()) + " within 5 s");
  EXPECT_FALSE(f.ipClient->hasReceivedFormat());
  // Stop in listen mode (the microphone never ran) still ends the connection and the decoder.
  f.a_cln_stopExecute();
  EXPECT_FALSE(f.ipClient->active());
  EXPECT_FALSE(f.codecOut->active());
}

TEST(ClientForm, ACodecTextIsAppliedOnlyWhenItHoldsASupportedFormat) {
  Tclient_form_main f;
  f.create();
  // An ASSERT, because the refusals below are measured against the state this accepted text leaves
  // behind.
  ASSERT_TRUE(f.setCodecFromString("MQABAEAfAABZBgAAQQAAAAIAQAE=", *f.codecIn));
  EXPECT_EQ(f.codecIn->formatTag(), 49u);
  EXPECT_EQ(f.codecIn->pcm_samplesPerSec(), 8000u);
  const std::string described = f.codecDescription;
  EXPECT_NE(described.find("8,000 Hz"), std::string::npos) << described;

  // One text is no format record; the others have a channel count, rate or tag that
  // isSupportedCodecFormat does not take.
  const char* refused[] = {
      "not base64 of a format record at all, but long enough",
      "AQAAACJWAABErAAAAgAQAA==",  // PCM without channels
      "AQABAAAAAABErAAAAgAQAA==",  // PCM at 0 Hz
      "BgABAEAfAABAHwAAAQAIAAAA",  // A-law: no codec for it here
  };
  for (const char* text : refused) {
    // A refusal must come before anything is written: the tag, the rate and the description all
    // have to stay as the accepted text set them.
    EXPECT_FALSE(f.setCodecFromString(text, *f.codecIn)) << text;
    EXPECT_EQ(f.codecIn->formatTag(), 49u) << text;
    EXPECT_EQ(f.codecIn->pcm_samplesPerSec(), 8000u) << text;
    EXPECT_EQ(f.codecDescription, described) << text;
  }
}

TEST(ClientForm, TheChooserGivesACodecTextOrNothing) {
  auto scripted = std::make_shared<forms::ScriptedPresenter>();
  auto old = forms::setPresenter(scripted);
  Tclient_form_main f;
  f.create();
  // The answer is queued before the click, since the handler asks for it at once. An empty answer
  // stands for a cancelled chooser and must leave codecText empty.
  scripted->answerChoice(std::nullopt);
  f.btnAudioOptionsClick();
  EXPECT_EQ(f.codecText, "");
  ASSERT_EQ(scripted->choosers().size(), 1u);
  EXPECT_EQ(scripted->choosers()[0].title, "Select a codec");
  const auto options = scripted->choosers()[0].options;
  ASSERT_FALSE(options.empty());
  // Picks the last entry, index 4 of 5 for instance; the ASSERT above keeps an empty list from
  // giving -1.
  scripted->answerChoice(int(options.size()) - 1);
  f.btnAudioOptionsClick();
  // Put back before the remaining checks, as a failing ASSERT leaves the test at once and later
  // tests would get the scripted presenter.
  forms::setPresenter(old);
  ASSERT_FALSE(f.codecText.empty());
  // The round trip: the text the chooser produced must decode, match the description shown and be
  // accepted by the form as a codec.
  const auto chosen = decodeCodecText(f.codecText);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(f.codecDescription, media::formatDescription(*chosen->get()));
  EXPECT_TRUE(f.setCodecFromString(f.codecText, *f.codecIn)) << f.codecDescription;
}

TEST(ClientForm, TheStatusLineCountsWhatWasSent) {
  useDevices("in:Mic=tone:440;out:Speaker=null");
  SilentPeer peer;
  Tclient_form_main f;
  f.create();
  f.c_edit_host->setText("127.0.0.1");
  f.c_edit_speakPort->setText(std::to_string(peer.port()));
  f.waveIn->setDeviceId(-1);  // the mapper: the virtual microphone
  f.a_srv_startExecute();
  // 44,100 bytes are one second of mono 16-bit sound at 22,050 Hz, so there is something to count
  // before the status line is read.
  ASSERT_TRUE(eventually([&] { return f.waveIn->outBytes() >= 2 * 22050; }, 5000));
  f.show();
  // Called directly so that the test need not wait for the timer to fire.
  f.c_timer_updateTimer();
  const std::string stat = f.c_label_stat->caption();
  EXPECT_EQ(stat.rfind("Sent: ", 0), 0u) << stat;
  EXPECT_NE(stat.find(" samples / "), std::string::npos) << stat;
  EXPECT_FALSE(f.a_cln_start->enabled());
  EXPECT_TRUE(f.a_cln_stop->enabled());
  // The mode must not change while the chain runs.
  EXPECT_FALSE(f.c_rb_speak->enabled());
  f.hide();
  f.a_cln_stopExecute();
  EXPECT_FALSE(f.waveIn->active());
  EXPECT_FALSE(f.ipClient->active());
}

// A connection that cannot be made (its local port is taken) stops the microphone and the
// coder as well, and says so.
TEST(ClientForm, ASocketThatFailsStopsTheMicrophoneAndTheCoder) {
  useDevices("in:Mic=tone:440;out:Speaker=null");
  SilentPeer taken;
  Tclient_form_main f;
  f.create();
  std::vector<std::string> status;
  f.onStatus = [&](const std::string& line) { status.push_back(line); };
  f.c_edit_host->setText("127.0.0.1");
  f.c_edit_speakPort->setText("9");
  f.ipClient->bindTo = "127.0.0.1";
  // The same address and port that the other socket already holds, so the client's bind fails.
  f.ipClient->bindToPort = std::to_string(taken.port());
  f.waveIn->setDeviceId(0);
  try {
    // The start may throw or return, depending on how soon the failure is noticed. Both are
    // accepted; what counts is the state reached afterwards.
    f.a_srv_startExecute();
  } catch (const std::exception&) {
    // The chain may already be down when the start looks at the microphone.
  }
  // All three parts must be down together: a microphone or coder still running would be feeding a
  // connection that does not exist.
  ASSERT_TRUE(eventually([&] { return !f.waveIn->active() && !f.codecIn->active() && !f.ipClient->active(); }));
  auto& loop = loop::Loop::forThisThread();
  ASSERT_TRUE(loop.runUntil([&] { return !status.empty(); }, 3000));
  EXPECT_EQ(status[0], "the audio connection could not be made");
}

}  // namespace
