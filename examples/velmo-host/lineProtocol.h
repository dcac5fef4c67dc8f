#pragma once
// velmo-host's line protocol. In: one command a line, "Method arg ...", "get Prop" or
// "set Prop value"; arguments are decimal integers, true/false, or double-quoted strings with
// \" and \\ escapes. Out: "RESULT 0x00000000 out ...", "ERROR 0x8000FFFF \"text\"" and
// "EVENT Name arg ...", values in the same notation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

namespace velmo::examples {

struct Command {
  enum class Kind { call, get, set };
  Kind kind = Kind::call;
  std::string name;
  std::vector<com::Variant> args;  // declaration order
};

// Empty for a blank line or one whose first character is "#" (no error), or for a malformed
// one (error set).
std::optional<Command> parseCommand(std::string_view line, std::string* error);

// 42, true/false, "text" (with \" and \\, and \n, \r for line breaks so a value stays on its
// line); a reference is followed.
std::string formatValue(const com::VARIANT& value);
std::string quoted(std::string_view text);
// ERROR 0x80020006 "text"
std::string errorLine(com::HRESULT hr, std::string_view text);

}  // namespace velmo::examples
