#pragma once
// A TssSimpleIPC component as one of the main window's text channels.

#include "components/ssSimpleIPC.h"
#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

class ViewerChannel : public TextChannel {
public:
  ViewerChannel() {
    ipc_.OnTextMsgRecieved = [this](components::TssSimpleIPC& self, std::string text) {
      if (onText && !onText(text)) self.AnswerNotDone();
    };
  }
  void setName(const std::string& name) override { ipc_.setIPCName(name); }
  bool sendText(const std::string& text) override { return ipc_.SendText(text); }

private:
  components::TssSimpleIPC ipc_;
};

}  // namespace velmo::viewer
