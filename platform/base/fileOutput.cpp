#include "platform/base/fileOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

namespace velmo::base {

namespace {

// "cannot create <path>: <reason>", "cannot write <path>: <reason>".
void setError(std::string* error, const char* step, const std::string& path, const std::string& reason) {
  if (error) *error = std::string("cannot ") + step + " " + path + ": " + reason;
}

std::string reasonOf(int code) {
  // O_NOFOLLOW answers ELOOP for a link in the last place.
  if (code == ELOOP) return "it is a symbolic link";
  return std::strerror(code);
}

// The open itself never blocks (O_NONBLOCK: a FIFO without a reader fails, one with a reader is
// refused below); writes to the regular file then block as usual.
int openChecked(const std::string& path, int flags, mode_t mode, std::string* error) {
  ignoreFileSizeSignal();
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    setError(error, "create", path, reasonOf(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, "create", path, "it is not a regular file");
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    setError(error, "create", path, reasonOf(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ignoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGXFSZ, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

int openFileForWriting(const std::string& path, std::string* error) {
  const int fd = openChecked(path, O_RDWR | O_CREAT, 0666, error);
  // Emptied only once it is known to be a regular file.
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    setError(error, "create", path, reasonOf(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAllTo(int fd, const void* data, std::size_t size, const std::string& path, std::string* error,
                std::size_t* stored) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setError(error, "write", path, n < 0 ? reasonOf(errno) : std::string("nothing could be written"));
      ok = false;
      break;
    }
    done += std::size_t(n);
  }
  if (stored) *stored = done;
  return ok;
}

bool replaceFileWhole(const std::string& path, const void* data, std::size_t size, std::string* error) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    setError(error, "create", path, "it is a symbolic link");
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    setError(error, "create", path, "it is not a regular file");
    return false;
  }
  // A new file of our own beside the target: O_EXCL creates a regular file or fails, a link
  // included, so the checks of openChecked have nothing to refuse.
  ignoreFileSizeSignal();
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folderOf(path) + "/." + nameOf(path) + ".part-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(random() & 0xFFFFFF);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      setError(error, "create", path, reasonOf(errno));
      return false;
    }
  }
  if (fd < 0) {
    setError(error, "create", path, "no temporary file could be made beside it");
    return false;
  }
  // A file that is replaced keeps its permissions (when that fails, the new one has the default).
  if (exists) static_cast<void>(::fchmod(fd, st.st_mode & 07777));
  bool ok = writeAllTo(fd, data, size, path, error);
  if (::close(fd) != 0 && ok) {
    setError(error, "write", path, reasonOf(errno));
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    setError(error, "create", path, reasonOf(errno));
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace velmo::base
