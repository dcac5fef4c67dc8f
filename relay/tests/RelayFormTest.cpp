#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/process/process.h"
#include "relay/tests/RelayRoad.h"

namespace {

using namespace velmo;
using namespace velmo::relay;
using namespace velmo::relay::testing;

TEST(RelayForm, ListenerSelectionAfterARebuild) {
  struct Case {
    int old, count, selected;
  };
  // An old index past the end moves to the last entry (3 of 2 gives 1), no selection becomes the
  // first entry, and an empty list gives -1.
  const Case cases[] = {{3, 2, 1}, {5, 0, -1}, {-1, 0, -1}, {-1, 2, 0}, {1, 3, 1}, {0, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(listenerSelectionAfterRebuild(c.old, c.count), c.selected) << c.old << " of " << c.count;
}

TEST(RelayForm, DesignedControlsAndDefaults) {
  Tc_form_main relay;
  relay.create();
  EXPECT_EQ(relay.c_edit_speakPort->text(), "17860");
  EXPECT_EQ(relay.c_edit_listenPort->text(), "17861");
  EXPECT_EQ(relay.c_comboBox_speakProto->itemIndex(), 0);
  EXPECT_EQ(relay.c_comboBox_listenProto->text(), "UDP");
  EXPECT_EQ(relay.c_button_start->caption(), "&Start");
  EXPECT_FALSE(relay.a_srv_stop->enabled());
  EXPECT_EQ(relay.a_accept_listener->caption(), "Allo&w Streaming to this Listener");
  EXPECT_EQ(relay.listenServer->maxClients.load(), 10);
  EXPECT_EQ(relay.listenServer->udpTimeout.load(), 0u);
  EXPECT_EQ(relay.speakServer->maxClients.load(), 1);
  EXPECT_EQ(relay.speakServer->bindTo, "127.0.0.1");
  EXPECT_FALSE(relay.c_timer_update->enabled());
  EXPECT_FALSE(relay.closetimer->enabled());
}

// The whole road: microphone -> relay -> listener, with the relay's admission and pause.
TEST(RelayForm, AdmittedListenerHearsTheSpeakerUnlessPaused) {
  TempFolder dir;
  const std::string heard = dir.file("heard.wav");
  useDevices("in:Mic=tone:440;out:Speaker=wav:" + heard);
  Relay relay;
  ASSERT_TRUE(relay.form->waitUntilRelaying(3000));
  auto mic = speaker(relay.form->speakPort());
  ASSERT_TRUE(eventually([&] { return mic->speaking(); }));
  auto ear = listener(relay.form->listenPort());
  ASSERT_TRUE(eventually([&] { return relay.form->listenServer->clientCount() == 1; }));

  // Waiting for admission: the speaker's packets arrive, the listener gets nothing.
  const uint64_t before = relay.form->speakServer->packetsReceived;
  ASSERT_TRUE(eventually([&] { return relay.form->speakServer->packetsReceived >= before + 25; }));
  EXPECT_FALSE(ear->ipClient->hasReceivedFormat());
  EXPECT_LT(wavSamples(heard).size(), 512u);

  relay.admit(true);
  ASSERT_TRUE(eventually([&] { return wavSamples(heard).size() >= 22050; }, 8000));
  EXPECT_TRUE(holds440(tail(wavSamples(heard), 2205), 22050));

  // Paused: what the speaker goes on sending stays at the relay.
  relay.form->pauseSpeaker(true);
  EXPECT_FALSE(relay.form->a_accept_speaker->checked());
  const uint64_t pausedAt = mic->ipClient->packetsSent;
  ASSERT_TRUE(eventually([&] { return mic->ipClient->packetsSent >= pausedAt + 10; }));
  const size_t settled = wavSamples(heard).size();
  const uint64_t received = ear->ipClient->packetsReceived;
  ASSERT_TRUE(eventually([&] { return mic->ipClient->packetsSent >= pausedAt + 35; }));
  EXPECT_LT(toneShare(tail(wavSamples(heard), settled), 440, 22050), 0.05);
  EXPECT_LE(ear->ipClient->packetsReceived.load(), received + 1);

  // A speaker that comes back while paused stays paused; resumed, the tone is back.
  const uint32_t oldSpeaker = relay.form->speakServer->getClientConnId(0);
  mic.reset();
  mic = speaker(relay.form->speakPort());
  ASSERT_TRUE(eventually(
      [&] {
        const uint32_t id = relay.form->speakServer->getClientConnId(0);
        return id != 0 && id != oldSpeaker && mic->speaking();
      },
      8000));
  // (Its options are set by the new-client event, which follows the listing at once.)
  EXPECT_TRUE(eventually([&] { return (relay.form->speakServer->getClientOptions(0) & 1u) == 0; }));
  relay.form->pauseSpeaker(false);
  const size_t resumedAt = wavSamples(heard).size();
  ASSERT_TRUE(eventually([&] { return wavSamples(heard).size() >= resumedAt + 22050; }, 8000));
  EXPECT_TRUE(holds440(tail(wavSamples(heard), resumedAt + 4410), 22050));

  // The last admission from the listener's address ends: it is told goodbye and dropped.
  relay.admit(false);
  EXPECT_EQ(relay.form->listenServer->clientCount(), 0u);
  ASSERT_TRUE(eventually([&] { return !ear->ipClient->active(); }));
  EXPECT_TRUE(eventually([&] { return !ear->codecOut->active(); }));
}

TEST(RelayForm, ASecondSpeakerIsRefused) {
  useDevices("in:Mic=tone:440;in:Mic2=tone:660;out:Speaker=null");
  Relay relay;
  ASSERT_TRUE(relay.form->waitUntilRelaying(3000));
  auto first = speaker(relay.form->speakPort());
  ASSERT_TRUE(eventually([&] { return first->speaking() && relay.form->speakServer->clientCount() == 1; }));
  auto second = speaker(relay.form->speakPort(), 1);
  // Refused, its chain stops: microphone, coder and connection.
  ASSERT_TRUE(eventually([&] { return !second->ipClient->active() && !second->waveIn->active(); }, 8000));
  EXPECT_FALSE(second->codecIn->active());
  EXPECT_TRUE(first->speaking());
  EXPECT_EQ(relay.form->speakServer->clientCount(), 1u);
}

TEST(RelayForm, AListenPortInUseLeavesTheRelayDownAndStoppable) {
  useDevices("out:Speaker=null");
  Tc_form_main holder;
  holder.create();
  holder.c_edit_speakPort->setText("0");
  holder.c_edit_listenPort->setText("0");
  holder.a_srv_startExecute();
  ASSERT_TRUE(holder.waitUntilRelaying(3000));

  Tc_form_main relay;
  relay.create();
  relay.c_edit_speakPort->setText("0");
  relay.c_edit_listenPort->setText(std::to_string(holder.listenPort()));
  relay.a_srv_startExecute();
  EXPECT_FALSE(relay.waitUntilRelaying(3000));
  relay.show();
  relay.c_timer_updateTimer();
  // The speak server may be up although the listen server is not; in that case Stop has to be
  // available.
  EXPECT_TRUE(relay.a_srv_stop->enabled() || !relay.speakServer->active());
  relay.a_srv_stopExecute();
  EXPECT_FALSE(relay.speakServer->active());
  EXPECT_FALSE(relay.listenServer->active());
}

// --- an independent listener: our GSM, cut from the relay's packets and decoded by sox --------

class Listener {
public:
  Listener(const TempFolder& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~Listener() {
    if (child_) child_->terminate(500);
  }
  bool start(const std::string& source, uint16_t port) {
    const std::string script = std::string(VELMO_TEST_SOURCE_DIR) + "/relay/tests/relay_listener.py";
    process::SpawnOptions options;
    options.searchPath = true;
    child_ = process::ChildProcess::spawn("python3",
                                          {"python3", script, "--result", file("result.json"), "--source", source,
                                           "--port", std::to_string(port), "--seconds", "6", "--audio-packets", "60",
                                           "--gsm", file("gsm.wav"), "--pcm", file("pcm.wav")},
                                          options);
    return child_.has_value();
  }
  std::string result() {
    if (!child_ || !child_->waitExit(20000)) return {};
    std::ifstream f(file("result.json"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string file(const std::string& what) const { return dir_.file(name_ + "-" + what); }

private:
  const TempFolder& dir_;
  std::string name_;
  std::optional<process::ChildProcess> child_;
};

TEST(RelayForm, RelayedGsmReachesOnlyTheAdmittedAddressAndSoxDecodesTheTone) {
  TempFolder dir;
  useDevices("in:Mic=tone:440;out:Speaker=null");
  Relay relay;
  relay.admitted = true;
  ASSERT_TRUE(relay.form->waitUntilRelaying(3000));
  auto mic = speaker(relay.form->speakPort());
  ASSERT_TRUE(eventually([&] { return mic->speaking(); }));

  Listener admitted(dir, "admitted"), stranger(dir, "stranger");
  ASSERT_TRUE(admitted.start("127.0.0.1", relay.form->listenPort()));
  ASSERT_TRUE(stranger.start("127.0.0.2", relay.form->listenPort()));
  const std::string heard = admitted.result();
  const std::string other = stranger.result();
  ASSERT_NE(heard.find("\"ok\": true"), std::string::npos) << heard;
  EXPECT_NE(heard.find("\"format\": [49, 22050, 16, 1,"), std::string::npos) << heard;
  EXPECT_NE(heard.find("\"sox\": 0"), std::string::npos) << heard;
  EXPECT_TRUE(holds440(tail(wavSamples(admitted.file("pcm.wav")), 2205), 22050));
  // The other address greeted and was answered, but got neither format nor audio.
  EXPECT_NE(other.find("\"1\": 1"), std::string::npos) << other;
  EXPECT_EQ(other.find("\"16\""), std::string::npos) << other;
  EXPECT_EQ(other.find("\"32\""), std::string::npos) << other;
  EXPECT_NE(other.find("\"audio_bytes\": 0"), std::string::npos) << other;
}

// The speak server takes its speaker from this machine's own address only.
TEST(RelayForm, ASpeakerFromAnotherAddressIsRefused) {
  TempFolder dir;
  useDevices("out:Speaker=null");
  Relay relay;
  ASSERT_TRUE(relay.form->waitUntilRelaying(3000));
  Listener stranger(dir, "speaker");
  ASSERT_TRUE(stranger.start("127.0.0.2", relay.form->speakPort()));
  const std::string got = stranger.result();
  EXPECT_NE(got.find("\"3\": 1"), std::string::npos) << got;  // refused
  EXPECT_EQ(got.find("\"1\""), std::string::npos) << got;     // never greeted back
  EXPECT_EQ(relay.form->speakServer->clientCount(), 0u);
}


// --- a crowd of listeners from one other address (relay_crowd.py) ----------------------------

class Crowd {
public:
  explicit Crowd(const TempFolder& dir) : status_(dir.file("crowd.json")) {}
  ~Crowd() {
    if (child_) child_->terminate(500);
  }
  // rate greetings a second, each from a socket of its own; count of them at the most (0: any).
  bool start(const std::string& source, uint16_t port, int rate, int count, int seconds) {
    const std::string script = std::string(VELMO_TEST_SOURCE_DIR) + "/relay/tests/relay_crowd.py";
    process::SpawnOptions options;
    options.searchPath = true;
    child_ = process::ChildProcess::spawn("python3",
                                          {"python3", script, "--status", status_, "--source", source, "--port",
                                           std::to_string(port), "--rate", std::to_string(rate), "--count",
                                           std::to_string(count), "--seconds", std::to_string(seconds)},
                                          options);
    return child_.has_value();
  }
  // How many greetings went ("greetings"), or how many of its sockets got a hello ("answered"),
  // a format ("formats"), audio, "bye" or "refused" back; -1 before the first status.
  int count(const std::string& what) const {
    std::ifstream f(status_);
    std::stringstream text;
    text << f.rdbuf();
    std::smatch m;
    const std::string json = text.str();
    if (!std::regex_search(json, m, std::regex("\"" + what + "\": ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

private:
  std::string status_;
  std::optional<process::ChildProcess> child_;
};

// A relay whose speaker sends the 440 Hz tone; listeners' speakers write `heard`.
class ToneRelay : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(relay.form->waitUntilRelaying(3000));
    mic = speaker(relay.form->speakPort());
    ASSERT_TRUE(eventually([&] { return mic->speaking(); }));
  }
  static std::string devices(const std::string& heard) {
    useDevices("in:Mic=tone:440;out:Speaker=wav:" + heard);
    return heard;
  }

  TempFolder dir;
  const std::string heard = devices(dir.file("heard.wav"));
  Relay relay;  // after the devices are set
  std::unique_ptr<Tclient_form_main> mic;
};

// A stranger greeting ten times a second holds no place an admitted listener could use: a
// viewer that began listening while it waited for admission hears the speaker once admitted.
TEST_F(ToneRelay, AStrangersGreetingsKeepNoAdmittedListenerFromItsSound) {
  Crowd stranger(dir);
  ASSERT_TRUE(stranger.start("127.0.0.2", relay.form->listenPort(), 10, 0, 20));
  ASSERT_TRUE(eventually([&] { return relay.form->listenServer->clientCount() == 10; }));

  // Every place taken by the stranger; the viewer listens while it waits for admission.
  auto ear = listener(relay.form->listenPort());
  const int greeted = stranger.count("greetings");
  ASSERT_TRUE(eventually([&] { return stranger.count("greetings") >= greeted + 15; }));
  relay.admit(true);
  ASSERT_TRUE(eventually([&] { return wavSamples(heard).size() >= 22050; }, 8000)) << wavSamples(heard).size();
  EXPECT_TRUE(holds440(tail(wavSamples(heard), 2205), 22050));
  EXPECT_EQ(relay.form->listenServer->admittedCount(), 1u);
  // The stranger went on greeting, and none of its listeners got the format or audio.
  const int later = stranger.count("greetings");
  ASSERT_TRUE(eventually([&] { return stranger.count("greetings") >= later + 5; }));
  EXPECT_TRUE(eventually([&] { return wavSamples(heard).size() >= 2 * 22050; }, 8000));
  EXPECT_EQ(stranger.count("formats"), 0);
  EXPECT_EQ(stranger.count("audio"), 0);
}

// An admitted address listens at most as often as it holds admitted video connections: its
// further listeners get no sound and give their places to another admitted address.
TEST_F(ToneRelay, AnAddressListensOnlyAsOftenAsItIsAdmitted) {
  std::atomic<uint32_t> crowdAdmitted{2};  // the crowd's address's admitted connections
  relay.form->setAdmission([&](const std::string& address) {
    if (address == "127.0.0.1") return ListenerStanding(ListenerAdmission::admitted, 1);
    if (address == "127.0.0.2" && crowdAdmitted > 0)
      return ListenerStanding(ListenerAdmission::admitted, crowdAdmitted);
    return ListenerStanding(ListenerAdmission::none);
  });
  Crowd crowd(dir);
  ASSERT_TRUE(crowd.start("127.0.0.2", relay.form->listenPort(), 50, 10, 20));
  ASSERT_TRUE(
      eventually([&] { return relay.form->listenServer->clientCount() == 10 && crowd.count("answered") == 10; }));
  EXPECT_TRUE(eventually([&] { return crowd.count("audio") >= 2; }));
  EXPECT_EQ(crowd.count("formats"), 2);
  EXPECT_EQ(relay.form->listenServer->admittedCount(), 2u);

  auto ear = listener(relay.form->listenPort());
  ASSERT_TRUE(eventually([&] { return wavSamples(heard).size() >= 22050; }, 8000)) << wavSamples(heard).size();
  EXPECT_TRUE(holds440(tail(wavSamples(heard), 2205), 22050));
  EXPECT_EQ(relay.form->listenServer->clientCount(), 10u);
  EXPECT_EQ(relay.form->listenServer->admittedCount(), 3u);
  // The place came from one of the crowd without sound, told goodbye.
  EXPECT_TRUE(eventually([&] { return crowd.count("bye") == 1; }));
  EXPECT_EQ(crowd.count("audio"), 2);

  // One session of the crowd's address ends: which of its listeners outlived it cannot be
  // told, so both keep their sound; with none left, both are dropped.
  crowdAdmitted = 1;
  relay.form->reviewListeners();
  EXPECT_EQ(relay.form->listenServer->admittedCount(), 3u);
  crowdAdmitted = 0;
  relay.form->reviewListeners();
  EXPECT_EQ(relay.form->listenServer->admittedCount(), 1u);
  EXPECT_TRUE(eventually([&] { return crowd.count("bye") == 3; }));
}

}  // namespace
