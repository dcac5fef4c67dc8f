// WAV files as the media file reader opens them: chunks, format record, sizes and samples.
// Input: the file.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/avifile/wavFile.h"

using namespace velmo::avifile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A file in memory, opened by its path as any other file.
  const int fd = memfd_create("fuzz.wav", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  WavFile file;
  if (written == size && file.open("/proc/self/fd/" + std::to_string(fd)) == 0 && file.audioStream() == 0) {
    file.streamInfo();
    if (file.dataOffset() + file.dataBytes() > size) __builtin_trap();
    std::vector<uint8_t> out;
    const uint32_t samples = file.lengthInSamples();
    file.readSamples(0, std::min<uint32_t>(samples, 64), out);
    if (samples > 0) file.readSamples(samples - 1, 4, out);
    file.readData(file.dataBytes() / 2, 4096, out);
    file.readData(UINT64_MAX - 8, 16, out);
  }
  ::close(fd);
  return 0;
}
