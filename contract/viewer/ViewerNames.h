#pragma once
// The names other programs find the viewer by: its program file and its main window's class.

namespace velmo::viewer {

inline constexpr const char* kViewerProgramName = "tessaro";
inline constexpr const char* kMainWindowClass = "tfrmmain";

}  // namespace velmo::viewer
