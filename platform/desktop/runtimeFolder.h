#pragma once
// The per-user runtime folder: $XDG_RUNTIME_DIR/velmo, else ${TMPDIR:-/tmp}/velmo-<uid>. It holds the
// window registry and the endpoints, so it is used only when it is a real folder of this user that
// nobody else can enter.

#include <filesystem>
#include <stdexcept>

namespace velmo::desktop {

class RuntimeFolderError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The folder's path from the environment (not created, not checked).
std::filesystem::path runtimeFolderPath();

// Creates the folder (mode 0700) when it is missing and checks it: a folder, not a link, owned by the
// effective uid, mode exactly 0700. Throws RuntimeFolderError otherwise.
std::filesystem::path runtimeFolder();

// The same checks on a given path.
void ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace velmo::desktop
