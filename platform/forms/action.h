#pragma once
// Actions: a named command with caption, category, enabled and checked states, linked to the
// controls that run it. execute() runs the handler only while the action is enabled; owners
// that call the handler directly (as the controls do with the relay's start) are not held.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmo::forms {

class Action {
public:
  Action(std::string name, std::string category = {}, std::string caption = {})
      : name_(std::move(name)), category_(std::move(category)), caption_(std::move(caption)) {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  const std::string& name() const { return name_; }
  const std::string& category() const { return category_; }
  const std::string& caption() const { return caption_; }
  void setCaption(std::string caption) { caption_ = std::move(caption); }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool checked() const { return checked_; }
  void setChecked(bool checked) { checked_ = checked; }
  bool visible() const { return visible_; }
  void setVisible(bool visible) { visible_ = visible; }

  // Runs onExecute while enabled; true when it ran.
  bool execute();

  std::function<void()> onExecute;

private:
  std::string name_;
  std::string category_;
  std::string caption_;
  bool enabled_ = true;
  bool checked_ = false;
  bool visible_ = true;
};

class ActionList {
public:
  explicit ActionList(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Action& add(std::string name, std::string category = {}, std::string caption = {});
  // nullptr when there is none of that name.
  Action* find(const std::string& name) const;
  const std::vector<std::unique_ptr<Action>>& actions() const { return actions_; }

private:
  std::string name_;
  std::vector<std::unique_ptr<Action>> actions_;
};

}  // namespace velmo::forms
