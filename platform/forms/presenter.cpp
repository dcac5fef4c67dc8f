/*
 * Answers message boxes, modal forms and choosers with nobody at the screen, from the request's
 * own default or from queues filled beforehand. Callers reach the current presenter through
 * presenter(), which copies a shared_ptr out of one mutex-guarded slot. The dialog call itself
 * therefore runs outside the slot's lock, and a presenter replaced meanwhile lives until that call
 * returns. The scripted presenter has its own mutex and records a request before taking its
 * answer.
 */
#include "platform/forms/presenter.h"

#include "platform/base/log.h"

namespace velmo::forms {

namespace {

constexpr const char* kComponent = "velmo";

// Information and confirmation share the notice level.
log::Level levelOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return log::Level::warning;
    case MessageKind::error: return log::Level::error;
    default: return log::Level::notice;
  }
}

// An empty current stands for the default, which presenter() creates on demand.
struct PresenterSlot {
  std::mutex lock;
  std::shared_ptr<Presenter> current;
};

// The local static is built on first use, so callers running during static initialisation find it
// ready.
PresenterSlot& slot() {
  static PresenterSlot s;
  return s;
}

// The caller holds the lock that guards the queue. With optional<int> elements a queued nullopt is
// a real "cancelled" answer, distinct from an empty queue, which gives the fallback.
template <class T>
T takeOr(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

}  // namespace

ModalResult StderrPresenter::messageBox(const MessageBoxRequest& request) {
  log::write(levelOf(request.kind), kComponent,
             request.title.empty() ? request.text : request.title + ": " + request.text);
  return request.defaultButton;
}

ModalResult StderrPresenter::showModal(const ModalRequest& request) {
  log::notice(kComponent, "dialog " + (request.caption.empty() ? request.name : request.caption) + ": answered " +
                              std::to_string(static_cast<int>(request.defaultResult)));
  return request.defaultResult;
}

std::optional<int> StderrPresenter::choose(const ChooserRequest& request) {
  log::notice(kComponent, "chooser " + request.title + ": answered " + std::to_string(request.defaultIndex));
  // An index outside the options counts as cancelled: with three options, 0 to 2 are returned,
  // while -1 and 3 give none.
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
  // The range check covers the default alone; a queued answer is returned as it was queued.
  const bool validDefault = request.defaultIndex >= 0 &&
                            request.defaultIndex < static_cast<int>(request.options.size());
  return takeOr(choiceAnswers_, validDefault ? std::optional<int>(request.defaultIndex) : std::nullopt);
}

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

std::shared_ptr<Presenter> presenter() {
  PresenterSlot& s = slot();
  std::lock_guard g(s.lock);
  // Creating it under the lock gives two simultaneous first callers the same object.
  if (!s.current) s.current = std::make_shared<StderrPresenter>();
  return s.current;
}

std::shared_ptr<Presenter> setPresenter(std::shared_ptr<Presenter> next) {
  PresenterSlot& s = slot();
  std::lock_guard g(s.lock);
  // The result is null when nothing was set and presenter() has not run yet.
  auto old = std::move(s.current);
  s.current = std::move(next);
  return old;
}

void showMessage(const std::string& text, const std::string& title) {
  presenter()->messageBox(MessageBoxRequest{title, text, MessageKind::information, {mrOk}, mrOk});
}

ModalResult messageDlg(const std::string& text, MessageKind kind, std::vector<ModalResult> buttons,
                       ModalResult defaultButton) {
  return presenter()->messageBox(MessageBoxRequest{{}, text, kind, std::move(buttons), defaultButton});
}

}  // namespace velmo::forms
