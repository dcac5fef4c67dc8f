#pragma once
// A helper process of a test (a Python server, a peer program) spoken to through its standard
// input and output, one line at a time. Every read gives up after its time-out; the process
// is killed and reaped with the object, and its end of input tells it to go first.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo::test_support {

class LinePeer {
public:
  explicit LinePeer(const std::vector<std::string>& argv);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line it prints (without the line break), or none within timeoutMs.
  std::optional<std::string> line(int timeoutMs);
  bool send(const std::string& line);

private:
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  std::string buffer_;
};

}  // namespace velmo::test_support
