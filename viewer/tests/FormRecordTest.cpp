// The sound recorder and its format dialog: the buffer in overwrite and insert mode, a full
// buffer, the files it writes (read by sox), the dialog's format rules and the status texts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/forms/presenter.h"
#include "tests/support/outsideTool.h"
#include "platform/loop/loop.h"
#include "tests/support/toneAnalysis.h"
#include "platform/wave/waveDevices.h"
#include "viewer/u_formformat.h"
#include "viewer/u_formrecord.h"

namespace {

using namespace velmo;
using namespace velmo::viewer;
using test_support::runTool;
using test_support::TempFolder;
using Bytes = std::vector<std::uint8_t>;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// result, which then fails the size comparison.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Answers the dialog as a user would: types into it, then confirms or cancels.
class DialogUser final : public forms::Presenter {
public:
  // May stay empty; the dialog is then answered with whatever its controls already hold.
  std::function<void(const forms::ModalRequest&)> fill;
  forms::ModalResult answer = forms::mrOk;
  int shown = 0;
  // Answers at once so that a test never waits on a box, and keeps the request so that a test can
  // also prove that no box came up.
  forms::ModalResult messageBox(const forms::MessageBoxRequest& r) override {
    messages.push_back(r);
    return forms::mrOk;
  }
  // The typing has to happen before the answer is returned, because the caller reads the controls
  // as soon as it sees OK.
  forms::ModalResult showModal(const forms::ModalRequest& request) override {
    ++shown;
    if (fill) fill(request);
    return answer;
  }
  std::optional<int> choose(const forms::ChooserRequest&) override { return std::nullopt; }
  std::vector<forms::MessageBoxRequest> messages;
};

// Replaces the presenter and the device setting, both of which outlive a single test, so TearDown
// puts the old presenter back and removes the variable again.
class Recorder : public ::testing::Test {
protected:
  void SetUp() override {
    previous = forms::setPresenter(user);
    useDevices("");
  }
  void TearDown() override {
    forms::setPresenter(previous);
    unsetenv("VELMO_WAVE_DEVICES");
    wave::refreshDevices();
  }
  // The variable is set first and the device list refreshed after it, so that the refresh works
  // from the new setting.
  static void useDevices(const std::string& setting) {
    setenv("VELMO_WAVE_DEVICES", setting.c_str(), 1);
    wave::refreshDevices();
  }
  // Serves the loop until pred() holds (the capture thread changes what it looks at).
  bool pump(const std::function<bool()>& pred, int ms) {
    // The loop is served in slices of 10 ms and the condition is checked once more at the end, so
    // a change during the last slice still counts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < until) loop.runFor(10);
    return pred();
  }
  // Hands data to the recorder the way a capture device would, without needing one. The last piece
  // is cut to what is left: 8,000 bytes in pieces of 4,096 arrive as 4,096 and 3,904.
  void feed(Tformrecord& r, std::size_t bytes, std::uint8_t value, std::size_t piece = 4096) {
    const Bytes chunk(piece, value);
    for (std::size_t done = 0; done < bytes; done += piece)
      r.waveInDataAvailable(chunk.data(), std::uint32_t(std::min(piece, bytes - done)));
  }

  loop::Loop& loop = loop::Loop::forThisThread();
  std::shared_ptr<DialogUser> user = std::make_shared<DialogUser>();
  std::shared_ptr<forms::Presenter> previous;
  TempFolder folder;
};

TEST_F(Recorder, StopWritesTheWholeBufferAsAWavFile) {
  Tformrecord r(loop, nullptr);
  EXPECT_EQ(r.form().caption(), "Sound Recording Demo");
  EXPECT_FALSE(r.a_wave_stop->enabled());
  // 250 pieces of 320 bytes, so the buffer has to join many small blocks without a gap.
  feed(r, 80000, 0x42, 320);
  EXPECT_EQ(r.bufferLen(), 80000u);
  const std::string file = folder.file("s.wav");
  r.setFileName(file);
  r.stop();
  ASSERT_TRUE(r.saved());
  EXPECT_EQ(runTool({"soxi", "-r", file}).text(), "8000\n");
  // The raw output has no header, so it must equal the recorded bytes one for one.
  EXPECT_EQ(runTool({"sox", file, "-t", "raw", "-"}).out, Bytes(80000, 0x42));
  // Nothing recorded, or no file name: no file.
  r.newRecording();
  r.setFileName(folder.file("empty.wav"));
  r.stop();
  EXPECT_FALSE(std::filesystem::exists(folder.file("empty.wav")));
  feed(r, 100, 1);
  r.setFileName("");
  r.stop();
  // Both skipped files are skipped silently, without a message box.
  EXPECT_TRUE(user->messages.empty());
}

TEST_F(Recorder, AFullBufferStopsOnceOnTheMainThreadAndKeepsExactly16MiB) {
  Tformrecord r(loop, nullptr);
  const std::string file = folder.file("full.wav");
  r.setFileName(file);
  // One MiB more than fits. The surplus is dropped, and because the loop is not running yet, the
  // stop can only be waiting for it.
  feed(r, kSampleBufferBytes + 1024 * 1024, 0x33);
  EXPECT_EQ(r.bufferLen(), kSampleBufferBytes);
  EXPECT_FALSE(std::filesystem::exists(file));  // not on the capturing thread
  ASSERT_TRUE(loop.runUntil([&] { return std::filesystem::exists(file) && r.saved(); }, 20000));
  // 44 bytes of WAV header come before the samples.
  EXPECT_EQ(fileBytes(file).size(), 44u + kSampleBufferBytes);
}

// Lays down 32,000 equal bytes, goes back to the start and overwrites the first 8,000 with the
// same value. The length stays 32,000 and the position is 8,000, so whatever is recorded in insert
// mode must push the remaining 24,000 bytes back unchanged.
TEST_F(Recorder, RecordsTheMicrophoneAndInsertsAtThePosition) {
  useDevices("in:Mic=tone:440");
  Tformrecord r(loop, nullptr);
  feed(r, 32000, 0x10);
  r.seekToStart();
  feed(r, 8000, 0x10);  // the position is now 8,000
  r.c_rb_ins->setChecked(true);
  r.c_rb_over->setChecked(false);
  r.record();
  ASSERT_TRUE(r.a_wave_stop->enabled());
  EXPECT_FALSE(r.a_wave_record->enabled());
  ASSERT_TRUE(pump([&] { return r.bufferLen() >= 32000 + 8000; }, 10000));
  const std::string file = folder.file("ins.wav");
  r.setFileName(file);
  r.stop();
  ASSERT_TRUE(r.saved());
  // Taken from the real length, since more than the awaited 8,000 bytes may have arrived before
  // the stop.
  const std::uint32_t inserted = r.bufferLen() - 32000;
  const Bytes raw = runTool({"sox", file, "-t", "raw", "-"}).out;
  ASSERT_EQ(raw.size(), r.bufferLen());
  for (std::size_t i = 0; i < 8000; ++i) ASSERT_EQ(raw[i], 0x10) << i;
  for (std::size_t i = 8000 + inserted; i < raw.size(); ++i) ASSERT_EQ(raw[i], 0x10) << i;
  std::vector<std::int16_t> tone;
  // Samples of 8 bits are unsigned with silence at 128. Moving them to zero and scaling by 256
  // gives signed 16-bit values, from -32,768 for 0 to 32,512 for 255.
  for (std::size_t i = 8000; i < 8000 + inserted; ++i) tone.push_back(std::int16_t((int(raw[i]) - 128) * 256));
  EXPECT_TRUE(test_support::holds440(tone, 8000));
}

// No microphone at all: the box says the device's error, and a line says where microphones
// come from.
TEST_F(Recorder, WithoutAMicrophoneTheBoxAndALineSayWhy) {
  useDevices("out:Speaker=null");
  if (wave::deviceCount(wave::Direction::In) != 0) GTEST_SKIP() << "this machine has a microphone";
  Tformrecord r(loop, nullptr);
  ::testing::internal::CaptureStderr();
  r.record();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(user->messages.size(), 1u);
  EXPECT_EQ(user->messages[0].title, "Unable to open recording device");
  EXPECT_TRUE(r.a_wave_record->enabled());
  EXPECT_EQ(said,
            "tessaro: warning: the recording has no sound: there is no wave-in device (VELMO_WAVE_DEVICES adds "
            "virtual microphones)\n");
}

// Confirming the dialog applies the format to both the input and the output device and empties the
// buffer, as the old bytes would not fit the new format. The typed 200000 is brought down to
// 96000.
TEST_F(Recorder, TheFormatDialogSetsTheRecordingFormat) {
  Tc_form_format dialog;
  Tformrecord r(loop, &dialog);
  feed(r, 1000, 1);
  user->fill = [&](const forms::ModalRequest& request) {
    EXPECT_EQ(request.caption, "Recording Format");
    dialog.c_comboBox_sampling->setText("200000");
    dialog.c_checkBox_16bits->setChecked(true);
    dialog.c_checkBox_stereo->setChecked(true);
  };
  r.a_wave_changeFormatExecute();
  EXPECT_EQ(user->shown, 1);
  EXPECT_EQ(r.bufferLen(), 0u);  // New ran
  EXPECT_EQ(r.waveIn->pcm_samplesPerSec(), 96000u);
  EXPECT_EQ(r.waveIn->pcm_bitsPerSample(), 16u);
  EXPECT_EQ(r.waveIn->pcm_numChannels(), 2u);
  EXPECT_EQ(r.waveOut->pcm_samplesPerSec(), 96000u);
  feed(r, 1000, 1);
  // The dialog is filled in with the same values again, so the 1,000 bytes still in the buffer are
  // what shows that Cancel changed nothing.
  user->answer = forms::mrCancel;
  r.a_wave_changeFormatExecute();
  EXPECT_EQ(r.bufferLen(), 1000u);  // Cancel keeps the format and the buffer
  EXPECT_EQ(r.waveIn->pcm_samplesPerSec(), 96000u);
}

// Readable numbers are held between 1000 and 96000, so 500 and -5 both become 1000. Text that is
// not a number gives 8000, and so do a leading blank and a number too long for an integer, which
// is not treated as a very high rate.
TEST(FormatDialog, RatesFromText) {
  const std::pair<const char*, int> cases[] = {{"200000", 96000}, {"abc", 8000},
                                               {"500", 1000},     {"22050", 22050},
                                               {"", 8000},        {" 44100", 8000},
                                               {"-5", 1000},      {"99999999999999999999", 8000}};
  for (const auto& [text, rate] : cases) EXPECT_EQ(RateFromText(text), rate) << text;
}

TEST(RecorderTexts, StatusPanels) {
  EXPECT_EQ(UsagePanelText(0, 0, 8000), "Used: 0%  Pos: 0.00 s / 0 s");
  // Half of the 16,777,216-byte buffer is 50%. The position is 12000 / 8000 = 1.50 s, and the
  // length 8388608 / 8000 = 1048.576 is cut to 1 048, not rounded up.
  EXPECT_EQ(UsagePanelText(8388608, 12000, 8000), "Used: 50%  Pos: 1.50 s / 1 048 s");
  // A rate of 0 must not be divided by; both times are shown as 0 instead.
  EXPECT_EQ(UsagePanelText(1000, 500, 0), "Used: 0%  Pos: 0.00 s / 0 s");  // no format yet
  EXPECT_EQ(MemoryPanelText(1234567), "Mem: 1 234 567 KB");
  EXPECT_EQ(GroupedDigits(999), "999");
  EXPECT_EQ(GroupedDigits(1000), "1 000");
}

}  // namespace
