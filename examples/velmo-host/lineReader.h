#pragma once
// Cuts velmo-host's input into lines as it arrives, in time linear in its length: each byte is
// looked at once. A line longer than the bound is not kept: it is reported once and its bytes
// are dropped up to its end, so that the next line is served as usual.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmo::examples {

inline constexpr std::size_t kMaxLineBytes = std::size_t(16) << 20;

class LineReader {
public:
  using LineHandler = std::function<void(const std::string& line)>;
  using OverlongHandler = std::function<void()>;

  LineReader(LineHandler onLine, OverlongHandler onOverlong, std::size_t maxLine = kMaxLineBytes);

  // The bytes that came; every line they complete goes to onLine (without its "\n").
  void feed(std::string_view bytes);
  // End of input: a last line without "\n" goes to onLine as well.
  void finish();

private:
  LineHandler onLine_;
  OverlongHandler onOverlong_;
  std::size_t maxLine_;
  std::string pending_;    // the line begun and not yet ended
  bool skipping_ = false;  // within a line too long to keep
};

}  // namespace velmo::examples
