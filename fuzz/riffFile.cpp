// RIFF files as the WAV file pipes read them: the tree of chunks and their data.
// Input: the file.

#include <string>

#include "fuzz/fuzzInput.h"
#include "media_files/unaRIFF.h"

using namespace velmo::media_files;

namespace {

// Checks a chunk's bounds against the file, reads its data at ordinary and extreme offsets, then
// does the same for its subchunks.
void walk(const unaRIFFChunk& chunk, std::uint64_t fileSize) {
  if (chunk.dataOffset() + chunk.dataSize() > fileSize + 8) __builtin_trap();
  uint8_t bytes[64];
  const std::size_t got = chunk.readData(0, bytes, sizeof bytes);
  if (got > chunk.dataSize()) __builtin_trap();
  // Asks for more than is left: with 10 bytes of data it starts at 6, where 4 remain.
  chunk.readData(chunk.dataSize() > 4 ? chunk.dataSize() - 4 : 0, bytes, sizeof bytes);
  // Offset plus length wraps around to 61 here, so a bounds check that adds them would be fooled.
  chunk.readData(UINT64_MAX - 2, bytes, sizeof bytes);
  for (std::size_t i = 0; i < chunk.subChunkCount(); ++i) walk(*chunk.subChunk(i), fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const velmo::fuzz::MemoryFile memory(data, size);
  if (memory.complete()) {
    const unaRIFile file(memory.path());
    if (file.chunkCount() > unaRIFile::kMaxChunks) __builtin_trap();
    if (file.isRiff() && file.rootChunk() != nullptr) walk(*file.rootChunk(), file.fileSize());
  }
  return 0;
}
