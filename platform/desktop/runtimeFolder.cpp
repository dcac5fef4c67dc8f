/*
 * Works out a per-user folder from the environment, creates it when needed and refuses it unless
 * it passes each check. runtimeFolder returns the path only after ensurePrivateFolder has accepted
 * it, and a folder made a moment ago goes through the same checks as an old one. A failed check or
 * system call is thrown with the folder's path in its message.
 */
#include "platform/desktop/runtimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::desktop {

namespace {

std::string describe(const std::filesystem::path& folder, const std::string& what) {
  return "runtime folder " + folder.string() + ": " + what;
}

}  // namespace

std::filesystem::path runtimeFolderPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset.
  if (xdg && *xdg) return std::filesystem::path(xdg) / "velmo";
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp && *tmp) ? tmp : "/tmp";
  return base / ("velmo-" + std::to_string(geteuid()));
}

void ensurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder must be usable by its owner.
    if (::chmod(folder.c_str(), 0700) != 0) throw RuntimeFolderError(describe(folder, std::strerror(errno)));
  } else if (errno != EEXIST) {
    throw RuntimeFolderError(describe(folder, std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a link to a private folder fails the next test.
  if (::lstat(folder.c_str(), &st) != 0) throw RuntimeFolderError(describe(folder, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) throw RuntimeFolderError(describe(folder, "not a folder"));
  if (st.st_uid != geteuid()) throw RuntimeFolderError(describe(folder, "owned by another user"));
  // The mask also covers the setuid, setgid and sticky bits, so 01700 is refused.
  if ((st.st_mode & 07777) != 0700) throw RuntimeFolderError(describe(folder, "mode is not 0700"));
}

std::filesystem::path runtimeFolder() {
  std::filesystem::path folder = runtimeFolderPath();
  ensurePrivateFolder(folder);
  return folder;
}

}  // namespace velmo::desktop
