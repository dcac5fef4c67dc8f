#pragma once
// A test's own runtime folder, configuration folder and registry store, so that its windows and
// registrations do not mix with those of tests running beside it. Removed when it goes.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmo::tests {

class PrivateFolders {
public:
  explicit PrivateFolders(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ::setenv("VELMO_REGISTRY", (root_ / "registry").c_str(), 1);
  }
  ~PrivateFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtimeFolder() const { return root_ / "run"; }

private:
  std::filesystem::path root_;
};

}  // namespace velmo::tests
