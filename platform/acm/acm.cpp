/*
 * Offers an audio compression manager interface inside the process, on top of two built-in
 * drivers, PCM and GSM. Handles are plain object pointers; each call first looks its handle up in
 * the one Manager and reads the object only once it is found there. A conversion runs through
 * open, prepare, convert, unprepare and close, and the prepared flag in the header enforces that
 * order. The manager's mutex guards the table of open handles, while each stream has its own mutex
 * for converting, so a long conversion does not hold up other streams.
 */
#include "platform/acm/acm.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/acm/acmDriver.h"

namespace velmo::acm {

// Common base of everything a handle can point to. The kind tag is checked before each static_cast
// to a derived type, and the virtual destructor is needed because the handle table deletes through
// this base.
struct AcmObject {
  enum class Kind { driverId, driver, stream };
  explicit AcmObject(Kind k) : kind(k) {}
  virtual ~AcmObject() = default;
  const Kind kind;
};

namespace {

constexpr uint32_t kVersion = 0x04000000;  // 4.0

// Owned by the manager's driver list and not by the handle table, so no close call can remove it.
struct DriverId final : AcmObject {
  DriverId(std::unique_ptr<AcmDriver> d, uint32_t s) : AcmObject(Kind::driverId), impl(std::move(d)), support(s) {}
  std::unique_ptr<AcmDriver> impl;
  uint32_t support;
};

// Only borrows the driver id; closing the handle leaves the driver itself untouched.
struct DriverHandle final : AcmObject {
  explicit DriverHandle(DriverId* i) : AcmObject(Kind::driver), id(i) {}
  DriverId* id;
};

struct Stream final : AcmObject {
  Stream(DriverId* i, std::unique_ptr<AcmConverter> c) : AcmObject(Kind::stream), id(i), converter(std::move(c)) {}
  DriverId* id;
  std::unique_ptr<AcmConverter> converter;
  std::mutex mutex;  // one conversion of a stream at a time
};

struct Manager {
  std::vector<std::unique_ptr<DriverId>> drivers;
  // Guards handles only. The driver list is filled in the constructor and not changed afterwards,
  // so it is read without the lock.
  std::mutex mutex;
  std::map<AcmObject*, std::unique_ptr<AcmObject>> handles;  // open drivers and streams

  Manager() {
    constexpr uint32_t kConverter = 0x2, kCodec = 0x1;
    // The order counts: when no driver handle is given, PCM is asked before GSM, and the first
    // driver that can do the job wins.
    drivers.push_back(std::make_unique<DriverId>(makePcmDriver(), kConverter));
    drivers.push_back(std::make_unique<DriverId>(makeGsmDriver(), kCodec));
  }

  // Resolves a driver id or an open driver handle to its driver; a stream, null or an unknown
  // pointer gives null. The pointer is only compared until it has been found, so a closed handle
  // is not read.
  DriverId* idOf(AcmObject* o) {
    if (!o) return nullptr;
    for (auto& d : drivers)
      if (d.get() == o) return d.get();
    std::lock_guard lock(mutex);
    const auto it = handles.find(o);
    if (it == handles.end()) return nullptr;
    if (o->kind == AcmObject::Kind::driver) return static_cast<DriverHandle*>(o)->id;
    return nullptr;
  }

  Stream* stream(AcmObject* o) {
    std::lock_guard lock(mutex);
    // The table is searched before kind is read, since a closed stream's memory is gone. The lock
    // ends on return, so the result holds only as long as nobody closes the stream.
    if (!o || !handles.count(o) || o->kind != AcmObject::Kind::stream) return nullptr;
    return static_cast<Stream*>(o);
  }

  // Drivers to ask: the one behind the handle, or every driver when there is none.
  std::vector<DriverId*> candidates(AcmObject* handle, MMRESULT& err) {
    // Set on every path, so callers may pass an uninitialised err.
    err = wave::MMSYSERR_NOERROR;
    std::vector<DriverId*> out;
    if (handle) {
      DriverId* id = idOf(handle);
      // idOf accepts driver ids too, but a driver has to be opened before it can be asked, so an
      // id is refused here.
      if (!id || handle->kind != AcmObject::Kind::driver) {
        err = wave::MMSYSERR_INVALHANDLE;
        return out;
      }
      out.push_back(id);
    } else {
      for (auto& d : drivers) out.push_back(d.get());
    }
    return out;
  }
};

Manager& manager() {
  // Built on the first call; concurrent first callers wait until the constructor is done.
  static Manager m;
  return m;
}

// Whether a format record passes the enumeration's restrictions.
bool passes(const WaveFormatEx& f, const WaveFormatEx* filter, uint32_t flags) {
  if (!filter) return true;
  // A field of the filter counts only when its flag is set; without any of these flags every
  // format passes.
  if ((flags & ACM_FORMATENUMF_WFORMATTAG) && f.formatTag != filter->formatTag) return false;
  if ((flags & ACM_FORMATENUMF_NCHANNELS) && f.channels != filter->channels) return false;
  if ((flags & ACM_FORMATENUMF_NSAMPLESPERSEC) && f.samplesPerSec != filter->samplesPerSec) return false;
  if ((flags & ACM_FORMATENUMF_WBITSPERSAMPLE) && f.bitsPerSample != filter->bitsPerSample) return false;
  return true;
}

// Hardware restriction: a PCM format that some wave device of that direction opens.
bool onHardware(const WaveFormatEx& f, uint32_t flags) {
  if (!(flags & ACM_FORMATENUMF_HARDWARE)) return true;
  if (f.formatTag != wave::WAVE_FORMAT_PCM) return false;
  const bool in = flags & ACM_FORMATENUMF_INPUT;
  const bool out = flags & ACM_FORMATENUMF_OUTPUT;
  const auto query = [&](wave::Direction dir) {
    // Signed on purpose: compared with an unsigned count, -1 would become huge and the loop would
    // not run at all.
    const int count = static_cast<int>(wave::deviceCount(dir));
    // Starts at -1, the wave mapper, so at least one query is made even when no device is counted.
    for (int id = -1; id < count; ++id) {
      const MMRESULT r = dir == wave::Direction::In
                             ? wave::waveInOpen(nullptr, id, &f, nullptr, 0, wave::WAVE_FORMAT_QUERY)
                             : wave::waveOutOpen(nullptr, id, &f, nullptr, 0, wave::WAVE_FORMAT_QUERY);
      if (r == wave::MMSYSERR_NOERROR) return true;
    }
    return false;
  };
  // With both direction flags a format must open both ways; with neither, every PCM format passes
  // and no device is asked.
  return (!in || query(wave::Direction::In)) && (!out || query(wave::Direction::Out));
}

}  // namespace

GsmWaveFormat makeGsmFormat(uint32_t rate) {
  GsmWaveFormat g;
  g.wfx.formatTag = WAVE_FORMAT_GSM610;
  g.wfx.channels = 1;
  g.wfx.samplesPerSec = rate;
  // The product is taken in 64 bits so that high rates do not overflow, and the added half block
  // rounds the quotient to the nearest whole number.
  g.wfx.avgBytesPerSec = static_cast<uint32_t>((uint64_t(rate) * kGsmBlockBytes + kGsmSamplesPerBlock / 2) /
                                               kGsmSamplesPerBlock);
  g.wfx.blockAlign = kGsmBlockBytes;
  g.wfx.bitsPerSample = 0;
  // Counts the bytes that follow the base record, here samplesPerBlock.
  g.wfx.extraSize = 2;
  g.samplesPerBlock = kGsmSamplesPerBlock;
  return g;
}

// Touches the manager, so that an object that asks for the version when it is made (the
// media pipes' process-wide root) is destroyed before the manager at exit.
uint32_t acmGetVersion() {
  manager();
  return kVersion;
}

MMRESULT acmDriverEnum(const std::function<bool(HACMDRIVERID, uint32_t)>& callback, uint32_t) {
  if (!callback) return wave::MMSYSERR_INVALPARAM;
  // A callback that returns false ends the enumeration, which still counts as success. No lock is
  // held meanwhile, so the callback may open drivers or streams.
  for (auto& d : manager().drivers)
    if (!callback(d.get(), d->support)) break;
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmDriverDetails(HACMDRIVERID id, AcmDriverDetails& details) {
  DriverId* d = manager().idOf(id);
  if (!d) return wave::MMSYSERR_INVALHANDLE;
  details = d->impl->details();
  // These fields belong to the manager and must be set after the driver's record is copied, which
  // would overwrite them.
  details.acmVersion = kVersion;
  details.support = d->support;
  details.formatTagCount = static_cast<uint32_t>(d->impl->formatTags().size());
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmDriverOpen(HACMDRIVER* handle, HACMDRIVERID id, uint32_t) {
  if (!handle) return wave::MMSYSERR_INVALPARAM;
  auto& m = manager();
  DriverId* d = m.idOf(id);
  // idOf also resolves open driver handles, so the kind check is what limits this call to ids.
  if (!d || id->kind != AcmObject::Kind::driverId) return wave::MMSYSERR_INVALHANDLE;
  auto h = std::make_unique<DriverHandle>(d);
  *handle = h.get();
  std::lock_guard lock(m.mutex);
  // std::move is only a cast here; ownership passes inside emplace, after h.get() has been
  // evaluated, so the key is the real pointer.
  m.handles.emplace(h.get(), std::move(h));
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmDriverClose(HACMDRIVER handle, uint32_t) {
  auto& m = manager();
  std::lock_guard lock(m.mutex);
  const auto it = m.handles.find(handle);
  // Null and driver ids are not in the table and fail here as well, before kind is read.
  if (it == m.handles.end() || handle->kind != AcmObject::Kind::driver) return wave::MMSYSERR_INVALHANDLE;
  // Streams opened through the handle keep working: they hold the driver id, which lives
  // as long as the process.
  m.handles.erase(it);
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmMetrics(HACMOBJ object, uint32_t metric, uint32_t* value) {
  if (!value) return wave::MMSYSERR_INVALPARAM;
  if (metric != ACM_METRIC_MAX_SIZE_FORMAT) return wave::MMSYSERR_NOTSUPPORTED;
  auto& m = manager();
  if (!object) {
    // Without an object the answer is the largest size of all drivers, so one buffer of that size
    // fits a format from any of them.
    uint32_t most = 0;
    for (auto& d : m.drivers) most = std::max(most, d->impl->maxFormatSize());
    *value = most;
    return wave::MMSYSERR_NOERROR;
  }
  DriverId* d = m.idOf(object);
  if (!d) return wave::MMSYSERR_INVALHANDLE;
  *value = d->impl->maxFormatSize();
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmFormatTagEnum(HACMDRIVER handle, const std::function<bool(const AcmFormatTagDetails&)>& callback,
                          uint32_t) {
  if (!callback) return wave::MMSYSERR_INVALPARAM;
  MMRESULT err;
  const auto drivers = manager().candidates(handle, err);
  if (err) return err;
  for (DriverId* d : drivers) {
    // Indexes restart at 0 for each driver. The loop below takes each tag by value, so writing the
    // index changes only the copy.
    uint32_t index = 0;
    for (auto tag : d->impl->formatTags()) {
      tag.index = index++;
      if (!callback(tag)) return wave::MMSYSERR_NOERROR;
    }
  }
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnum(HACMDRIVER handle, const WaveFormatEx* filter,
                       const std::function<bool(const AcmFormatDetails&)>& callback, uint32_t flags) {
  if (!callback) return wave::MMSYSERR_INVALPARAM;
  MMRESULT err;
  const auto drivers = manager().candidates(handle, err);
  if (err) return err;
  for (DriverId* d : drivers) {
    for (const auto& tag : d->impl->formatTags()) {
      // Counts within one tag and only the formats that pass: if the first of three is filtered
      // out, the second is reported as 0.
      uint32_t index = 0;
      for (auto& record : d->impl->formats(tag.formatTag)) {
        WaveFormatEx f;
        // A record may be shorter or longer than WaveFormatEx, so only the common part is copied
        // for the checks; the callback still gets the full record in details.format.
        std::memcpy(static_cast<void*>(&f), record.data(), std::min(record.size(), sizeof f));
        // The cheap field check comes first, so wave devices are queried only for formats that
        // already fit the filter.
        if (!passes(f, filter, flags) || !onHardware(f, flags)) continue;
        AcmFormatDetails details;
        details.index = index++;
        details.formatTag = tag.formatTag;
        details.support = d->support;
        details.name = describeFormat(f);
        details.format = std::move(record);
        if (!callback(details)) return wave::MMSYSERR_NOERROR;
      }
    }
  }
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmFormatSuggest(HACMDRIVER handle, const WaveFormatEx* src, WaveFormatEx* dst, uint32_t dstSize,
                          uint32_t flags) {
  // 16 bytes is the size of a plain PCM format without its extraSize field, the smallest one
  // accepted.
  if (!src || !dst || dstSize < 16) return wave::MMSYSERR_INVALPARAM;
  MMRESULT err;
  const auto drivers = manager().candidates(handle, err);
  if (err) return err;
  for (DriverId* d : drivers)
    if (d->impl->suggest(*src, dst, dstSize, flags) == wave::MMSYSERR_NOERROR) return wave::MMSYSERR_NOERROR;
  return ACMERR_NOTPOSSIBLE;
}

MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER handle, const WaveFormatEx* src, const WaveFormatEx* dst,
                       const void*, uintptr_t, uintptr_t, uint32_t flags) {
  if (!src || !dst) return wave::MMSYSERR_INVALPARAM;
  if (!(flags & ACM_STREAMOPENF_QUERY) && !stream) return wave::MMSYSERR_INVALPARAM;
  auto& m = manager();
  MMRESULT err;
  const auto drivers = m.candidates(handle, err);
  if (err) return err;
  for (DriverId* d : drivers) {
    // A driver that cannot convert between the two formats returns no converter and the next one
    // is asked. Its err is not passed on: if all decline, the caller gets ACMERR_NOTPOSSIBLE.
    auto converter = d->impl->open(*src, *dst, err);
    if (!converter) continue;
    // A query ends here: the converter just made is dropped, nothing enters the table and *stream
    // is not written, which is why it may be null.
    if (flags & ACM_STREAMOPENF_QUERY) return wave::MMSYSERR_NOERROR;
    auto s = std::make_unique<Stream>(d, std::move(converter));
    *stream = s.get();
    std::lock_guard lock(m.mutex);
    m.handles.emplace(s.get(), std::move(s));
    return wave::MMSYSERR_NOERROR;
  }
  return ACMERR_NOTPOSSIBLE;
}

MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t) {
  auto& m = manager();
  // Declared before the lock and therefore destroyed after it, so the stream and its converter are
  // torn down with the table already unlocked.
  std::unique_ptr<AcmObject> gone;
  std::lock_guard lock(m.mutex);
  const auto it = m.handles.find(stream);
  if (it == m.handles.end() || stream->kind != AcmObject::Kind::stream) return wave::MMSYSERR_INVALHANDLE;
  gone = std::move(it->second);
  m.handles.erase(it);
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t in, uint32_t* out, uint32_t flags) {
  Stream* s = manager().stream(stream);
  if (!s) return wave::MMSYSERR_INVALHANDLE;
  if (!out) return wave::MMSYSERR_INVALPARAM;
  // With the destination flag, in is a destination size and the result is the matching source
  // size; otherwise it is the other way round.
  return s->converter->size(in, out, (flags & ACM_STREAMSIZEF_DESTINATION) != 0);
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, AcmStreamHeader* header, uint32_t) {
  if (!manager().stream(stream)) return wave::MMSYSERR_INVALHANDLE;
  if (!header || !header->src || !header->dst) return wave::MMSYSERR_INVALPARAM;
  // Preparing only sets this flag, without which acmStreamConvert and acmStreamUnprepareHeader
  // refuse the header.
  header->status |= ACMSTREAMHEADER_STATUSF_PREPARED;
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, AcmStreamHeader* header, uint32_t) {
  if (!manager().stream(stream)) return wave::MMSYSERR_INVALHANDLE;
  if (!header) return wave::MMSYSERR_INVALPARAM;
  if (!(header->status & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  header->status &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
  return wave::MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM stream, AcmStreamHeader* header, uint32_t flags) {
  Stream* s = manager().stream(stream);
  if (!s) return wave::MMSYSERR_INVALHANDLE;
  if (!header) return wave::MMSYSERR_INVALPARAM;
  if (!(header->status & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  std::lock_guard lock(s->mutex);
  header->status &= ~ACMSTREAMHEADER_STATUSF_DONE;
  // Cleared first, so a converter that fails before writing them does not leave the lengths of an
  // earlier call.
  header->srcLengthUsed = header->dstLengthUsed = 0;
  const MMRESULT r = s->converter->convert(*header, (flags & ACM_STREAMCONVERTF_START) != 0);
  // Set after a failure too: conversion is synchronous, so the header is finished either way and
  // the returned code tells the outcome.
  header->status |= ACMSTREAMHEADER_STATUSF_DONE;
  return r;
}

MMRESULT acmStreamReset(HACMSTREAM stream, uint32_t) {
  // Conversions finish within acmStreamConvert, so there is no queue to empty; only the handle is
  // checked and the converter keeps its state.
  return manager().stream(stream) ? wave::MMSYSERR_NOERROR : wave::MMSYSERR_INVALHANDLE;
}

MMRESULT acmDriverMessage(HACMDRIVER handle, uint32_t, intptr_t, intptr_t) {
  // No driver message is supported; the handle check only decides which error comes back.
  return manager().idOf(handle) ? wave::MMSYSERR_NOTSUPPORTED : wave::MMSYSERR_INVALHANDLE;
}

HACMDRIVERID openDriver(const std::string&) { return nullptr; }

}  // namespace velmo::acm
