#pragma once
// The seam under the V4L2 backend: the system calls it makes, so that recorded answers of a
// real webcam can stand in for the hardware.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/backend.h"

namespace velmo::capture {

class V4l2Io {
public:
  virtual ~V4l2Io() = default;
  // The video device nodes, /dev/video0 first.
  virtual std::vector<std::string> deviceNodes() = 0;
  // A descriptor, or -1 with errno set.
  virtual int open(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  // 0, or -1 with errno set.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // The mapping, or nullptr.
  virtual void* mmap(int fd, std::size_t length, off_t offset) = 0;
  virtual void munmap(void* address, std::size_t length) = 0;
  // Above 0 when a buffer is ready, 0 on time-out, below 0 on failure.
  virtual int poll(int fd, int timeoutMs) = 0;
};

std::shared_ptr<V4l2Io> systemV4l2Io();
std::shared_ptr<Backend> makeV4l2Backend(std::shared_ptr<V4l2Io> io);

}  // namespace velmo::capture
