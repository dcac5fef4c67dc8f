/*
 * Loads a decoder library at run time and wraps its exported functions as a DecoderBridge.
 * LoadDecoderBridge opens the file, gives the handle to a LoadedBridge and resolves the entries
 * before returning it, so a caller does not get a half-filled bridge. A missing file or entry is
 * thrown as std::runtime_error.
 */
#include "viewer/ViewerBridge.h"

#include <dlfcn.h>

#include <stdexcept>

#include "codec_bridge/zolvideoext.h"
#include "codec_bridge/zolvideoextLibrary.h"

namespace velmo::viewer {

namespace {

class LoadedBridge : public DecoderBridge {
public:
  explicit LoadedBridge(void* library) : library_(library) {}
  ~LoadedBridge() override { dlclose(library_); }
  LoadedBridge(const LoadedBridge&) = delete;
  LoadedBridge& operator=(const LoadedBridge&) = delete;

  void resolve() {
    startDecoder_ = entry<ZolStartFn>("StartDecoder");
    endDecoder_ = entry<ZolEndFn>("EndDecoder");
    // The result is dropped; the lookup only refuses a library that lacks Encode.
    entry<ZolEncodeFn>("Encode");
    decode_ = entry<ZolDecodeFn>("Decode");
  }

  int32_t StartDecoder(int32_t level, int32_t width, int32_t height) override {
    return startDecoder_(level, width, height);
  }
  int32_t EndDecoder() override { return endDecoder_(); }
  int32_t Decode(const void* source, void* destination, int32_t length) override {
    return decode_(source, destination, length);
  }
  int32_t maxCodedFrameBytes() const override { return kZolMaxCodedFrameBytes; }

private:
  template <typename Fn>
  Fn entry(const char* name) {
    void* symbol = dlsym(library_, name);
    if (!symbol) throw std::runtime_error(std::string("unable to find ") + name + " function in dll");
    return reinterpret_cast<Fn>(symbol);
  }

  void* library_;
  ZolStartFn startDecoder_ = nullptr;
  ZolEndFn endDecoder_ = nullptr;
  ZolDecodeFn decode_ = nullptr;
};

}  // namespace

std::unique_ptr<DecoderBridge> LoadDecoderBridge(const std::string& path) {
  // A relative path would be searched from the current folder.
  if (path.empty() || path.front() != '/') throw std::runtime_error("could not find dll");
  // Never unmapped: the codec libraries keep static tables that do not survive an unload.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // RTLD_NOW binds undefined functions at once, so a library whose symbols cannot be resolved ends
  // here and not in a later decode call.
  if (!library) throw std::runtime_error("could not find dll");
  // The bridge owns the handle before resolve() runs, so when an entry is missing its destructor
  // still closes the handle.
  auto bridge = std::make_unique<LoadedBridge>(library);
  bridge->resolve();
  return bridge;
}

std::unique_ptr<DecoderBridge> LoadInstalledDecoderBridge() {
  return LoadDecoderBridge(codec_bridge::zolvideoextPath());
}

}  // namespace velmo::viewer
