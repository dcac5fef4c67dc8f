/*
 * Decides which backends device listing and opening go through, with one process-wide override
 * guarded by a mutex.
 */
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/capture/backend.h"

namespace velmo::capture {

namespace {
std::mutex overrideMutex;
std::optional<std::vector<std::shared_ptr<Backend>>> overrideBackends;
}  // namespace

std::vector<std::shared_ptr<Backend>> activeBackends() {
  {
    std::lock_guard lock(overrideMutex);
    // Returns a copy, so callers use the list without the lock. An override with an empty list
    // still counts and yields no backends.
    if (overrideBackends) return *overrideBackends;
  }
  std::vector<std::shared_ptr<Backend>> backends;
  const char* test = std::getenv("VELMO_TEST_CAMERA");
  // Unset, empty and "0" leave the test camera out.
  if (test && *test && std::string(test) != "0") backends.push_back(makeTestPatternBackend());
  backends.push_back(makeV4l2Backend());
  return backends;
}

ScopedBackendOverride::ScopedBackendOverride(std::vector<std::shared_ptr<Backend>> backends) {
  std::lock_guard lock(overrideMutex);
  overrideBackends = std::move(backends);
}

ScopedBackendOverride::~ScopedBackendOverride() {
  std::lock_guard lock(overrideMutex);
  overrideBackends.reset();
}

}  // namespace velmo::capture
