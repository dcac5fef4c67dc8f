#pragma once
// Raw-data resources of a module: named byte blocks carried in the module itself, found by name
// and written out to files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace velmo::resources {

struct Resource {
  std::string_view name;
  std::span<const uint8_t> bytes;
};
// The resources one module carries, as its resource object lists them.
using ResourceTable = std::span<const Resource>;

// The bytes of the named resource; empty when the table has none of that name.
std::span<const uint8_t> FindResource(ResourceTable table, std::string_view name);

// Puts the named resource at file, mode 0700: nothing is written when the file holds those bytes
// already; otherwise a new file beside it is renamed over it, so that a program still running
// from the old file keeps it. A link at the path, or a file of another user, is refused. Throws
// std::system_error (ENOENT for a resource that is not there or empty).
void ExtractResourceToFile(ResourceTable table, std::string_view name, const std::filesystem::path& file);

}  // namespace velmo::resources
