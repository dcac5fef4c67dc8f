// Real cameras through V4L2: capture nodes from /dev/video*, their formats and sizes as
// media types of the first pin, memory-mapped streaming, and the device's controls.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/capture/convert.h"
#include "platform/capture/v4l2io.h"

namespace velmo::capture {

namespace {

// Marks the monikers of this backend; the rest of the moniker is the device path.
constexpr const char* kMonikerPrefix = "v4l2:";
// A request, not a promise: the driver may grant another number, and startStreaming works with the
// granted one.
constexpr unsigned kBufferCount = 4;

// Passes calls to the kernel and evens out its error habits, so the rest of the code can run on
// any V4l2Io.
class SystemV4l2Io : public V4l2Io {
public:
  // Sorts by number, because directory order is unspecified and sorting by text would put video10
  // before video2.
  std::vector<std::string> deviceNodes() override {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code error;
    // With the error code, a directory that can't be opened gives an empty list in place of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      const std::string digits = name.substr(5);
      // At most six digits keep std::stoi within the range of int.
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
      nodes.emplace_back(std::stoi(digits), entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& node : nodes) paths.push_back(std::move(node.second));
    return paths;
  }
  // O_NONBLOCK makes VIDIOC_DQBUF return EAGAIN when no picture is ready, which readPicture relies
  // on; O_CLOEXEC keeps the descriptor from programs started later.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int result;
    // A signal can interrupt the call before it is done, so it is repeated and callers don't see
    // EINTR.
    do result = ::ioctl(fd, request, arg);
    while (result < 0 && errno == EINTR);
    return result;
  }
  void* mmap(int fd, std::size_t length, off_t offset) override {
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap reports failure as MAP_FAILED, which is not null; callers test for null.
    return address == MAP_FAILED ? nullptr : address;
  }
  void munmap(void* address, std::size_t length) override { ::munmap(address, length); }
  int poll(int fd, int timeoutMs) override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
  }
};

// Stops at the first zero byte or at the end of the field, so a completely filled field isn't read
// beyond its size.
std::string fixedText(const uint8_t* text, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), size));
}

bool isCaptureNode(const v4l2_capability& cap) {
  // capabilities covers the whole device, device_caps just the opened node. A webcam's metadata
  // node may show the capture bit in the first and lack it in the second, so device_caps wins when
  // present.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// How a pixel format shows in the media type: compression code, bits and subtype name.
void describeFormat(uint32_t pixelFormat, MediaType& type) {
  // Kept because the description can't be turned back: BGR24 and RGB24 both show as RGB24, and
  // setFormat needs the driver's own code.
  type.nativeFormat = pixelFormat;
  switch (pixelFormat) {
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24: type.compression = kCompressionRgb, type.bitCount = 24, type.subtype = "RGB24"; return;
    case V4L2_PIX_FMT_YUYV: type.compression = fourcc('Y', 'U', 'Y', '2'), type.bitCount = 16; break;
    case V4L2_PIX_FMT_UYVY: type.compression = fourcc('U', 'Y', 'V', 'Y'), type.bitCount = 16; break;
    case V4L2_PIX_FMT_MJPEG: type.compression = fourcc('M', 'J', 'P', 'G'), type.bitCount = 24; break;
    case V4L2_PIX_FMT_YUV420: type.compression = fourcc('I', '4', '2', '0'), type.bitCount = 12; break;
    case V4L2_PIX_FMT_YVU420: type.compression = fourcc('Y', 'V', '1', '2'), type.bitCount = 12; break;
    case V4L2_PIX_FMT_NV12: type.compression = fourcc('N', 'V', '1', '2'), type.bitCount = 12; break;
    // An unknown format keeps its own code and is listed with 16 bits.
    default: type.compression = pixelFormat, type.bitCount = 16; break;
  }
  type.subtype = compressionText(type.compression);
}

// One opened camera, which owns its descriptor. The order is setFormat, startStreaming, repeated
// readPicture, stopStreaming. It has no lock of its own, so callers must not overlap these calls.
class V4l2Source : public CaptureSource {
public:
  V4l2Source(std::shared_ptr<V4l2Io> io, int fd) : io_(std::move(io)), fd_(fd) {}
  // Streaming ends first, because stopping and freeing the buffers still need the open descriptor.
  ~V4l2Source() override {
    stopStreaming();
    io_->close(fd_);
  }

  std::vector<MediaType> mediaTypes() override {
    std::vector<MediaType> types;
    // The driver ends both loops by failing; the limits of 64 and 256 stop one that never does.
    for (uint32_t f = 0; f < 64; ++f) {
      v4l2_fmtdesc desc{};
      desc.index = f;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (io_->ioctl(fd_, VIDIOC_ENUM_FMT, &desc) < 0) break;
      for (uint32_t s = 0; s < 256; ++s) {
        v4l2_frmsizeenum size{};
        size.index = s;
        size.pixel_format = desc.pixelformat;
        if (io_->ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          types.push_back(makeType(desc.pixelformat, int(size.discrete.width), int(size.discrete.height)));
          continue;
        }
        // A stepwise range: offer the sizes the server takes that fit it.
        const auto& sw = size.stepwise;
        for (auto [w, h] : {std::pair{160u, 120u}, {176u, 144u}, {320u, 240u}}) {
          // A step of 0 would divide by zero below, so it counts as 1.
          const uint32_t stepW = std::max(1u, sw.step_width), stepH = std::max(1u, sw.step_height);
          // The minimum is checked before the subtraction, which would wrap around in unsigned
          // arithmetic. With widths from 16 in steps of 8, 176 fits as (176 - 16) % 8 is 0.
          if (w >= sw.min_width && w <= sw.max_width && h >= sw.min_height && h <= sw.max_height &&
              (w - sw.min_width) % stepW == 0 && (h - sw.min_height) % stepH == 0)
            types.push_back(makeType(desc.pixelformat, int(w), int(h)));
        }
        // A range is a single answer at index 0, so there is nothing more to ask for this format.
        break;
      }
    }
    return types;
  }

  bool setFormat(const MediaType& type) override {
    if (streaming_) return false;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = uint32_t(type.width);
    format.fmt.pix.height = uint32_t(type.height);
    format.fmt.pix.pixelformat = type.nativeFormat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (io_->ioctl(fd_, VIDIOC_S_FMT, &format) < 0) return false;
    // The driver may adjust the request; only the exact format is taken.
    if (format.fmt.pix.width != uint32_t(type.width) || format.fmt.pix.height != uint32_t(type.height) ||
        format.fmt.pix.pixelformat != type.nativeFormat)
      return false;
    width_ = type.width;
    height_ = type.height;
    pixelFormat_ = type.nativeFormat;
    if (type.avgTimePerFrame > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // avgTimePerFrame counts 100 ns units, so the fraction is that value over 10,000,000: 333333
      // asks for about 30 pictures a second.
      parm.parm.capture.timeperframe.numerator = uint32_t(type.avgTimePerFrame);
      parm.parm.capture.timeperframe.denominator = 10'000'000;
      io_->ioctl(fd_, VIDIOC_S_PARM, &parm);  // a camera without frame-rate control still streams
    }
    // May give null for a format that can't be converted. The format still counts as set;
    // canConvert then reports false and startStreaming refuses.
    converter_ = PictureConverter::create(pixelFormat_, width_, height_);
    return true;
  }

  bool canConvert() const override { return converter_ != nullptr; }

  // Requests buffers, maps and queues them, then starts the stream. A failure inside the loop or
  // at the start goes through fail(), which undoes the mappings made so far.
  bool startStreaming() override {
    if (streaming_) return true;
    if (!converter_) return false;
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (io_->ioctl(fd_, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) return false;
    for (uint32_t i = 0; i < request.count && i < 32; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      // Fills in the length and offset that the mapping needs.
      if (io_->ioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) return fail();
      void* address = io_->mmap(fd_, buffer.length, off_t(buffer.m.offset));
      if (!address) return fail();
      // Pushed in index order, so a position in mapped_ equals the driver's buffer index, which
      // readPicture relies on.
      mapped_.push_back({address, buffer.length});
      // The driver can fill just the buffers it has been given, so they are queued before the
      // stream starts.
      if (io_->ioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return fail();
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io_->ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return fail();
    streaming_ = true;
    return true;
  }

  // Takes one filled buffer, converts it into out and gives the buffer back. Timeout means no
  // usable picture this time and the caller may try again; Failed means the device gave an error.
  ReadResult readPicture(Picture& out, int timeoutMs) override {
    const int ready = io_->poll(fd_, timeoutMs);
    if (ready == 0) return ReadResult::Timeout;
    // An interrupted wait is no device error, so it counts as a timeout.
    if (ready < 0) return errno == EINTR ? ReadResult::Timeout : ReadResult::Failed;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (io_->ioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) return errno == EAGAIN ? ReadResult::Timeout : ReadResult::Failed;
    bool converted = false;
    // The index comes from the driver and is checked before use; a buffer flagged as faulty isn't
    // converted.
    if (buffer.index < mapped_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
      const auto& map = mapped_[buffer.index];
      converted = converter_->convert(static_cast<const uint8_t*>(map.address),
                                      std::min<std::size_t>(buffer.bytesused, map.length), out);
      out.timeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    }
    // Comes after the conversion, since the driver may overwrite the buffer from here on. Damaged
    // pictures go back too; keeping them would leave the driver without buffers after a few.
    if (io_->ioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return ReadResult::Failed;
    // A damaged picture is skipped, not delivered half-converted.
    return converted ? ReadResult::Picture : ReadResult::Timeout;
  }

  // Can be called in any state, also twice. The stream stops before the buffers are unmapped, so
  // the driver isn't still filling them.
  void stopStreaming() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      io_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    release();
  }

  std::vector<DeviceControl> controls() override {
    std::vector<DeviceControl> list;
    v4l2_queryctrl query{};
    // With this flag the driver returns the next control above the given id, so the walk works
    // without knowing the ids.
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    for (int guard = 0; guard < 256 && io_->ioctl(fd_, VIDIOC_QUERYCTRL, &query) == 0; ++guard) {
      // Keeps controls with a plain number as value; buttons, for example, have none to show.
      if (!(query.flags & V4L2_CTRL_FLAG_DISABLED) &&
          (query.type == V4L2_CTRL_TYPE_INTEGER || query.type == V4L2_CTRL_TYPE_BOOLEAN ||
           query.type == V4L2_CTRL_TYPE_MENU)) {
        DeviceControl control;
        control.id = query.id;
        control.name = fixedText(query.name, sizeof query.name);
        control.minimum = query.minimum;
        control.maximum = query.maximum;
        control.step = query.step;
        control.defaultValue = query.default_value;
        v4l2_control value{query.id, 0};
        // A control that can't be read shows its default.
        control.value = io_->ioctl(fd_, VIDIOC_G_CTRL, &value) == 0 ? value.value : query.default_value;
        list.push_back(control);
      }
      // The driver replaced the id with that of the control it found, so the flag has to be set
      // again to move on.
      query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return list;
  }

  // Does no range check of its own; the result is false when the driver refuses the value.
  bool setControl(uint32_t id, int32_t value) override {
    v4l2_control control{id, value};
    return io_->ioctl(fd_, VIDIOC_S_CTRL, &control) == 0;
  }

private:
  // The length is kept because munmap needs it again.
  struct Mapping {
    void* address;
    std::size_t length;
  };

  MediaType makeType(uint32_t pixelFormat, int width, int height) {
    MediaType type;
    describeFormat(pixelFormat, type);
    type.width = width;
    type.height = height;
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat;
    interval.width = uint32_t(width);
    interval.height = uint32_t(height);
    // Takes the first interval the driver lists. For a range of intervals, or none,
    // avgTimePerFrame keeps its initial value.
    if (io_->ioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0 && interval.type == V4L2_FRMIVAL_TYPE_DISCRETE &&
        interval.discrete.denominator > 0)
      type.avgTimePerFrame = int64_t(interval.discrete.numerator) * 10'000'000 / interval.discrete.denominator;
    return type;
  }

  bool fail() {
    release();
    return false;
  }

  // Unmaps first and then asks for 0 buffers, which frees them in the driver; a driver may refuse
  // that while they are still mapped. With nothing mapped it does nothing, so repeated calls do no
  // harm.
  void release() {
    for (const auto& map : mapped_) io_->munmap(map.address, map.length);
    if (!mapped_.empty()) {
      v4l2_requestbuffers request{};
      request.count = 0;
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      io_->ioctl(fd_, VIDIOC_REQBUFS, &request);
    }
    mapped_.clear();
  }

  // Shared with the backend, so an open source keeps working after the backend is gone.
  std::shared_ptr<V4l2Io> io_;
  int fd_;
  int width_ = 0, height_ = 0;
  uint32_t pixelFormat_ = 0;
  bool streaming_ = false;
  std::vector<Mapping> mapped_;
  // Null until setFormat has found a converter for the format.
  std::unique_ptr<PictureConverter> converter_;
};

// Finds cameras and opens them, with all device access going through the V4l2Io it was given.
class V4l2Backend : public Backend {
public:
  explicit V4l2Backend(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

  std::vector<DeviceInfo> enumerate() override {
    std::vector<DeviceInfo> devices;
    for (const auto& path : io_->deviceNodes()) {
      const int fd = io_->open(path);
      // A node that can't be opened, for lack of rights for example, is left out and the search
      // goes on.
      if (fd < 0) continue;
      v4l2_capability cap{};
      if (io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && isCaptureNode(cap))
        devices.push_back({fixedText(cap.card, sizeof cap.card), kMonikerPrefix + path});
      // Reached for accepted and rejected nodes alike; open() later opens the device anew by its
      // path.
      io_->close(fd);
    }
    return devices;
  }

  std::unique_ptr<CaptureSource> open(const std::string& moniker) override {
    if (moniker.rfind(kMonikerPrefix, 0) != 0) return nullptr;
    const std::string path = moniker.substr(std::strlen(kMonikerPrefix));
    const int fd = io_->open(path);
    if (fd < 0) return nullptr;
    v4l2_capability cap{};
    // Checked again here, because a moniker need not come from enumerate() and may name a node
    // that can't capture.
    if (io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0 || !isCaptureNode(cap)) {
      io_->close(fd);
      return nullptr;
    }
    // The source takes over the descriptor and closes it in its destructor.
    return std::make_unique<V4l2Source>(io_, fd);
  }

private:
  std::shared_ptr<V4l2Io> io_;
};

}  // namespace

std::shared_ptr<V4l2Io> systemV4l2Io() { return std::make_shared<SystemV4l2Io>(); }
// Lets the caller choose the device access, so recorded answers can take the kernel's place.
std::shared_ptr<Backend> makeV4l2Backend(std::shared_ptr<V4l2Io> io) {
  return std::make_shared<V4l2Backend>(std::move(io));
}
std::shared_ptr<Backend> makeV4l2Backend() { return makeV4l2Backend(systemV4l2Io()); }

}  // namespace velmo::capture
