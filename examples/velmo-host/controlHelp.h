#pragma once
// velmo-host's help on a control: its methods, properties and events as its type information
// describes them, with their help strings.

#include <string>
#include <vector>

#include "platform/com/automation.h"

namespace velmo::examples {

// The lines to print: a heading for methods, properties and events, then each member's
// signature and, indented below it, its meaning.
std::vector<std::string> ControlHelp(com::IDispatch& control);

}  // namespace velmo::examples
