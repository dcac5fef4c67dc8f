#pragma once
// A private runtime folder for one test: XDG_RUNTIME_DIR points at a fresh temp folder.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmo::desktop::testing {

class TempRuntime {
public:
  TempRuntime() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  ~TempRuntime() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder() const { return root_ / "velmo"; }

private:
  std::filesystem::path root_;
};

}  // namespace velmo::desktop::testing
