#pragma once
// Message boxes as small windows of the forms layer, when a display is there: the text, and a
// button for each answer. A box that waits runs the thread's loop nested until one of its
// buttons is pressed (everything else goes on being served); one that does not wait answers
// its default at once and closes when a button is pressed. Without a display, and for modal
// forms and choosers, StderrPresenter's answers hold.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/forms/presenter.h"

namespace velmo::forms {

class WindowPresenter : public StderrPresenter {
public:
  // boxesWait false: no box waits, whatever the request says (a program whose loop must not
  // be held, as the viewer's).
  explicit WindowPresenter(bool boxesWait = true);
  ~WindowPresenter() override;

  // On a thread that runs a loop.
  ModalResult messageBox(const MessageBoxRequest& request) override;
  // The boxes shown that no button closed yet.
  std::size_t openBoxes() const;

  struct Box;

private:
  bool boxesWait_;
  std::shared_ptr<std::vector<std::shared_ptr<Box>>> open_;
};

// For hosts: when a display can be opened, a WindowPresenter becomes the process's presenter.
void presentOnDisplay(bool boxesWait = true);

}  // namespace velmo::forms
