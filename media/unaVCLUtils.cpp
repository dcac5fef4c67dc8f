/*
 * Fills a combo box by asking the system for each device's capabilities in number order and
 * passing every name through an optional filter. The list's tag then records whether a mapper
 * entry shifts the positions by one.
 */
#include "media/unaVCLUtils.h"

#include <stdexcept>

#include "platform/forms/controls.h"

namespace velmo::media {

namespace {

void addDeviceEntry(forms::ComboBox& list, bool isInput, int deviceId, const std::string& defaultName,
                    const TWaveDeviceNameFilter& filter) {
  wave::WaveCaps caps;
  const bool read = isInput ? wave::getWaveInCaps(deviceId, caps) : wave::getWaveOutCaps(deviceId, caps);
  std::string name = read ? caps.productName : defaultName;
  bool include = true;
  // The filter gets null capabilities when they could not be read, and name then holds the
  // fallback text.
  if (filter) filter(read ? &caps : nullptr, isInput, name, deviceId, include);
  // Thrown in mid-fill: the list keeps the entries added so far and its tag is not updated.
  if (!include) throw std::logic_error("a device name list must hold every device in its place");
  list.add(std::move(name));
}

}  // namespace

void FillWaveDeviceNames(forms::ComboBox& list, bool isInput, bool includeMapper,
                         const TWaveDeviceNameFilter& filter) {
  list.clear();
  if (includeMapper) addDeviceEntry(list, isInput, -1, "Wave Mapper", filter);
  const uint32_t count = isInput ? wave::getWaveInDeviceCount() : wave::getWaveOutDeviceCount();
  const std::string prefix = std::string("Wave") + (isInput ? "In" : "Out") + " Device #";
  for (uint32_t i = 0; i < count; ++i) addDeviceEntry(list, isInput, int(i), prefix + std::to_string(i), filter);
  // The mark says which numbering the items follow, so it is set or cleared on every fill.
  uint32_t tag = uint32_t(list.tag());
  // Only bit 31 changes; the tag's other bits are kept.
  tag = includeMapper ? (tag & ~kListWithoutMapperTag) : (tag | kListWithoutMapperTag);
  list.setTag(int32_t(tag));
}

}  // namespace velmo::media
