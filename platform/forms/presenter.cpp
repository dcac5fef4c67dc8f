/*
 * Holds the process's current presenter and the two that need no window. Callers such as
 * showMessage fetch the presenter from a locked slot, then call it with the slot's lock released.
 * The stderr presenter prints and answers the default, while the scripted one records the request
 * and takes the next queued answer under its own lock.
 */
#include "platform/forms/presenter.h"

#include <cstdio>

namespace velmo::forms {

namespace {

const char* kindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return "warning";
    case MessageKind::error: return "error";
    case MessageKind::confirmation: return "confirmation";
    default: return "information";
  }
}

struct PresenterSlot {
  std::mutex lock;
  std::shared_ptr<Presenter> current;
};

// A local static is built on first use, even when another static's initialiser asks for it.
PresenterSlot& slot() {
  static PresenterSlot s;
  return s;
}

// The queue being empty is what selects the fallback. A queued nullopt is therefore an answer of
// its own, meaning a cancelled choice.
template <class T>
T takeOr(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

}  // namespace

ModalResult StderrPresenter::messageBox(const MessageBoxRequest& request) {
  // With a title the line reads "velmo warning Disk: text"; without one the extra space goes too.
  std::fprintf(stderr, "velmo %s%s%s: %s\n", kindName(request.kind), request.title.empty() ? "" : " ",
               request.title.c_str(), request.text.c_str());
  std::fflush(stderr);
  return request.defaultButton;
}

ModalResult StderrPresenter::showModal(const ModalRequest& request) {
  std::fprintf(stderr, "velmo dialog %s: answered %d\n",
               request.caption.empty() ? request.name.c_str() : request.caption.c_str(),
               static_cast<int>(request.defaultResult));
  std::fflush(stderr);
  return request.defaultResult;
}

std::optional<int> StderrPresenter::choose(const ChooserRequest& request) {
  std::fprintf(stderr, "velmo chooser %s: answered %d\n", request.title.c_str(), request.defaultIndex);
  std::fflush(stderr);
  // With three options, 0 to 2 are answers, while -1 or 3 counts as cancelled. The line above
  // prints the index before this test.
  if (request.defaultIndex < 0 || request.defaultIndex >= static_cast<int>(request.options.size()))
    return std::nullopt;
  return request.defaultIndex;
}

void ScriptedPresenter::answerMessage(ModalResult answer) {
  std::lock_guard g(lock_);
  messageAnswers_.push_back(answer);
}
void ScriptedPresenter::answerModal(ModalResult answer) {
  std::lock_guard g(lock_);
  modalAnswers_.push_back(answer);
}
void ScriptedPresenter::answerChoice(std::optional<int> answer) {
  std::lock_guard g(lock_);
  choiceAnswers_.push_back(answer);
}

ModalResult ScriptedPresenter::messageBox(const MessageBoxRequest& request) {
  // One lock covers recording and answering, so with several threads the answers are still handed
  // out in the order of the recorded requests.
  std::lock_guard g(lock_);
  messages_.push_back(request);
  return takeOr(messageAnswers_, request.defaultButton);
}

ModalResult ScriptedPresenter::showModal(const ModalRequest& request) {
  std::lock_guard g(lock_);
  modalForms_.push_back(request.name);
  return takeOr(modalAnswers_, request.defaultResult);
}

std::optional<int> ScriptedPresenter::choose(const ChooserRequest& request) {
  std::lock_guard g(lock_);
  choosers_.push_back(request);
  const bool validDefault = request.defaultIndex >= 0 &&
                            request.defaultIndex < static_cast<int>(request.options.size());
  // The range test applies to the default alone; a queued index is returned as it was given.
  return takeOr(choiceAnswers_, validDefault ? std::optional<int>(request.defaultIndex) : std::nullopt);
}

// Returns a copy, which stays valid while other threads go on recording.
std::vector<MessageBoxRequest> ScriptedPresenter::messages() const {
  std::lock_guard g(lock_);
  return messages_;
}
std::vector<std::string> ScriptedPresenter::modalForms() const {
  std::lock_guard g(lock_);
  return modalForms_;
}
std::vector<ChooserRequest> ScriptedPresenter::choosers() const {
  std::lock_guard g(lock_);
  return choosers_;
}

// The returned reference keeps the presenter alive through the caller's use, even if setPresenter
// replaces it during a box that waits.
std::shared_ptr<Presenter> presenter() {
  PresenterSlot& s = slot();
  std::lock_guard g(s.lock);
  if (!s.current) s.current = std::make_shared<StderrPresenter>();
  return s.current;
}

std::shared_ptr<Presenter> setPresenter(std::shared_ptr<Presenter> next) {
  PresenterSlot& s = slot();
  std::lock_guard g(s.lock);
  // Handed back to the caller, so the old presenter isn't destroyed under the lock. It is null if
  // none was set or asked for before.
  auto old = std::move(s.current);
  s.current = std::move(next);
  return old;
}

void showMessage(const std::string& text, const std::string& title) {
  presenter()->messageBox(MessageBoxRequest{title, text, MessageKind::information, {mrOk}, mrOk});
}

ModalResult messageDlg(const std::string& text, MessageKind kind, std::vector<ModalResult> buttons,
                       ModalResult defaultButton) {
  // The title stays empty, which lets a presenter choose one from the kind, as WindowPresenter
  // does.
  return presenter()->messageBox(MessageBoxRequest{{}, text, kind, std::move(buttons), defaultButton});
}

}  // namespace velmo::forms
