#include "platform/resources/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velmo::resources {

std::span<const uint8_t> FindResource(ResourceTable table, std::string_view name) {
  for (const auto& resource : table) {
    if (resource.name == name) return resource.bytes;
  }
  return {};
}

void ExtractResourceToFile(ResourceTable table, std::string_view name, const std::filesystem::path& file) {
  const auto bytes = FindResource(table, name);
  if (bytes.empty()) throw std::system_error(ENOENT, std::generic_category(), "no resource " + std::string(name));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  auto fail = [&](int code) {
    ::close(fd);
    throw std::system_error(code, std::generic_category(), file.string());
  };
  struct stat info{};
  if (fstat(fd, &info) < 0) fail(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) fail(EPERM);
  if (fchmod(fd, 0700) < 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += std::size_t(n);
  }
  if (::close(fd) < 0) throw std::system_error(errno, std::generic_category(), file.string());
}

}  // namespace velmo::resources
