// No display: the window calls keep their state, so that what reads it back (the control asking
// after the viewer's window) works headless; nothing is drawn and no event comes.

#include <map>

#include "platform/desktop/desktopBackend.h"

namespace velmo::desktop {

namespace {

// Each window is an entry in kept_ under its id. The calls that change a window index the map with
// operator[], so an id that createWindow did not hand out gets an entry on first use, and state
// finds it from then on.
class HeadlessDesktop final : public DesktopBackend {
public:
  bool hasDisplay() const override { return false; }
  uint64_t rootWindow() const override { return 0; }

  uint64_t createWindow(const XWindowParams& params) override {
    // The top bit is set and the counter fills the rest, so the first window is
    // 0x8000000000000001. An id is therefore never 0, the value rootWindow returns.
    const uint64_t id = uint64_t{1} << 63 | nextLocal_++;
    // Filled by position, so this order must match the fields of XWindowState.
    kept_[id] = {params.mapped, params.parent, params.x, params.y, params.width, params.height, params.decorated};
    return id;
  }
  void destroyWindow(uint64_t id) override { kept_.erase(id); }
  bool show(uint64_t id, bool visible) override {
    kept_[id].mapped = visible;
    return true;
  }
  bool reparent(uint64_t id, uint64_t parent, int x, int y) override {
    auto& s = kept_[id];
    s.parent = parent;
    s.x = x;
    s.y = y;
    return true;
  }
  bool moveResize(uint64_t id, int x, int y, unsigned width, unsigned height) override {
    auto& s = kept_[id];
    s.x = x;
    s.y = y;
    s.width = width;
    s.height = height;
    return true;
  }
  bool setDecorations(uint64_t id, bool decorated) override {
    kept_[id].decorated = decorated;
    return true;
  }
  bool setTitle(uint64_t, const std::string&) override { return true; }
  std::optional<XWindowState> state(uint64_t id) override {
    // find and not operator[], so that asking about an unknown or destroyed window does not create
    // it.
    auto it = kept_.find(id);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  void sync() override {}
  // The callback is dropped and never called.
  void watchEvents(loop::Loop&, std::function<void(const WindowEvent&)>) override {}
  bool drawPicture(uint64_t, const image::PixelRows&, unsigned, unsigned) override { return false; }
  bool repaint(uint64_t) override { return false; }
  void fill(uint64_t, unsigned, unsigned, image::Rgb) override {}
  void drawText(uint64_t, int, int, const std::string&, image::Rgb) override {}
  bool drawsThroughSharedMemory() const override { return false; }

private:
  uint64_t nextLocal_ = 1;
  std::map<uint64_t, XWindowState> kept_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeHeadlessDesktop() { return std::make_unique<HeadlessDesktop>(); }

}  // namespace velmo::desktop
