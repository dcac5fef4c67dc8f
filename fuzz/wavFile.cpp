// WAV files as the media file reader opens them: chunks, format record, sizes and samples.
// Input: the file.

#include <string>
#include <vector>

#include "fuzz/fuzzInput.h"
#include "platform/avifile/wavFile.h"

using namespace velmo::avifile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const velmo::fuzz::MemoryFile memory(data, size);
  WavFile file;
  if (memory.complete() && file.open(memory.path()) == 0 && file.audioStream() == 0) {
    file.streamInfo();
    if (file.dataOffset() + file.dataBytes() > size) __builtin_trap();
    std::vector<uint8_t> out;
    const uint32_t samples = file.lengthInSamples();
    file.readSamples(0, std::min<uint32_t>(samples, 64), out);
    if (samples > 0) file.readSamples(samples - 1, 4, out);
    file.readData(file.dataBytes() / 2, 4096, out);
    file.readData(UINT64_MAX - 8, 16, out);
  }
  return 0;
}
