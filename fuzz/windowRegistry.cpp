// The entry files of the window registry, as a search reads every entry of the runtime
// folder (another process of the user may have written anything there).
// Input: the entry file.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop/windowRegistry.h"

using namespace velmo::desktop;

namespace {

// A folder of this process for the entry, removed at exit.
const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string name = (std::filesystem::temp_directory_path() / "velmo-fuzz-registry-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder()); });
    return std::filesystem::path(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto entry = folder() / "0000000000000001.w";
  {
    std::ofstream file(entry, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto registry = WindowRegistry::forFolder(folder());
  for (const auto& e : registry->entries(false)) {
    if (e.handle != 1) __builtin_trap();
    sameTextIgnoringCase(e.className, e.title);
  }
  registry->findAll("tfrmmain", nullptr, false);
  std::filesystem::remove(entry);
  return 0;
}
