// velmo-host's command lines, and its notation of the values they carry; and the same bytes as
// its input, cut into lines under a small bound. Input: the line.

#include <algorithm>

#include "examples/velmo-host/lineProtocol.h"
#include "examples/velmo-host/lineReader.h"

using namespace velmo::examples;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const auto command = parseCommand(line, &error)) {
    std::string echoed = command->name;
    for (const auto& arg : command->args) echoed += " " + formatValue(arg);
    // What the host writes it reads back (a set or a get needs its keyword first; line breaks
    // are written as escapes only the output has).
    if (command->kind == Command::Kind::call && line.find_first_of("\r\n") == std::string_view::npos) {
      std::string again;
      const auto back = parseCommand(echoed, &again);
      if (!back || back->args.size() != command->args.size()) __builtin_trap();
    }
  }
  quoted(line);

  // Every line of the input comes out once, whole or reported as too long, in 7-byte reads.
  constexpr std::size_t bound = 32;
  std::size_t pieces = 0;
  LineReader reader(
      [&](const std::string& cut) {
        if (cut.size() > bound || cut.find('\n') != std::string::npos) __builtin_trap();
        ++pieces;
      },
      [&] { ++pieces; }, bound);
  for (std::size_t at = 0; at < line.size(); at += 7) reader.feed(line.substr(at, 7));
  reader.finish();
  const std::size_t breaks = std::size_t(std::count(line.begin(), line.end(), '\n'));
  if (pieces != breaks + (line.empty() || line.back() == '\n' ? 0 : 1)) __builtin_trap();
  return 0;
}
