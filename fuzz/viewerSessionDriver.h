#pragma once
// The viewer's main window with the world around it faked: its fields from the command line,
// the session stream from a server (FormatInfo, accept, frames, chat), the texts of its client
// control, socket errors and its two timers. The decoder bridge is the caller's.
// Input: the 13 fields separated by NUL bytes up to a first "\n\n", then events, each a kind
// byte ('S' stream bytes, 'T' a text of the parent channel, 'D' of the default channel, 'C' the
// connection made, 'X' it ends, 'E' a socket error, 'P' the parent-check timer fires, 'W' the
// wait timer fires, 'A' the parent channel loses or regains its peer) and a two-byte length
// before its bytes. An error's code is 10060 (timed out) for a first byte of 0, 10061
// (refused) for 1, else 10000 and that byte (10054, reset, for 54).

#include "fuzz/fuzzInput.h"
#include "viewer/tests/ViewerFakes.h"
#include "viewer/u_Dorvo_main.h"

namespace velmo::fuzz {

inline int viewerSocketError(std::string_view bytes) {
  const uint8_t first = bytes.empty() ? 0 : static_cast<uint8_t>(bytes.front());
  if (first == 0) return 10060;
  if (first == 1) return 10061;
  return 10000 + first;
}

inline void runViewerSession(const uint8_t* data, std::size_t size, viewer::BridgeLoader loadBridge) {
  using namespace velmo::viewer;
  using namespace velmo::viewer::testing;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t end = all.find("\n\n");
  const std::string_view fields = all.substr(0, end);
  const std::string_view events = end == std::string_view::npos ? std::string_view() : all.substr(end + 2);

  FakeLoop loop;
  FakeWindow window;
  FakeChannel ssIPC, parent;
  FakeSocket socket;
  FakeAvi avi;
  ViewerParts parts;
  parts.loop = &loop;
  parts.window = &window;
  parts.ssIPC = &ssIPC;
  parts.ipcparent = &parent;
  parts.vclient = &socket;
  parts.loadBridge = std::move(loadBridge);
  parts.aviwriter = &avi;
  // No sound recorders: a recording writes and removes no file.
  parts.showMessage = [](const std::string&) {};
  parts.trace = [](const std::string&) {};
  TfrmMain form(std::move(parts));

  std::vector<std::string> args{"tessaro"};
  for (const auto piece : pieces(fields, '\0')) args.emplace_back(piece);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  form.FormCreate(ViewerCommandLine::fromArgv(static_cast<int>(argv.size()), argv.data()));

  FuzzInput input(reinterpret_cast<const uint8_t*>(events.data()), events.size());
  const auto tick = [&loop](int periodMs) {
    if (loop.timers.count(periodMs) != 0) loop.tick(periodMs);
  };
  for (int n = 0; !input.empty() && !form.closing() && n < 64; ++n) {
    const uint8_t kind = input.byte();
    const std::size_t length = std::min<std::size_t>(input.u16(), input.rest().size());
    const std::string bytes(input.rest().substr(0, length));
    input = FuzzInput(reinterpret_cast<const uint8_t*>(input.rest().data()) + length, input.rest().size() - length);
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
      case 'E':
        // A failed connect leaves the socket idle; a connected one reports the error and stays.
        if (socket.connecting()) {
          socket.fail(viewerSocketError(bytes));
        } else if (socket.active() && socket.onError) {
          int code = viewerSocketError(bytes);
          socket.onError(code);
        }
        break;
      case 'P': tick(kCheckParentMs); break;
      case 'W': tick(kWaitMs); break;
      case 'A': parent.othersPresent = !parent.othersPresent; break;
      default: break;
    }
  }
  form.Release();
}

}  // namespace velmo::fuzz
