#pragma once
// zolCaptureSingleFrame's work: the grabber's latest picture saved as a JPEG (quality 90) or a
// Windows bitmap file, chosen by the file name's extension without regard to case.

#include <string>

namespace velmo::capture {
class CaptureGraph;
}

namespace velmo::server_control {

// The extension from the file name's last "." (not one of a folder), upper-cased; empty when
// there is none.
std::string UpperCaseExtension(const std::string& filename);

// False with nothing written when the graph is not active or the extension is neither .JPG,
// .JPEG nor .BMP. Any other failure throws std::runtime_error("Unable to capture frame : " +
// cause).
bool CaptureSingleFrame(capture::CaptureGraph& graph, const std::string& filename);

}  // namespace velmo::server_control
