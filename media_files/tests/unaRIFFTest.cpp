// The chunk tree: containers, clamped sizes, even steps, and bounds on depth and count.

#include "media_files/unaRIFF.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_files/tests/riffBytes.h"
#include "tests/support/outsideTool.h"

namespace {

using namespace velmo::media_files;
using namespace velmo::media_files::testing;
using velmo::test_support::TempFolder;
using velmo::test_support::writeFile;

// "<depth dots><id> <offset> <data bytes>" for every chunk, in file order.
void flatten(const unaRIFFChunk* c, int depth, std::vector<std::string>& out) {
  // The sizes are those after clamping, and a container's size includes its four type letters.
  out.push_back(std::string(std::size_t(depth), '.') + c->id() + " " + std::to_string(c->offset()) + " " +
                std::to_string(c->dataSize()));
  for (std::size_t i = 0; i < c->subChunkCount(); ++i) flatten(c->subChunk(i), depth + 1, out);
}

// One input file and the flattened tree expected from it.
struct TreeCase {
  const char* what;
  Bytes file;
  std::vector<std::string> tree;  // empty: no root
};

// GoogleTest finds this by argument lookup and prints the short description instead of every byte
// of the file.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.what; }

class ChunkTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ChunkTree, IsBuiltAsTheFileLaysItOut) {
  const TreeCase& c = GetParam();
  TempFolder folder;
  writeFile(folder.file("f.wav"), c.file);
  unaRIFile riff(folder.file("f.wav"));
  std::vector<std::string> tree;
  if (riff.rootChunk()) flatten(riff.rootChunk(), 0, tree);
  EXPECT_EQ(tree, c.tree) << c.what;
  // A root alone is not enough: the file of 40 x letters has a root named xxxx and must still not
  // count as RIFF.
  EXPECT_EQ(riff.isRiff(), !c.tree.empty() && c.tree[0].rfind("RIFF", 0) == 0) << c.what;
}

// abcd starts at 12 and takes 8 + 3 + 1 pad byte, so fmt must be found at 24, not 23.
Bytes oddChunkFile() {
  return container("RIFF", "WAVE",
                   {chunk("abcd", {1, 2, 3}), chunk("fmt ", fmtPayload(1, 1, 8000, 8)),
                    chunk("data", Bytes(8, 128))});
}

// The inner data chunk must stay below its LIST and not be mistaken for the file's own, which
// follows at 36 + 8 + 24 = 68.
Bytes listBetween() {
  return container("RIFF", "WAVE",
                   {chunk("fmt ", fmtPayload(1, 1, 8000, 8)),
                    container("LIST", "INFO", {chunk("ISFT", {'v', 0}), chunk("data", {1, 2})}),
                    chunk("data", {3, 4, 5, 6})});
}

// The data chunk declares 1000 bytes but has 10. The root's size is the real one, 54 - 8 = 46.
Bytes truncatedData() {
  Bytes b = container("RIFF", "WAVE", {chunk("fmt ", fmtPayload(1, 1, 8000, 8)), chunk("data", Bytes(10, 7), 1000)});
  return b;
}

// The file is 52 bytes long, so the root is expected to be clamped to 52 - 8 = 44.
Bytes hugeRoot() {
  return container("RIFF", "WAVE", {chunk("fmt ", fmtPayload(1, 1, 8000, 8)), chunk("data", Bytes(8, 7))},
                   0xFFFFFFFF);
}

// The first LIST lacks even a type and takes 8 bytes; the second holds only its type and takes 12.
// That puts data at 12 + 8 + 12 = 32.
Bytes emptyLists() {
  return container("RIFF", "WAVE",
                   {chunk("LIST", {}, 0), container("LIST", "INFO", {}, 4), chunk("data", Bytes(12, 1))});
}

// Cases are named by position, because the descriptions contain spaces and punctuation that test
// names can't have.
INSTANTIATE_TEST_SUITE_P(
    Files, ChunkTree,
    ::testing::Values(
        TreeCase{"44-byte PCM file with empty data",
                 pcmWavBytes(8000, 8, 1, {}),
                 {"RIFF 0 36", ".fmt  12 16", ".data 36 0"}},
        TreeCase{"odd size: the next chunk at the even offset",
                 oddChunkFile(),
                 {"RIFF 0 56", ".abcd 12 3", ".fmt  24 16", ".data 48 8"}},
        TreeCase{"a LIST between fmt and data",
                 listBetween(),
                 {"RIFF 0 72", ".fmt  12 16", ".LIST 36 24", "..ISFT 48 2", "..data 58 2", ".data 68 4"}},
        TreeCase{"data declared past the end", truncatedData(), {"RIFF 0 46", ".fmt  12 16", ".data 36 10"}},
        TreeCase{"root size 0xFFFFFFFF clamped to the file", hugeRoot(), {"RIFF 0 44", ".fmt  12 16", ".data 36 8"}},
        TreeCase{"lists of declared size 0 and 4 have no children",
                 emptyLists(),
                 {"RIFF 0 44", ".LIST 12 0", ".LIST 20 4", ".data 32 12"}},
        TreeCase{"20 bytes starting with RIFF are empty",
                 Bytes{'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0},
                 {}},
        TreeCase{"not a RIFF file", Bytes(40, 'x'), {"xxxx 0 32"}}),
    [](const ::testing::TestParamInfo<TreeCase>& p) { return "case" + std::to_string(p.index); });

TEST(ChunkTree, DeepNestingStopsAtTheDepthCap) {
  // 100,000 nested lists: a stack-eating recursion without the cap.
  const int levels = 100000;
  Bytes file;
  // 12 bytes for each list, 12 for the RIFF header and 20 of trailing zeros.
  file.reserve(std::size_t(levels) * 12 + 32);
  for (int i = 0; i < levels; ++i) {
    // Each list is 12 bytes larger than the one inside it: 4 for its type and 8 for the child's
    // header. The innermost declares 20 and the outermost 1,200,008, so every list exactly
    // encloses the next.
    const std::uint32_t size = std::uint32_t(levels - i) * 12 + 8;
    Bytes h = {'L', 'I', 'S', 'T'};
    put32(h, size);
    h.insert(h.end(), {'N', 'E', 'S', 'T'});
    file.insert(file.end(), h.begin(), h.end());
  }
  // The root goes in front once the lists are written. Its size lies far beyond the end of the
  // file, so this test also relies on clamping.
  file.insert(file.begin(), {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'W', 'A', 'V', 'E'});
  file.resize(file.size() + 20, 0);
  TempFolder folder;
  writeFile(folder.file("deep.wav"), file);
  unaRIFile riff(folder.file("deep.wav"));
  ASSERT_TRUE(riff.isRiff());
  int depth = 0;
  // Follows the first child down; the loop ends at the chunk where the parser stopped descending.
  for (const unaRIFFChunk* c = riff.rootChunk(); c->subChunkCount() > 0; c = c->subChunk(0)) ++depth;
  EXPECT_EQ(depth, unaRIFile::kMaxDepth);
}

TEST(ChunkTree, ChunkCountIsCapped) {
  // Empty chunks of 8 bytes each, 100 more than the cap, so the parser has to stop before the file
  // runs out.
  std::vector<Bytes> many(unaRIFile::kMaxChunks + 100, chunk("junk", {}));
  TempFolder folder;
  writeFile(folder.file("many.wav"), container("RIFF", "WAVE", many));
  unaRIFile riff(folder.file("many.wav"));
  ASSERT_TRUE(riff.isRiff());
  EXPECT_EQ(riff.chunkCount(), unaRIFile::kMaxChunks);
}

TEST(ChunkTree, ReadsOnlyTheBytesThatExist) {
  TempFolder folder;
  writeFile(folder.file("t.wav"), truncatedData());
  unaRIFile riff(folder.file("t.wav"));
  // fmt is child 0 and data is child 1.
  const unaRIFFChunk* data = riff.rootChunk()->subChunk(1);
  ASSERT_TRUE(data && data->isId("data"));
  // The size from the header stays readable beside the clamped one.
  EXPECT_EQ(data->declaredSize(), 1000u);
  std::uint8_t buf[64];
  // The buffer has room for 64 bytes, but the count returned is what the file holds from that
  // offset: 10 from 0, 2 from 8, and none from the end.
  EXPECT_EQ(data->readData(0, buf, sizeof buf), 10u);
  EXPECT_EQ(data->readData(8, buf, sizeof buf), 2u);
  EXPECT_EQ(data->readData(10, buf, sizeof buf), 0u);
  // A prefix of the id is not a match.
  EXPECT_FALSE(data->isId("dat"));
  // A missing file and a folder must both give an object that simply isn't RIFF, with no exception
  // from the constructor.
  unaRIFile missing(folder.file("none.wav"));
  EXPECT_FALSE(missing.isRiff());
  unaRIFile folderItself(folder.path());
  EXPECT_FALSE(folderItself.isRiff());
}

}  // namespace
