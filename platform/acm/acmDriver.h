#pragma once
// What a built-in codec driver implements; acm.cpp keeps the list, the handles and the
// checks every driver shares.

#include <memory>
#include <vector>

#include "platform/acm/acm.h"

namespace velmo::acm {

class AcmConverter {
public:
  virtual ~AcmConverter() = default;
  // See acmStreamSize; ACMERR_NOTPOSSIBLE when no size fits.
  virtual MMRESULT size(uint32_t in, uint32_t* out, bool fromDestination) const = 0;
  // Converts whole blocks; start: forget what earlier calls left in the codec.
  virtual MMRESULT convert(AcmStreamHeader& header, bool start) = 0;
};

class AcmDriver {
public:
  virtual ~AcmDriver() = default;
  virtual AcmDriverDetails details() const = 0;
  virtual std::vector<AcmFormatTagDetails> formatTags() const = 0;
  // Every format the driver offers for a tag it lists.
  virtual std::vector<std::vector<uint8_t>> formats(uint32_t formatTag) const = 0;
  virtual uint32_t maxFormatSize() const = 0;
  // Fills dst (dstSize bytes) with a format src converts to, honouring the flags.
  virtual MMRESULT suggest(const WaveFormatEx& src, WaveFormatEx* dst, uint32_t dstSize, uint32_t flags) const = 0;
  // A converter for the pair, or null (err: ACMERR_NOTPOSSIBLE) when the driver cannot.
  virtual std::unique_ptr<AcmConverter> open(const WaveFormatEx& src, const WaveFormatEx& dst,
                                             MMRESULT& err) const = 0;
};

std::unique_ptr<AcmDriver> makePcmDriver();
std::unique_ptr<AcmDriver> makeGsmDriver();

// A short description of a format record as the chooser lists it.
std::string describeFormat(const WaveFormatEx& format);

}  // namespace velmo::acm
