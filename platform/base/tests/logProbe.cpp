// Writes two lines with the log file on, as a host program would, and prints where the file
// should be: the log tests run it from folders it may not write.

#include <cstdio>

#include "platform/base/log.h"

int main() {
  velmo::log::setFileOwner("owner");
  velmo::log::fileSwitch() = true;
  velmo::log::error("owner", "from the owner");
  velmo::log::info("other", "from another component");
  std::printf("%s\n", velmo::log::filePath().c_str());
  return 0;
}
