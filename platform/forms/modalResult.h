#pragma once
// How a modal form or message box was closed: the button that closed it.

namespace velmo::forms {

enum ModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7
};

}  // namespace velmo::forms
