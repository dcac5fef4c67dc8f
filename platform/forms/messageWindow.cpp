/*
 * Builds a message box as an ordinary form: it measures the text, lays out a label and a row of
 * buttons, and opens a surface for them. A click records the answer, hides the form and posts the
 * box's removal to the thread's loop. The list of open boxes keeps a box alive after messageBox
 * returns, while a waiting call also holds its own reference. If no display or surface can be had,
 * the request goes to the stderr presenter.
 */
#include "platform/forms/messageWindow.h"

#include <algorithm>
#include <string>

#include "platform/desktop/xDesktop.h"
#include "platform/forms/form.h"
#include "platform/forms/surface.h"
#include "platform/loop/loop.h"

namespace velmo::forms {

namespace {

constexpr int kMargin = 12;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
// How often a waiting box looks whether its window is still there.
constexpr uint32_t kWindowCheckMs = 500;

const char* buttonCaption(ModalResult answer) {
  switch (answer) {
    case mrCancel: return "Cancel";
    case mrAbort: return "Abort";
    case mrRetry: return "Retry";
    case mrIgnore: return "Ignore";
    case mrYes: return "Yes";
    case mrNo: return "No";
    default: return "OK";
  }
}

const char* kindCaption(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return "Warning";
    case MessageKind::error: return "Error";
    case MessageKind::confirmation: return "Confirm";
    default: return "Information";
  }
}

}  // namespace

struct WindowPresenter::Box {
  Form form{"MessageBox"};
  ModalResult answer = mrNone;
};

// The list is shared so that click handlers can hold it weakly and find out whether the presenter
// is gone.
WindowPresenter::WindowPresenter(bool boxesWait)
    : boxesWait_(boxesWait), open_(std::make_shared<std::vector<std::shared_ptr<Box>>>()) {}

WindowPresenter::~WindowPresenter() = default;

std::size_t WindowPresenter::openBoxes() const { return open_->size(); }

ModalResult WindowPresenter::messageBox(const MessageBoxRequest& request) {
  desktop::XDesktop desktop;
  if (!desktop.hasDisplay()) return StderrPresenter::messageBox(request);
  auto box = std::make_shared<Box>();
  Form& form = box->form;
  form.setCaption(request.title.empty() ? kindCaption(request.kind) : request.title);

  // The text's lines set the box's size.
  int lines = 1;
  std::size_t longest = 0;
  // For "ab\ncde" the passes measure 2 and 3, and lines ends at 2 after the decrement below. Empty
  // text still gets one pass, so it counts as one line.
  for (std::size_t start = 0; start <= request.text.size(); ++lines) {
    const std::size_t end = std::min(request.text.find('\n', start), request.text.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  --lines;
  const std::vector<ModalResult> answers = request.buttons.empty() ? std::vector<ModalResult>{mrOk} : request.buttons;
  // Three buttons take 3 * 87 - 12 = 249, so the box is at least 273 wide and the buttons start at
  // 12, 99 and 186.
  const int buttonsWidth = static_cast<int>(answers.size()) * (kButtonWidth + kMargin) - kMargin;
  const int width = std::clamp(static_cast<int>(longest) * kCaptionCharWidth + 2 * kMargin,
                               std::max(240, buttonsWidth + 2 * kMargin), 720);
  const int textHeight = lines * kCaptionLineHeight + 4;
  const int height = kMargin + textHeight + kMargin + kButtonHeight + kMargin;
  // In the middle of the screen, over nobody's corner.
  const auto screen = desktop.state(desktop.rootWindow());
  const int left = screen ? std::max(0, (static_cast<int>(screen->width) - width) / 2) : 0;
  const int top = screen ? std::max(0, (static_cast<int>(screen->height) - height) / 2) : 0;
  form.setBounds({left, top, width, height});

  Label& text = form.add<Label>("lblText");
  text.setCaption(request.text);
  text.setBounds({kMargin, kMargin, width - 2 * kMargin, textHeight});
  int buttonLeft = (width - buttonsWidth) / 2;
  std::weak_ptr<std::vector<std::shared_ptr<Box>>> open = open_;
  loop::Loop& loop = loop::Loop::forThisThread();
  for (ModalResult answer : answers) {
    Button& button = form.add<Button>(std::string("btn") + buttonCaption(answer));
    button.setCaption(buttonCaption(answer));
    button.setBounds({buttonLeft, kMargin + textHeight + kMargin, kButtonWidth, kButtonHeight});
    buttonLeft += kButtonWidth + kMargin;
    // A plain pointer, because the box owns this handler and a shared one would keep the box alive
    // for good.
    Box* self = box.get();
    button.onClick = [self, answer, open, &loop] {
      // The first click decides; later ones find an answer and do nothing.
      if (self->answer != mrNone) return;
      self->answer = answer;
      self->form.hide();
      // The box goes after this click's handling, not inside it.
      loop.post([self, open] {
        // Erasing inside the click could destroy the button whose handler is running.
        if (auto boxes = open.lock()) std::erase_if(*boxes, [self](const auto& b) { return b.get() == self; });
      });
    };
  }
  form.create();
  // Comes after the controls are added, since the surface makes windows just for those it finds
  // when it opens. On failure the box isn't listed yet and goes with this call.
  if (!form.attachSurface(0)) return StderrPresenter::messageBox(request);
  form.show();
  open_->push_back(box);

  // Either side can turn waiting off. The caller then has the default, and a later click just
  // closes the box.
  if (!request.waits || !boxesWait_) return request.defaultButton;
  // The box's window may be closed without a button: then the default is the answer.
  const uint64_t window = form.surface()->window();
  while (box->answer == mrNone) {
    if (loop.runUntil([&] { return box->answer != mrNone; }, kWindowCheckMs)) break;
    if (!desktop.state(window)) {
      box->answer = request.defaultButton;
      // No click has posted the removal in this case, so it is done here.
      std::erase(*open_, box);
    }
  }
  return box->answer;
}

void presentOnDisplay(bool boxesWait) {
  if (desktop::XDesktop().hasDisplay()) setPresenter(std::make_shared<WindowPresenter>(boxesWait));
}

}  // namespace velmo::forms
