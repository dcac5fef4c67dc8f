#include "platform/wave/waveApi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/avifile/wavFile.h"
#include "platform/base/clock.h"
#include "tests/support/tempFolder.h"
#include "tests/support/toneAnalysis.h"
#include "platform/wave/waveBackend.h"

namespace {

using namespace velmo;
using namespace velmo::wave;
namespace fs = std::filesystem;

// Derives the dependent fields from the three arguments. For 8000 Hz, 16 bits, mono, a block is 2
// bytes and a second 16000, so 640 bytes last 40 ms. Senseless arguments are passed on unchecked,
// which the refusal test relies on.
WaveFormatEx pcm(uint32_t rate, uint16_t bits, uint16_t channels) {
  WaveFormatEx f;
  f.formatTag = WAVE_FORMAT_PCM;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  f.channels = channels;
  f.blockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.avgBytesPerSec = f.blockAlign * rate;
  return f;
}

using velmo::test_support::goertzel;

// The flags as the device's thread stored them.
uint32_t flagsOf(const WaveHdr& h) {
  // The cast is there because atomic_ref needs a non-const object; nothing is written. The acquire
  // load makes data stored before a matching release visible along with the flag.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h.flags)).load(std::memory_order_acquire);
}

class WaveApi : public ::testing::Test {
protected:
  void devices(const std::string& setting) {
    setenv("VELMO_WAVE_DEVICES", setting.c_str(), 1);
    refreshDevices();
  }
  static bool waitDone(const std::vector<WaveHdr>& hdrs, base::Event& ev, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (const auto& h : hdrs) all = all && (flagsOf(h) & WHDR_DONE);
      if (all) return true;
      ev.wait(50);
    }
    return false;
  }
  test_support::TempFolder temp_{"wave-api"};
  fs::path dir_ = temp_.path();
};

TEST_F(WaveApi, ToneMicrophoneFillsBuffersInOrderAtThePaceOfTheClock) {
  devices("in:Mic=tone:440");
  const WaveFormatEx f = pcm(8000, 16, 1);
  base::Event ev;
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(640));  // 40 ms each
  // All headers exist before the first is queued; growing the vector later would move headers the
  // device still uses.
  std::vector<WaveHdr> hdrs(4);
  for (size_t i = 0; i < hdrs.size(); ++i) {
    hdrs[i].data = bufs[i].data();
    hdrs[i].bufferLength = 640;
    ASSERT_EQ(waveInPrepareHeader(h, &hdrs[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &hdrs[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitDone(hdrs, ev));
  const auto took = std::chrono::steady_clock::now() - start;
  // Four buffers hold 2560 bytes, 160 ms at 16000 bytes a second. The bound sits 10 ms lower for
  // slack, yet still fails a device that fills them without pacing.
  EXPECT_GE(took, std::chrono::milliseconds(150));  // 160 ms of audio
  uint32_t pos = 0;
  ASSERT_EQ(waveInGetPosition(h, &pos), MMSYSERR_NOERROR);
  // The position counts samples: 2560 bytes at 2 bytes each.
  EXPECT_EQ(pos, 1280u);
  std::vector<int16_t> all;
  for (size_t i = 0; i < hdrs.size(); ++i) {
    EXPECT_EQ(hdrs[i].bytesRecorded, 640u);
    const auto* s = reinterpret_cast<const int16_t*>(bufs[i].data());
    // A 40 ms buffer holds 17.6 periods of 440 Hz, so each buffer must carry on in mid-period.
    // Joined in the wrong order, the wave would have jumps.
    all.insert(all.end(), s, s + 320);
  }
  const double at440 = goertzel(all.data(), all.size(), 440, 8000);
  // Comparing with other frequencies makes the check independent of the tone's loudness.
  EXPECT_GT(at440, 100 * goertzel(all.data(), all.size(), 1000, 8000));
  EXPECT_GT(at440, 100 * goertzel(all.data(), all.size(), 300, 8000));
  for (auto& hdr : hdrs) EXPECT_EQ(waveInUnprepareHeader(h, &hdr, sizeof(WaveHdr)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveApi, WavSpeakerWritesWhatWasPlayedAndAWavMicrophonePlaysItBack) {
  const std::string path = (dir_ / "out.wav").string();
  // Speaker and microphone share one file, so the microphone is opened after the speaker has been
  // closed.
  devices("out:Speaker=wav:" + path + ";in:Mic=wav:" + path);
  const WaveFormatEx f = pcm(8000, 16, 1);
  base::Event ev;
  HWAVEOUT o = nullptr;
  ASSERT_EQ(waveOutOpen(&o, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  std::vector<uint8_t> data(960);
  // The pattern repeats after 256 bytes, not after 320, so the three buffers differ: the first
  // starts with 0, the second with 192. A swapped or repeated buffer would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<WaveHdr> hdrs(3);
  for (size_t i = 0; i < hdrs.size(); ++i) {
    hdrs[i].data = data.data() + i * 320;
    hdrs[i].bufferLength = 320;
    ASSERT_EQ(waveOutPrepareHeader(o, &hdrs[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(o, &hdrs[i], sizeof(WaveHdr)), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(waitDone(hdrs, ev));
  EXPECT_EQ(waveOutClose(o), MMSYSERR_NOERROR);

  avifile::WavFile file;
  ASSERT_EQ(file.open(path), avifile::AVIERR_OK);
  EXPECT_EQ(file.format().samplesPerSec, 8000u);
  std::vector<uint8_t> back;
  ASSERT_EQ(file.readData(0, 960, back), avifile::AVIERR_OK);
  EXPECT_EQ(back, data);

  HWAVEIN i = nullptr;
  ASSERT_EQ(waveInOpen(&i, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // The recording has room for 320 bytes more than the file holds. The 0xEE filling proves that
  // the zeros checked below were written by the device.
  std::vector<uint8_t> rec(1280, 0xEE);
  std::vector<WaveHdr> in(1);
  in[0].data = rec.data();
  in[0].bufferLength = 1280;
  waveInPrepareHeader(i, &in[0], sizeof(WaveHdr));
  waveInAddBuffer(i, &in[0], sizeof(WaveHdr));
  waveInStart(i);
  ASSERT_TRUE(waitDone(in, ev));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), rec.begin()));
  EXPECT_TRUE(std::all_of(rec.begin() + 960, rec.end(), [](uint8_t b) { return b == 0; }));  // silence after
  EXPECT_EQ(waveInClose(i), MMSYSERR_NOERROR);
}

TEST_F(WaveApi, ResetHandsBackEveryQueuedBufferAndCloseRefusesWhileQueued) {
  devices("out:Sink=null");
  const WaveFormatEx f = pcm(8000, 8, 1);
  base::Event ev;
  HWAVEOUT o = nullptr;
  ASSERT_EQ(waveOutOpen(&o, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  // All three headers can share this block because playing just reads it. Together they queue 3 s,
  // so none of the checks before the reset should see the queue run empty.
  std::vector<uint8_t> data(8000);  // 1 s a buffer
  std::vector<WaveHdr> hdrs(3);
  for (auto& hdr : hdrs) {
    hdr.data = data.data();
    hdr.bufferLength = 8000;
    waveOutPrepareHeader(o, &hdr, sizeof(WaveHdr));
    ASSERT_EQ(waveOutWrite(o, &hdr, sizeof(WaveHdr)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutClose(o), WAVERR_STILLPLAYING);
  // The last header is the one furthest from being played, so it is still queued here.
  EXPECT_EQ(waveOutUnprepareHeader(o, &hdrs[2], sizeof(WaveHdr)), WAVERR_STILLPLAYING);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waveOutReset(o), MMSYSERR_NOERROR);
  // The limit is shorter than the first buffer's 1 s, so a reset that let that buffer play out
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // There is no waiting here: the flags must be final by the time the reset returns.
  for (auto& hdr : hdrs) {
    EXPECT_TRUE(flagsOf(hdr) & WHDR_DONE);
    EXPECT_FALSE(flagsOf(hdr) & WHDR_INQUEUE);
  }
  EXPECT_EQ(waveOutClose(o), MMSYSERR_NOERROR);
  // The refused close above left the handle usable; the successful one ended it.
  EXPECT_EQ(waveOutClose(o), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveApi, ZeroLengthBufferIsDoneAtOnce) {
  devices("out:Sink=null");
  const WaveFormatEx f = pcm(8000, 16, 1);
  base::Event ev;
  HWAVEOUT o = nullptr;
  ASSERT_EQ(waveOutOpen(&o, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  std::vector<WaveHdr> hdrs(1);
  uint8_t byte = 0;
  hdrs[0].data = &byte;
  waveOutPrepareHeader(o, &hdrs[0], sizeof(WaveHdr));
  EXPECT_EQ(waveOutWrite(o, &hdrs[0], sizeof(WaveHdr)), MMSYSERR_NOERROR);
  EXPECT_TRUE(waitDone(hdrs, ev, 1000));
  // This header never went through prepare, so the write must refuse it.
  WaveHdr unprepared;
  EXPECT_EQ(waveOutWrite(o, &unprepared, sizeof(WaveHdr)), WAVERR_UNPREPARED);
  EXPECT_EQ(waveOutClose(o), MMSYSERR_NOERROR);
}

TEST_F(WaveApi, RefusesFormatsAndDevicesItCannotRun) {
  devices("out:Sink=null;in:Mic=tone:440");
  struct Case {
    const char* name;
    WaveFormatEx format;
    int device;
    MMRESULT expected;
  };
  WaveFormatEx gsm = pcm(8000, 16, 1);
  gsm.formatTag = 49;
  WaveFormatEx noBlock = pcm(8000, 16, 1);
  noBlock.blockAlign = 0;
  // Each refused case changes one thing about the accepted one, so a wrong result points to its
  // cause. Both directions have a single device, number 0, which puts 5 out of range; -2 lies just
  // below the mapper's -1.
  const Case cases[] = {
      {"ok", pcm(8000, 16, 1), 0, MMSYSERR_NOERROR},
      {"no channels", pcm(8000, 16, 0), 0, WAVERR_BADFORMAT},
      {"300 channels", pcm(8000, 16, 300), 0, WAVERR_BADFORMAT},
      {"0 bits", pcm(8000, 0, 1), 0, WAVERR_BADFORMAT},
      {"12 bits", pcm(8000, 12, 1), 0, WAVERR_BADFORMAT},
      {"rate 0", pcm(0, 16, 1), 0, WAVERR_BADFORMAT},
      {"block align 0", noBlock, 0, WAVERR_BADFORMAT},
      {"compressed", gsm, 0, WAVERR_BADFORMAT},
      {"no such device", pcm(8000, 16, 1), 5, MMSYSERR_BADDEVICEID},
      {"below the mapper", pcm(8000, 16, 1), -2, MMSYSERR_BADDEVICEID},
  };
  for (const auto& c : cases) {
    // A query opens nothing, so it needs no place for a handle and no close.
    EXPECT_EQ(waveOutOpen(nullptr, c.device, &c.format, nullptr, 0, WAVE_FORMAT_QUERY), c.expected) << c.name;
    EXPECT_EQ(waveInOpen(nullptr, c.device, &c.format, nullptr, 0, WAVE_FORMAT_QUERY), c.expected) << c.name;
  }
}

TEST_F(WaveApi, QueryLeavesTheSpeakerFileAlone) {
  const auto path = dir_ / "kept.wav";
  devices("out:Speaker=wav:" + path.string());
  const WaveFormatEx f = pcm(8000, 16, 1);
  EXPECT_EQ(waveOutOpen(nullptr, 0, &f, nullptr, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  // Opening this speaker for real would create the file, so its absence shows that the query
  // stopped short of that.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WaveApi, WavMicrophoneRefusesAnotherFormatThanItsFile) {
  const auto path = dir_ / "in.wav";
  devices("out:Speaker=wav:" + path.string() + ";in:Mic=wav:" + path.string());
  const WaveFormatEx f = pcm(8000, 16, 1);
  HWAVEOUT o = nullptr;
  // Opening and closing without playing anything still leaves a file that states its format, which
  // is what the microphone is checked against.
  ASSERT_EQ(waveOutOpen(&o, 0, &f, nullptr, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(o), MMSYSERR_NOERROR);
  const WaveFormatEx other = pcm(22050, 16, 1);
  EXPECT_EQ(waveInOpen(nullptr, 0, &other, nullptr, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  // The same file is accepted in its own format, so the refusal above came from the rate and not
  // from an unusable file.
  EXPECT_EQ(waveInOpen(nullptr, 0, &f, nullptr, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
}

TEST_F(WaveApi, VirtualDevicesFollowAnInjectedClock) {
  devices("out:Sink=null");
  base::FakeClock fake;
  // The fake clock is in force before the device opens, so the device's thread never waits on real
  // time. It is declared first and so outlives the scope that installs it.
  base::ScopedClock scoped(fake);
  const WaveFormatEx f = pcm(8000, 16, 1);
  base::Event ev;
  HWAVEOUT o = nullptr;
  ASSERT_EQ(waveOutOpen(&o, 0, &f, &ev, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  std::vector<uint8_t> data(8000);  // 500 ms
  std::vector<WaveHdr> hdrs(1);
  hdrs[0].data = data.data();
  hdrs[0].bufferLength = 8000;
  waveOutPrepareHeader(o, &hdrs[0], sizeof(WaveHdr));
  waveOutWrite(o, &hdrs[0], sizeof(WaveHdr));
  // Time may be moved once the device's thread is waiting on the clock; moving it earlier could
  // leave the thread counting from a later start.
  ASSERT_TRUE(fake.awaitWaiters(1));
  fake.advance(400);
  // Real time passes here to give the thread a chance to finish too early; 400 of the 500 ms have
  // gone by.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(flagsOf(hdrs[0]) & WHDR_DONE);
  // This completes the 500 ms, and waitDone then allows real time for the thread to wake.
  fake.advance(100);
  EXPECT_TRUE(waitDone(hdrs, ev, 2000));
  EXPECT_EQ(waveOutClose(o), MMSYSERR_NOERROR);
}

TEST_F(WaveApi, AlsaNullDeviceOpensAndMovesFrames) {
  DeviceInfo info;
  info.kind = DeviceKind::Alsa;
  info.alsaName = "null";
  MMRESULT err = 0;
  // The backend is opened directly, without the device list, so the environment setting plays no
  // part.
  auto out = openAlsaBackend(info, Direction::Out, pcm(8000, 16, 1), false, err);
  if (!out) GTEST_SKIP() << "ALSA null device not available: " << err;
  std::vector<uint8_t> buf(640);
  // The count is in bytes: 640 bytes are 320 frames of 16-bit mono.
  EXPECT_EQ(out->transfer(buf.data(), 640), 640);
  auto in = openAlsaBackend(info, Direction::In, pcm(8000, 16, 1), false, err);
  // Output has worked by now, so a failure here is a real one and no reason to skip.
  ASSERT_TRUE(in);
  EXPECT_EQ(in->transfer(buf.data(), 640), 640);
  info.alsaName = "velmo-no-such-pcm";
  EXPECT_FALSE(openAlsaBackend(info, Direction::Out, pcm(8000, 16, 1), false, err));
  EXPECT_EQ(err, MMSYSERR_NODRIVER);
}

TEST(WaveErrorText, KnownCodesHaveTextOthersAreRefused) {
  std::string text;
  EXPECT_EQ(waveInGetErrorText(WAVERR_BADFORMAT, text), MMSYSERR_NOERROR);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(waveOutGetErrorText(MMSYSERR_BADDEVICEID, text), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutGetErrorText(9999, text), MMSYSERR_BADERRNUM);
  // The text from the successful call before must not remain after a refused code.
  EXPECT_TRUE(text.empty());
}

}  // namespace
