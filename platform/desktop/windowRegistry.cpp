/*
 * Keeps the desktop's windows as small text files in a shared folder, one per handle, so that
 * processes can find each other's windows. Publishing or removing an entry raises a counter in a
 * memory-mapped file, and a lookup rescans the folder only when that counter differs from the one
 * its cached list was read under. Lookups copy the cached list, filter the copy and can then drop
 * entries whose owning process has ended, deleting their files too. An owner is recognised by pid
 * and start time together.
 */
#include "platform/desktop/windowRegistry.h"

#include "platform/desktop/runtimeFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velmo::desktop {

namespace {

constexpr const char* entrySuffix = ".w";
constexpr const char* endpointSuffix = ".s";
// In bytes. The same limit bounds the /proc stat text, which goes through the same reader.
constexpr size_t maxEntryFile = 64 * 1024;

std::string handleName(WindowHandle h) {
  // Sixteen hex digits and the terminating zero. The fixed width lets scan() tell entries by name
  // length and cut the handle out again.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Class names and titles are stored as hex so that a newline or a space in them cannot break the
// line format: "Hi" becomes 4869.
std::string toHex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts only what toHex writes: an even number of lowercase digits. Empty input gives an empty
// string, so an empty title survives the round trip.
std::optional<std::string> fromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// One "key value" a line.
std::string formatEntry(const WindowEntry& e) {
  std::string s = "velmo-window 1\n";
  s += "handle " + std::to_string(e.handle) + "\n";
  s += "pid " + std::to_string(e.pid) + "\n";
  s += "start " + std::to_string(e.ownerStart) + "\n";
  s += "created " + std::to_string(e.created) + "\n";
  s += "xid " + std::to_string(e.xid) + "\n";
  s += "class " + toHex(e.className) + "\n";
  s += "title " + toHex(e.title) + "\n";
  return s;
}

// Returns nothing unless the header comes first, every line ends in a newline and all seven fields
// are present. Unknown keys are skipped, and a repeated key takes its last value.
std::optional<WindowEntry> parseEntry(std::string_view text) {
  WindowEntry e;
  int seen = 0;
  bool header = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A last line without its newline means the text was cut short, so the whole entry is refused.
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!header) {
      if (line != "velmo-window 1") return std::nullopt;
      header = true;
      continue;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    // Decimal digits only, within 64 bits: anything else makes the entry malformed.
    auto number = [&](uint64_t& out) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit)) return false;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      return ec == std::errc() && end == value.data() + value.size();
    };
    uint64_t n = 0;
    // Tried on every line, but the result counts only for the numeric keys; class and title values
    // may fail here freely.
    const bool isNumber = number(n);
    if ((key == "handle" || key == "pid" || key == "start" || key == "created" || key == "xid") && !isNumber)
      return std::nullopt;
    if (key == "handle")
      e.handle = n, seen |= 1;
    else if (key == "pid") {
      // Checked before narrowing, since a larger number would turn into some other pid.
      if (n > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
      e.pid = static_cast<pid_t>(n), seen |= 2;
    } else if (key == "start")
      e.ownerStart = n, seen |= 4;
    else if (key == "created")
      e.created = n, seen |= 8;
    else if (key == "xid")
      e.xid = n, seen |= 16;
    else if (key == "class") {
      auto s = fromHex(value);
      if (!s) return std::nullopt;
      e.className = *s, seen |= 32;
    } else if (key == "title") {
      auto s = fromHex(value);
      if (!s) return std::nullopt;
      e.title = *s, seen |= 64;
    }
  }
  // Each field sets its own bit, 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127, so any other value means a
  // field is missing. Handle 0 is never accepted.
  if (seen != 127 || e.handle == 0) return std::nullopt;
  return e;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends at end of file, on a read error, or before the block that would pass the limit; what
    // was read so far is still returned.
    if (n <= 0 || out.size() + n > maxEntryFile) break;
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

bool writeWholeFile(const std::filesystem::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  // The result of close counts as well, because some file systems report a failed write only then.
  return ::close(fd) == 0 && done == text.size();
}

// Wall-clock time is comparable between processes, which the ordering by creation time relies on.
uint64_t nowNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
}

// The pid alone is not enough, as the system reuses pids; a new process with the same pid has
// another start time. Zero stands for unknown and never counts as alive.
bool ownerAlive(const WindowEntry& e) {
  return e.pid > 0 && e.ownerStart != 0 && processStartTime(e.pid) == e.ownerStart;
}

}  // namespace

// Folds ASCII letters only; bytes outside A to Z, such as those of UTF-8 accented letters, must
// match exactly.
bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Returns 0 when the process does not exist or its stat text cannot be read, which callers take as
// not running.
uint64_t processStartTime(pid_t pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // Field 22 (starttime), counted after the command name's closing parenthesis.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  // The command name is field 2 and may itself hold spaces and parentheses, hence the search from
  // the end. Each space after it opens the next field, so the twentieth space leads to field 22
  // and leaves i on its first digit.
  int field = 2;
  size_t i = 0;
  while (i < rest.size() && field < 22) {
    if (rest[i] == ' ') ++field;
    ++i;
  }
  uint64_t v = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') v = v * 10 + (rest[i++] - '0');
  return v;
}

std::shared_ptr<WindowRegistry> WindowRegistry::current() { return forFolder(runtimeFolder()); }

// Gives every user of the same path in this process one shared registry, and so one cache. The map
// holds weak pointers, so a registry closes with its last user and a later call builds a new one
// in the same slot.
std::shared_ptr<WindowRegistry> WindowRegistry::forFolder(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<WindowRegistry>> registries;
  std::lock_guard lock(mutex);
  auto& slot = registries[folder];
  if (auto r = slot.lock()) return r;
  auto r = std::make_shared<WindowRegistry>(folder);
  slot = r;
  return r;
}

WindowRegistry::WindowRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {
  ensurePrivateFolder(folder_);
  auto genPath = folder_ / "windows.gen";
  genFd_ = ::open(genPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (genFd_ < 0) throw RuntimeFolderError("window registry " + genPath.string() + ": " + std::strerror(errno));
  struct stat st {};
  // The file must hold 8 bytes before it is mapped, since touching a page beyond the end of a file
  // raises SIGBUS. Growing fills with zeros, and a counter already there is kept.
  if (::fstat(genFd_, &st) != 0 || (st.st_size < 8 && ::ftruncate(genFd_, 8) != 0)) {
    ::close(genFd_);
    throw RuntimeFolderError("window registry " + genPath.string() + ": " + std::strerror(errno));
  }
  void* p = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, genFd_, 0);
  if (p == MAP_FAILED) {
    ::close(genFd_);
    throw RuntimeFolderError("window registry " + genPath.string() + ": " + std::strerror(errno));
  }
  gen_ = static_cast<uint64_t*>(p);
}

WindowRegistry::~WindowRegistry() {
  ::munmap(gen_, 8);
  ::close(genFd_);
}

std::filesystem::path WindowRegistry::endpointPath(WindowHandle h) const {
  return folder_ / (handleName(h) + endpointSuffix);
}

std::filesystem::path WindowRegistry::entryPath(WindowHandle h) const {
  return folder_ / (handleName(h) + entrySuffix);
}

// The pid fills the high half and a per-process counter from 1 the low half. For pid 4321 (hex
// 10e1) the first handle is named 000010e100000001, which lets removeIfOwnerGone find the owner
// from the file name alone.
WindowHandle WindowRegistry::newHandle() {
  static std::atomic<uint32_t> next{0};
  return static_cast<WindowHandle>(::getpid()) << 32 | (next.fetch_add(1) + 1);
}

uint64_t WindowRegistry::generation() const { return __atomic_load_n(gen_, __ATOMIC_ACQUIRE); }

// Call after the folder has changed, not before: a reader that saw the new number too early could
// cache the old contents under it.
void WindowRegistry::changed() { __atomic_fetch_add(gen_, 1, __ATOMIC_ACQ_REL); }

void WindowRegistry::publish(const WindowEntry& given) {
  WindowEntry e = given;
  // An entry that already has a creation time keeps it, so publishing it again does not move it in
  // the order.
  if (e.created == 0) e.created = nowNanoseconds();
  auto tmp = folder_ / (handleName(e.handle) + ".t");
  // Written under a name scan() ignores, then renamed over the entry, so readers meet either the
  // old or the new text and never half of one.
  if (!writeWholeFile(tmp, formatEntry(e)) || ::rename(tmp.c_str(), entryPath(e.handle).c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw RuntimeFolderError("window registry: cannot write entry: " + std::string(std::strerror(err)));
  }
  changed();
}

void WindowRegistry::remove(WindowHandle h) {
  bool gone = ::unlink(entryPath(h).c_str()) == 0;
  ::unlink(endpointPath(h).c_str());
  // When several processes remove the same entry, only the one whose unlink succeeded raises the
  // counter, sparing the others a needless rescan.
  if (gone) changed();
}

std::vector<WindowEntry> WindowRegistry::scan() {
  std::vector<WindowEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
  if (!dir) return out;
  std::vector<std::string> malformed;
  while (dirent* d = ::readdir(dir.get())) {
    std::string_view name(d->d_name);
    if (name.size() != 16 + std::strlen(entrySuffix) || !name.ends_with(entrySuffix)) continue;
    auto text = readSmallFile(folder_ / name);
    // The file may have been removed since its name was listed, so failing to open it is not
    // treated as malformed.
    if (!text) continue;
    // The handle inside must match the file name, because remove() derives the path from the
    // handle.
    if (auto e = parseEntry(*text); e && handleName(e->handle) == name.substr(0, 16))
      out.push_back(std::move(*e));
    else
      malformed.emplace_back(name);
  }
  dir.reset();
  for (const auto& name : malformed) removeIfOwnerGone(name);
  std::sort(out.begin(), out.end(), [](const WindowEntry& a, const WindowEntry& b) {
    // Newest first; equal creation times fall back to the higher handle, so the order is the same
    // in every process.
    return a.created != b.created ? a.created > b.created : a.handle > b.handle;
  });
  return out;
}

// A malformed entry names its owner only by its file name (the handle's high half); it goes
// once no such process runs. A file name that is no handle is left alone.
void WindowRegistry::removeIfOwnerGone(const std::string& entryName) {
  WindowHandle h = 0;
  const auto [end, ec] = std::from_chars(entryName.data(), entryName.data() + 16, h, 16);
  if (ec != std::errc() || end != entryName.data() + 16) return;
  const auto pid = static_cast<uint64_t>(h >> 32);
  // A pid of 0 or one beyond pid_t can belong to no process, so such an entry is removed without
  // asking /proc.
  if (pid > 0 && pid <= static_cast<uint64_t>(std::numeric_limits<pid_t>::max()) &&
      processStartTime(static_cast<pid_t>(pid)) != 0)
    return;
  remove(h);
}

// Works on the caller's copy, not on the cache. Each file removed raises the counter, so the next
// lookup rescans.
void WindowRegistry::dropEnded(std::vector<WindowEntry>& list) {
  std::erase_if(list, [this](const WindowEntry& e) {
    if (ownerAlive(e)) return false;
    remove(e.handle);
    return true;
  });
}

std::vector<WindowEntry> WindowRegistry::entries(bool checkOwners) {
  std::vector<WindowEntry> list;
  {
    std::lock_guard lock(mutex_);
    // The generation is read before the scan, so a change made during it is seen next time.
    uint64_t g = generation();
    // If the counter reads 5 and a window is published during the scan, the list is stored under 5
    // while the counter stands at 6, and the next call scans again.
    if (!cacheValid_ || g != cacheGen_) {
      cache_ = scan();
      cacheGen_ = g;
      cacheValid_ = true;
    }
    list = cache_;
  }
  if (checkOwners) dropEnded(list);
  return list;
}

// A null class name or title matches any window, while an empty one matches only an empty one.
// Owners are checked after filtering, so /proc is read only for the matches.
std::vector<WindowEntry> WindowRegistry::findAll(const char* className, const char* title, bool checkOwners) {
  auto list = entries(false);
  std::erase_if(list, [&](const WindowEntry& e) {
    return (className && !sameTextIgnoringCase(e.className, className)) ||
           (title && !sameTextIgnoringCase(e.title, title));
  });
  if (checkOwners) dropEnded(list);
  return list;
}

std::optional<WindowEntry> WindowRegistry::find(const char* className, const char* title) {
  auto list = findAll(className, title);
  if (list.empty()) return std::nullopt;
  // The list is sorted newest first, so this is the most recently created match.
  return list.front();
}

std::optional<WindowEntry> WindowRegistry::entry(WindowHandle h) {
  for (auto& e : entries(false))
    if (e.handle == h) {
      // Only the entry asked for is checked; a dead owner's entry is deleted and reported as not
      // found.
      if (!ownerAlive(e)) {
        remove(h);
        return std::nullopt;
      }
      return e;
    }
  return std::nullopt;
}

std::optional<WindowEntry> findWindow(const char* className, const char* title) {
  return WindowRegistry::current()->find(className, title);
}

}  // namespace velmo::desktop
