/*
 * Checks how wave devices are listed in a combo box, where an item's position must equal its
 * device number unless the mapper comes first. The fixture describes devices in an environment
 * variable and refreshes the device list; a test then fills the box and compares items and tag.
 * The machine's own sound cards may be listed too, so some checks look at the leading items only.
 */
#include "media/unaVCLUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/forms/controls.h"

namespace {

using namespace velmo;

class DeviceNames : public ::testing::Test {
protected:
  void use(const char* setting) {
    // The variable is set before the refresh, which makes the new setting count.
    setenv("VELMO_WAVE_DEVICES", setting, 1);
    wave::refreshDevices();
  }
  void TearDown() override {
    unsetenv("VELMO_WAVE_DEVICES");
    wave::refreshDevices();
  }
  forms::ComboBox list{nullptr, "cbAudioOutDev"};
};

TEST_F(DeviceNames, PositionIsTheDeviceNumber) {
  // Two equal names, and device 2 whose capabilities cannot be read.
  use("out:Speaker=null;out:Speaker=null;out:=null;in:Mic=tone:440");
  struct Case {
    bool isInput;
    std::vector<std::string> first;
  } cases[] = {
      {false, {"Speaker", "Speaker", "WaveOut Device #2"}},
      {true, {"Mic"}},
  };
  for (const auto& c : cases) {
    media::FillWaveDeviceNames(list, c.isInput);
    // The total comes from the system, as other devices may follow the described ones; merging the
    // two equal names would make it differ.
    const uint32_t count = c.isInput ? wave::getWaveInDeviceCount() : wave::getWaveOutDeviceCount();
    ASSERT_EQ(list.count(), int(count));
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(list.item(int(i)), c.first[i]) << i;
    EXPECT_EQ(uint32_t(list.tag()) & media::kListWithoutMapperTag, media::kListWithoutMapperTag);
  }
}

TEST_F(DeviceNames, RefillGivesTheSameItemsAndTheMarkFollowsTheMapper) {
  use("out:A=null;out:B=null");
  media::FillWaveDeviceNames(list, false);
  // A copy, since auto drops a reference, so the refill cannot alter what it is compared with.
  const auto first = list.items();
  media::FillWaveDeviceNames(list, false);
  EXPECT_EQ(list.items(), first);
  EXPECT_NE(uint32_t(list.tag()) & media::kListWithoutMapperTag, 0u);

  media::FillWaveDeviceNames(list, false, true);
  ASSERT_EQ(list.count(), int(first.size()) + 1);
  // The mapper is asked for as device -1; if its capabilities cannot be read, a fixed name is
  // expected.
  wave::WaveCaps mapper;
  EXPECT_EQ(list.item(0), wave::getWaveOutCaps(-1, mapper) ? mapper.productName : "Wave Mapper");
  EXPECT_EQ(list.item(1), "A");
  // With the mapper first, item i is no longer device i: the mark goes.
  EXPECT_EQ(uint32_t(list.tag()) & media::kListWithoutMapperTag, 0u);
}

TEST_F(DeviceNames, NoDevicesGiveAnEmptyMarkedList) {
  use("");
  if (wave::getWaveOutDeviceCount() != 0) GTEST_SKIP() << "this machine has sound cards";
  // An old item shows that filling clears the list even with nothing to add.
  list.add("stale");
  media::FillWaveDeviceNames(list, false);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(uint32_t(list.tag()), media::kListWithoutMapperTag);
}

TEST_F(DeviceNames, FilterRenamesButMayNotLeaveOut) {
  use("out:A=null;out:=null");
  std::vector<int> seen;
  media::FillWaveDeviceNames(list, false, false,
                             [&](const wave::WaveCaps* caps, bool isInput, std::string& name, int id, bool&) {
                               EXPECT_FALSE(isInput);
                               // Without readable capabilities the filter gets null, yet the
                               // substitute name is already in place.
                               if (id == 1) {
                                 EXPECT_EQ(caps, nullptr);
                               }
                               seen.push_back(id);
                               name = "#" + name;
                             });
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(list.item(0), "#A");
  EXPECT_EQ(list.item(1), "#WaveOut Device #1");
  // Leaving out device 0 would move device 1 to position 0, so the fill throws instead.
  EXPECT_THROW(media::FillWaveDeviceNames(list, false, false,
                                          [](const wave::WaveCaps*, bool, std::string&, int id, bool& include) {
                                            include = id != 0;
                                          }),
               std::logic_error);
}

}  // namespace
