// The format chooser: every driver's formats offered through the process's presenter.

#include <algorithm>
#include <cstring>

#include "platform/acm/acmDriver.h"
#include "platform/forms/presenter.h"

namespace velmo::acm {

// PCM entries show the bit depth, the others a bit rate, so entries that share a rate and channel
// count still read differently in the list.
std::string describeFormat(const WaveFormatEx& f) {
  std::string text = std::to_string(f.samplesPerSec) + " Hz, ";
  if (f.formatTag == wave::WAVE_FORMAT_PCM) text += std::to_string(f.bitsPerSample) + " Bit, ";
  text += f.channels == 1 ? "Mono" : f.channels == 2 ? "Stereo" : std::to_string(f.channels) + " channels";
  // The added 500 rounds to the nearest kilobit: 1625 bytes a second are 13000 bits, and (13000 +
  // 500) / 1000 gives 13 kbit/s.
  if (f.formatTag != wave::WAVE_FORMAT_PCM)
    text += ", " + std::to_string((uint64_t(f.avgBytesPerSec) * 8 + 500) / 1000) + " kbit/s";
  return text;
}

// The options go to the presenter in the order of offers, so its answer indexes straight back into
// that vector. The caller's buffer is written only after the answer has passed the range and size
// checks; a cancel or a too small buffer leaves the starting format as it was.
MMRESULT acmFormatChoose(AcmFormatChoose& choose) {
  if (!choose.format || choose.formatSize < 16) return wave::MMSYSERR_INVALPARAM;
  struct Offer {
    std::vector<uint8_t> record;
    std::string text;
  };
  std::vector<Offer> offers;
  acmFormatEnum(
      nullptr, choose.enumFormat,
      [&](const AcmFormatDetails& d) {
        std::string tag;
        acmFormatTagEnum(
            nullptr,
            [&](const AcmFormatTagDetails& t) {
              // Answering true moves on to the next tag; the first match stores its name and ends
              // the inner enumeration.
              if (t.formatTag != d.formatTag) return true;
              tag = t.name;
              return false;
            },
            0);
        offers.push_back({d.format, tag + ": " + d.name});
        return true;
      },
      choose.enumFlags);

  forms::ChooserRequest request;
  request.title = choose.title.empty() ? "Sound format" : choose.title;
  for (const auto& o : offers) request.options.push_back(o.text);
  if (choose.style & ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT) {
    const uint32_t size = std::min(wave::formatRecordSize(*choose.format), choose.formatSize);
    // The loop runs on after a match, so among equal records the last one becomes the default.
    for (size_t i = 0; i < offers.size(); ++i)
      if (offers[i].record.size() >= size &&
          std::memcmp(offers[i].record.data(), static_cast<const void*>(choose.format), size) == 0)
        request.defaultIndex = static_cast<int>(i);
  }
  const auto answer = forms::presenter()->choose(request);
  // With no offers at all every index is out of range, so an empty list also ends as a cancel.
  if (!answer || *answer < 0 || static_cast<size_t>(*answer) >= offers.size()) return ACMERR_CANCELED;
  const auto& record = offers[static_cast<size_t>(*answer)].record;
  if (record.size() > choose.formatSize) return ACMERR_NOTPOSSIBLE;
  std::memcpy(static_cast<void*>(choose.format), record.data(), record.size());
  // A 16-byte PCM record stops short of extraSize. Without this, a buffer that held a GSM format
  // would keep its count of 2 extra bytes behind the new PCM fields.
  if (record.size() == 16 && choose.formatSize >= 18) choose.format->extraSize = 0;
  return wave::MMSYSERR_NOERROR;
}

}  // namespace velmo::acm
