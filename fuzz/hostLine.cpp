// velmo-host's command lines, and its notation of the values they carry.
// Input: the line.

#include "examples/velmo-host/lineProtocol.h"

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
  return 0;
}
