#pragma once
// Folders of a test's own under the temporary folder, each removed with what it holds when the
// object goes: a plain one, one that is the runtime folder, and the three private folders of a
// test that makes windows and registers controls.

#include <filesystem>
#include <string>

namespace velmo::test_support {

// A fresh folder (mkdtemp), named prefix-XXXXXX; path() is empty when none could be made.
class TempFolder {
public:
  explicit TempFolder(const std::string& prefix = "velmo-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A fresh folder that XDG_RUNTIME_DIR names, so that the test's windows do not mix with those of
// tests running beside it.
class TempRuntimeFolder : public TempFolder {
public:
  explicit TempRuntimeFolder(const std::string& prefix = "velmo-run");
};

// A test's own runtime folder (root()/run), configuration folder (root()) and registry store
// (root()/registry), named by XDG_RUNTIME_DIR, XDG_CONFIG_HOME and VELMO_REGISTRY.
class PrivateFolders {
public:
  explicit PrivateFolders(const std::string& prefix);
  std::filesystem::path root() const { return folder_.path(); }
  std::filesystem::path runtimeFolder() const { return root() / "run"; }

private:
  TempFolder folder_;
};

}  // namespace velmo::test_support
