#pragma once
// Loading the codec bridge at run time, as the viewer does: always from an absolute folder,
// never from the program's own or the current folder.

#include <memory>
#include <string>

#include "codec_bridge/zolvideoext.h"

namespace velmo::codec_bridge {

// VELMO_LIBDIR when it is set to an absolute path, else the library folder fixed at build time.
std::string zolvideoextFolder();

// zolvideoextFolder() + "/libzolvideoext.so".
std::string zolvideoextPath();

// The loaded bridge with its six exports resolved by name. The library stays mapped for the
// rest of the process (the codec's libraries keep process-wide tables).
class ZolVideoExtLibrary {
public:
  // Loads zolvideoextPath(). Empty on failure, with the reason in *error when given.
  static std::unique_ptr<ZolVideoExtLibrary> open(std::string* error = nullptr);
  // Loads the library at an absolute path; a relative path is refused.
  static std::unique_ptr<ZolVideoExtLibrary> openPath(const std::string& path, std::string* error = nullptr);

  ZolVideoExtLibrary(const ZolVideoExtLibrary&) = delete;
  ZolVideoExtLibrary& operator=(const ZolVideoExtLibrary&) = delete;
  ~ZolVideoExtLibrary();

  ZolStartFn StartEncoder = nullptr;
  ZolEncodeFn Encode = nullptr;
  ZolEndFn EndEncoder = nullptr;
  ZolStartFn StartDecoder = nullptr;
  ZolDecodeFn Decode = nullptr;
  ZolEndFn EndDecoder = nullptr;

private:
  explicit ZolVideoExtLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace velmo::codec_bridge
