#pragma once
// What velmo-host does with a control: calls by name through IDispatch (GetIDsOfNames, then
// Invoke) as a scripting host would, and prints results, errors and the control's events.

#include <functional>
#include <string>
#include <string_view>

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
  com::ComPtr<com::IDispatch> control_;
  com::ComPtr<com::ITypeInfo> typeInfo_;
  com::ComPtr<com::IConnectionPoint> point_;
  com::ComPtr<com::IDispatch> sink_;
  Writer write_;
};

}  // namespace velmo::examples
