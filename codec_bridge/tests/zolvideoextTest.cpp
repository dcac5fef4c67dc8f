// The built libzolvideoext, loaded as the viewer loads it, with the real codec behind it.

#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec_bridge/zolvideoextLibrary.h"
#include "tests/support/syntheticPicture.h"
#include "tests/support/outsideTool.h"

namespace velmo::codec_bridge {
namespace {

namespace fs = std::filesystem;
using test_support::psnr;
using test_support::syntheticPicture;
using test_support::TempFolder;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names a shared object defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  // A missing file reads as an empty string, so the size check returns an empty set and the
  // comparison in the test fails, with no header read from memory that is not there. The tables
  // below are read in place from this one buffer, which must outlive every pointer into it.
  const std::string image = readFile(path);
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the section index of its string table; each st_name
    // is an offset into that table.
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Starts at 1 because ELF reserves entry 0 for the null symbol.
    for (std::size_t s = 1; s < count; ++s) {
      const unsigned bind = ELF64_ST_BIND(symbols[s].st_info);
      // An undefined entry is a name the library imports from another one, and a local one cannot
      // be found by dlsym, so neither counts as an export.
      if (symbols[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
    }
  }
  return names;
}

// Compares whole sets, so a helper that leaks into the dynamic table fails the test just as a
// missing export does.
TEST(ZolVideoExtExports, ExactlyTheSixNames) {
  const std::set<std::string> expected = {"Decode",     "Encode",       "EndDecoder",
                                          "EndEncoder", "StartDecoder", "StartEncoder"};
  EXPECT_EQ(definedDynamicSymbols(zolvideoextPath()), expected);
  const std::set<std::string> codec = {"CodecInitEncoder",    "CodecSetLevel",        "CodecFreeEncoder",
                                       "CodecEncodeKeyFrame", "CodecInitDecoder",     "CodecDecodeFrame",
                                       "CodecFreeDecoder",    "CodecEncodeInterFrame"};
  EXPECT_EQ(definedDynamicSymbols(zolvideoextFolder() + "/libzolcodec.so"), codec);
}

TEST(ZolVideoExtLoading, FromAnAbsoluteFolderOnly) {
  // Taken before the variable is changed, as the expected fallback for the relative folder below.
  // This needs VELMO_LIBDIR not to hold an absolute path when the test starts.
  const std::string built = zolvideoextFolder();
  ASSERT_EQ(built.front(), '/');
  std::string error;
  EXPECT_TRUE(ZolVideoExtLibrary::open(&error)) << error;

  setenv("VELMO_LIBDIR", "relative/lib", 1);
  EXPECT_EQ(zolvideoextFolder(), built) << "a relative folder is ignored";
  TempFolder empty;
  setenv("VELMO_LIBDIR", empty.path().c_str(), 1);
  EXPECT_EQ(zolvideoextPath(), empty.file("libzolvideoext.so"));
  EXPECT_FALSE(ZolVideoExtLibrary::open(&error));
  EXPECT_FALSE(error.empty());
  // Later tests in this process open the library again and would look in the empty folder if the
  // variable stayed set.
  unsetenv("VELMO_LIBDIR");

  // Given a bare name, dlopen would search the system's library paths. openPath refuses it before
  // dlopen is called, so the message is its own.
  EXPECT_FALSE(ZolVideoExtLibrary::openPath("libzolvideoext.so", &error));
  EXPECT_NE(error.find("absolute"), std::string::npos);
}

class ZolVideoExtRoundTrip : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
  void SetUp() override {
    std::string error;
    // Each test gets its own handle, but the library stays mapped between tests, so an encoder or
    // decoder left running by one test is still there in the next.
    bridge = ZolVideoExtLibrary::open(&error);
    ASSERT_TRUE(bridge) << error;
  }
  std::unique_ptr<ZolVideoExtLibrary> bridge;
};

// Picture types as ffprobe reads a raw H.263 file, one letter a frame, and the sizes it saw.
std::string probePictureTypes(const fs::path& file, std::set<std::string>* sizes) {
  const auto probe = test_support::runTool({"ffprobe", "-v", "error", "-f", "h263", "-show_entries",
                                            "frame=pict_type,width,height", "-of", "default=noprint_wrappers=1",
                                            file.string()},
                                           20000);
  // The reason is returned in place of the letters, so the caller's comparison with its pattern
  // prints it.
  if (probe.exitCode != 0) return "ffprobe failed: " + probe.err;
  std::istringstream lines(probe.text());
  std::string line, types, width;
  while (std::getline(lines, line)) {
    if (line.rfind("pict_type=", 0) == 0) types += line.substr(10);
    if (line.rfind("width=", 0) == 0) width = line.substr(6);
    // Relies on width coming before height in the output: "width=176" followed by "height=144"
    // adds "176x144". Equal sizes collapse in the set, so a stream of one size leaves one entry.
    if (line.rfind("height=", 0) == 0) sizes->insert(width + "x" + line.substr(7));
  }
  return types;
}

TEST_P(ZolVideoExtRoundTrip, FfprobeReadsTheFramesAndTheyDecodeBack) {
  const auto [width, height] = GetParam();
  const std::size_t pictureBytes = static_cast<std::size_t>(width) * height * 3;
  ASSERT_EQ(bridge->StartEncoder(5, width, height), 0);
  ASSERT_EQ(bridge->StartDecoder(5, width, height), 0);

  // Key frames fall at 0, 5 and 13, unevenly spaced, so an encoder that placed them at a fixed
  // period instead of on request would not match.
  const std::string pattern = "IPPPPIPPPPPPPIPP";
  TempFolder folder;
  std::ofstream file(folder.file("frames.h263"), std::ios::binary);
  std::vector<char> coded(kZolMaxCodedFrameBytes + 1);
  // The 16 extra bytes keep the fill value 0x5C unless Decode writes past the picture. For 176x144
  // the picture is 76032 bytes, so index 76032 is the first guard byte.
  std::vector<uint8_t> decoded(pictureBytes + 16, 0x5C);
  double worst = 99;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto picture = syntheticPicture(width, height, static_cast<int>(i));
    // Passes 7, not 1, to show that any non-zero value asks for a key frame.
    const int32_t n = bridge->Encode(pattern[i] == 'I' ? 7 : 0, picture.data(), coded.data(),
                                     static_cast<int32_t>(picture.size()));
    ASSERT_GT(n, 0);
    // The coded frames are joined with no container around them, which is the raw stream ffprobe
    // is told to expect.
    file.write(coded.data(), n);
    ASSERT_EQ(bridge->Decode(coded.data(), decoded.data(), n), 1);
    // Keeps the lowest value, so one bad frame fails the test even when the others are good.
    worst = std::min(worst, psnr(picture.data(), decoded.data(), pictureBytes));
    EXPECT_EQ(decoded[pictureBytes], 0x5C) << "nothing past the picture";
  }
  file.close();
  EXPECT_GT(worst, 30.0);
  RecordProperty("worstPsnr", std::to_string(worst));
  // Bottom-up rows: the picture's red top band is at the end of the buffer.
  const uint8_t* top = decoded.data() + pictureBytes - static_cast<std::size_t>(width) * 3;
  // A pixel is stored blue, green, red, so index 2 is red and index 0 is blue. The last row in
  // memory is the top of the picture and must be red; the first pixel in memory belongs to the
  // bottom row and must be blue.
  EXPECT_GT(top[2], 180);
  EXPECT_LT(top[0], 80);
  EXPECT_GT(decoded[0], 180);
  EXPECT_LT(decoded[2], 80);

  std::set<std::string> sizes;
  // Equality with the pattern checks both that each key frame request was honoured and that
  // ffprobe found exactly one picture for each Encode call.
  EXPECT_EQ(probePictureTypes(folder.file("frames.h263"), &sizes), pattern);
  EXPECT_EQ(sizes, (std::set<std::string>{std::to_string(width) + "x" + std::to_string(height)}));
  // The bridge's state outlives this fixture, so both sides are stopped here; the test that
  // expects no encoder and no decoder depends on it.
  EXPECT_EQ(bridge->EndEncoder(), 0);
  EXPECT_EQ(bridge->EndDecoder(), 0);
}

INSTANTIATE_TEST_SUITE_P(ServerSizes, ZolVideoExtRoundTrip,
                         ::testing::Values(std::pair{160, 120}, std::pair{176, 144}, std::pair{320, 240}),
                         [](const auto& size) {
                           return std::to_string(size.param.first) + "x" + std::to_string(size.param.second);
                         });

TEST_F(ZolVideoExtRoundTrip, HostileInputStaysInItsBuffers) {
  // One byte above the limit, so the call below with kZolMaxCodedFrameBytes + 1 still names memory
  // that exists.
  std::vector<char> coded(kZolMaxCodedFrameBytes + 1);
  std::vector<uint8_t> picture320(320 * 240 * 3 + 64, 0x5C);
  EXPECT_EQ(bridge->Encode(1, picture320.data(), coded.data(), 320 * 240 * 3), 0) << "no encoder yet";
  EXPECT_EQ(bridge->Decode(coded.data(), picture320.data(), 100), 0) << "no decoder yet";
  EXPECT_EQ(picture320[0], 0x5C);

  // A 320x240 stream into a 176x144 decoder: scaled, never past 176 x 144 x 3 bytes.
  ASSERT_EQ(bridge->StartEncoder(5, 320, 240), 0);
  const auto source = syntheticPicture(320, 240, 0);
  EXPECT_EQ(bridge->Encode(1, source.data(), coded.data(), 320 * 240 * 3 + 1), 0) << "larger than the picture";
  // The frame is coded before StartDecoder runs, because that call replaces the shared 320x240
  // size with 176x144.
  const int32_t n = bridge->Encode(1, source.data(), coded.data(), 320 * 240 * 3);
  ASSERT_GT(n, 0);
  ASSERT_EQ(bridge->StartDecoder(5, 176, 144), 0);
  std::vector<uint8_t> picture(176 * 144 * 3 + 64, 0x5C);
  EXPECT_EQ(bridge->Decode(coded.data(), picture.data(), n), 1);
  // A full 320x240 picture would be 230400 bytes, while only 76032 belong to the decoder's size;
  // the first byte after those must be untouched.
  EXPECT_EQ(picture[176 * 144 * 3], 0x5C);

  // The fixed seed gives the same byte sequence on each run, so a failing round can be repeated.
  std::mt19937 random(99);
  for (int round = 0; round < 30; ++round) {
    const int32_t length = std::uniform_int_distribution<int32_t>(1, 20000)(random);
    for (int32_t i = 0; i < length; ++i) coded[static_cast<std::size_t>(i)] = static_cast<char>(random());
    if (round % 2 == 0) std::memcpy(coded.data(), "\x00\x00\x80", 3);  // a picture start code first
    // The result is ignored, since random bytes may or may not decode; only the guard byte after
    // the picture matters.
    bridge->Decode(coded.data(), picture.data(), length);
    ASSERT_EQ(picture[176 * 144 * 3], 0x5C);
  }
  EXPECT_EQ(bridge->Decode(coded.data(), picture.data(), kZolMaxCodedFrameBytes + 1), 0);
  EXPECT_EQ(bridge->Decode(coded.data(), picture.data(), -1), 0);
  EXPECT_EQ(picture[176 * 144 * 3], 0x5C);
}

}  // namespace
}  // namespace velmo::codec_bridge
