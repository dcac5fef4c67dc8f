/*
 * Runs an action's handler on request and looks actions up by name; each is held by unique_ptr, so
 * references from add() survive growth.
 */
#include "platform/forms/action.h"

namespace velmo::forms {

bool Action::execute() {
  if (!enabled_ || !onExecute) return false;
  onExecute();
  return true;
}

Action& ActionList::add(std::string name, std::string category, std::string caption) {
  actions_.push_back(std::make_unique<Action>(std::move(name), std::move(category), std::move(caption)));
  return *actions_.back();
}

Action* ActionList::find(const std::string& name) const {
  // On duplicate names the first added wins.
  for (const auto& a : actions_)
    if (a->name() == name) return a.get();
  return nullptr;
}

}  // namespace velmo::forms
