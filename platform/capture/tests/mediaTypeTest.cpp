/*
 * Checks the text describeMediaType builds, with one parameterised case per kind of bitmap header.
 * The text holds the subtype, VideoInfo or VideoInfo2, the compression name, the size and the
 * bits.
 */
#include "platform/capture/mediatype.h"

#include <gtest/gtest.h>

namespace {

using namespace velmo::capture;

struct DescriptionCase {
  const char* name;
  MediaType type;
  const char* expected;
};

// Compression and subtype are set independently, since both appear in the text: compression 3 with
// subtype RGB565 gives "RGB565 VideoInfo BITFIELDS".
MediaType make(uint32_t compression, int w, int h, int bits, bool info2, const char* subtype) {
  MediaType t;
  t.compression = compression;
  t.width = w;
  t.height = h;
  t.bitCount = bits;
  t.videoInfo2 = info2;
  t.subtype = subtype;
  return t;
}

// googletest finds this overload by argument type and prints the case name in place of the raw
// bytes.
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class Description : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(Description, NamesTheBitmapHeader) { EXPECT_EQ(describeMediaType(GetParam().type), GetParam().expected); }

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    MediaTypes, Description,
    ::testing::Values(
        DescriptionCase{"Rgb", make(0, 320, 240, 24, false, "RGB24"), "Video RGB24 VideoInfo RGB 320X240, 24 bits"},
        DescriptionCase{"Rgb2", make(0, 320, 240, 24, true, "RGB24"), "Video RGB24 VideoInfo2 RGB 320X240, 24 bits"},
        DescriptionCase{"Rle8", make(1, 160, 120, 8, false, "RLE8"), "Video RLE8 VideoInfo RLE8 160X120, 8 bits"},
        DescriptionCase{"Rle4", make(2, 160, 120, 4, false, "RLE4"), "Video RLE4 VideoInfo RLE4 160X120, 4 bits"},
        DescriptionCase{"Bitfields", make(3, 176, 144, 16, false, "RGB565"),
                        "Video RGB565 VideoInfo BITFIELDS 176X144, 16 bits"},
        DescriptionCase{"Yuy2", make(fourcc('Y', 'U', 'Y', '2'), 640, 480, 16, false, "YUY2"),
                        "Video YUY2 VideoInfo YUY2 640X480, 16 bits"},
        DescriptionCase{"Mjpg", make(fourcc('M', 'J', 'P', 'G'), 1280, 720, 24, false, "MJPG"),
                        "Video MJPG VideoInfo MJPG 1280X720, 24 bits"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
