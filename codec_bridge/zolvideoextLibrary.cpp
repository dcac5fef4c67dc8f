/*
 * Finds the bridge library in an absolute folder, loads it and fills a table of function pointers
 * by name. A caller gets either an object with every pointer set or null with a reason.
 */
#include "codec_bridge/zolvideoextLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

namespace velmo::codec_bridge {

std::string zolvideoextFolder() {
  const char* configured = std::getenv("VELMO_LIBDIR");
  // An empty value fails this test too, since its first character is the terminator, and the
  // build-time folder is used.
  if (configured != nullptr && configured[0] == '/') return configured;
  return VELMO_ZOLVIDEOEXT_DIR;
}

std::string zolvideoextPath() { return zolvideoextFolder() + "/libzolvideoext.so"; }

std::unique_ptr<ZolVideoExtLibrary> ZolVideoExtLibrary::open(std::string* error) {
  return openPath(zolvideoextPath(), error);
}

std::unique_ptr<ZolVideoExtLibrary> ZolVideoExtLibrary::openPath(const std::string& path, std::string* error) {
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  if (path.empty() || path.front() != '/') return fail("not an absolute path: " + path);
  // Never unmapped: libavcodec and libswscale do not free their static tables on unload.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : "cannot load " + path);
  }
  // Owns the handle from here on, so the failure return below closes it through the destructor.
  std::unique_ptr<ZolVideoExtLibrary> library(new ZolVideoExtLibrary(handle));
  bool complete = true;
  auto resolve = [&](auto& function, const char* name) {
    // The cast takes its type from the member being filled, so name and member must be paired
    // correctly by hand.
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) complete = false;
  };
  resolve(library->StartEncoder, "StartEncoder");
  resolve(library->Encode, "Encode");
  resolve(library->EndEncoder, "EndEncoder");
  resolve(library->StartDecoder, "StartDecoder");
  resolve(library->Decode, "Decode");
  resolve(library->EndDecoder, "EndDecoder");
  if (!complete) return fail(path + " lacks a codec bridge export");
  return library;
}

// Gives back this object's reference only; RTLD_NODELETE keeps the code mapped.
ZolVideoExtLibrary::~ZolVideoExtLibrary() { dlclose(handle_); }

}  // namespace velmo::codec_bridge
