/*
 * Drives the AVI writer through real files in temporary folders and compares what outside tools
 * read back with what the write calls reported. Tests that need frames create a file, add a video
 * stream, set its format and then write uncompressed frames at consecutive positions. Some files
 * are probed while references are still held, which separates what is already on disk from what
 * the last release adds. The last test uses no file and checks the compressor list and
 * four-character codes.
 */
#include "platform/avifile/aviFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/avifile/fourcc.h"
#include "platform/avifile/videoCompressors.h"
#include "tests/support/fileSizeLimit.h"
#include "tests/support/outsideTool.h"

namespace velmo::avifile {
namespace {

using test_support::probeValue;
using test_support::TempFolder;

// A rate of 1000 over a scale of 100 gives 10 frames a second. The frame rectangle has 16-bit
// fields, hence the casts; left and top stay 0, so right and bottom are the width and height.
AviStreamInfo videoInfo(int w, int h) {
  AviStreamInfo info;
  info.fccType = kStreamTypeVideo;
  info.scale = 100;
  info.rate = 1000;
  info.frameRight = std::int16_t(w);
  info.frameBottom = std::int16_t(h);
  return info;
}

TEST(AviFileTest, ReachingTheSizeLimitKeepsEveryFrameBefore) {
  TempFolder dir;
  std::string path = dir.file("limit.avi");
  int written = 0;
  {
    std::shared_ptr<AviFile> file;
    ASSERT_EQ(AviFile::create(path, file), AVIERR_OK);
    file->setSizeLimit(64 * 1024);
    std::shared_ptr<AviStream> video;
    ASSERT_EQ(file->createStream(videoInfo(32, 24), video), AVIERR_OK);
    image::Bitmap frame(32, 24, image::PixelFormat::pf24bit);
    std::vector<std::uint8_t> format = frame.dibInfo();
    ASSERT_EQ(video->setFormat(0, format.data(), format.size()), AVIERR_OK);
    HResult r = AVIERR_OK;
    for (int i = 0; i < 100 && r == AVIERR_OK; ++i) {
      // The position must be the stream's next one, so it follows the count of stored frames. The
      // loop ends at the first refusal, which leaves that frame uncounted.
      r = video->write(written, 1, frame.bits(), frame.imageSize(), AVIIF_KEYFRAME);
      if (r == AVIERR_OK) ++written;
    }
    EXPECT_EQ(r, AVIERR_FILEWRITE);
    EXPECT_EQ(file->writeFailure(), "cannot write " + path + ": the file would pass 65536 bytes");
    EXPECT_LE(file->fileSize(), 64u * 1024);
    // Complete on disk already, before the last reference goes.
    std::filesystem::copy_file(path, dir.file("snapshot.avi"));
    EXPECT_EQ(probeValue(dir.file("snapshot.avi"), "stream=nb_frames", "nb_frames"), std::to_string(written));
  }
  // Room is taken off for the reserved headers (4096), the RIFF and movi list headers (12 each)
  // and the index header (8). Each frame costs an 8-byte chunk header, 32 x 24 x 3 = 2304 bytes
  // and a 16-byte index entry: 61408 / 2328 gives 26 whole frames.
  EXPECT_EQ(written, (64 * 1024 - 4096 - 24 - 8) / (8 + 2304 + 16));
  EXPECT_EQ(probeValue(path, "stream=nb_frames", "nb_frames"), std::to_string(written));
  EXPECT_LE(std::filesystem::file_size(path), 64u * 1024);
}

// A file of 32 x 24 frames at 24 bits: its stream, with the format set.
std::shared_ptr<AviStream> smallVideo(std::shared_ptr<AviFile>& file, const std::string& path, image::Bitmap& frame) {
  std::shared_ptr<AviStream> video;
  // The file is dereferenced only once create has succeeded, because || stops at the first
  // failure.
  if (AviFile::create(path, file) != AVIERR_OK || file->createStream(videoInfo(32, 24), video) != AVIERR_OK)
    return nullptr;
  frame = image::Bitmap(32, 24, image::PixelFormat::pf24bit);
  std::vector<std::uint8_t> format = frame.dibInfo();
  if (video->setFormat(0, format.data(), format.size()) != AVIERR_OK) return nullptr;
  return video;
}

TEST(AviFileTest, AFailedWriteCompletesTheFileWithWhatItHolds) {
  // A file-size limit stops the writes as a full disk would; the process lives through it.
  TempFolder dir;
  const std::string path = dir.file("full.avi");
  constexpr std::uint64_t kLimit = 40 * 1024;
  // The result doubles as a status: below 100 it is the number of frames stored, while 200 to 202
  // name the step that went wrong. The upper bound asserted afterwards rejects those codes.
  const int frames = test_support::runWithFileSizeLimit(kLimit, [&] {
    std::shared_ptr<AviFile> file;
    image::Bitmap frame;
    std::shared_ptr<AviStream> video = smallVideo(file, path, frame);
    if (!video) return 200;
    int written = 0;
    while (written < 100 && video->write(written, 1, frame.bits(), frame.imageSize(), AVIIF_KEYFRAME) == AVIERR_OK)
      ++written;
    if (file->writeFailure() != "cannot write " + path + " (writing a chunk): File too large") return 201;
    // No more writes once one failed, and the file is complete on disk already.
    if (video->write(written, 1, frame.bits(), frame.imageSize(), AVIIF_KEYFRAME) != AVIERR_FILEWRITE) return 202;
    std::error_code e;
    // Copied while the file and stream are still referenced, so the copy shows the state before
    // release. An error here doesn't throw; a missing copy makes the last probe fail.
    std::filesystem::copy_file(path, path + ".before-release.avi", e);
    return written;
  });
  ASSERT_GT(frames, 0);
  ASSERT_LT(frames, 100);
  // Every frame that fitted, with its index, and nothing of the one that did not.
  EXPECT_EQ(std::filesystem::file_size(path), 12 + 4096 + 12 + std::uint64_t(frames) * (8 + 2304) + 8 + 16 * frames);
  EXPECT_EQ(probeValue(path, "stream=nb_frames", "nb_frames"), std::to_string(frames));
  EXPECT_EQ(probeValue(path + ".before-release.avi", "stream=nb_frames", "nb_frames"), std::to_string(frames));
}

TEST(AviFileTest, HeadersAreCurrentWhileTheFileIsWritten) {
  // From the first frame on the file reads without its last release (a writer that dies).
  TempFolder dir;
  const std::string path = dir.file("open.avi");
  std::shared_ptr<AviFile> file;
  image::Bitmap frame;
  std::shared_ptr<AviStream> video = smallVideo(file, path, frame);
  ASSERT_TRUE(video);
  // Written in quick succession, the later frames can lie beyond what the last header update
  // covers. The file and stream stay referenced to the end of the test, so nothing read below
  // depends on completion.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(video->write(i, 1, frame.bits(), frame.imageSize(), AVIIF_KEYFRAME), AVIERR_OK);
  auto entries = test_support::probeEntries(path, "stream=codec_name,width,height", "v:0");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"codec_name", "rawvideo"}, {"width", "32"}, {"height", "24"}};
  EXPECT_EQ(entries, expected);
  // Every frame stored so far decodes, also those after the last header update.
  const auto decoded = test_support::runTool({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_EQ(decoded.out.size(), 3u * 2304);
}

TEST(AviFileTest, RefusesWhatItCannotWrite) {
  TempFolder dir;
  std::shared_ptr<AviFile> file;
  // The parent folder does not exist, and create is expected to fail rather than make it.
  EXPECT_EQ(AviFile::create(dir.file("missing/x.avi"), file), AVIERR_FILEOPEN);
  ASSERT_EQ(AviFile::create(dir.file("x.avi"), file), AVIERR_OK);
  std::shared_ptr<AviStream> stream;
  AviStreamInfo noRate = videoInfo(4, 4);
  noRate.scale = 0;
  EXPECT_EQ(file->createStream(noRate, stream), AVIERR_BADPARAM);
  ASSERT_EQ(file->createStream(videoInfo(4, 4), stream), AVIERR_OK);
  std::uint8_t pixel[48] = {};
  EXPECT_EQ(stream->write(0, 1, pixel, sizeof pixel, 0), AVIERR_BADFORMAT);  // no format yet
  // 5000 bytes exceed the whole 4096-byte header room, so this format can never fit.
  std::vector<std::uint8_t> tooBig(5000);
  EXPECT_EQ(stream->setFormat(0, tooBig.data(), tooBig.size()), AVIERR_BUFFERTOOSMALL);
}

TEST(AviFileTest, CompressorsAnswerByFrameFormat) {
  auto registry = CompressorRegistry::installed();
  CompressorInfo info;
  ASSERT_TRUE(registry->info(kCompressorTypeVideo, 0, info));
  EXPECT_EQ(fourccToString(info.fccHandler), "MJPG");
  EXPECT_FALSE(registry->info(kCompressorTypeVideo, 1, info));
  struct Case {
    int bits, w, h;
    bool accepted;
  };
  // Only 24 and 32 bits are accepted. A zero width is refused, and so is 70000, which is beyond
  // the 65535 that JPEG's 16-bit dimensions can hold.
  const Case cases[] = {{24, 400, 300, true},  {32, 400, 300, true}, {8, 400, 300, false},
                        {16, 400, 300, false}, {32, 0, 300, false},  {24, 70000, 2, false}};
  for (const Case& c : cases) {
    BitmapInfoHeader h;
    h.width = c.w;
    h.height = c.h;
    h.bitCount = std::uint16_t(c.bits);
    EXPECT_EQ(registry->locate(kCompressorTypeVideo, stringToFourcc("MJPG"), h) != nullptr, c.accepted)
        << c.bits << " bits " << c.w << "x" << c.h;
    // Codes match by exact case, so the lower-case one finds nothing even for a format that is
    // accepted.
    EXPECT_EQ(registry->locate(kCompressorTypeVideo, stringToFourcc("mjpg"), h), nullptr);
  }
  EXPECT_EQ(fourccToString(stringToFourcc("ab")), "ab  ");
  EXPECT_EQ(fourccToString(stringToFourcc("MJPGX")), "MJPG");
}

}  // namespace
}  // namespace velmo::avifile
