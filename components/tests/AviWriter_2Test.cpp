#include "components/AviWriter_2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/outsideTool.h"

namespace velmo::components {
namespace {

using image::rgb;
using image::Rgb;
using test_support::pcmWav;
using test_support::probeEntries;
using test_support::probeValue;
using test_support::runTool;
using test_support::TempFolder;
using test_support::writeFile;

// Every pixel differs from its neighbours and from the same pixel of the other frames.
Bitmap sourcePicture(int w, int h, int frame) {
  // The casts keep the low 8 bits, so wide pictures wrap: at x = 52 in frame 0 red is 260 - 256 =
  // 4. Blue moves by 40 a frame, which makes swapped or repeated frames visible.
  Bitmap b(w, h, PixelFormat::pf24bit);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.setPixel(x, y, rgb(std::uint8_t(x * 5 + frame), std::uint8_t(y * 7), std::uint8_t(40 * frame + x + y)));
  return b;
}

// Pictures in the colours every table holds exactly (the 4-bit table has them all).
Bitmap primaries(int w, int h, int frame) {
  const Rgb colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  Bitmap b(w, h, PixelFormat::pf24bit);
  // One step right moves the index by 1, one step down by 3 and one frame by 1, all modulo 8.
  // Pixel (2, 1) of frame 1 has index 2 + 3 + 1 = 6, which is 0x00FFFF.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.setPixel(x, y, colours[(x + 3 * y + frame) % 8]);
  return b;
}

// Lays pixels out as ffmpeg's rgb24 does: rows from the top, three bytes a pixel, no row padding.
// The result is w * h * 3 bytes and can be compared directly with decodedFrames.
std::vector<std::uint8_t> rgbOf(const std::function<Rgb(int, int)>& pixel, int w, int h) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = pixel(x, y);
      out.insert(out.end(), {image::redOf(c), image::greenOf(c), image::blueOf(c)});
    }
  return out;
}

// Returns the frames back to back with no header between them. The conversion to rgb24 lets 8-bit,
// 24-bit and 32-bit files be compared against the same expected bytes.
std::vector<std::uint8_t> decodedFrames(const std::string& file) {
  return runTool({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}).out;
}

// Only EAviWriterError and types derived from it are turned into text; another exception passes
// through and fails the test. The fixed text for success lets callers compare both outcomes as
// strings.
std::string errorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const EAviWriterError& e) {
    return e.what();
  }
  return "(no error)";
}

class AviWriterTest : public ::testing::Test {
protected:
  // The name must be set before InitVideo, which creates the file. An exception from one of the
  // steps is not caught here, so it fails the calling test.
  void record(TAviWriter_2& w, const std::string& file, int frames, const std::function<Bitmap(int)>& picture) {
    w.filename = file;
    w.InitVideo();
    for (int i = 0; i < frames; ++i) w.AddFrame(picture(i));
    w.FinalizeVideo();
    w.WriteAvi();
  }
  // googletest builds a new fixture object for each test, so file names may repeat between tests
  // without clashing.
  TempFolder dir;
};

struct FrameCase {
  const char* name;
  PixelFormat format;
  int width, height;
  bool stretch;
  int sourceWidth, sourceHeight;
  // Milliseconds a frame; the expected rate is 1000 / frameTime as a reduced fraction, so 60 gives
  // 50/3 and 2000 gives 1/2.
  int frameTime;
  const char* pixFmt;
  const char* rate;
};

TEST_F(AviWriterTest, FramesReadBackAsTheSourcePixels) {
  // Expected pixels are worked out here from the rule: 2x stretch doubles every pixel; without
  // stretch the source sits at ((W - w) div 2, (H - h) div 2) on black.
  const FrameCase cases[] = {
      {"stretch2x-24bit-padded-rows", PixelFormat::pf24bit, 102, 76, true, 51, 38, 100, "bgr24", "10/1"},
      {"centred-odd-difference-32bit", PixelFormat::pf32bit, 40, 30, false, 21, 17, 60, "bgra", "50/3"},
      {"larger-source-keeps-centre", PixelFormat::pf24bit, 10, 8, false, 15, 13, 2000, "bgr24", "1/2"},
      {"same-size-8bit", PixelFormat::pf8bit, 12, 6, true, 12, 6, 1000, "pal8", "1/1"},
      {"same-size-4bit", PixelFormat::pf4bit, 9, 5, true, 9, 5, 1000, "pal8", "1/1"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAviWriter_2 w;
    w.Width = c.width;
    w.Height = c.height;
    w.SetPixelFormat(c.format);
    w.Stretch = c.stretch;
    w.FrameTime = c.frameTime;
    bool paletted = c.format == PixelFormat::pf8bit || c.format == PixelFormat::pf4bit;
    auto picture = [&](int i) {
      return paletted ? primaries(c.sourceWidth, c.sourceHeight, i) : sourcePicture(c.sourceWidth, c.sourceHeight, i);
    };
    std::string file = dir.file(std::string(c.name) + ".avi");
    record(w, file, 3, picture);

    auto entries = probeEntries(file, "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_frames");
    auto value = [&](const std::string& key) {
      for (auto& [k, v] : entries)
        if (k == key) return v;
      return std::string("(none)");
    };
    EXPECT_EQ(value("codec_name"), "rawvideo");
    EXPECT_EQ(value("pix_fmt"), c.pixFmt);
    EXPECT_EQ(value("width"), std::to_string(c.width));
    EXPECT_EQ(value("height"), std::to_string(c.height));
    EXPECT_EQ(value("r_frame_rate"), c.rate);
    EXPECT_EQ(value("nb_frames"), "3");

    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 3; ++i) {
      Bitmap src = picture(i);
      int ox = (c.width - c.sourceWidth) / 2, oy = (c.height - c.sourceHeight) / 2;
      auto pixel = [&](int x, int y) -> Rgb {
        if (c.stretch) return src.pixel(x * c.sourceWidth / c.width, y * c.sourceHeight / c.height);
        int sx = x - ox, sy = y - oy;
        if (sx < 0 || sy < 0 || sx >= c.sourceWidth || sy >= c.sourceHeight) return 0;
        return src.pixel(sx, sy);
      };
      std::vector<std::uint8_t> one = rgbOf(pixel, c.width, c.height);
      expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(decodedFrames(file), expected);
    if (c.format == PixelFormat::pf32bit) {
      // Opaque: every alpha byte of the decoded frames is 255.
      std::vector<std::uint8_t> bgra =
          runTool({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "bgra", "-"}).out;
      ASSERT_EQ(bgra.size(), std::size_t(3 * c.width * c.height * 4));
      std::size_t transparent = 0;
      for (std::size_t i = 3; i < bgra.size(); i += 4) transparent += bgra[i] != 0xFF;
      EXPECT_EQ(transparent, 0u);
    }
    std::vector<std::string> flags;
    for (auto& [k, v] : probeEntries(file, "packet=flags"))
      if (k == "flags") flags.push_back(v);
    EXPECT_EQ(flags, (std::vector<std::string>{"K_", "K_", "K_"}));
  }
}

TEST_F(AviWriterTest, MjpgFramesDecodeCloseToTheSource) {
  TAviWriter_2 w;
  w.Width = 64;
  w.Height = 48;
  w.SetPixelFormat(PixelFormat::pf32bit);
  w.FrameTime = 100;
  w.SetCompression("MJPGX");  // only the first four characters count
  // The largest values are 63 * 4 = 252, 47 * 5 = 235 and 60 + 20 * 3 = 120, so no channel wraps.
  // A wrap would put a hard edge into the picture, which JPEG reproduces poorly.
  auto smooth = [](int frame) {
    Bitmap b(64, 48, PixelFormat::pf24bit);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        b.setPixel(x, y, rgb(std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t(60 + 20 * frame)));
    return b;
  };
  std::string file = dir.file("mjpg.avi");
  record(w, file, 4, smooth);
  EXPECT_EQ(probeValue(file, "stream=codec_name", "codec_name"), "mjpeg");
  EXPECT_EQ(probeValue(file, "stream=codec_tag_string", "codec_tag_string"), "MJPG");
  EXPECT_EQ(probeValue(file, "stream=nb_frames", "nb_frames"), "4");
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 4; ++i) {
    Bitmap src = smooth(i);
    std::vector<std::uint8_t> one = rgbOf([&](int x, int y) { return src.pixel(x, y); }, 64, 48);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  // JPEG is lossy, so exact equality cannot be asked for; the signal-to-noise ratio over all four
  // frames is checked instead.
  EXPECT_GT(test_support::psnr(decodedFrames(file), expected), 30.0);
}

TEST_F(AviWriterTest, CompressorListFollowsTheFrameFormat) {
  TAviWriter_2 w;
  w.Width = 400;
  w.Height = 300;
  w.SetPixelFormat(PixelFormat::pf32bit);
  // The old entry shows that GetCompressorList replaces the caller's list and does not append to
  // it.
  std::vector<std::string> list = {"stale"};
  w.GetCompressorList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"No Compression", "MJPG Motion JPEG"}));
  w.SetPixelFormat(PixelFormat::pf8bit);
  w.GetCompressorList(list);
  EXPECT_EQ(list, std::vector<std::string>{"No Compression"});
  // A registry without compressors still leaves the uncompressed choice, so the list is not empty
  // even then.
  TAviWriter_2 bare(std::make_shared<avifile::CompressorRegistry>());
  bare.GetCompressorList(list);
  EXPECT_EQ(list, std::vector<std::string>{"No Compression"});
}

TEST_F(AviWriterTest, KeyFrameIntervalRoundsHalvesToEven) {
  // The interval is 1000 / frameTime, about one second of frames. The ties are 400 (2.5 to 2), 80
  // (12.5 to 12) and 2000 (0.5 to 0); ordinary rounding up would give 3, 13 and 1.
  const std::pair<int, std::uint32_t> cases[] = {{100, 10}, {60, 17}, {1000, 1}, {2000, 0},
                                                 {400, 2},  {80, 12}, {3000, 0}};
  for (auto [frameTime, interval] : cases)
    EXPECT_EQ(TAviWriter_2::KeyFrameInterval(frameTime), interval) << frameTime;
}

struct SoundCase {
  int rate, bits, channels;
  // Length of the sample data in bytes. By rate, width and channels the three cases last about
  // 0.125 s, 1 s and 0.023 s.
  std::size_t bytes;
  const char* codec;
  // Matches the stored sample format, so ffmpeg hands the bytes back without converting them.
  const char* rawFormat;
};

TEST_F(AviWriterTest, SoundTrackCarriesTheWavSamplesUnchanged) {
  // Sound shorter and longer than the two frames of video (0.2 s), odd byte counts included.
  const SoundCase cases[] = {{8000, 8, 1, 1001, "pcm_u8", "u8"},
                             {22050, 16, 1, 22050 * 2, "pcm_s16le", "s16le"},
                             {44100, 16, 2, 4000, "pcm_s16le", "s16le"}};
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<std::uint8_t> samples(c.bytes);
    // The product alone would repeat after 256 bytes; the shifted term breaks that period, so a
    // dropped or doubled block shows. At i = 10 the value is 370 ^ 1 = 371, stored as 115.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t((i * 37) ^ (i >> 3));
    std::string wav = dir.file("sound.wav");
    writeFile(wav, pcmWav(c.rate, c.bits, c.channels, samples));
    TAviWriter_2 w;
    w.Width = 16;
    w.Height = 12;
    w.FrameTime = 100;
    w.SetWavFileName(wav);
    std::string file = dir.file("sound.avi");
    record(w, file, 2, [](int i) { return sourcePicture(16, 12, i); });
    EXPECT_EQ(probeValue(file, "stream=codec_name", "codec_name", "v"), "rawvideo");
    EXPECT_EQ(probeValue(file, "stream=codec_name", "codec_name", "a"), c.codec);
    EXPECT_EQ(probeValue(file, "stream=sample_rate", "sample_rate", "a"), std::to_string(c.rate));
    EXPECT_EQ(probeValue(file, "stream=channels", "channels", "a"), std::to_string(c.channels));
    // Sound that runs longer than the video must not add frames to it.
    EXPECT_EQ(probeValue(file, "stream=nb_frames", "nb_frames", "v"), "2");
    std::vector<std::uint8_t> audio =
        runTool({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", c.rawFormat, "-"}).out;
    // Equality also rules out trimming to the video's length, filling up with silence, and passing
    // on the pad byte that RIFF puts after an odd-sized chunk.
    EXPECT_EQ(audio, samples);
  }
}

TEST_F(AviWriterTest, SoundSizeComesFromTheFileNotTheHeader) {
  std::vector<std::uint8_t> samples(300, 0x55);
  std::vector<std::uint8_t> bytes = pcmWav(8000, 8, 1, samples);
  // Bytes 40 to 43 hold the data length, low byte first. Setting the lower three turns 300 into
  // 16,777,215 while the file keeps its 300 samples.
  bytes[40] = bytes[41] = bytes[42] = 0xFF;  // declares 16 MiB more than there is
  std::string wav = dir.file("lying.wav");
  writeFile(wav, bytes);
  TAviWriter_2 w;
  w.Width = 8;
  w.Height = 8;
  w.SetWavFileName(wav);
  std::string file = dir.file("lying.avi");
  record(w, file, 1, [](int i) { return sourcePicture(8, 8, i); });
  EXPECT_EQ(runTool({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-f", "u8", "-"}).out, samples);
}

struct FailureCase {
  const char* name;
  std::function<void(TAviWriter_2&, const TempFolder&)> steps;
  const char* text;
  // True when the error must arrive as EAviAssertionFailed, not merely as its base type.
  bool assertion;
};

TEST_F(AviWriterTest, FailuresCarryTheirExactTexts) {
  auto frame = [] { return sourcePicture(8, 8, 0); };
  // Leaves the recording open, so a case can go on from there. It overwrites Width and Height,
  // hence a case that needs other sizes sets them afterwards.
  auto start = [](TAviWriter_2& w, const TempFolder& d) {
    w.Width = 8;
    w.Height = 8;
    w.filename = d.file("f.avi");
    w.InitVideo();
  };
  auto soundFrom = [&](const std::string& wavName, const std::vector<std::uint8_t>& content) {
    // Captures by value because the returned function runs after soundFrom's parameters are gone.
    return [=](TAviWriter_2& w, const TempFolder& d) {
      // Empty content means that no file is written, which is how the missing-file case is made.
      if (!content.empty()) writeFile(d.file(wavName), content);
      w.SetWavFileName(d.file(wavName));
      start(w, d);
      w.AddFrame(frame());
      w.FinalizeVideo();
      w.WriteAvi();
    };
  };
  std::vector<std::uint8_t> noData = pcmWav(8000, 8, 1, {});
  // Keeps the 12-byte RIFF header and the 24-byte format chunk and cuts off the data chunk. The
  // RIFF size counts what follows its first 8 bytes, so it becomes 36 - 8 = 28.
  noData.resize(36);
  noData[4] = 28;
  const FailureCase cases[] = {
      {"frame-before-init", [&](TAviWriter_2& w, const TempFolder&) { w.AddFrame(frame()); },
       "Video must be initialized.", false},
      {"frame-after-finalize",
       [&](TAviWriter_2& w, const TempFolder& d) {
         start(w, d);
         w.FinalizeVideo();
         w.AddFrame(frame());
       },
       "Video must be initialized.", false},
      {"write-while-recording",
       [&](TAviWriter_2& w, const TempFolder& d) {
         start(w, d);
         w.WriteAvi();
       },
       "Video must be finalized", false},
      {"write-twice",
       [&](TAviWriter_2& w, const TempFolder& d) {
         start(w, d);
         w.FinalizeVideo();
         w.WriteAvi();
         // One FinalizeVideo permits one WriteAvi; the first call has used it up.
         w.WriteAvi();
       },
       "Video must be finalized", false},
      {"unknown-compressor", [](TAviWriter_2& w, const TempFolder&) { w.SetCompression("ZZZZ"); },
       "No compressor for ZZZZ available", false},
      {"compressor-refuses-8bit",
       [](TAviWriter_2& w, const TempFolder&) {
         // The format goes first because SetCompression judges the compressor against the format
         // set at that moment.
         w.SetPixelFormat(PixelFormat::pf8bit);
         w.SetCompression("MJPG");
       },
       "No compressor for MJPG available", false},
      {"pixel-format", [](TAviWriter_2& w, const TempFolder&) { w.SetPixelFormat(PixelFormat::pf16bit); },
       "Pixelformat not supported", false},
      {"wav-extension", [](TAviWriter_2& w, const TempFolder&) { w.SetWavFileName("/tmp/a.wav.bak"); },
       "WavFileName must name a file with the .wav extension", false},
      {"wav-no-extension", [](TAviWriter_2& w, const TempFolder&) { w.SetWavFileName("/tmp/x.wav/a"); },
       "WavFileName must name a file with the .wav extension", false},
      {"no-folder",
       [](TAviWriter_2& w, const TempFolder& d) {
         w.filename = d.file("missing/f.avi");
         w.InitVideo();
       },
       "Failed to create AVI video file. Err: $8004406F", false},
      {"frame-time-zero",
       [&](TAviWriter_2& w, const TempFolder& d) {
         w.FrameTime = 0;
         start(w, d);
       },
       "Failed to create AVI video stream", false},
      {"empty-frame-size",
       [&](TAviWriter_2& w, const TempFolder& d) {
         start(w, d);
         // An open recording keeps its size, so the zero width takes effect only through a second
         // InitVideo.
         w.Width = 0;
         w.InitVideo();
         w.AddFrame(frame());
       },
       "Failed to retrieve bitmap header and pixels. Err: 22", false},
      {"size-limit",
       [&](TAviWriter_2& w, const TempFolder& d) {
         w.SetFileSizeLimit(4096 + 400);
         start(w, d);
         // Each 8 x 8 frame has 192 bytes of pixels at the default 24 bits. Three need 576, more
         // than the 400 added to the limit, so the loop cannot finish.
         for (int i = 0; i < 3; ++i) w.AddFrame(frame());
       },
       "Failed to add Frame. Err: 8004406E", false},
      {"wav-missing", soundFrom("missing.wav", {}), "FileOpen failed. Err: $8004406F", true},
      {"wav-not-riff", soundFrom("text.wav", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '.', '.', '.', '!'}),
       "FileOpen failed. Err: $80044066", true},
      {"wav-without-data", soundFrom("nodata.wav", noData), "GetStream failed. Err: $80044073", true},
  };
  for (const FailureCase& c : cases) {
    // A new folder and writer for each case keep one failure from influencing the next. The folder
    // is declared first so that it outlives the writer, which some cases leave with an open
    // recording.
    TempFolder d;
    TAviWriter_2 w;
    bool assertion = false;
    std::string text = errorOf([&] {
      try {
        c.steps(w, d);
      } catch (const EAviAssertionFailed&) {
        assertion = true;
        // Rethrows the same exception, so errorOf outside still gets its text after the type has
        // been noted.
        throw;
      }
    });
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(assertion, c.assertion) << c.name;
  }
}

TEST_F(AviWriterTest, FailedSoundStepStillClosesAPlayableVideo) {
  TAviWriter_2 w;
  w.Width = 8;
  w.Height = 8;
  w.SetWavFileName(dir.file("gone.wav"));
  w.filename = dir.file("f.avi");
  w.InitVideo();
  w.AddFrame(sourcePicture(8, 8, 0));
  w.AddFrame(sourcePicture(8, 8, 1));
  w.FinalizeVideo();
  // The sound file is opened only in WriteAvi, so a missing one surfaces here and not in
  // SetWavFileName. The checks after it show that the video was completed without a sound stream
  // before the error came out.
  EXPECT_EQ(errorOf([&] { w.WriteAvi(); }), "FileOpen failed. Err: $8004406F");
  EXPECT_EQ(probeValue(w.filename, "stream=nb_frames", "nb_frames"), "2");
  EXPECT_EQ(probeValue(w.filename, "stream=codec_type", "codec_type", "a"), "(none)");
  // A writer that stopped at the size limit still completes what it has.
  TAviWriter_2 limited;
  limited.Width = 8;
  limited.Height = 8;
  limited.SetFileSizeLimit(4096 + 900);
  limited.filename = dir.file("limited.avi");
  limited.InitVideo();
  int added = 0;
  for (int i = 0; i < 10; ++i) {
    // Counts accepted frames only. Ten frames would need 1920 bytes of pixels against the 900
    // added to the limit, so some are refused, and the file must hold exactly those counted.
    if (errorOf([&] { limited.AddFrame(sourcePicture(8, 8, i)); }) == "(no error)") ++added;
  }
  limited.FinalizeVideo();
  limited.WriteAvi();
  EXPECT_GT(added, 0);
  EXPECT_EQ(probeValue(limited.filename, "stream=nb_frames", "nb_frames"), std::to_string(added));
}

TEST_F(AviWriterTest, CouldNotDeleteAFileInAFolderWeMayNotWrite) {
  std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string file = locked + "/old.avi";
  writeFile(file, {'o', 'l', 'd'});
  // The unprivileged child needs search permission on the outer folder to reach the locked one at
  // all.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Deleting a file needs write permission on its folder, not on the file, so removing it here is
  // enough to make the deletion fail.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // Root may delete anything, so the attempt runs as nobody in a child process.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // Without root rights the permissions already bind the process and no switch is needed. A
    // failed switch ends with code 2, which the parent's status check reports.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    TAviWriter_2 w;
    w.filename = file;
    std::string text = errorOf([&] { w.InitVideo(); });
    ssize_t n = write(pipeFds[1], text.data(), text.size());
    // Ends the child without running destructors or exit handlers, so it does not clean up the
    // folder that the parent still uses. Code 3 means the text was not written in full.
    _exit(n == ssize_t(text.size()) ? 0 : 3);
  }
  // The parent must drop its own write end, or the read loop would wait forever for an end of
  // file.
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Restores write permission, without which the file inside could not be removed by an ordinary
  // user.
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text,
            "Could not delete " + file + " file might be in use. Try to close the folder if it's open in Explorer");
}

TEST_F(AviWriterTest, ProgressEveryTwentiethFrameAndAbortStopsTheRecording) {
  TAviWriter_2 w;
  w.Width = 4;
  w.Height = 4;
  std::vector<std::int32_t> reported;
  w.OnProgress = [&](TAviWriter_2& sender, std::int32_t count, bool& abort) {
    EXPECT_EQ(&sender, &w);
    reported.push_back(count);
    // Setting the flag at 40 keeps frame 40 in the file. The later AddFrame calls add nothing and
    // throw nothing.
    if (count == 40) abort = true;
  };
  std::vector<std::uint8_t> samples(100, 0x80);
  writeFile(dir.file("s.wav"), pcmWav(8000, 8, 1, samples));
  w.SetWavFileName(dir.file("s.wav"));
  w.filename = dir.file("aborted.avi");
  w.InitVideo();
  // Seventy frames would pass a third report at 60; its absence shows that counting stopped with
  // the abort.
  for (int i = 0; i < 70; ++i) w.AddFrame(sourcePicture(4, 4, i));
  EXPECT_EQ(reported, (std::vector<std::int32_t>{20, 40}));
  w.FinalizeVideo();
  EXPECT_EQ(errorOf([&] { w.WriteAvi(); }), "(no error)");
  EXPECT_EQ(probeValue(w.filename, "stream=nb_frames", "nb_frames"), "40");
  // The named sound file exists, so the missing stream is due to the abort: WriteAvi leaves the
  // sound out and still succeeds.
  EXPECT_EQ(probeValue(w.filename, "stream=codec_type", "codec_type", "a"), "(none)");
  // The next recording starts afresh.
  w.filename = dir.file("next.avi");
  w.InitVideo();
  w.AddFrame(sourcePicture(4, 4, 0));
  w.FinalizeVideo();
  w.WriteAvi();
  EXPECT_EQ(probeValue(w.filename, "stream=nb_frames", "nb_frames"), "1");
}

TEST_F(AviWriterTest, MendedCornersKeepRecordingsWhole) {
  TAviWriter_2 w;
  w.Width = 6;
  w.Height = 4;
  // A second InitVideo completes the first recording instead of dropping it.
  w.filename = dir.file("first.avi");
  w.InitVideo();
  w.AddFrame(sourcePicture(6, 4, 0));
  w.AddFrame(sourcePicture(6, 4, 1));
  w.filename = dir.file("second.avi");
  w.InitVideo();
  // Changing the size during a recording cannot corrupt it: frames keep the recording's size.
  w.Width = 20;
  w.AddFrame(sourcePicture(6, 4, 2));
  w.FinalizeVideo();
  w.WriteAvi();
  EXPECT_EQ(probeValue(dir.file("first.avi"), "stream=nb_frames", "nb_frames"), "2");
  EXPECT_EQ(probeValue(dir.file("second.avi"), "stream=width", "width"), "6");
  // One 6 x 4 frame is 72 bytes; at the changed width of 20 it would be 240.
  EXPECT_EQ(decodedFrames(dir.file("second.avi")).size(), 6u * 4 * 3);

  // Finalising an idle writer and writing with a sound file named adds nothing and fails nothing.
  TAviWriter_2 idle;
  writeFile(dir.file("s.wav"), pcmWav(8000, 8, 1, {1, 2, 3}));
  idle.SetWavFileName(dir.file("s.wav"));
  idle.FinalizeVideo();
  EXPECT_EQ(errorOf([&] { idle.WriteAvi(); }), "(no error)");

  // File names differ by case on Linux: the new spelling is taken.
  idle.SetWavFileName(dir.file("S.WAV"));
  EXPECT_EQ(idle.GetWavFileName(), dir.file("S.WAV"));
  idle.SetWavFileName("");
  EXPECT_EQ(idle.GetWavFileName(), "");
  EXPECT_EQ(errorOf([&] { idle.SetWavFileName("noext"); }), "WavFileName must name a file with the .wav extension");
  // A refused name leaves the previous value, here the empty one, in place.
  EXPECT_EQ(idle.GetWavFileName(), "");
}

// Other tests lean on these defaults, such as the 24-bit format behind the frame sizes in the
// size-limit cases, so a changed default can fail them too.
TEST_F(AviWriterTest, DefaultsAndSetters) {
  TAviWriter_2 w;
  EXPECT_EQ(w.Width, 102);
  EXPECT_EQ(w.Height, 76);
  EXPECT_EQ(w.FrameTime, 1000);
  EXPECT_TRUE(w.Stretch);
  EXPECT_EQ(w.GetPixelFormat(), PixelFormat::pf24bit);
  EXPECT_EQ(errorOf([&] { w.SetPixelFormat(PixelFormat::pf15bit); }), "Pixelformat not supported");
  EXPECT_EQ(w.GetPixelFormat(), PixelFormat::pf24bit);
  w.SetCompression("");
  w.SetPixelFormat(PixelFormat::pf32bit);
  w.Width = 320;
  w.Height = 240;
  // Accepted first, so that the rawvideo result at the end proves that the refused code also
  // cleared this earlier choice.
  w.SetCompression("MJPG");
  EXPECT_EQ(errorOf([&] { w.SetCompression("XVID"); }), "No compressor for XVID available");
  // After a refused code the writer records uncompressed.
  w.filename = dir.file("plain.avi");
  w.InitVideo();
  w.AddFrame(sourcePicture(320, 240, 0));
  w.FinalizeVideo();
  w.WriteAvi();
  EXPECT_EQ(probeValue(w.filename, "stream=codec_name", "codec_name"), "rawvideo");
}

}  // namespace
}  // namespace velmo::components
