#pragma once
// What velmo-host does with a control: calls by name through IDispatch (GetIDsOfNames, then
// Invoke) as a scripting host would, and prints results, errors and the control's events.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/velmo-host/lineProtocol.h"
#include "platform/com/automation.h"
#include "platform/com/connectionPoint.h"

namespace velmo::examples {

class ScriptHost {
public:
  using Writer = std::function<void(const std::string& line)>;
  ScriptHost(com::ComPtr<com::IDispatch> control, Writer write);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Connects an event sink to the control's event interface (found through its class
  // information); false when the control has none.
  bool connectEvents();
  // Runs one command line and writes its RESULT or ERROR line (events come before it).
  void execute(std::string_view line);
  // Lets the control go while the sink is still connected, so its last events arrive.
  void releaseControl();

private:
  // A call's arguments as Invoke takes them, and where its out-values land.
  struct Arguments {
    std::vector<com::Variant> args;
    std::vector<com::Variant> outValues;
    std::vector<std::size_t> outs;  // positions in outValues to print after the call
    bool retval = false;
  };
  // The steps of execute: the member's dispid, the dispatch flags of the command's kind, the
  // arguments bound to the member's parameters, and the call with its RESULT or ERROR line.
  std::optional<com::DISPID> memberId(const std::string& name) const;
  static com::WORD invokeFlags(Command::Kind kind);
  static void bindArguments(const com::MemberDesc* member, Command& command, Arguments& bound);
  void invoke(com::DISPID dispid, com::WORD flags, Arguments& arguments);
  void writeError(com::HRESULT hr, const std::string& text);

  com::ComPtr<com::IDispatch> control_;
  com::ComPtr<com::ITypeInfo> typeInfo_;
  com::ComPtr<com::IConnectionPoint> point_;
  com::ComPtr<com::IDispatch> sink_;
  Writer write_;
};

}  // namespace velmo::examples
