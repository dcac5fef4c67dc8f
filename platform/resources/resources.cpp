/*
 * Looks up byte blocks by name and installs one as a program that its owner alone may run.
 * Extraction checks the resource, then the path, then whether the file is already right; otherwise
 * it fills a temporary file, closes it and renames it. The target keeps its old content until the
 * rename, and a failure after the temporary file exists removes that file again.
 */
#include "platform/resources/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmo::resources {

std::span<const uint8_t> FindResource(ResourceTable table, std::string_view name) {
  // The first exact match wins, and case counts. The result is a view of the table's bytes, not a
  // copy.
  for (const auto& resource : table) {
    if (resource.name == name) return resource.bytes;
  }
  return {};
}

namespace {

// True when file is a regular file of ours that holds exactly these bytes and may be run.
bool holdsAlready(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Cheap checks come first. A file with the right bytes but mode 0600 counts as different and is
  // replaced.
  bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
              (info.st_mode & 0777) == 0700 && std::size_t(info.st_size) == bytes.size();
  std::array<uint8_t, 65536> chunk;
  for (std::size_t done = 0; same && done < bytes.size();) {
    // A block of 150000 bytes is compared in reads of at most 65536, 65536 and 18928. A read of 0
    // means the file has become shorter, which ends the loop as different.
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    same = n > 0 && std::memcmp(chunk.data(), bytes.data() + done, std::size_t(n)) == 0;
    done += n > 0 ? std::size_t(n) : 0;
  }
  ::close(fd);
  return same;
}

// Refuses a link at the path, or anything there that is not a regular file of ours.
void refuseForeign(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) < 0) {
    // A missing file is fine. A missing folder also passes here and is reported when the temporary
    // file cannot be made.
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  if (S_ISLNK(info.st_mode)) throw std::system_error(ELOOP, std::generic_category(), file.string());
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid())
    throw std::system_error(EPERM, std::generic_category(), file.string());
}

}  // namespace

void ExtractResourceToFile(ResourceTable table, std::string_view name, const std::filesystem::path& file) {
  const auto bytes = FindResource(table, name);
  if (bytes.empty()) throw std::system_error(ENOENT, std::generic_category(), "no resource " + std::string(name));
  refuseForeign(file);
  if (holdsAlready(file, bytes)) return;
  // A new file renamed over the old one: a program still running from the old file keeps it.
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), file.string());
  };
  // mkostemp creates the file with 0600. The mode is set before the rename, so the final name
  // never leads to a new file that cannot be run.
  if (fchmod(fd, 0700) < 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // A write may take less than asked; the next round continues from there.
    done += std::size_t(n);
  }
  // Closing can report a late write error. The fail helper is not used, as it would close the
  // descriptor again.
  if (::close(fd) < 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), file.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) < 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), file.string());
  }
}

}  // namespace velmo::resources
