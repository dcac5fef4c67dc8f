#include "tests/support/tempFolder.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace velmo::test_support {

TempFolder::TempFolder(const std::string& prefix) {
  const std::string base = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (::mkdtemp(name.data())) path_ = name.data();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

TempRuntimeFolder::TempRuntimeFolder(const std::string& prefix) : TempFolder(prefix) {
  ::setenv("XDG_RUNTIME_DIR", path().c_str(), 1);
}

PrivateFolders::PrivateFolders(const std::string& prefix) : folder_(prefix) {
  namespace fs = std::filesystem;
  fs::create_directories(runtimeFolder());
  fs::permissions(runtimeFolder(), fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtimeFolder().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", root().c_str(), 1);
  ::setenv("VELMO_REGISTRY", (root() / "registry").c_str(), 1);
}

}  // namespace velmo::test_support
