// The splitter the viewer cuts its texts with.
// Input: one byte (bit 0: empty fields kept; the rest: separator length 0..7), the separator,
// then the text.

#include "components/Brkapart.h"
#include "fuzz/fuzzInput.h"

using namespace velmo::components;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmo::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  std::string separator;
  for (int i = 0; i < ((mode >> 1) & 7); ++i) separator += static_cast<char>(input.byte());
  TBrkApart splitter;
  splitter.BreakString = separator;
  splitter.BaseString = std::string(input.rest());
  splitter.AllowEmptyString = (mode & 1) != 0;
  splitter.BreakApart();
  std::size_t total = 0;
  for (const auto& field : splitter.StringList()) total += field.size();
  if (total > splitter.BaseString.size()) __builtin_trap();
  return 0;
}
