#include "embedded_viewer/EmbeddedViewer.h"

#include <array>
#include <cstdint>
#include <exception>

#include "contract/viewer/ViewerNames.h"
#include "platform/desktop/runtimeFolder.h"
#include "platform/resources/resources.h"

// Placed by the resource object beside this file (EmbeddedViewerProgram.cpp).
extern "C" const uint8_t velmo_resource_CLIENT_start[];
extern "C" const uint8_t velmo_resource_CLIENT_end[];

namespace velmo::viewer {

namespace {

resources::ResourceTable libraryResources() {
  static const std::array<resources::Resource, 1> table{{
      {kViewerResourceName,
       {velmo_resource_CLIENT_start, std::size_t(velmo_resource_CLIENT_end - velmo_resource_CLIENT_start)}},
  }};
  return table;
}

}  // namespace

std::filesystem::path ViewerProgramPath() { return desktop::runtimeFolder() / kViewerProgramName; }

bool WriteOutViewerProgram(const std::function<void()>& sendClose) {
  const auto table = libraryResources();
  // A library built without the viewer has nothing to write.
  if (resources::FindResource(table, kViewerResourceName).empty()) return false;
  try {
    resources::ExtractResourceToFile(table, kViewerResourceName, ViewerProgramPath());
    return true;
  } catch (const std::exception&) {
    if (sendClose) sendClose();
    return false;
  }
}

}  // namespace velmo::viewer
