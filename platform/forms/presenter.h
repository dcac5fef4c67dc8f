#pragma once
// The presenter puts message boxes, modal dialogs and choosers before a person. The default
// one writes the text to the log channel (stderr) and answers the default at once, so nothing
// waits on a person; tests install a scripted presenter that answers from a list and records requests.
// The presenter is process-wide: one per process, set by the host.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/forms/modalResult.h"

namespace velmo::forms {

enum class MessageKind { information, warning, error, confirmation };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::information;
  std::vector<ModalResult> buttons{mrOk};
  ModalResult defaultButton = mrOk;
  // False: the box is shown and the default answered at once; nothing waits on a person.
  bool waits = true;
};

// A form shown modally, by its name and caption; the default answers when nobody is there.
struct ModalRequest {
  std::string name;
  std::string caption;
  ModalResult defaultResult = mrCancel;
};

// A choice among options (a codec format, a device's settings page): the chosen index, or
// none when cancelled.
struct ChooserRequest {
  std::string title;
  std::vector<std::string> options;
  int defaultIndex = -1;  // -1: the default answer is "cancelled"
};

class Presenter {
public:
  virtual ~Presenter() = default;
  virtual ModalResult messageBox(const MessageBoxRequest& request) = 0;
  // The result the form was closed with (forms::showModal shows a Form through this).
  virtual ModalResult showModal(const ModalRequest& request) = 0;
  virtual std::optional<int> choose(const ChooserRequest& request) = 0;
};

// Writes to the log channel and answers the defaults.
class StderrPresenter : public Presenter {
public:
  ModalResult messageBox(const MessageBoxRequest& request) override;
  ModalResult showModal(const ModalRequest& request) override;
  std::optional<int> choose(const ChooserRequest& request) override;
};

// Answers from queued answers (the default when the queue is empty) and records every request.
class ScriptedPresenter : public Presenter {
public:
  void answerMessage(ModalResult answer);
  void answerModal(ModalResult answer);
  void answerChoice(std::optional<int> answer);

  ModalResult messageBox(const MessageBoxRequest& request) override;
  ModalResult showModal(const ModalRequest& request) override;
  std::optional<int> choose(const ChooserRequest& request) override;

  std::vector<MessageBoxRequest> messages() const;
  std::vector<std::string> modalForms() const;  // their names
  std::vector<ChooserRequest> choosers() const;

private:
  mutable std::mutex lock_;
  std::deque<ModalResult> messageAnswers_;
  std::deque<ModalResult> modalAnswers_;
  std::deque<std::optional<int>> choiceAnswers_;
  std::vector<MessageBoxRequest> messages_;
  std::vector<std::string> modalForms_;
  std::vector<ChooserRequest> choosers_;
};

// The process's presenter (a StderrPresenter until one is set); setPresenter returns the old
// one, and nullptr restores the default.
std::shared_ptr<Presenter> presenter();
std::shared_ptr<Presenter> setPresenter(std::shared_ptr<Presenter> presenter);

// A message box with OK only.
void showMessage(const std::string& text, const std::string& title = {});
ModalResult messageDlg(const std::string& text, MessageKind kind, std::vector<ModalResult> buttons,
                       ModalResult defaultButton);

}  // namespace velmo::forms
