/*
 * Loads the decoder library by path and as installed, and checks how loading is refused and how
 * far a decode writes. The refusals are compared by exception message; the decode test runs start,
 * decode and end in that order on one bridge.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "viewer/ViewerBridge.h"

namespace velmo::viewer {
namespace {

std::string libDir() { return VELMO_TEST_LIBRARY_DIR; }

// An empty result means that the load succeeded, so a library accepted by mistake also fails the
// comparison.
std::string loadError(const std::string& path) {
  try {
    LoadDecoderBridge(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ViewerBridge, RefusesWhatIsNotTheBridge) {
  EXPECT_EQ("could not find dll", loadError("libzolvideoext.so"));
  EXPECT_EQ("could not find dll", loadError(libDir() + "/no-such-library.so"));
  EXPECT_EQ("unable to find Encode function in dll", loadError(libDir() + "/libviewer_bridge_without_encode.so"));
}

TEST(ViewerBridge, DecodesIntoAPictureOfTheStartedSize) {
  auto bridge = LoadInstalledDecoderBridge();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(0, bridge->StartDecoder(5, 176, 144));
  // A frame that is not H.263 still gives the picture of the started size and no more.
  std::vector<uint8_t> out(176 * 144 * 3 + 16, 0xAB);
  const std::string garbage(100, 'x');
  bridge->Decode(garbage.data(), out.data(), static_cast<int32_t>(garbage.size()));
  // The last 16 bytes, from offset 176 * 144 * 3 = 76032, are a guard: a write past the picture
  // would change the 0xAB there.
  for (size_t i = 176 * 144 * 3; i < out.size(); ++i) ASSERT_EQ(0xAB, out[i]);
  EXPECT_EQ(0, bridge->EndDecoder());
}

}  // namespace
}  // namespace velmo::viewer
