#pragma once
// The viewer program carried in a control library as its raw-data resource "CLIENT", and its
// writing out into the runtime folder, where the control starts it from.

#include <filesystem>
#include <functional>

namespace velmo::viewer {

inline constexpr const char* kViewerResourceName = "CLIENT";

// The viewer program's path: the runtime folder's "tessaro".
std::filesystem::path ViewerProgramPath();

// Writes the viewer out (nothing when the file holds it already; a running viewer keeps its old
// file); when that fails, calls sendClose, which tells every running viewer to close. True when
// the file holds the viewer; false without calling sendClose when the library carries no viewer.
bool WriteOutViewerProgram(const std::function<void()>& sendClose);

}  // namespace velmo::viewer
