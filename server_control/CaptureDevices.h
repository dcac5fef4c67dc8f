#pragma once
// The camera side of the server control: the capture device list, the size lists of the
// selected device, the preview start that opens the session listener and runs the graph,
// stop and restart.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/capture.h"

namespace velmo::server_control {

class FramePath;
class SessionServer;

// The names joined by ","; a name holding a blank, a control character, a comma or a double
// quote (or an empty one) is enclosed in double quotes with inner quotes doubled.
std::string CommaText(const std::vector<std::string>& names);

// The format's name: what follows "VideoInfo" in its description, when the description cuts
// into exactly two fields there; else empty.
std::string FormatNameOf(const std::string& description);

// True when the name carries one of the supported sizes "160X120", "176X144", "320X240" as a
// whole size token (upper-cased; "1160X1200" carries none).
bool HasSupportedSize(const std::string& formatName);

class CaptureDevices {
public:
  CaptureDevices(capture::CaptureGraph& graph, SessionServer& server, FramePath& framePath);

  // Fills captureDeviceNames once; the count.
  int EnumerateVideoDevices();

  int32_t zolGetVideoCaptureDeviceCount() const { return int32_t(captureDeviceNames_.size()); }
  // Throws std::out_of_range outside the list.
  std::string zolGetVideoCaptureDeviceName(int32_t index) const;
  std::string zolGetDeviceList() const { return CommaText(captureDeviceNames_); }
  // Throws std::runtime_error with "Error selecting video device" and the device list.
  bool zolSelectVideoDevice(int32_t index);
  int32_t zolGetVideoSizeCount() const { return int32_t(videoSizeNames_.size()); }
  // Empty above the last entry; throws std::out_of_range for a negative index.
  std::string zolGetVideoSizeName(int32_t index) const;
  // Throws net::SocketError when the listener cannot open, capture::CaptureError without a
  // device, std::out_of_range for a size index outside the list.
  bool zolStartCamPreview(int32_t videosize, bool stream, int32_t videoport);
  bool zolStopCamPreview();
  void zolRestartFiltergraph();

  const std::vector<std::string>& videoSizeEntries() const { return videoSizeEntries_; }

private:
  capture::CaptureGraph& graph_;
  SessionServer& server_;
  FramePath& framePath_;
  std::vector<std::string> captureDeviceNames_;
  capture::DeviceEnumerator captureDeviceEnum_;
  std::vector<capture::MediaType> captureMediaTypes_;
  std::vector<std::string> videoSizeNames_;
  std::vector<std::string> videoSizeEntries_;
};

}  // namespace velmo::server_control
