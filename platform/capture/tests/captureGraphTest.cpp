/*
 * Drives a CaptureGraph over the test-pattern camera, mostly in step mode, where a picture comes
 * out only after stepTestCamera releases it. The order of calls is device moniker, activate,
 * setFormat, renderPreviewStream, run, then steps. Pictures reach the sample handler on a
 * streaming thread, so what it writes is locked or atomic, while posted calls wait in a queue
 * until the test thread drains it. The count of released steps is one for the whole process, and
 * starting a stream does not reset it.
 */
#include <array>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/capture/capture.h"
#include "tests/support/eventually.h"

namespace {

using namespace velmo::capture;
using namespace std::chrono_literals;

// Collects posted calls; the test thread plays the owner's loop.
struct PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> calls;
  // The returned function keeps a pointer to this queue, so the queue must outlive every graph
  // that holds the poster.
  Poster poster() {
    return [this](std::function<void()> call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    };
  }
  // Runs calls in posting order until the queue is empty, including those added meanwhile. Each
  // call is moved out under the lock but runs after it is released, so a call that posts again
  // does not deadlock.
  void drain() {
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard lock(mutex);
        if (calls.empty()) return;
        call = std::move(calls.front());
        calls.pop_front();
      }
      call();
    }
  }
};

using velmo::test_support::eventually;

class TestCameraGraph : public ::testing::Test {
protected:
  void SetUp() override {
    // The camera reads the variable when streaming starts, so it has to be set before run().
    setenv("VELMO_TEST_CAMERA", "step", 1);
    override_ = std::make_unique<ScopedBackendOverride>(
        std::vector<std::shared_ptr<Backend>>{makeTestPatternBackend()});
  }
  std::unique_ptr<ScopedBackendOverride> override_;
  PostQueue posted;
};

TEST_F(TestCameraGraph, ListsTheCameraAndItsFourSizes) {
  DeviceEnumerator devices;
  ASSERT_EQ(devices.devices().size(), 1u);
  CaptureGraph graph(posted.poster());
  graph.setDeviceMoniker(devices.devices()[0].moniker);
  graph.activate();
  EXPECT_EQ(graph.pinCount(), 1);
  std::vector<std::string> names;
  for (const auto& t : graph.firstPinMediaTypes()) names.push_back(describeMediaType(t));
  // The order counts as well as the content: other tests take index 0 as 160x120 and index 2 as
  // 320x240.
  EXPECT_EQ(names, (std::vector<std::string>{"Video RGB24 VideoInfo RGB 160X120, 24 bits",
                                             "Video RGB24 VideoInfo RGB 176X144, 24 bits",
                                             "Video RGB24 VideoInfo RGB 320X240, 24 bits",
                                             "Video RGB24 VideoInfo RGB 640X480, 24 bits"}));
}

// Covers both ways to have no device: no moniker set, and one for which the backend's open returns
// null.
TEST_F(TestCameraGraph, ActivationWithoutADeviceFails) {
  CaptureGraph graph(posted.poster());
  EXPECT_THROW(graph.activate(), CaptureError);
  graph.setDeviceMoniker("test:none");
  EXPECT_THROW(graph.activate(), CaptureError);
  EXPECT_FALSE(graph.active());
  EXPECT_EQ(graph.pinCount(), 0);
  EXPECT_THROW(graph.firstPinMediaTypes(), CaptureError);
}

TEST_F(TestCameraGraph, StepsPicturesToTheGrabberAndPostsTheSize) {
  CaptureGraph graph(posted.poster());
  graph.setDeviceMoniker("test:pattern");
  graph.activate();
  auto types = graph.firstPinMediaTypes();
  ASSERT_TRUE(graph.setFormat(types[2]));
  ASSERT_TRUE(graph.renderPreviewStream());
  std::mutex m;
  std::vector<std::vector<uint8_t>> pictures;
  std::thread::id streamingThread;
  graph.setSampleHandler([&](double, const uint8_t* data, std::size_t length, int w, int h) {
    std::lock_guard lock(m);
    EXPECT_EQ(length, std::size_t(w) * h * 3);
    pictures.emplace_back(data, data + length);
    streamingThread = std::this_thread::get_id();
  });
  // Needs no lock, unlike the pictures: the size arrives through the poster, so the handler runs
  // inside drain() on this thread.
  std::vector<std::pair<int, int>> sizes;
  graph.setVideoSizeHandler([&](uint16_t w, uint16_t h) { sizes.emplace_back(w, h); });
  ASSERT_TRUE(graph.run());
  EXPECT_TRUE(graph.running());
  stepTestCamera(3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return pictures.size() == 3;
  }));
  graph.stop();
  EXPECT_FALSE(graph.running());
  posted.drain();
  // Three pictures of the same size give a single size call.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{320, 240}}));
  std::lock_guard lock(m);
  EXPECT_NE(streamingThread, std::this_thread::get_id());
  // Bottom-up BGR: the last memory row is the picture's top (red left, green right),
  // the first is its bottom (blue left, white right); the bar moves between pictures.
  const auto& p = pictures[0];
  // Three bytes a pixel in rows of 320: (100, 239) starts at byte (239 * 320 + 100) * 3 = 229740.
  auto pixel = [&](int x, int row) { return p.data() + (std::size_t(row) * 320 + x) * 3; };
  // Full intensity comes from the default brightness: min(255, 128 * 2) = 255.
  EXPECT_EQ(pixel(100, 239)[2], 255);
  EXPECT_EQ(pixel(100, 239)[0], 0);
  EXPECT_EQ(pixel(300, 239)[1], 255);
  EXPECT_EQ(pixel(300, 239)[2], 0);
  EXPECT_EQ(pixel(100, 0)[0], 255);
  EXPECT_EQ(pixel(100, 0)[2], 0);
  EXPECT_EQ(pixel(300, 0)[0], 255);
  EXPECT_EQ(pixel(300, 0)[2], 255);
  // The bar moves 4 pixels a picture, from x 0-7 to x 4-11, so neighbouring pictures differ.
  EXPECT_NE(pictures[0], pictures[1]);
  EXPECT_EQ(graph.preview().framesShown(), 3u);
}

// The first and the second pattern's top-left, top-right, bottom-left and bottom-right
// colours (RGB), in the picture the grabber gets with the setting.
TEST_F(TestCameraGraph, TheSettingPicksThePattern) {
  // The words may come in either order, and "1" matches none, so it leaves the first pattern. Grey
  // is half the level: 255 / 2 = 127.
  struct Case {
    const char* setting;
    std::array<std::array<int, 3>, 4> quadrants;
  } cases[] = {
      {"step", {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}}},
      {"step,1", {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}}},
      {"step,2", {{{255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {127, 127, 127}}}},
      {"2,step", {{{255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {127, 127, 127}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    setenv("VELMO_TEST_CAMERA", c.setting, 1);
    CaptureGraph graph(posted.poster());
    graph.setDeviceMoniker("test:pattern");
    graph.activate();
    ASSERT_TRUE(graph.setFormat(graph.firstPinMediaTypes()[2]));
    ASSERT_TRUE(graph.renderPreviewStream());
    std::mutex m;
    std::vector<uint8_t> picture;
    graph.setSampleHandler([&](double, const uint8_t* data, std::size_t length, int, int) {
      std::lock_guard lock(m);
      // Keeps the first picture only, the one whose bar position the sample points below rely on.
      if (picture.empty()) picture.assign(data, data + length);
    });
    ASSERT_TRUE(graph.run());
    stepTestCamera(1);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !picture.empty();
    }));
    graph.stop();
    posted.drain();
    // Bottom-up BGR; points away from the bar of the first picture (x 0 to 7).
    const std::pair<int, int> points[] = {{100, 40}, {300, 40}, {100, 200}, {300, 200}};  // x, y from the top
    for (std::size_t q = 0; q < 4; ++q) {
      // Turns y from the top into a memory row: y 40 is row 199, in the upper half (rows 120 and
      // up), and y 200 is row 39.
      const uint8_t* p = picture.data() + (std::size_t(239 - points[q].second) * 320 + points[q].first) * 3;
      EXPECT_EQ((std::array<int, 3>{p[2], p[1], p[0]}), c.quadrants[q]) << "quadrant " << q;
    }
  }
}

TEST_F(TestCameraGraph, StopJoinsSoNoPictureArrivesAfterIt) {
  CaptureGraph graph(posted.poster());
  graph.setDeviceMoniker("test:pattern");
  graph.activate();
  ASSERT_TRUE(graph.setFormat(graph.firstPinMediaTypes()[0]));
  ASSERT_TRUE(graph.renderPreviewStream());
  std::atomic<int> count{0};
  graph.setSampleHandler([&](double, const uint8_t*, std::size_t, int, int) { ++count; });
  // Each round runs the same graph again without another render, so stopping must leave it ready
  // to restart.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(graph.run());
    stepTestCamera(1);
    ASSERT_TRUE(eventually([&] { return count.load() == round + 1; }));
    graph.stop();
  }
  // With the stream stopped nobody takes these steps; they stay pending in the shared gate.
  stepTestCamera(5);
  std::this_thread::sleep_for(50ms);  // nothing may arrive; there is no condition to wait on
  EXPECT_EQ(count.load(), 3);
}

TEST_F(TestCameraGraph, RefusesAnOfferedSizeItDoesNotHaveAndRunWithoutRender) {
  CaptureGraph graph(posted.poster());
  graph.setDeviceMoniker("test:pattern");
  graph.activate();
  MediaType odd = graph.firstPinMediaTypes()[0];
  odd.width = 352;
  odd.height = 288;
  // The camera accepts only a size it lists, and 352x288 is not among the four.
  EXPECT_FALSE(graph.setFormat(odd));
  EXPECT_FALSE(graph.run());  // not rendered yet
}

TEST_F(TestCameraGraph, PropertyPagesChangeTheDevice) {
  CaptureGraph graph(posted.poster());
  EXPECT_THROW(graph.deviceControls(), CaptureError);
  graph.setDeviceMoniker("test:pattern");
  graph.activate();
  auto controls = graph.deviceControls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].name, "Brightness");
  EXPECT_TRUE(graph.setDeviceControl(controls[0].id, 10));
  EXPECT_EQ(graph.deviceControls()[0].value, 10);
  // 300 is above the control's maximum of 255, so the camera refuses it and keeps its value.
  EXPECT_FALSE(graph.setDeviceControl(controls[0].id, 300));
}

// Stands outside the fixture so that no override replaces the backend list and the variable alone
// decides.
TEST(TestCameraListing, FollowsTheSetting) {
  unsetenv("VELMO_TEST_CAMERA");
  auto without = activeBackends();
  setenv("VELMO_TEST_CAMERA", "1", 1);
  auto with = activeBackends();
  // Compares with a count taken first, because the number of other backends is not fixed here.
  EXPECT_EQ(with.size(), without.size() + 1);
  // Index 0 also checks that the test camera is listed ahead of the others.
  EXPECT_EQ(with[0]->enumerate()[0].friendlyName, "Velmo Test Pattern Camera");
}

}  // namespace
