/*
 * Checks how capture devices are listed, how their formats become named sizes, and how selecting a
 * device and starting the preview drive a capture graph and a session server. A fake backend
 * stands in for the cameras: the fixture fills its device list, puts it in place as the backend
 * and enumerates, and the tests then select a device before they start it. Counters in the backend
 * show whether a call reached a camera at all. The text tests at the top need none of this.
 */
#include "server_control/CaptureDevices.h"

#include <gtest/gtest.h>

#include "platform/loop/loop.h"
#include "server_control/FramePath.h"
#include "server_control/SessionServer.h"
#include "server_control/tests/FakeEncoder.h"

namespace {

using namespace velmo;
using namespace velmo::server_control;
using capture::MediaType;

TEST(CaptureTexts, CommaTextQuotesWhatNeedsIt) {
  EXPECT_EQ(CommaText({}), "");
  EXPECT_EQ(CommaText({"CamA", "Cam B"}), "CamA,\"Cam B\"");
  // An entry is quoted for a comma, a quote, a blank, a tab or for being empty, and an inner quote
  // is doubled: a"b becomes "a""b". Bytes above ASCII need no quotes, as the next check shows.
  EXPECT_EQ(CommaText({"a,b", "a\"b", "tab\tname", ""}), "\"a,b\",\"a\"\"b\",\"tab\tname\",\"\"");
  EXPECT_EQ(CommaText({"Caméra"}), "Caméra");
}

struct SizeCase {
  const char* name;
  bool supported;
};

// The quotes make the leading blank of a format name visible in a failure message.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class SupportedSizes : public ::testing::TestWithParam<SizeCase> {};

// The size must match as a whole token, in either case of the x. A plain substring search would
// accept 1160X1200, because it contains 160X120, and 320X2400, because it contains 320X240.
TEST_P(SupportedSizes, MatchTheWholeSizeToken) { EXPECT_EQ(HasSupportedSize(GetParam().name), GetParam().supported); }

INSTANTIATE_TEST_SUITE_P(
    CaptureTexts, SupportedSizes,
    ::testing::Values(SizeCase{" RGB 160X120, 24 bits", true}, SizeCase{" RGB 176X144, 24 bits", true},
                      SizeCase{"2 RGB 320X240, 24 bits", true}, SizeCase{" YUY2 320x240, 16 bits", true},
                      SizeCase{" RGB 640X480, 24 bits", false}, SizeCase{" RGB 1160X1200, 24 bits", false},
                      SizeCase{" RGB 2176X1440, 24 bits", false}, SizeCase{" RGB 320X2400, 24 bits", false},
                      SizeCase{" RGB 320X240X, 24 bits", false}));

TEST(CaptureTexts, FormatNamesAreWhatFollowsVideoInfo) {
  // Only the size is set; the RGB and the 24 bits in the expected text come from the defaults of
  // MediaType.
  MediaType rgb;
  rgb.width = 320;
  rgb.height = 240;
  EXPECT_EQ(FormatNameOf(capture::describeMediaType(rgb)), " RGB 320X240, 24 bits");
  rgb.videoInfo2 = true;
  // The digit of VideoInfo2 comes after the marker text and so becomes the first character of the
  // name. A blank or a 2 at the start therefore tells the two kinds of format apart.
  EXPECT_EQ(FormatNameOf(capture::describeMediaType(rgb)), "2 RGB 320X240, 24 bits");
  EXPECT_EQ(FormatNameOf("Video VideoInfo VideoInfo RGB 320X240, 24 bits"), "");  // three fields
  EXPECT_EQ(FormatNameOf("no format record"), "");
}

// A camera with the formats a test gives it.
struct FakeCamera : capture::CaptureSource {
  std::vector<MediaType> types;
  bool acceptFormat = true, convert = true;
  // Points at the backend's counter, so the count outlives the camera. It has no initial value:
  // open() must set it before setFormat is called.
  int* setFormats;
  std::vector<MediaType> mediaTypes() override { return types; }
  // The comma operator counts the call first and then returns the answer, so refused formats are
  // counted too.
  bool setFormat(const MediaType&) override { return ++*setFormats, acceptFormat; }
  bool canConvert() const override { return convert; }
  bool startStreaming() override { return true; }
  // Never delivers a picture. It sleeps for the timeout but at most 5 ms, so a reading thread
  // neither spins nor holds up a stop for long: a timeout of 100 waits 5, one of 2 waits 2.
  capture::ReadResult readPicture(capture::Picture&, int timeoutMs) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
    return capture::ReadResult::Timeout;
  }
  void stopStreaming() override {}
};

// Finds a device by the moniker "fake:" plus its name, the same text enumerate() hands out. The
// list is read afresh on each call, so a device added during a test can be found.
struct FakeBackend : capture::Backend {
  std::vector<std::pair<std::string, std::vector<MediaType>>> devices;
  bool acceptFormat = true, convert = true;
  int opens = 0, setFormats = 0;
  std::vector<capture::DeviceInfo> enumerate() override {
    std::vector<capture::DeviceInfo> list;
    for (const auto& d : devices) list.push_back({d.first, "fake:" + d.first});
    return list;
  }
  std::unique_ptr<capture::CaptureSource> open(const std::string& moniker) override {
    for (const auto& d : devices)
      if ("fake:" + d.first == moniker) {
        ++opens;
        auto camera = std::make_unique<FakeCamera>();
        camera->types = d.second;
        // The flags are copied when the camera is opened. Changing them in the backend later
        // affects only cameras opened after that.
        camera->acceptFormat = acceptFormat;
        camera->convert = convert;
        camera->setFormats = &setFormats;
        return camera;
      }
    // No device has this moniker, so the caller gets a null pointer.
    return nullptr;
  }
};

MediaType type(uint32_t compression, int w, int h, int bits, const char* subtype, bool info2 = false) {
  MediaType t;
  t.compression = compression;
  t.width = w;
  t.height = h;
  t.bitCount = bits;
  t.subtype = subtype;
  t.videoInfo2 = info2;
  return t;
}

struct NoEvents : SessionServerEvents {
  void OnSocketEvent(const std::string&, const std::string&, int32_t) override {}
  void OnAuthorizationRequestReceived(const std::string&, int32_t, const std::string&, bool, int32_t, int32_t,
                                      int32_t) override {}
  void OnChatMessageReceived(const std::string&) override {}
};

class CaptureDevicesTest : public ::testing::Test {
protected:
  // CamA offers only an unsupported size. Cam B has four formats, of which the third, at position
  // 2, is unsupported, so positions in its size list and in its format list differ from there on.
  // The list must be filled before the enumeration, which takes the names.
  void SetUp() override {
    backend->devices = {
        {"CamA", {type(0, 640, 480, 24, "RGB24")}},
        {"Cam B",
         {type(0, 320, 240, 24, "RGB24"), type(capture::fourcc('Y', 'U', 'Y', '2'), 320, 240, 16, "YUY2"),
          type(0, 1160, 1200, 24, "RGB24"), type(0, 160, 120, 24, "RGB24", true)}},
    };
    devices.EnumerateVideoDevices();
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The fake is in force before the graph exists, and the devices go before the graph,
  // the server and the frame path they refer to.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  capture::ScopedBackendOverride only{{backend}};
  loop::Loop loop;
  NoEvents noEvents;
  FramePath framePath{fakes::FakeEncoder::fresh()};
  SessionServer server{loop, noEvents, framePath};
  // Calls the graph makes from its side are posted to the loop and run only when the loop does.
  capture::CaptureGraph graph{[&](std::function<void()> call) { loop.post(std::move(call)); }};
  CaptureDevices devices{graph, server, framePath};
};

TEST_F(CaptureDevicesTest, ListsDevicesAndTheSupportedSizesInPinOrder) {
  EXPECT_EQ(devices.zolGetVideoCaptureDeviceCount(), 2);
  EXPECT_EQ(devices.zolGetVideoCaptureDeviceName(1), "Cam B");
  EXPECT_THROW(devices.zolGetVideoCaptureDeviceName(2), std::out_of_range);
  EXPECT_EQ(devices.zolGetDeviceList(), "CamA,\"Cam B\"");
  EXPECT_TRUE(devices.zolSelectVideoDevice(1));
  EXPECT_EQ(devices.zolGetVideoSizeCount(), 3);
  EXPECT_EQ(devices.zolGetVideoSizeName(0), " RGB 320X240, 24 bits");
  EXPECT_EQ(devices.zolGetVideoSizeName(1), " YUY2 320X240, 16 bits");
  EXPECT_EQ(devices.zolGetVideoSizeName(2), "2 RGB 160X120, 24 bits");
  // The entry ends in 3, the position of this format among the camera's four, though it is only
  // the third size listed; the skipped 1160 x 1200 accounts for the gap.
  EXPECT_EQ(devices.videoSizeEntries()[2], "2 RGB 160X120, 24 bits(i)3");
  // An index equal to the count gives an empty name, while a negative one throws.
  EXPECT_EQ(devices.zolGetVideoSizeName(3), "");
  EXPECT_THROW(devices.zolGetVideoSizeName(-1), std::out_of_range);
  // Selecting a device reads its formats but leaves the graph inactive.
  EXPECT_FALSE(graph.active());
}

TEST_F(CaptureDevicesTest, SelectionFailures) {
  ASSERT_TRUE(devices.zolSelectVideoDevice(1));
  // Only -1 is a quiet refusal that keeps the earlier selection; the other bad indices below
  // throw, and their text lists the known devices.
  EXPECT_FALSE(devices.zolSelectVideoDevice(-1));  // nothing else changes
  EXPECT_EQ(devices.zolGetVideoSizeCount(), 3);
  for (int32_t index : {2, -2, 100}) {
    try {
      devices.zolSelectVideoDevice(index);
      FAIL() << index;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error selecting video device\r\nAvailable devices :CamA,\"Cam B\"");
    }
  }
  // A device plugged in later is not named, yet its fresh index can be selected.
  backend->devices.push_back({"CamC", {type(0, 176, 144, 24, "RGB24")}});
  EXPECT_EQ(devices.zolGetVideoCaptureDeviceCount(), 2);
  EXPECT_TRUE(devices.zolSelectVideoDevice(2));
  EXPECT_EQ(devices.zolGetVideoSizeName(0), " RGB 176X144, 24 bits");
}

TEST_F(CaptureDevicesTest, ADeviceWithoutSupportedSizesRunsNothing) {
  EXPECT_TRUE(devices.zolSelectVideoDevice(0));
  EXPECT_EQ(devices.zolGetVideoSizeCount(), 0);
  EXPECT_FALSE(devices.zolStartCamPreview(0, false, 0));
  // The graph gets as far as being active, but without a usable size it does not run, and no
  // format was ever tried on the camera.
  EXPECT_TRUE(graph.active());
  EXPECT_FALSE(graph.running());
  EXPECT_EQ(backend->setFormats, 0);
}

TEST_F(CaptureDevicesTest, PreviewStartRunsTheGraphAndOpensTheListener) {
  ASSERT_TRUE(devices.zolSelectVideoDevice(1));
  EXPECT_TRUE(devices.zolStartCamPreview(2, true, 0));
  EXPECT_TRUE(graph.running());
  EXPECT_TRUE(server.active());
  EXPECT_EQ(backend->setFormats, 1);
  // A restart of a running preview leaves it running.
  devices.zolRestartFiltergraph();
  EXPECT_TRUE(graph.running());
  EXPECT_TRUE(devices.zolStopCamPreview());
  EXPECT_FALSE(graph.active());
  EXPECT_FALSE(server.active());
  devices.zolRestartFiltergraph();  // inactive: nothing
  EXPECT_FALSE(graph.active());
}

TEST_F(CaptureDevicesTest, StartFailures) {
  // No device selected.
  EXPECT_THROW(devices.zolStartCamPreview(0, false, 0), capture::CaptureError);
  ASSERT_TRUE(devices.zolSelectVideoDevice(1));
  // Cam B has sizes 0 to 2. Index 3 throws only after the graph has become active, and it stays
  // active, though not running.
  EXPECT_THROW(devices.zolStartCamPreview(3, false, 0), std::out_of_range);
  EXPECT_TRUE(graph.active());
  EXPECT_FALSE(graph.running());
  // A refused format, or one that cannot reach the grabber, is a false result.
  backend->acceptFormat = false;
  // The camera copies the flag when it is opened, so this result depends on the start opening the
  // device anew after the selection.
  EXPECT_FALSE(devices.zolStartCamPreview(0, false, 0));
  EXPECT_FALSE(graph.running());
  backend->acceptFormat = true;
  backend->convert = false;
  EXPECT_FALSE(devices.zolStartCamPreview(0, false, 0));
  EXPECT_FALSE(graph.running());
}

TEST_F(CaptureDevicesTest, AudioOnlyAndSizeMinusOneLeaveTheCamera) {
  ASSERT_TRUE(devices.zolSelectVideoDevice(1));
  const int opensAfterSelect = backend->opens;
  // Size -1 asks for the listener alone; the open count at the end shows that the camera was not
  // touched.
  EXPECT_TRUE(devices.zolStartCamPreview(-1, true, 0));
  EXPECT_TRUE(server.active());
  framePath.setAudioOnly(true);
  EXPECT_TRUE(devices.zolStartCamPreview(0, false, 0));
  // The second start passes false for the listener, and this closes the one the first start had
  // opened.
  EXPECT_FALSE(server.active());
  EXPECT_EQ(backend->opens, opensAfterSelect);
}

TEST_F(CaptureDevicesTest, APortInUseFailsBeforeTheGraph) {
  // Port 0 lets the system choose a free port, which the second server is then told to use.
  server.open(0);
  const uint16_t used = server.boundPort();
  SessionServer other(loop, noEvents, framePath);
  // This graph is given no way to post calls, as the start has to fail before the graph comes into
  // use.
  capture::CaptureGraph otherGraph{nullptr};
  CaptureDevices otherDevices(otherGraph, other, framePath);
  otherDevices.EnumerateVideoDevices();
  ASSERT_TRUE(otherDevices.zolSelectVideoDevice(1));
  EXPECT_THROW(otherDevices.zolStartCamPreview(0, true, used), net::SocketError);
  EXPECT_FALSE(otherGraph.active());
}

}  // namespace
