/*
 * Saves the preview's latest picture to a file whose extension selects the format. The name is
 * checked first, then the graph, and both refusals are logged and return false; once past them, a
 * missing picture or a failed save throws instead.
 */
#include "server_control/FrameSnapshot.h"

#include <cctype>
#include <stdexcept>

#include "platform/capture/capture.h"
#include "platform/image/imageFiles.h"
#include "server_control/ServerServices.h"

namespace velmo::server_control {

std::string UpperCaseExtension(const std::string& filename) {
  const std::size_t dot = filename.find_last_of('.');
  const std::size_t slash = filename.find_last_of('/');
  // A dot before the last slash belongs to a folder: "shots.d/cam" has no extension, while
  // "shots.d/cam.jpg" gives ".JPG".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = filename.substr(dot);
  // The cast matters for bytes above 127: where char is signed they are negative, and toupper is
  // undefined for such values.
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

bool CaptureSingleFrame(capture::CaptureGraph& graph, const std::string& filename) {
  const std::string ext = UpperCaseExtension(filename);
  const bool jpeg = ext == ".JPEG" || ext == ".JPG";
  if (!jpeg && ext != ".BMP") {
    LogRefusal("zolCaptureSingleFrame",
               "no snapshot to " + filename + ": only .jpg, .jpeg and .bmp files are written");
    return false;
  }
  if (!graph.active()) {
    LogRefusal("zolCaptureSingleFrame",
               "no snapshot to " + filename + ": the preview is not running (zolStartCamPreview)");
    return false;
  }
  auto fail = [](const std::string& cause) { throw std::runtime_error("Unable to capture frame : " + cause); };
  // One whole picture: the preview hands out a copy taken under its lock.
  const capture::Picture latest = graph.preview().current();
  // The conversion below reads from a bare pointer, so the buffer must hold the whole picture
  // first: 640 x 480 needs 921,600 bytes.
  if (latest.width <= 0 || latest.height <= 0 ||
      latest.bgr.size() < std::size_t(latest.width) * std::size_t(latest.height) * 3)
    fail("no picture available");
  image::Bitmap picture;
  image::fromBottomUpBgr(latest.bgr.data(), latest.width, latest.height, picture);
  std::string error;
  const bool saved = jpeg ? image::saveJpegFile(picture, filename, image::kDefaultJpegQuality, &error)
                          : image::saveBmpFile(picture, filename, &error);
  if (!saved) fail(error);
  return true;
}

}  // namespace velmo::server_control
