#include "contract/session/SessionProtocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmo::session {
namespace {

using Handled = std::vector<std::pair<int32_t, std::string>>;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string header(int32_t type, int32_t len) { return IntToRawBytes(type) + IntToRawBytes(len); }

SessionReassembly::Handler collectInto(Handled& handled) {
  return [&handled](const SessionMessage& m) {
    handled.emplace_back(m.MsgType, std::string(m.Payload));
    return true;
  };
}

TEST(SessionFraming, BytesAreLittleEndian) {
  EXPECT_EQ(IntToRawBytes(21), bytes({0x15, 0, 0, 0}));
  EXPECT_EQ(IntToRawBytes(-1), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(IntToRawBytes(1000000), bytes({0x40, 0x42, 0x0F, 0x00}));
  EXPECT_EQ(BuildSessionMessage(smChat, "hi"), bytes({0x1B, 0, 0, 0, 2, 0, 0, 0, 0x68, 0x69}));
  EXPECT_EQ(BuildSessionMessage(smReject, ""), bytes({0x18, 0, 0, 0, 0, 0, 0, 0}));
}

struct FrameCase {
  const char* name;
  std::string buffer;
  int64_t frameSize;
  bool complete;
};

TEST(SessionFraming, FrameSizeAndCompleteness) {
  const FrameCase cases[] = {
      {"short header", bytes({0x1B, 0, 0, 0, 2, 0, 0}), -1, false},        {"empty payload", header(27, 0), 8, true},
      {"payload missing a byte", header(27, 2) + "h", 10, false},          {"exact", header(27, 2) + "hi", 10, true},
      {"more than one", header(27, 2) + "hi" + header(27, 0), 10, true},   {"negative", header(27, -8), 0, false},
      {"largest length", header(21, 0x7FFFFFFF), 0x7FFFFFFFLL + 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameSize(c.buffer), c.frameSize);
    EXPECT_EQ(HasCompleteFrame(c.buffer), c.complete);
    std::string buffer = c.buffer;
    std::string message;
    EXPECT_EQ(CutFrame(buffer, message), c.complete);
    if (c.complete) {
      EXPECT_EQ(message, c.buffer.substr(0, static_cast<std::size_t>(c.frameSize)));
      EXPECT_EQ(buffer, c.buffer.substr(static_cast<std::size_t>(c.frameSize)));
    } else {
      EXPECT_EQ(buffer, c.buffer);
      EXPECT_TRUE(message.empty());
    }
  }
}

struct ReassemblyCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::size_t> handledAfterRead;  // messages handled so far, after each read
  Handled expected;
  std::size_t buffered;
  SessionReassembly::Result lastResult;
};

using R = SessionReassembly::Result;

void PrintTo(const ReassemblyCase& c, std::ostream* os) { *os << c.name; }

class SessionReassemblyTable : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(SessionReassemblyTable, HandlesWholeMessagesInOrder) {
  const auto& c = GetParam();
  SessionReassembly reassembly;
  Handled handled;
  R result = R::Ok;
  ASSERT_EQ(c.reads.size(), c.handledAfterRead.size());
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    result = reassembly.feed(c.reads[i], collectInto(handled));
    EXPECT_EQ(handled.size(), c.handledAfterRead[i]) << "after read " << i;
  }
  EXPECT_EQ(handled, c.expected);
  EXPECT_EQ(reassembly.bufferedBytes(), c.buffered);
  EXPECT_EQ(result, c.lastResult);
  EXPECT_EQ(reassembly.broken(), c.lastResult == R::Broken);
}

const std::string kHi = header(27, 2) + "hi";
const std::string kFmt = header(22, 3) + "abc";
const std::string kThird = header(23, 4) + "myid";

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReassemblyTable,
    ::testing::Values(
        ReassemblyCase{
            "TwoWholeAndFiveBytes", {kHi + kFmt + kThird.substr(0, 5)}, {2}, {{27, "hi"}, {22, "abc"}}, 5, R::Ok},
        ReassemblyCase{"ThreeReads",
                       {kThird.substr(0, 3), kThird.substr(3, 6), kThird.substr(9)},
                       {0, 0, 1},
                       {{23, "myid"}},
                       0,
                       R::Ok},
        ReassemblyCase{"HeaderSplitThreeFive",
                       {kHi.substr(0, 3), kHi.substr(3, 5), kHi.substr(8)},
                       {0, 0, 1},
                       {{27, "hi"}},
                       0,
                       R::Ok},
        ReassemblyCase{"EmptyPayload", {header(27, 0) + kHi}, {2}, {{27, ""}, {27, "hi"}}, 0, R::Ok},
        ReassemblyCase{"TailThenRest",
                       {kHi + kFmt.substr(0, 9), kFmt.substr(9) + kHi},
                       {1, 3},
                       {{27, "hi"}, {22, "abc"}, {27, "hi"}},
                       0,
                       R::Ok},
        ReassemblyCase{"UnknownTypeIsCut", {header(99, 3) + "xyz" + kHi}, {2}, {{99, "xyz"}, {27, "hi"}}, 0, R::Ok},
        ReassemblyCase{"NegativeLengthBreaks", {kHi + header(27, -8) + "rest"}, {1}, {{27, "hi"}}, 0, R::Broken},
        ReassemblyCase{"BrokenStaysBroken", {header(27, -1), kHi}, {0, 0}, {}, 0, R::Broken},
        ReassemblyCase{"HugeLengthBreaksAtTheHeader", {header(21, 0x7FFFFFFF)}, {0}, {}, 0, R::Broken},
        ReassemblyCase{"LargestFrameWaits", {header(21, 1000000) + "x"}, {0}, {}, 9, R::Ok},
        ReassemblyCase{"FrameAboveBoundBreaks", {header(21, 1000001)}, {0}, {}, 0, R::Broken},
        ReassemblyCase{"ChatAt64KiBWaits", {header(27, 65536)}, {0}, {}, 8, R::Ok},
        ReassemblyCase{"ChatAbove64KiBBreaks", {header(27, 65537)}, {0}, {}, 0, R::Broken},
        ReassemblyCase{"UnknownTypeAbove64KiBBreaks", {header(7, 70000)}, {0}, {}, 0, R::Broken}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SessionReassembly, LargestFrameArrivesInManyReads) {
  const std::string payload(1000000, '\x5A');
  const std::string stream = header(21, 1000000) + payload + kHi;
  SessionReassembly reassembly;
  Handled handled;
  for (std::size_t pos = 0; pos < stream.size(); pos += 65536) {
    ASSERT_EQ(reassembly.feed(std::string_view(stream).substr(pos, 65536), collectInto(handled)), R::Ok);
  }
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].first, 21);
  EXPECT_EQ(handled[0].second, payload);
  EXPECT_EQ(handled[1], (std::pair<int32_t, std::string>{27, "hi"}));
}

TEST(SessionReassembly, AnyChunkingGivesTheSameMessages) {
  std::string stream;
  Handled sent;
  for (int i = 0; i < 200; ++i) {
    const int32_t type = i % 3 == 0 ? 21 : 27;
    std::string payload(static_cast<std::size_t>((i * 37) % 300), static_cast<char>('a' + i % 26));
    stream += BuildSessionMessage(type, payload);
    sent.emplace_back(type, payload);
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SessionReassembly reassembly;
    Handled handled;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 700)(random);
      ASSERT_EQ(reassembly.feed(std::string_view(stream).substr(pos, n), collectInto(handled)), R::Ok);
      pos += n;
    }
    EXPECT_EQ(handled, sent) << "round " << round;
    EXPECT_EQ(reassembly.bufferedBytes(), 0u);
  }
}

TEST(SessionReassembly, InterleavedConnectionsAreKeptApart) {
  const std::string a = BuildSessionMessage(27, "from a") + BuildSessionMessage(25, "auth a");
  const std::string b = BuildSessionMessage(27, "from b") + header(27, -8);
  SessionReassembly ra, rb;
  Handled ha, hb;
  R resultB = R::Ok;
  for (std::size_t pos = 0; pos < std::max(a.size(), b.size()); pos += 3) {
    if (pos < a.size()) {
      EXPECT_EQ(ra.feed(std::string_view(a).substr(pos, 3), collectInto(ha)), R::Ok);
    }
    if (pos < b.size()) resultB = rb.feed(std::string_view(b).substr(pos, 3), collectInto(hb));
  }
  EXPECT_EQ(ha, (Handled{{27, "from a"}, {25, "auth a"}}));
  EXPECT_EQ(hb, (Handled{{27, "from b"}}));
  EXPECT_EQ(resultB, R::Broken);
  EXPECT_FALSE(ra.broken());
}

TEST(SessionReassembly, NestedReadOnlyAppends) {
  SessionReassembly reassembly;
  Handled handled;
  int depth = 0, deepest = 0;
  // Bytes that nested reads find on the socket: they follow everything the outer read got.
  std::vector<std::string> nestedReads = {kHi.substr(6) + kFmt.substr(0, 4), kFmt.substr(4) + kThird};
  SessionReassembly::Handler handler = [&](const SessionMessage& m) {
    ++depth;
    deepest = std::max(deepest, depth);
    handled.emplace_back(m.MsgType, std::string(m.Payload));
    if (!nestedReads.empty()) {
      const std::string next = nestedReads.front();
      nestedReads.erase(nestedReads.begin());
      EXPECT_EQ(reassembly.feed(next, handler), R::Ok);
    }
    --depth;
    return true;
  };
  EXPECT_EQ(reassembly.feed(kHi + kHi.substr(0, 6), handler), R::Ok);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(handled, (Handled{{27, "hi"}, {27, "hi"}, {22, "abc"}, {23, "myid"}}));
  EXPECT_EQ(reassembly.bufferedBytes(), 0u);
}

TEST(SessionReassembly, HandlerMayStopOrDestroy) {
  auto reassembly = std::make_unique<SessionReassembly>();
  Handled handled;
  EXPECT_EQ(reassembly->feed(kHi + kFmt,
                             [&](const SessionMessage& m) {
                               handled.emplace_back(m.MsgType, std::string(m.Payload));
                               return false;
                             }),
            R::Stopped);
  EXPECT_EQ(reassembly->bufferedBytes(), kFmt.size());
  EXPECT_EQ(reassembly->feed(kThird, collectInto(handled)), R::Ok);
  EXPECT_EQ(handled, (Handled{{27, "hi"}, {22, "abc"}, {23, "myid"}}));

  EXPECT_EQ(reassembly->feed(kHi + kFmt,
                             [&](const SessionMessage&) {
                               reassembly.reset();  // the connection closes from inside its handler
                               return true;
                             }),
            R::Stopped);
  EXPECT_EQ(reassembly, nullptr);
}

}  // namespace
}  // namespace velmo::session
