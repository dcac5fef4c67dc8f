// The viewer's main window with the world around it faked: its fields from the command line,
// the session stream from a server (FormatInfo, accept, frames, chat) and the texts of its
// client control.
// Input: the 13 fields separated by NUL bytes up to a first "\n\n", then events, each a kind
// byte ('S' stream bytes, 'T' a text of the parent channel, 'D' of the default channel, 'C' the
// connection made, 'X' it ends) and a two-byte length before its bytes.

#include "fuzz/fuzzInput.h"
#include "viewer/tests/ViewerFakes.h"
#include "viewer/u_Dorvo_main.h"

using namespace velmo::viewer;
using namespace velmo::viewer::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t end = all.find("\n\n");
  const std::string_view fields = all.substr(0, end);
  const std::string_view events = end == std::string_view::npos ? std::string_view() : all.substr(end + 2);

  FakeLoop loop;
  FakeWindow window;
  FakeChannel ssIPC, parent;
  FakeSocket socket;
  FakeAvi avi;
  std::vector<std::string> bridgeLog;
  ViewerParts parts;
  parts.loop = &loop;
  parts.window = &window;
  parts.ssIPC = &ssIPC;
  parts.ipcparent = &parent;
  parts.vclient = &socket;
  parts.loadBridge = [&bridgeLog]() -> std::unique_ptr<DecoderBridge> {
    return std::make_unique<FakeBridge>(&bridgeLog);
  };
  parts.aviwriter = &avi;
  // No sound recorders: a recording writes and removes no file.
  parts.showMessage = [](const std::string&) {};
  parts.trace = [](const std::string&) {};
  TfrmMain form(std::move(parts));

  std::vector<std::string> args{"tessaro"};
  for (const auto piece : velmo::fuzz::pieces(fields, '\0')) args.emplace_back(piece);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  form.FormCreate(ViewerCommandLine::fromArgv(static_cast<int>(argv.size()), argv.data()));

  velmo::fuzz::FuzzInput input(reinterpret_cast<const uint8_t*>(events.data()), events.size());
  for (int n = 0; !input.empty() && !form.closing() && n < 64; ++n) {
    const uint8_t kind = input.byte();
    const std::size_t length = std::min<std::size_t>(input.u16(), input.rest().size());
    const std::string bytes(input.rest().substr(0, length));
    input = velmo::fuzz::FuzzInput(reinterpret_cast<const uint8_t*>(input.rest().data()) + length,
                                   input.rest().size() - length);
    switch (kind) {
      case 'S':
        if (socket.active()) socket.receive(bytes);
        break;
      case 'T':
        // A snapshot is written where the text names; the fuzzer writes no files.
        if (!bytes.starts_with("SNAP")) parent.deliver(bytes);
        break;
      case 'D': ssIPC.deliver(bytes); break;
      case 'C':
        if (socket.connecting()) socket.connect();
        break;
      case 'X': socket.peerCloses(); break;
      default: break;
    }
  }
  form.Release();
  return 0;
}
