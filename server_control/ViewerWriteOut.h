#pragma once
// Writing the viewer program out of the library's resource "CLIENT" into the runtime folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace velmo::server_control {

// The bytes of the named raw-data resource of this library; empty when it has none.
std::span<const uint8_t> FindResource(const char* name);

// Copies the named resource into a newly created (or truncated) file of mode 0700; a link at
// the path is refused. Throws std::system_error.
void ExtractResourceToFile(const char* resourceName, const std::filesystem::path& file);

// The viewer program's path: the runtime folder's "tessaro".
std::filesystem::path ViewerProgramPath();

// Writes the viewer out; when that fails (a viewer started from the file still runs, for
// instance), calls sendClose, which tells every running viewer to close. True when written.
bool WriteOutViewerProgram(const std::function<void()>& sendClose);

}  // namespace velmo::server_control
