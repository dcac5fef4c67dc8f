#pragma once
// The registry of top-level windows of the user's desktop: one entry file per window in the runtime
// folder, beside the window's endpoint socket. Searches give the newest window first and leave out
// (and remove) entries whose owner process has ended.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace velmo::desktop {

// Names a window on the desktop; never 0. The owner's pid is in the high half.
using WindowHandle = uint64_t;

struct WindowEntry {
  WindowHandle handle = 0;
  pid_t pid = 0;
  uint64_t ownerStart = 0;  // the owner's start time, so a reused pid is not taken for the owner
  uint64_t created = 0;     // orders the windows, newest first
  uint64_t xid = 0;         // the X window, 0 without a display
  std::string className;
  std::string title;
};

// Compares without regard to (ASCII) case, as window titles and classes are searched.
bool sameTextIgnoringCase(std::string_view a, std::string_view b);

class WindowRegistry {
public:
  // The registry of the user's runtime folder (checked, created when missing); one object per folder
  // for the whole process. Throws RuntimeFolderError.
  static std::shared_ptr<WindowRegistry> current();
  static std::shared_ptr<WindowRegistry> forFolder(const std::filesystem::path& folder);

  explicit WindowRegistry(std::filesystem::path folder);
  ~WindowRegistry();
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path endpointPath(WindowHandle h) const;

  // A handle not used before by this process.
  static WindowHandle newHandle();

  // Writes or rewrites the entry (atomically); the endpoint must already listen.
  void publish(const WindowEntry& e);
  // Removes the entry and its endpoint.
  void remove(WindowHandle h);

  // Entries, newest first. With checkOwners, entries of ended processes are removed and left out;
  // without, they are left for the caller to find out (a refused connection).
  std::vector<WindowEntry> entries(bool checkOwners = true);
  // Windows whose class and title match (nullptr: any), newest first.
  std::vector<WindowEntry> findAll(const char* className, const char* title, bool checkOwners = true);
  std::optional<WindowEntry> find(const char* className, const char* title);
  std::optional<WindowEntry> entry(WindowHandle h);

private:
  std::filesystem::path entryPath(WindowHandle h) const;
  uint64_t generation() const;
  void changed();
  // Sound entries; malformed ones are skipped (and removed once their owner is gone).
  std::vector<WindowEntry> scan();
  void removeIfOwnerGone(const std::string& entryName);
  void dropEnded(std::vector<WindowEntry>& list);

  std::filesystem::path folder_;
  int genFd_ = -1;
  uint64_t* gen_ = nullptr;  // shared by every process of the folder
  std::mutex mutex_;
  bool cacheValid_ = false;
  uint64_t cacheGen_ = 0;
  std::vector<WindowEntry> cache_;
};

// The start time of a process (from /proc), 0 when it does not exist.
uint64_t processStartTime(pid_t pid);

// The windows of the user's desktop, newest first (FindWindow; nullptr: any class or title).
std::optional<WindowEntry> findWindow(const char* className, const char* title);

}  // namespace velmo::desktop
