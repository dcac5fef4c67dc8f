/*
 * Joins pieces of input in pending_ until a line break completes a line; a line that outgrows
 * maxLine_ is dropped and skipping_ stays set until its break arrives.
 */
#include "examples/velmo-host/lineReader.h"

#include <utility>

namespace velmo::examples {

LineReader::LineReader(LineHandler onLine, OverlongHandler onOverlong, std::size_t maxLine)
    : onLine_(std::move(onLine)), onOverlong_(std::move(onOverlong)), maxLine_(maxLine) {}

void LineReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (skipping_) {
      skipping_ = end == std::string_view::npos;
    } else if (pending_.size() + piece.size() > maxLine_) {
      // With a bound of 8, "12345" then "6789" makes 5 + 4 = 9, so the five bytes already kept go
      // too.
      pending_.clear();
      pending_.shrink_to_fit();
      skipping_ = end == std::string_view::npos;
      onOverlong_();
    } else if (end == std::string_view::npos) {
      pending_.append(piece);
    } else {
      pending_.append(piece);
      // Taken out before the call: a handler that reads more input finds nothing half done.
      const std::string line = std::exchange(pending_, {});
      onLine_(line);
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
  }
}

void LineReader::finish() {
  // An overlong last line was reported in feed and left pending_ empty, so nothing follows here.
  skipping_ = false;
  if (pending_.empty()) return;
  const std::string line = std::exchange(pending_, {});
  onLine_(line);
}

}  // namespace velmo::examples
