/*
 * Lists the compression manager's drivers with their format tags and formats, and runs a stream
 * device that converts queued wave data through one ACM stream. The root owns the driver objects;
 * a driver opens its handle on demand and keeps its last listing, while the codec only borrows a
 * driver pointer. Both formats are set on the codec before it opens, because doOpen hands them to
 * the manager and derives the chunk sizes and queue limits from the stream it gets. The thread in
 * execute then moves bytes from the input queue into a header's source buffer, converts them, and
 * writes the result out on its following pass.
 */
#include "media/unaMsAcmCodec.h"

#include <algorithm>
#include <cstring>

#include "platform/base/log.h"

namespace velmo::media {

// --- enumeration ---

unaMsAcmFormat::unaMsAcmFormat(unaMsAcmFormatTag* t, unaMsAcmDriver* d, const acm::AcmFormatDetails& det)
    : tag(t), driver(d), details(det) {
  // At least 18 bytes, the size of a wave format with its extra-size field. A 16-byte PCM format
  // gets two zero bytes behind it, so reading that field stays inside the copy.
  std::vector<uint8_t> copy(std::max<size_t>(18, det.format.size()), 0);
  std::memcpy(copy.data(), det.format.data(), det.format.size());
  // The extra size is worked out again from the copy's real length and stored at offset 16, so the
  // two agree: a 50-byte format gets 32, a padded 16-byte one gets 0.
  uint16_t extra = static_cast<uint16_t>(copy.size() - 18);
  std::memcpy(copy.data() + 16, &extra, 2);
  format = WaveFormatRecord(copy.data(), static_cast<uint32_t>(copy.size()));
}

unaMsAcmDriver::unaMsAcmDriver(unaMsAcm* owner, acm::HACMDRIVERID id, uint32_t supportFlags)
    : owner_(owner), driverId_(id), supportFlags_(supportFlags) {
  uint32_t size = 0;
  // A failed query leaves 0, which suggestFormat tolerates because it takes the largest of several
  // sizes.
  maxFormatSize_ = acm::acmMetrics(id, acm::ACM_METRIC_MAX_SIZE_FORMAT, &size) == 0 ? size : 0;
}

unaMsAcmDriver::~unaMsAcmDriver() { close(); }

MMRESULT unaMsAcmDriver::open() {
  // Opening twice is harmless: getHandle and enumFormatTags rely on this and call open each time.
  if (driverHandle_) return 0;
  acm::HACMDRIVER h = nullptr;
  const MMRESULT r = acm::acmDriverOpen(&h, driverId_, 0);
  if (r == 0) driverHandle_ = h;
  // A listing belongs to the handle it was made with, so a new open makes the next enumFormatTags
  // ask the manager again.
  enumerated_ = false;
  return r;
}

MMRESULT unaMsAcmDriver::close() {
  if (!driverHandle_ || isInstallable()) return 0;
  const MMRESULT r = acm::acmDriverClose(driverHandle_, 0);
  // The handle is forgotten whatever the manager answers, so the next getHandle opens a new one.
  driverHandle_ = nullptr;
  return r;
}

// The result of open is not passed on; a null handle is the only sign that it failed.
acm::HACMDRIVER unaMsAcmDriver::getHandle() {
  open();
  return driverHandle_;
}

const acm::AcmDriverDetails& unaMsAcmDriver::getDetails() {
  // Details are fetched once. After a failure the flag stays false and the next call tries again.
  if (!detailsValid_) detailsValid_ = acm::acmDriverDetails(driverId_, details_) == 0;
  return details_;
}

MMRESULT unaMsAcmDriver::enumFormatTags(uint32_t flags, bool force, bool tagsOnly, const WaveFormatEx* filter) {
  // The kept listing is matched by flags and tagsOnly alone. A caller that changes only the filter
  // has to pass force to get a new listing.
  if (enumerated_ && !force && flags == lastEnumFlags_ && tagsOnly == tagsOnly_) return 0;
  MMRESULT r = open();
  if (r != 0) return r;
  // Pointers obtained earlier from getFormat and getFormatTag end here. Formats hold raw pointers
  // to their tags, so both lists are always dropped together.
  formats_.clear();
  formatTags_.clear();
  enumFlags_ = flags;
  tagsOnly_ = tagsOnly;
  ++enumerations_;
  r = acm::acmFormatTagEnum(
      driverHandle_,
      [&](const acm::AcmFormatTagDetails& t) {
        formatTags_.push_back(std::make_unique<unaMsAcmFormatTag>(this, t));
        if (tagsOnly_) return true;
        unaMsAcmFormatTag* tag = formatTags_.back().get();
        WaveFormatEx f;
        // The filter supplies the other fields, but its tag is replaced for each tag listed. With
        // the WFORMATTAG flag below, the inner listing returns formats of that one tag, so each is
        // stored beside its own tag object.
        if (filter) f = *filter;
        f.formatTag = static_cast<uint16_t>(t.formatTag);
        // The result is not looked at: a tag whose formats cannot be listed stays in formatTags_,
        // and the outer listing goes on.
        acm::acmFormatEnum(
            driverHandle_, &f,
            [&](const acm::AcmFormatDetails& d) {
              formats_.push_back(std::make_unique<unaMsAcmFormat>(tag, this, d));
              return true;
            },
            enumFlags_ | acm::ACM_FORMATENUMF_WFORMATTAG);
        return true;
      },
      0);
  if (r == 0) {
    enumerated_ = true;
    lastEnumFlags_ = flags;
  }
  return r;
}

MMRESULT unaMsAcmDriver::suggestFormat(const WaveFormatEx* source, WaveFormatRecord& destination, uint32_t flags) {
  // An empty destination is refused because its tag is read below, both to size the call and, with
  // the keep-tag flag, to steer the suggestion.
  if (!source || destination.empty()) return wave::MMSYSERR_INVALPARAM;
  // Holds the suggestion to the source's sample rate, copied in below. An 8000 Hz source gets an
  // 8000 Hz format, so the conversion never has to change the rate.
  flags |= acm::ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
  // The driver may write a longer format than the caller passed in, so the buffer takes the
  // largest of the caller's size, the driver's maximum and 18.
  std::vector<uint8_t> buf(std::max<uint32_t>({destination.size(), maxFormatSize_, 18}), 0);
  std::memcpy(buf.data(), destination.data(), destination.size());
  auto* dst = reinterpret_cast<WaveFormatEx*>(buf.data());
  dst->samplesPerSec = source->samplesPerSec;
  // Plain PCM is described by the first 16 bytes, without the extra-size field; other tags are
  // offered the whole buffer.
  const uint32_t size = dst->formatTag == wave::WAVE_FORMAT_PCM ? 16u : static_cast<uint32_t>(buf.size());
  // The handle is used as it stands and is not opened here. With a null one the manager looks for
  // a suitable driver itself.
  const MMRESULT r = acm::acmFormatSuggest(driverHandle_, source, dst, size, flags);
  if (r == 0) destination = WaveFormatRecord(buf.data(), static_cast<uint32_t>(buf.size()));
  return r;
}

MMRESULT unaMsAcmDriver::sendMessage(uint32_t message, intptr_t p1, intptr_t p2) {
  return acm::acmDriverMessage(getHandle(), message, p1, p2);
}

unaMsAcm::unaMsAcm() : version_(acm::acmGetVersion()) {}

MMRESULT unaMsAcm::enumDrivers(uint32_t flags) {
  // Destroys the driver objects, which closes their handles. Any unaMsAcmDriver pointer taken
  // before a new listing is dead afterwards, including one still set on a codec.
  drivers_.clear();
  return acm::acmDriverEnum(
      [&](acm::HACMDRIVERID id, uint32_t support) {
        drivers_.push_back(std::make_unique<unaMsAcmDriver>(this, id, support));
        return true;
      },
      flags);
}

unaMsAcmDriver* unaMsAcm::findDriverByMidPid(uint16_t mid, uint16_t pid) {
  for (auto& d : drivers_) {
    const auto& det = d->getDetails();
    if (det.manufacturerId == mid && det.productId == pid) return d.get();
  }
  return nullptr;
}

unaMsAcmDriver* unaMsAcm::findDriver(uint32_t formatTag) {
  // PCM is looked up by manufacturer and product id, so no driver has to be opened or listed for
  // it.
  if (formatTag == wave::WAVE_FORMAT_PCM) return findDriverByMidPid(1, 38);
  for (auto& d : drivers_) {
    // Listing tags alone is enough here, and a repeated search reuses it. A driver that held a
    // full listing loses its formats, since tagsOnly differs. Drivers that cannot be listed are
    // skipped.
    if (d->enumFormatTags(0, false, true, nullptr) != 0) continue;
    for (size_t i = 0; i < d->formatTagCount(); ++i)
      if (d->getFormatTag(i)->details.formatTag == formatTag) return d.get();
  }
  return nullptr;
}

unaMsAcmDriver* unaMsAcm::openDriver(const std::string&) { return nullptr; }

void unaMsAcm::releaseDriver(unaMsAcmDriver* driver) {
  // Only a driver whose count was raised beforehand can be released. Going from 2 to 1 keeps it,
  // from 1 to 0 destroys it, and at 0 the call does nothing.
  if (!driver || driver->refCount.load() <= 0) return;
  if (--driver->refCount == 0)
    std::erase_if(drivers_, [&](const std::unique_ptr<unaMsAcmDriver>& d) { return d.get() == driver; });
}

unaMsAcm& sharedAcmRoot() {
  // Initialisation of a static runs once even when several threads arrive together, so no caller
  // gets the root before its drivers are listed.
  static unaMsAcm* root = [] {
    static unaMsAcm r;  // lives until the process ends, after every pipe
    r.enumDrivers();
    return &r;
  }();
  return *root;
}

// --- codec header ---

unaMsAcmCodecHeader::unaMsAcmCodecHeader(unaMsAcmStreamDevice* device, uint32_t srcSize, uint32_t dstSize)
    : unaMsAcmDeviceHeader(device), src(srcSize), dst(dstSize) {
  // The manager's header points straight into src and dst, so neither vector may be resized while
  // this object lives.
  hdr.user = reinterpret_cast<uintptr_t>(this);
  hdr.src = src.data();
  hdr.srcLength = srcSize;
  hdr.dst = dst.data();
  hdr.dstLength = dstSize;
}

// Done counts only for a header that is also prepared and no longer queued; DONE alone gives
// false.
bool unaMsAcmCodecHeader::isDone() const {
  return (hdr.status & acm::ACMSTREAMHEADER_STATUSF_DONE) && (hdr.status & acm::ACMSTREAMHEADER_STATUSF_PREPARED) &&
         !(hdr.status & acm::ACMSTREAMHEADER_STATUSF_INQUEUE);
}

bool unaMsAcmCodecHeader::isInQueue() const {
  return (hdr.status & acm::ACMSTREAMHEADER_STATUSF_PREPARED) && (hdr.status & acm::ACMSTREAMHEADER_STATUSF_INQUEUE);
}

void unaMsAcmCodecHeader::resetHeader() {
  unaMsAcmDeviceHeader::resetHeader();
  // Both counts are results of the previous conversion. execute writes dstLengthUsed bytes out, so
  // an old count would send old data again.
  hdr.srcLengthUsed = 0;
  hdr.dstLengthUsed = 0;
}

// Clips to the buffer: 10 bytes at offset 1020 of a 1024-byte source copy only 4, and an offset at
// or past the end copies nothing.
void unaMsAcmCodecHeader::fillSource(const void* data, uint32_t length, uint32_t offset) {
  if (offset >= src.size()) return;
  std::memcpy(src.data() + offset, data, std::min<size_t>(length, src.size() - offset));
}

// --- codec ---

unaMsAcmCodec::unaMsAcmCodec(unaMsAcmDriver* driver, unaAcmCodecDriverMode mode, bool realTime, uint32_t chunkCount,
                             bool nonRealTime)
    : unaMsAcmStreamDevice(true, false, chunkCount, chunkCount, true),
      driver_(driver),
      mode_(mode),
      realTime_(realTime) {
  // open() turns a non-zero device option into ACM_STREAMOPENF_NONREALTIME.
  setDeviceOption(nonRealTime ? 1 : 0);
}

void unaMsAcmCodec::setDriverLibrary(const std::string& name) {
  if (name == driverLibrary_) return;
  driverLibrary_ = name;
  if (mode_ == unacdm_openH323plugin) closeDevice(10000);  // no plug-ins exist here to load again
}

// Takes the compressed format, puts it on the side that is not PCM, and asks the driver for a PCM
// format to match. If that suggestion fails, the compressed side has already been set.
bool unaMsAcmCodec::codecSetFormat(bool inputIsPcm, const WaveFormatRecord& format) {
  unaMsAcmDriver* d = driver_;
  if (!d || format.empty() || mode_ == unacdm_openH323plugin) return false;
  if (!setFormat(!inputIsPcm, format)) return false;
  WaveFormatEx pcm;
  pcm.formatTag = wave::WAVE_FORMAT_PCM;
  WaveFormatRecord suggestion(pcm);
  if (d->suggestFormat(format.get(), suggestion, acm::ACM_FORMATSUGGESTF_WFORMATTAG) != 0) return false;
  return setFormat(inputIsPcm, suggestion);
}

// Works the other way round from codecSetFormat: the PCM side is given and the driver suggests the
// other. The suggestion is sought before either side is set, so a refusal changes neither.
bool unaMsAcmCodec::codecSetFormatEx(bool inputIsPcm, const WaveFormatEx& pcmFormat, uint32_t formatTag) {
  unaMsAcmDriver* d = driver_;
  if (!d) return false;
  uint32_t size = 0;
  // Asks the driver first, then the manager as a whole, and settles for 200 bytes when neither
  // answers.
  if (acm::acmMetrics(d->getHandle(), acm::ACM_METRIC_MAX_SIZE_FORMAT, &size) != 0 &&
      acm::acmMetrics(nullptr, acm::ACM_METRIC_MAX_SIZE_FORMAT, &size) != 0)
    size = 200;
  size = std::max<uint32_t>(size, 18);
  std::vector<uint8_t> buf(size, 0);
  auto* f = reinterpret_cast<WaveFormatEx*>(buf.data());
  f->extraSize = static_cast<uint16_t>(size - 18);
  uint32_t flags = 0;
  // Tag 0 leaves the choice of format to the suggestion; any other tag is held fixed by the flag.
  if (formatTag) {
    f->formatTag = static_cast<uint16_t>(formatTag);
    flags = acm::ACM_FORMATSUGGESTF_WFORMATTAG;
  }
  WaveFormatRecord suggestion(buf.data(), size);
  if (d->suggestFormat(&pcmFormat, suggestion, flags) != 0) return false;
  if (!setFormat(inputIsPcm, WaveFormatRecord(pcmFormat))) return false;
  return setFormat(!inputIsPcm, suggestion);
}

bool unaMsAcmCodec::codecSetPcmFormat(bool inputIsPcm, uint32_t rate, uint32_t formatTag, uint32_t channels,
                                      uint32_t bits) {
  // Mind the order: this method takes channels before bits, makePcmFormat takes bits before
  // channels.
  return codecSetFormatEx(inputIsPcm, makePcmFormat(rate, bits, channels), formatTag);
}

MMRESULT unaMsAcmCodec::open(bool query, uint32_t timeout, uint32_t flags) {
  // Flags from the caller are used unchanged, so they must carry the query bit themselves; the
  // defaults are built only for 0.
  if (flags == 0)
    flags = (deviceOption_ ? acm::ACM_STREAMOPENF_NONREALTIME : 0) | (query ? acm::ACM_STREAMOPENF_QUERY : 0);
  return unaMsAcmStreamDevice::open(query, timeout, flags);
}

MMRESULT unaMsAcmCodec::doOpen(uint32_t flags) {
  switch (mode_) {
    case unacdm_acm: break;
    case unacdm_installable: return driver_.load() ? wave::MMSYSERR_NOTSUPPORTED : wave::MMSYSERR_NODRIVER;
    case unacdm_internal: return wave::MMSYSERR_NOTSUPPORTED;
    case unacdm_openH323plugin: return wave::MMSYSERR_NODRIVER;
    default: return wave::MMSYSERR_INVALPARAM;
  }
  unaMsAcmDriver* d = driver_;
  // Opens the driver if need be. Without a driver the handle is null and the manager picks one
  // that can convert between the two formats.
  acm::HACMDRIVER had = d ? d->getHandle() : nullptr;
  unaMsAcmStreamDevice::doOpen(flags);
  acm::HACMSTREAM s = nullptr;
  const MMRESULT r = acm::acmStreamOpen(&s, had, inputFormat(), outputFormat(), nullptr, 0, 0, flags);
  // A query only asks whether the conversion is possible. It yields no stream, so the device
  // handle and sizes stay untouched.
  if (r != 0 || (flags & acm::ACM_STREAMOPENF_QUERY)) return r;
  deviceHandle_ = reinterpret_cast<uintptr_t>(s);
  uint32_t dst = 0, n = 0;
  // The destination must hold one converted source chunk. If the manager gives no size, 16 times
  // the source is assumed: 65 bytes get 1040.
  dstChunkSize_ = streamSize(chunkSize_, false, dst) == 0 ? dst : chunkSize_ * 16;
  // The reverse question, how much source fills that destination, adjusts the source chunk to the
  // codec's blocks.
  if (streamSize(dstChunkSize_, true, n) == 0 && n != chunkSize_) chunkSize_ = n;
  // Computed last because both chunk sizes may just have changed: 5 chunks of 640 bytes give a
  // limit of 3200.
  inputLimitBytes_ = inputChunkCount_ * chunkSize_;
  outputLimitBytes_ = outputChunkCount_ * dstChunkSize_;
  return 0;
}

MMRESULT unaMsAcmCodec::doClose(uint32_t timeout) {
  if (mode_ != unacdm_acm) return wave::MMSYSERR_NOTSUPPORTED;
  const MMRESULT r = acm::acmStreamClose(stream(), 0);
  deviceHandle_ = 0;
  // The base class closes only after the manager has closed the stream; on an error its part is
  // left out, though the handle is already cleared.
  if (r == 0) unaMsAcmStreamDevice::doClose(timeout);
  return r;
}

MMRESULT unaMsAcmCodec::prepareHeader(unaMsAcmDeviceHeader& header) {
  // The cast needs a header made by this codec, and the stream must be open. Unpreparing likewise
  // has to come before the stream closes.
  return acm::acmStreamPrepareHeader(stream(), &static_cast<unaMsAcmCodecHeader&>(header).hdr, 0);
}

MMRESULT unaMsAcmCodec::unprepareHeader(unaMsAcmDeviceHeader& header) {
  return acm::acmStreamUnprepareHeader(stream(), &static_cast<unaMsAcmCodecHeader&>(header).hdr, 0);
}

MMRESULT unaMsAcmCodec::streamSize(uint32_t size, bool fromDestination, uint32_t& result) {
  return acm::acmStreamSize(stream(), size, &result,
                            fromDestination ? acm::ACM_STREAMSIZEF_DESTINATION : acm::ACM_STREAMSIZEF_SOURCE);
}

MMRESULT unaMsAcmCodec::convert(unaMsAcmCodecHeader& header, uint32_t flags) {
  return acm::acmStreamConvert(stream(), &header.hdr, flags);
}

void unaMsAcmCodec::execute() {
  threadStarts();
  // One chunk's duration in milliseconds: 50 chunks a second wait 20, and an unknown rate waits
  // 40.
  streamLockTimeout_ = chunksPerSecond_ ? 1000 / chunksPerSecond_ : 40;
  std::vector<uint8_t> scratch(chunkSize_);
  // START belongs to the first conversion alone and is cleared after it. BLOCKALIGN converts whole
  // blocks only, which is why source bytes can be left over.
  uint32_t flags = acm::ACM_STREAMCONVERTF_START | acm::ACM_STREAMCONVERTF_BLOCKALIGN;
  // Unconverted source bytes and where they sit in the source buffer: at its start after a
  // partial fill, at its tail after a conversion that left some.
  uint32_t leftover = 0, leftoverAt = 0;
  inFlight_ = 0;
  setPriority(realTime_ ? base::ThreadPriority::timeCritical : base::ThreadPriority::normal);
  unaMsAcmCodecHeader* header = nullptr;
  while (!shouldStop()) {
    try {
      const bool pending = inFlight_ > 0;
      // A converted chunk is written out without waiting for new input.
      if (!pending) inputArrivedEvent_.wait(streamLockTimeout_);
      if (pending && header) {
        writeDataDirect(header->hdr.dst, header->hdr.dstLengthUsed);
        // With 1000 source bytes of which 960 were used, 40 are left over, starting at 960. The
        // min keeps the subtraction from wrapping below zero.
        leftover = header->hdr.srcLength - std::min(header->hdr.srcLengthUsed, header->hdr.srcLength);
        leftoverAt = header->hdr.srcLength - leftover;
        header->consumed = true;
        --inFlight_;
      }
      if (inFlight_ > 2 || shouldStop()) continue;
      if (getDataAvailable(true) < chunkSize_ - leftover) continue;
      if (!header) {
        header = static_cast<unaMsAcmCodecHeader*>(findHeader(true, false));
        if (!header) {
          auto h = std::make_unique<unaMsAcmCodecHeader>(this, chunkSize_, dstChunkSize_);
          header = h.get();
          header->prepare();
          addHeaderToList(std::move(h));
        }
      }
      header->resetHeader();
      // memmove, because the ranges may overlap: 600 bytes left at offset 400 move to 0 across
      // themselves.
      if (leftover && leftoverAt) std::memmove(header->src.data(), header->src.data() + leftoverAt, leftover);
      leftoverAt = 0;
      const uint32_t need = chunkSize_ - leftover;
      uint32_t got = 0;
      if (need > 0) {
        got = feedChunk(scratch.data(), need);
        header->fillSource(scratch.data(), got, leftover);
      }
      // A full buffer is reported as got == chunkSize_ even when part of it was left over: 40 kept
      // plus 960 read makes 1000. This also covers a read of nothing when the leftover alone fills
      // the chunk.
      if (leftover + got == chunkSize_) {
        leftover = 0;
        got = chunkSize_;
      }
      if (shouldStop()) continue;
      if (got == 0) {
        completeInOrder(header->sequence);
        header->setFlags(acm::ACMSTREAMHEADER_STATUSF_DONE, true);
        header->consumed = true;
      } else if (got == chunkSize_) {
        header->hdr.srcLength = chunkSize_;
        if (convert(*header, flags) != 0) break;  // the device stays open without a thread
        flags &= ~acm::ACM_STREAMCONVERTF_START;
        ++inFlight_;
        header->setFlags(acm::ACMSTREAMHEADER_STATUSF_DONE, true);
      } else {
        completeInOrder(header->sequence);
        header->setFlags(acm::ACMSTREAMHEADER_STATUSF_DONE, true);
        header->needsSequence = false;
        // Too little for a conversion: the bytes stay at the start of the source and the next pass
        // appends behind them, so 40 and then 300 make 340.
        leftover += got;
      }
    } catch (...) {
      // the pass ends; the next one goes on
      log::errorOnce("velmo media", "a codec pass failed: " + log::describeCurrentException());
    }
  }
}

}  // namespace velmo::media
