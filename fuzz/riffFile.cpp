// RIFF files as the WAV file pipes read them: the tree of chunks and their data.
// Input: the file.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "media_files/unaRIFF.h"

using namespace velmo::media_files;

namespace {

void walk(const unaRIFFChunk& chunk, std::uint64_t fileSize) {
  if (chunk.dataOffset() + chunk.dataSize() > fileSize + 8) __builtin_trap();
  uint8_t bytes[64];
  const std::size_t got = chunk.readData(0, bytes, sizeof bytes);
  if (got > chunk.dataSize()) __builtin_trap();
  chunk.readData(chunk.dataSize() > 4 ? chunk.dataSize() - 4 : 0, bytes, sizeof bytes);
  chunk.readData(UINT64_MAX - 2, bytes, sizeof bytes);
  for (std::size_t i = 0; i < chunk.subChunkCount(); ++i) walk(*chunk.subChunk(i), fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const int fd = memfd_create("fuzz.riff", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == size) {
    const unaRIFile file("/proc/self/fd/" + std::to_string(fd));
    if (file.chunkCount() > unaRIFile::kMaxChunks) __builtin_trap();
    if (file.isRiff() && file.rootChunk() != nullptr) walk(*file.rootChunk(), file.fileSize());
  }
  ::close(fd);
  return 0;
}
