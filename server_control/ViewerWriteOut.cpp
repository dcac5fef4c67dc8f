/*
 * Copies the viewer program embedded in the library into an executable file in the runtime folder.
 * WriteOutViewerProgram looks the bytes up, has them extracted, and turns a failure into the close
 * request and a false result.
 */
#include "server_control/ViewerWriteOut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/desktop/runtimeFolder.h"

// Placed by the resource object of the library (see CMakeLists.txt).
extern "C" const uint8_t velmo_resource_CLIENT_start[];
extern "C" const uint8_t velmo_resource_CLIENT_end[];

namespace velmo::server_control {

std::span<const uint8_t> FindResource(const char* name) {
  // The size is the distance between the two linker symbols.
  if (std::strcmp(name, "CLIENT") == 0)
    return {velmo_resource_CLIENT_start, std::size_t(velmo_resource_CLIENT_end - velmo_resource_CLIENT_start)};
  return {};
}

void ExtractResourceToFile(const char* resourceName, const std::filesystem::path& file) {
  const auto bytes = FindResource(resourceName);
  if (bytes.empty()) throw std::system_error(ENOENT, std::generic_category(), std::string("no resource ") + resourceName);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  auto fail = [&](int code) {
    ::close(fd);
    throw std::system_error(code, std::generic_category(), file.string());
  };
  // Examined through the descriptor, so the checks apply to the very file that was opened.
  // Anything but a regular file of the effective user is refused with EPERM.
  struct stat info{};
  if (fstat(fd, &info) < 0) fail(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) fail(EPERM);
  // open applies its mode only to a file it creates, so an existing one gets 0700 here.
  if (fchmod(fd, 0700) < 0) fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += std::size_t(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) < 0) throw std::system_error(errno, std::generic_category(), file.string());
}

std::filesystem::path ViewerProgramPath() { return desktop::runtimeFolder() / "tessaro"; }

bool WriteOutViewerProgram(const std::function<void()>& sendClose) {
  // A library built without the viewer has nothing to write.
  if (FindResource("CLIENT").empty()) return false;
  try {
    ExtractResourceToFile("CLIENT", ViewerProgramPath());
    return true;
  } catch (const std::exception&) {
    if (sendClose) sendClose();
    return false;
  }
}

}  // namespace velmo::server_control
