// The viewer's command line as the program gets it: up to 16 arguments, the fields read by
// position, the numbers and the address checked; and what the client writes of them.
// Input: the arguments, separated by NUL bytes.

#include "contract/viewer/ViewerCommandLine.h"
#include "fuzz/fuzzInput.h"
#include "viewer/ViewerAddress.h"

using namespace velmo::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"tessaro"};
  for (const auto piece : velmo::fuzz::pieces(text, '\0')) {
    if (args.size() == 17) break;
    args.emplace_back(piece);
  }
  if (size == 0) args.resize(1);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto line = ViewerCommandLine::fromArgv(static_cast<int>(args.size()), argv.data());
  for (int n = 1; n <= ViewerCommandLine::kFieldCount; ++n) DecimalField(line.field(n));
  if (!IsBadIpText(line.field(1))) ParseDottedQuad(line.field(1));
  std::string written;
  if (line.toText("/run/velmo/tessaro", written)) {
    const auto again = line.toArgv("/run/velmo/tessaro");
    if (again.size() != ViewerCommandLine::kFieldCount + 1) __builtin_trap();
  }
  return 0;
}
