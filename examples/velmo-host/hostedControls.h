#pragma once
// The controls one velmo-host holds, each under a name. With one control the lines are its own
// as they stand. With several, each input line begins with the name of its control
// ("server zolStartCamPreview 2 true 5000") and each output line names its control after the
// first word ("RESULT server 0x00000000 true", "EVENT client OnClientConnect ...").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "examples/velmo-host/scriptHost.h"

namespace velmo::examples {

// What the command line asks for: a kind ("server", "client") or a library path, each followed
// by its options in any order: help, --library PATH (a kind's only), --size WIDTHxHEIGHT.
struct ControlChoice {
  std::string name;                                 // how the lines name it: the kind, or the library's file stem;
                                                    // a second one of a name gets 2, a third 3 ...
  std::string kind;                                 // "server", "client", or empty for a bare library
  std::string library;                              // empty: the kind's library beside the kit's libraries
  bool help = false;                                // print its members instead of running it
  std::optional<std::pair<int32_t, int32_t>> size;  // its size in pixels, when asked
};

// The choices of argv[first..argc), empty (with *error) when the list is malformed.
std::optional<std::vector<ControlChoice>> parseControlList(int argc, const char* const* argv, int first,
                                                           std::string* error);

// line with name put after its first word.
std::string namedLine(std::string_view name, std::string_view line);

class HostedControls {
public:
  explicit HostedControls(ScriptHost::Writer write);
  ~HostedControls();
  HostedControls(const HostedControls&) = delete;
  HostedControls& operator=(const HostedControls&) = delete;

  // Hosts control under name (unique) and connects its events. Lines are named once a
  // second control is added: add them all before the first line runs.
  void add(const std::string& name, com::ComPtr<com::IDispatch> control);
  void execute(std::string_view line);
  // Lets the controls go, the last added first; each one's last events still arrive.
  void releaseAll();

private:
  struct Hosted {
    std::string name;
    std::unique_ptr<ScriptHost> host;
  };
  ScriptHost::Writer write_;
  std::vector<Hosted> hosted_;
  bool named_ = false;  // stays set while the controls are let go
};

}  // namespace velmo::examples
