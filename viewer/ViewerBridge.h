#pragma once
// The codec bridge as the viewer loads it: from the absolute bridge folder only (VELMO_LIBDIR,
// else the folder fixed at build time), never from the program's or the current folder, since
// the viewer runs from the shared runtime folder. The four entry points are resolved by name,
// in the order StartDecoder, EndDecoder, Encode, Decode; Encode must be there but is not used.

#include <memory>
#include <string>

#include "viewer/ViewerPorts.h"

namespace velmo::viewer {

// Loads the bridge at an absolute path. Throws std::runtime_error with "could not find dll" or
// "unable to find <name> function in dll".
std::unique_ptr<DecoderBridge> LoadDecoderBridge(const std::string& path);

// The bridge of the bridge folder.
std::unique_ptr<DecoderBridge> LoadInstalledDecoderBridge();

}  // namespace velmo::viewer
