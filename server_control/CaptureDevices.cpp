#include "server_control/CaptureDevices.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "components/Brkapart.h"
#include "server_control/FramePath.h"
#include "server_control/ServerServices.h"
#include "server_control/SessionServer.h"

namespace velmo::server_control {

namespace {

constexpr const char* kSupportedSizes[] = {"160X120", "176X144", "320X240"};

std::vector<std::string> fieldsOf(const std::string& text, const std::string& separator) {
  components::TBrkApart splitter;
  splitter.BaseString = text;
  splitter.BreakString = separator;
  splitter.BreakApart();
  return splitter.StringList();
}

// Where to look when there is no camera.
std::string noCameraHint(std::size_t cameras) {
  return cameras > 0 ? "" : "; no camera is listed (VELMO_TEST_CAMERA=1 lists the test-pattern camera)";
}

std::out_of_range indexError(int32_t index) {
  return std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

// An empty list gives an empty text, while a list of one empty name gives a pair of quotes, so the
// two stay apart. The names Cam, USB Cam and a"b become Cam,"USB Cam","a""b".
std::string CommaText(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ',';
    const std::string& name = names[i];
    // The cast matters: where char is signed, the non-ASCII bytes of a UTF-8 name are negative and
    // would count as control characters.
    const bool quote = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                         return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"';
                       });
    if (!quote) {
      text += name;
      continue;
    }
    text += '"';
    for (char c : name) {
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

std::string FormatNameOf(const std::string& description) {
  const auto fields = fieldsOf(description, "VideoInfo");
  return fields.size() == 2 ? fields[1] : std::string();
}

bool HasSupportedSize(const std::string& formatName) {
  std::string upper = formatName;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string token;
  auto matches = [&] {
    for (const char* size : kSupportedSizes)
      if (token == size) return true;
    return false;
  };
  // The added blank ends the last token, so a size at the very end of the name is compared too.
  // "RGB 320x240" gives a match, but "320x240x24" stays one token and gives none.
  for (char c : upper + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      token += c;
      continue;
    }
    if (matches()) return true;
    token.clear();
  }
  return false;
}

CaptureDevices::CaptureDevices(capture::CaptureGraph& graph, SessionServer& server, FramePath& framePath)
    : graph_(graph), server_(server), framePath_(framePath) {}

int CaptureDevices::EnumerateVideoDevices() {
  captureDeviceNames_.clear();
  captureDeviceEnum_.refresh();
  for (const auto& device : captureDeviceEnum_.devices()) captureDeviceNames_.push_back(device.friendlyName);
  return int(captureDeviceNames_.size());
}

std::string CaptureDevices::zolGetVideoCaptureDeviceName(int32_t index) const {
  if (index < 0 || std::size_t(index) >= captureDeviceNames_.size()) throw indexError(index);
  return captureDeviceNames_[std::size_t(index)];
}

bool CaptureDevices::zolSelectVideoDevice(int32_t index) {
  graph_.clear();
  graph_.deactivate();
  captureDeviceEnum_.refresh();
  if (index == -1) {
    LogRefusal("zolSelectVideoDevice", "-1 selects no device");
    return false;
  }
  try {
    const auto& devices = captureDeviceEnum_.devices();
    graph_.setDeviceMoniker(index >= 0 && std::size_t(index) < devices.size() ? devices[std::size_t(index)].moniker
                                                                              : std::string());
    graph_.activate();
    videoSizeNames_.clear();
    videoSizeEntries_.clear();
    if (graph_.pinCount() > 0) {
      captureMediaTypes_ = graph_.firstPinMediaTypes();
      for (std::size_t i = 0; i < captureMediaTypes_.size(); ++i) {
        const std::string name = FormatNameOf(capture::describeMediaType(captureMediaTypes_[i]));
        if (name.empty() || !HasSupportedSize(name)) continue;
        videoSizeNames_.push_back(name);
        videoSizeEntries_.push_back(name + "(i)" + std::to_string(i));
      }
    }
    graph_.deactivate();
    return true;
  } catch (const std::exception& e) {
    LogRefusal("zolSelectVideoDevice", "device " + std::to_string(index) + ": " + e.what() +
                                           noCameraHint(captureDeviceEnum_.devices().size()));
    throw std::runtime_error("Error selecting video device\r\nAvailable devices :" + zolGetDeviceList());
  }
}

std::string CaptureDevices::zolGetVideoSizeName(int32_t index) const {
  if (index < 0) throw indexError(index);
  return std::size_t(index) < videoSizeNames_.size() ? videoSizeNames_[std::size_t(index)] : std::string();
}

bool CaptureDevices::zolStartCamPreview(int32_t videosize, bool stream, int32_t videoport) {
  if (stream) {
    server_.open(videoport);
  } else {
    server_.close();
  }
  if (framePath_.audioOnly() || videosize == -1) return true;
  if (graph_.active()) graph_.deactivate();
  try {
    graph_.activate();
  } catch (const capture::CaptureError& e) {
    // The host learns of it from the error text; say there which call selects a device.
    throw capture::CaptureError(std::string(e.what()) + " (zolSelectVideoDevice selects one" +
                                noCameraHint(captureDeviceEnum_.devices().size()) + ")");
  }
  if (graph_.pinCount() == 0) {
    LogRefusal("zolStartCamPreview", "the capture device offers no picture");
    return false;
  }
  if (videoSizeNames_.empty()) {
    LogRefusal("zolStartCamPreview", "the device offers none of the sizes 160x120, 176x144 and 320x240");
    return false;
  }
  if (videosize < 0 || std::size_t(videosize) >= videoSizeEntries_.size()) throw indexError(videosize);
  const auto fields = fieldsOf(videoSizeEntries_[std::size_t(videosize)], "(i)");
  const std::size_t k = fields.size() == 2 ? std::size_t(std::stoul(fields[1])) : captureMediaTypes_.size();
  if (k >= captureMediaTypes_.size()) throw indexError(int32_t(k));
  // A format the device refuses, or one that cannot reach the grabber, runs nothing.
  if (!graph_.setFormat(captureMediaTypes_[k])) {
    LogRefusal("zolStartCamPreview", "the device refuses the format " + videoSizeNames_[std::size_t(videosize)]);
    return false;
  }
  if (!graph_.renderPreviewStream()) {
    LogRefusal("zolStartCamPreview", "the camera's pictures cannot reach the preview");
    return false;
  }
  if (graph_.running()) graph_.stop();
  if (graph_.run()) return true;
  LogRefusal("zolStartCamPreview", "the capture graph does not run");
  return false;
}

bool CaptureDevices::zolStopCamPreview() {
  try {
    framePath_.setMotionDetecting(false);
    server_.close();
    graph_.stop();
    graph_.deactivate();
    return true;
  } catch (const std::exception& e) {
    LogRefusal("zolStopCamPreview", e.what());
    return false;
  }
}

// Runs the graph again as the last start built it, without choosing a format anew; an inactive
// graph is left alone.
void CaptureDevices::zolRestartFiltergraph() {
  if (!graph_.active()) return;
  graph_.stop();
  graph_.run();
}

}  // namespace velmo::server_control
