// A pipe format record from a peer: the soundness check, the record copy and its description.
// Input: the record.

#include "media/unaMsAcmClasses.h"
#include "media/unaVCIDEIP.h"

using namespace velmo::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto len = static_cast<uint32_t>(size);
  const bool sound = isSoundFormatRecord(data, len);
  const WaveFormatRecord record(data, len);
  if (sound && record.empty()) __builtin_trap();
  if (!record.empty()) {
    formatDescription(*record.get());
    formatTagName(record->formatTag);
    const WaveFormatRecord copy(record.data(), record.size());
    if (copy.size() != record.size()) __builtin_trap();
  }
  return 0;
}
