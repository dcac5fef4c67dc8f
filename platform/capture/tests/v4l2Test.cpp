// The V4L2 backend against recorded answers of a typical USB webcam (a capture node and its
// metadata node, YUYV and MJPG in discrete sizes), and against a stepwise device.

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/capture/capture.h"
#include "platform/capture/convert.h"
#include "platform/capture/v4l2io.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace velmo::capture;

struct Size {
  uint32_t w, h;
};

// Plays the kernel side of V4L2 in memory. VIDIOC_S_FMT stores the format, VIDIOC_REQBUFS sizes
// and paints buffers from it, and queued buffers come back in the order they were queued. The
// counters let tests check that opens match closes and maps match unmaps.
struct RecordedCamera : V4l2Io {
  // Makes VIDIOC_ENUM_FRAMESIZES answer with one range in place of the lists below.
  bool stepwise = false;
  // What the camera answered, by pixel format.
  std::map<uint32_t, std::vector<Size>> sizes{
      {V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 180}, {320, 240}, {424, 240}, {160, 120}, {176, 144}}},
      {V4L2_PIX_FMT_MJPEG, {{1280, 720}, {640, 480}, {320, 240}, {160, 120}}}};
  // Sets the order in which formats are reported; the map above is sorted by key and can't give
  // the camera's order.
  std::vector<uint32_t> formats{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  v4l2_pix_format current{};
  std::vector<std::vector<uint8_t>> buffers;
  // Indexes of the buffers handed to the driver, oldest first.
  std::vector<uint32_t> queued;
  bool streaming = false;
  int opens = 0, closes = 0, maps = 0, unmaps = 0;
  int32_t brightness = 128;

  std::vector<std::string> deviceNodes() override { return {"/dev/video0", "/dev/video1"}; }
  // The descriptor tells the nodes apart later: 10 is the capture node and 11 the metadata node.
  // Other paths fail as a missing file would.
  int open(const std::string& path) override {
    ++opens;
    if (path == "/dev/video0") return 10;
    if (path == "/dev/video1") return 11;
    errno = ENOENT;
    return -1;
  }
  void close(int) override { ++closes; }
  void* mmap(int, std::size_t length, off_t offset) override {
    // Undoes the offset given by VIDIOC_QUERYBUF, so 8192 means buffer 2. The offset is just a
    // token, as the buffers themselves are larger than 4096 bytes.
    const auto index = std::size_t(offset / 4096);
    // A length other than the one reported fails, so the backend has to pass on both values
    // unchanged.
    if (index >= buffers.size() || length != buffers[index].size()) return nullptr;
    ++maps;
    return buffers[index].data();
  }
  void munmap(void*, std::size_t) override { ++unmaps; }
  // Answers at once: ready while a buffer is queued during streaming, otherwise a timeout.
  // Pictures therefore come as fast as the reader takes them.
  int poll(int, int) override { return streaming && !queued.empty() ? 1 : 0; }

  // A YUYV picture: red above, blue below.
  void paintYuyv(std::vector<uint8_t>& data, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; x += 2) {
        // Two neighbouring pixels share four bytes: brightness, U, brightness, V. With w = 320,
        // the pair at x = 2, y = 1 starts at byte (320 + 2) * 2 = 644.
        uint8_t* p = data.data() + (y * w + x) * 2;
        const bool top = y < h / 2;
        // In limited-range BT.601, Y 81, U 90, V 240 is red and Y 41, U 240, V 110 is blue.
        p[0] = p[2] = top ? 81 : 41;
        p[1] = top ? 90 : 240;
        p[3] = top ? 240 : 110;
      }
  }

  // Keeps the kernel's convention: 0 on success, -1 with errno set on failure.
  int ioctl(int fd, unsigned long request, void* arg) override {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
        std::strcpy(reinterpret_cast<char*>(cap->card), "Integrated Camera: Integrated C");
        std::strcpy(reinterpret_cast<char*>(cap->bus_info), "usb-0000:00:14.0-8");
        cap->capabilities = 0x84a00001;
        // Both nodes report the same capabilities for the whole device, capture bit included. Just
        // device_caps shows that descriptor 11 can't capture video, so a backend reading the wrong
        // field would list two cameras.
        cap->device_caps = fd == 10 ? 0x04200001 : 0x04a00000;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how a V4L2 enumeration ends.
        if (desc->index >= formats.size()) return errno = EINVAL, -1;
        desc->pixelformat = formats[desc->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(arg);
        if (stepwise) {
          if (size->index > 0) return errno = EINVAL, -1;
          size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          // Widths 16 to 1920 in steps of 8, heights 16 to 1080 in steps of 4.
          size->stepwise = {16, 1920, 8, 16, 1080, 4};
          return 0;
        }
        // A format without an entry gets an empty list here, so its enumeration ends at once.
        const auto& list = sizes[size->pixel_format];
        if (size->index >= list.size()) return errno = EINVAL, -1;
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete = {list[size->index].w, list[size->index].h};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* interval = static_cast<v4l2_frmivalenum*>(arg);
        if (interval->index > 0) return errno = EINVAL, -1;
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete = {1, 30};
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(arg);
        // Accepts the requested size and format as they are, and counts two bytes per pixel
        // whatever the format: 320x240 gives 640 bytes per line and 153600 per picture.
        format->fmt.pix.bytesperline = format->fmt.pix.width * 2;
        format->fmt.pix.sizeimage = format->fmt.pix.width * format->fmt.pix.height * 2;
        current = format->fmt.pix;
        return 0;
      }
      case VIDIOC_S_PARM: return 0;
      case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        // Depends on an earlier VIDIOC_S_FMT for the size. A count of 0 drops the buffers, which
        // ends the life of the pointers mmap returned.
        buffers.assign(req->count, std::vector<uint8_t>(current.sizeimage));
        // Painted once here and not per picture, so every delivered picture looks the same.
        for (auto& b : buffers) paintYuyv(b, current.width, current.height);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers.size()) return errno = EINVAL, -1;
        b->length = uint32_t(buffers[b->index].size());
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: queued.push_back(static_cast<v4l2_buffer*>(arg)->index); return 0;
      case VIDIOC_DQBUF: {
        if (queued.empty()) return errno = EAGAIN, -1;
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = queued.front();
        // Reports the buffer as completely filled, and the flags below as free of errors.
        b->bytesused = uint32_t(buffers[b->index].size());
        b->flags = 0;
        queued.erase(queued.begin());
        return 0;
      }
      case VIDIOC_STREAMON: streaming = true; return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        // Stopping takes back the queued buffers, as V4L2 prescribes.
        queued.clear();
        return 0;
      case VIDIOC_QUERYCTRL: {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // Answers the first step of the walk alone. The next request carries the brightness id
        // along with the flag, fails the comparison and ends the walk.
        if (q->id != (V4L2_CTRL_FLAG_NEXT_CTRL)) return errno = EINVAL, -1;
        std::memset(q, 0, sizeof *q);
        q->id = V4L2_CID_BRIGHTNESS;
        q->type = V4L2_CTRL_TYPE_INTEGER;
        std::strcpy(reinterpret_cast<char*>(q->name), "Brightness");
        q->minimum = 0, q->maximum = 255, q->step = 1, q->default_value = 128;
        return 0;
      }
      case VIDIOC_G_CTRL: static_cast<v4l2_control*>(arg)->value = brightness; return 0;
      case VIDIOC_S_CTRL: brightness = static_cast<v4l2_control*>(arg)->value; return 0;
      default: return errno = ENOTTY, -1;
    }
  }
};

std::vector<std::string> names(const std::vector<MediaType>& types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(describeMediaType(t));
  return out;
}

TEST(V4l2Webcam, ListsOnlyTheCaptureNode) {
  auto io = std::make_shared<RecordedCamera>();
  auto devices = makeV4l2Backend(io)->enumerate();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].friendlyName, "Integrated Camera: Integrated C");
  // The rejected metadata node must be closed as well as the accepted one.
  EXPECT_EQ(io->opens, io->closes);
}

TEST(V4l2Webcam, OffersEveryFormatAndSizeInTheCamerasOrder) {
  auto io = std::make_shared<RecordedCamera>();
  auto backend = makeV4l2Backend(io);
  auto source = backend->open(backend->enumerate()[0].moniker);
  ASSERT_TRUE(source);
  auto types = source->mediaTypes();
  EXPECT_EQ(names(types),
            (std::vector<std::string>{
                "Video YUY2 VideoInfo YUY2 640X480, 16 bits", "Video YUY2 VideoInfo YUY2 320X180, 16 bits",
                "Video YUY2 VideoInfo YUY2 320X240, 16 bits", "Video YUY2 VideoInfo YUY2 424X240, 16 bits",
                "Video YUY2 VideoInfo YUY2 160X120, 16 bits", "Video YUY2 VideoInfo YUY2 176X144, 16 bits",
                "Video MJPG VideoInfo MJPG 1280X720, 24 bits", "Video MJPG VideoInfo MJPG 640X480, 24 bits",
                "Video MJPG VideoInfo MJPG 320X240, 24 bits", "Video MJPG VideoInfo MJPG 160X120, 24 bits"}));
  // 1/30 s in units of 100 ns is 10,000,000 / 30, cut to 333333.
  EXPECT_EQ(types[0].avgTimePerFrame, 333333);
}

TEST(V4l2Webcam, StepwiseDeviceOffersTheThreeServerSizes) {
  auto io = std::make_shared<RecordedCamera>();
  io->stepwise = true;
  // One format keeps the expected list to the three sizes. Each fits the range: 176 - 16 = 160 is
  // a multiple of 8, and 144 - 16 = 128 a multiple of 4.
  io->formats = {V4L2_PIX_FMT_YUYV};
  auto source = makeV4l2Backend(io)->open("v4l2:/dev/video0");
  ASSERT_TRUE(source);
  EXPECT_EQ(names(source->mediaTypes()), (std::vector<std::string>{"Video YUY2 VideoInfo YUY2 160X120, 16 bits",
                                                                   "Video YUY2 VideoInfo YUY2 176X144, 16 bits",
                                                                   "Video YUY2 VideoInfo YUY2 320X240, 16 bits"}));
}

TEST(V4l2Webcam, RefusesTheMetadataNodeAndUnknownMonikers) {
  auto backend = makeV4l2Backend(std::make_shared<RecordedCamera>());
  // Three different refusals: a node that can't capture, a path that doesn't open, and a moniker
  // with another backend's prefix.
  EXPECT_FALSE(backend->open("v4l2:/dev/video1"));
  EXPECT_FALSE(backend->open("v4l2:/dev/video7"));
  EXPECT_FALSE(backend->open("test:pattern"));
}

TEST(V4l2Webcam, StreamsYuyvAsBottomUpBgrThroughTheGraph) {
  auto io = std::make_shared<RecordedCamera>();
  ScopedBackendOverride only({makeV4l2Backend(io)});
  std::vector<std::function<void()>> posted;
  // The posted calls are collected but not run; this test looks at the pictures alone.
  CaptureGraph graph([&](std::function<void()> call) { posted.push_back(std::move(call)); });
  graph.setDeviceMoniker("v4l2:/dev/video0");
  graph.activate();
  const auto types = graph.firstPinMediaTypes();
  // Index 2 is YUYV at 320x240, the third size in the camera's list.
  ASSERT_TRUE(graph.setFormat(types[2]));
  EXPECT_EQ(io->current.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  EXPECT_EQ(io->current.width, 320u);
  ASSERT_TRUE(graph.renderPreviewStream());
  std::atomic<int> pictures{0};
  std::vector<uint8_t> first;
  graph.setSampleHandler([&](double, const uint8_t* data, std::size_t length, int w, int h) {
    // The streaming thread writes first for picture 0 alone, and the test reads it after stop(),
    // so it needs no lock.
    if (pictures++ == 0) {
      EXPECT_EQ(w, 320);
      EXPECT_EQ(h, 240);
      first.assign(data, data + length);
    }
  });
  ASSERT_TRUE(graph.run());
  // Waits at most about 1000 x 2 ms, and ends early once three pictures are in.
  for (int i = 0; i < 1000 && pictures.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.stop();
  // At least three, not exactly: the recorded camera doesn't pace itself, so more may arrive
  // before the stop.
  ASSERT_GE(pictures.load(), 3);
  EXPECT_FALSE(io->streaming);
  EXPECT_EQ(io->maps, io->unmaps);
  ASSERT_EQ(first.size(), 320u * 240 * 3);
  const uint8_t* topRow = first.data() + 239 * 320 * 3;  // the picture's top is the last row
  const uint8_t* bottomRow = first.data();
  // Limits in place of exact values leave room for rounding in the colour conversion.
  EXPECT_GT(topRow[2], 200);  // red
  EXPECT_LT(topRow[0], 60);
  EXPECT_GT(bottomRow[0], 200);  // blue
  EXPECT_LT(bottomRow[2], 60);
}

TEST(V4l2Webcam, ControlsReadAndWrite) {
  auto io = std::make_shared<RecordedCamera>();
  auto source = makeV4l2Backend(io)->open("v4l2:/dev/video0");
  auto controls = source->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].name, "Brightness");
  EXPECT_EQ(controls[0].value, 128);
  EXPECT_TRUE(source->setControl(controls[0].id, 50));
  // Looks at the camera's own state, to prove the value went through VIDIOC_S_CTRL.
  EXPECT_EQ(io->brightness, 50);
}

// Makes its own input: a 64x48 picture, red above and blue below, is encoded with libavcodec and
// handed to the converter as a camera's MJPG data would be.
TEST(PictureConversion, MjpegDecodesToBottomUpBgr) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  ASSERT_TRUE(codec);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = 64;
  enc->height = 48;
  enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  enc->time_base = {1, 15};
  ASSERT_EQ(avcodec_open2(enc, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->width = 64, frame->height = 48, frame->format = AV_PIX_FMT_YUVJ420P;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  // Full-range red is Y 76, U 85, V 255 and blue is Y 29, U 255, V 107. Rows are reached through
  // linesize, which may be larger than the width.
  for (int y = 0; y < 48; ++y) std::memset(frame->data[0] + y * frame->linesize[0], y < 24 ? 76 : 29, 64);
  // 4:2:0 halves the colour planes to 32x24, so the border between the colours is at row 12 here
  // and at 24 in the brightness plane.
  for (int y = 0; y < 24; ++y) {
    std::memset(frame->data[1] + y * frame->linesize[1], y < 12 ? 85 : 255, 32);
    std::memset(frame->data[2] + y * frame->linesize[2], y < 12 ? 255 : 107, 32);
  }
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
  ASSERT_EQ(avcodec_receive_packet(enc, packet), 0);
  auto converter = PictureConverter::create(V4L2_PIX_FMT_MJPEG, 64, 48);
  ASSERT_TRUE(converter);
  Picture out;
  ASSERT_TRUE(converter->convert(packet->data, std::size_t(packet->size), out));
  EXPECT_EQ(out.bgr.size(), 64u * 48 * 3);
  // Row 47 is the last in memory: (47 * 64 + 10) * 3 + 2 = 9056 is the red byte of a pixel in the
  // picture's top row.
  EXPECT_GT(out.bgr[(47 * 64 + 10) * 3 + 2], 200);  // top: red
  EXPECT_GT(out.bgr[(0 * 64 + 10) * 3 + 0], 200);   // bottom: blue
  // A cut-off picture is refused, not half-delivered.
  auto fresh = PictureConverter::create(V4L2_PIX_FMT_YUYV, 64, 48);
  // A 64x48 YUYV picture takes 64 * 48 * 2 = 6144 bytes, so 100 can't be a whole one.
  EXPECT_FALSE(fresh->convert(packet->data, 100, out));
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
}

}  // namespace
