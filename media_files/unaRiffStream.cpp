/*
 * Plays a WAV file as a software wave device or records one, with an ACM codec in between when the
 * file is not PCM. The constructors go through openRead or openWrite, which settle the formats and
 * leave their verdict in status_; doOpen refuses a status that is not ready. streamDeviceReset
 * then sizes the buffers and, for a writer, creates the file and its header, after which doPass
 * moves the data portion by portion. On close, streamDeviceClearTable drains a writer before the
 * final sizes go into the header, since those sizes come from the count of bytes stored.
 */
#include "media_files/unaRiffStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/clock.h"
#include "platform/base/fileOutput.h"

namespace velmo::media_files {

namespace {

constexpr MMRESULT kOpenFailed = wave::MMSYSERR_INVALPARAM;  // 11
// The largest sample part whose sizes still fit the 32-bit size fields.
constexpr std::uint64_t kMaxRiffBytes = 0xFFFFFFFFu;
// How often a writer brings the sizes up to date, so a writer that dies leaves a file whose
// sizes cover all but the last moments.
constexpr std::uint64_t kSizesIntervalMs = 1000;

// Put together from single bytes, so p needs no alignment and the host's byte order does not
// matter.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// A string of blanks gives an empty one. Once a first non-blank is found a last one exists too, so
// the second search cannot fail.
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The record a "fmt " leaf holds, or empty when it does not hold a whole one.
media::WaveFormatRecord formatOfLeaf(const unaRIFFChunk& leaf) {
  // Counts the bytes that exist, not the declared size, so a format cut off by the end of the file
  // is refused.
  const std::uint64_t present = leaf.dataSize();
  if (present < 16) return {};
  // The extra size is a 16-bit field, so 18 + 0xFFFF bytes cover the largest possible record, and
  // a leaf of huge size cannot force a huge allocation.
  std::vector<std::uint8_t> bytes(std::size_t(std::min<std::uint64_t>(present, 18 + 0xFFFF)));
  if (leaf.readData(0, bytes.data(), bytes.size()) != bytes.size()) return {};
  // Bytes beyond the first 16 are ignored for PCM, so longer PCM leaves yield the same record as a
  // plain one.
  if (le16(bytes.data()) == wave::WAVE_FORMAT_PCM) return media::WaveFormatRecord(bytes.data(), 16);
  // A compressed format is taken only with its extra bytes inside the leaf.
  if (bytes.size() < 18) return {};
  const std::size_t extra = le16(bytes.data() + 16);
  // With 2 extra bytes, as GSM has, the leaf must hold at least 20.
  if (18 + extra > bytes.size()) return {};
  return media::WaveFormatRecord(bytes.data(), std::uint32_t(18 + extra));
}

}  // namespace

// Compares what decides how samples are read; block alignment and average rate are left out. For
// tags other than PCM both records must hold at least 18 bytes, which formatOfLeaf ensures,
// because 18 is subtracted from their sizes below.
bool formatsEqual(const WaveFormatEx& a, const media::WaveFormatRecord& ar, const WaveFormatEx& b,
                  const media::WaveFormatRecord& br) {
  if (a.formatTag != b.formatTag || a.channels != b.channels || a.samplesPerSec != b.samplesPerSec ||
      a.bitsPerSample != b.bitsPerSample)
    return false;
  if (a.formatTag == wave::WAVE_FORMAT_PCM) return true;
  if (a.extraSize != b.extraSize) return false;
  const std::size_t n = std::min<std::size_t>(a.extraSize, std::min(ar.size(), br.size()) - 18);
  return std::memcmp(ar.data() + 18, br.data() + 18, n) == 0;
}

// Keeps out values that later sizes are computed from, such as zero channels or a zero rate. PCM
// must also be consistent in itself: 16 bits in 2 channels need a block of 2 * 16 / 8 = 4 bytes.
// Bits are not checked for compressed formats.
bool formatUsable(const WaveFormatEx& f) {
  if (f.channels < 1 || f.channels > 8 || f.samplesPerSec < 1000 || f.samplesPerSec > 384000) return false;
  if (f.formatTag == wave::WAVE_FORMAT_PCM) {
    const bool bits = f.bitsPerSample == 8 || f.bitsPerSample == 16 || f.bitsPerSample == 24 || f.bitsPerSample == 32;
    return bits && f.blockAlign == f.channels * f.bitsPerSample / 8;
  }
  // The upper limit equals the largest PCM rate accepted above: 384000 samples of 8 channels at 4
  // bytes.
  return f.blockAlign >= 1 && f.avgBytesPerSec >= 1 && f.avgBytesPerSec <= 384000u * 8 * 4;
}

// --- construction ---

unaRiffStream::unaRiffStream(const std::string& fileName, media::unaMsAcm* acm, bool loop, bool realTime)
    : unaWaveSoftwareDevice(realTime, true), reader_(true), acm_(acm), loop_(loop) {
  // A failure does not leave the constructor; it stays in status_ and makes a later open fail.
  openRead(fileName);
}

unaRiffStream::unaRiffStream(const std::string& fileName, media::unaMsAcm* acm, std::uint32_t targetFormatTag,
                             const WaveFormatEx& pcmFormat)
    : unaWaveSoftwareDevice(false, false), reader_(false), acm_(acm) {
  openWrite(fileName, pcmFormat, targetFormatTag);
}

unaRiffStream::~unaRiffStream() {
  if (fd_ >= 0) ::close(fd_);
}

// A reader counts bytes of the file's data, still coded if the file is compressed, and starts
// again at 0 with each loop. A writer counts data bytes stored, without the header.
std::uint64_t unaRiffStream::getPosition() { return reader_ ? readPosition_.load() : written_.load(); }

// 8-bit samples are unsigned, so their silence is the midpoint 128; in the other cases zero bytes
// are used.
std::uint8_t unaRiffStream::silenceByte() const {
  const WaveFormatEx* f = fileFormat_.get();
  return f && f->bitsPerSample == 8 ? 128 : 0;
}

// --- reader ---

void unaRiffStream::resetReadState() {
  // Runs on each device open as well as in openRead, so a reader that is closed and opened again
  // starts from the beginning.
  current_ = 0;
  positionInChunk_ = 0;
  readBefore_ = 0;
  readPosition_ = 0;
  passHadData_ = false;
  endOfData_ = false;
  done_ = false;
  partialCount_ = 0;
}

std::int32_t unaRiffStream::openRead(const std::string& fileName) {
  // The device is closed first because its passes use the codec and the chunk pointers released
  // below.
  closeDevice(10000);
  codec_.reset();
  riff_.reset();
  dataChunks_.clear();
  fileFormat_ = {};
  written_ = 0;
  reader_ = true;
  fileName_ = fileName;
  resetReadState();
  riff_ = std::make_unique<unaRIFile>(fileName);
  if (!riff_->isRiff()) {
    riff_.reset();
    return status_ = kRiffNotRiff;
  }
  // One walk in file order: the format (the last differing one wins) and the data chunks.
  std::vector<unaRIFFChunk*> stack{riff_->rootChunk()};
  while (!stack.empty()) {
    unaRIFFChunk* c = stack.back();
    stack.pop_back();
    if (c->isContainer()) {
      // Pushed last to first, so the first child is popped first and chunks are met in file order.
      for (std::size_t i = c->subChunkCount(); i-- > 0;) stack.push_back(c->subChunk(i));
      continue;
    }
    if (c->isId("fmt ")) {
      media::WaveFormatRecord record = formatOfLeaf(*c);
      if (!record.empty() &&
          (fileFormat_.empty() || !formatsEqual(*record.get(), record, *fileFormat_.get(), fileFormat_)))
        fileFormat_ = std::move(record);
    } else if (c->isId("data")) {
      // A plain pointer into the tree riff_ owns, valid until riff_ is replaced. Several data
      // chunks are played one after the other as one stream.
      dataChunks_.push_back(c);
    }
  }
  // Checked after the whole walk, so a format placed behind the data still counts. A file without
  // data chunks is accepted and plays as one chunk of silence.
  if (fileFormat_.empty() || !formatUsable(*fileFormat_.get())) return status_ = kRiffNoFormat;
  const WaveFormatEx& f = *fileFormat_.get();
  if (f.formatTag == wave::WAVE_FORMAT_PCM) {
    if (!setFormat(true, fileFormat_) || !setFormat(false, fileFormat_)) return status_ = kRiffNoFormat;
    return status_ = kRiffReaderReady;
  }
  if (!acm_) return status_ = kRiffNoAcm;
  media::unaMsAcmDriver* driver = nullptr;
  {
    std::lock_guard lock(acm_->lock());
    driver = acm_->findDriver(f.formatTag);
  }
  if (!driver) return status_ = kRiffNoDriver;
  codec_ = base::make<media::unaMsAcmCodec>(driver, media::unacdm_acm, realTime(), 5, !realTime());
  // Its output is read here as it comes; what it codes is bounded by what it is given.
  codec_->setOutputChunkCount(0);
  // false selects decoding, from the file's format to one the codec offers, which must pass the
  // same range check as a file's own format.
  if (!codec_->codecSetFormat(false, fileFormat_) || !codec_->outputFormat() ||
      !formatUsable(*codec_->outputFormat())) {
    codec_.reset();
    return status_ = kRiffCodecRefused;
  }
  setFormat(true, fileFormat_);
  setFormat(false, codec_->outputFormat(), sizeof(WaveFormatEx));
  return status_ = kRiffReaderReady;
}

// Fills the whole buffer or returns false, joining data chunks where one runs out. With 800 bytes
// and a size of 320, two calls give data, the third gives 160 bytes of data and 160 of silence,
// and the fourth returns false. The flag stopped tells a stop from the end of the data.
bool unaRiffStream::fillChunk(std::uint8_t* buffer, std::uint32_t size, bool& stopped) {
  std::uint32_t filled = 0;
  while (filled < size) {
    // A stop is not the end of the file.
    if (shouldStop()) {
      stopped = true;
      return false;
    }
    if (current_ < dataChunks_.size()) {
      const unaRIFFChunk* chunk = dataChunks_[current_];
      const std::uint64_t present = chunk->dataSize();
      if (positionInChunk_ < present) {
        const auto want = std::size_t(std::min<std::uint64_t>(present - positionInChunk_, size - filled));
        const std::size_t got = chunk->readData(positionInChunk_, buffer + filled, want);
        if (got == 0) {
          positionInChunk_ = present;  // the bytes went away under us: this chunk ends here
          continue;
        }
        positionInChunk_ += got;
        readPosition_ += got;
        filled += std::uint32_t(got);
        passHadData_ = true;
        continue;
      }
      readBefore_ += present;
      ++current_;
      positionInChunk_ = 0;
      continue;
    }
    if (endOfData_) return false;
    // passHadData_ keeps a looping file without readable data from circling here for ever; such a
    // file ends in silence instead.
    if (loop_ && passHadData_) {
      current_ = 0;
      positionInChunk_ = 0;
      readBefore_ = 0;
      readPosition_ = 0;
      passHadData_ = false;
      continue;
    }
    std::memset(buffer + filled, silenceByte(), size - filled);
    // Set while still returning true, so the last, padded chunk is delivered before the end counts
    // as reached.
    endOfData_ = true;
    return true;
  }
  return true;
}

bool unaRiffStream::readerPass() {
  bool stopped = false;
  if (fillChunk(bufferA_.data(), chunkSize_, stopped)) {
    done_ = endOfData_.load();
    writeDataDirect(bufferA_.data(), chunkSize_);
    return true;
  }
  // After the last chunk each further pass comes here and leaves done_ set, which is why doPass
  // signals the end repeatedly.
  if (!stopped) done_ = true;
  return false;
}

// Feeds coded bytes through bufferA_ and hands on decoded ones from bufferB_. Without real time it
// makes one round per call; in real time it repeats until one output chunk has been delivered, so
// the pace of the passes sets the pace of the sound.
bool unaRiffStream::readerCodecPass() {
  media::unaMsAcmCodec& codec = *codec_;
  // At least 1, because the test for the end asks for fewer queued bytes than this, which could
  // never hold for 0.
  const std::uint32_t codecChunk = std::max<std::uint32_t>(codec.chunkSize(), 1);
  // Up to 40 ms for the codec to produce more than `had` bytes.
  auto awaitOutput = [&](std::uint32_t had) {
    for (int i = 0; i < 40 && !shouldStop() && codec.getDataAvailable(false) <= had; ++i) sleep(1);
  };
  bool any = false;
  do {
    const std::uint32_t available = codec.getDataAvailable(false);
    // Takes no more than this portion still lacks: with an output chunk of 640, 400 delivered and
    // 500 available, it is 240.
    const std::uint32_t e = std::min(available, dstChunkSize_ - partialCount_);
    if (e + partialCount_ < dstChunkSize_) {
      const std::uint32_t queued = codec.getDataAvailable(true);
      bool stopped = false;
      // More than one chunk is waiting to be decoded, so the codec gets time rather than more
      // data.
      if (queued > codecChunk) {
        awaitOutput(available);
      } else if (!endOfData_ && fillChunk(bufferA_.data(), chunkSize_, stopped)) {
        codec.writeData(bufferA_.data(), chunkSize_);
      } else if (stopped) {
        // A stop must not fall through to the last branch, which would mark the file as ended.
        return any;
      } else if (queued == codecChunk) {
        // The file has no more to give but one whole chunk is still queued, so its output is
        // awaited.
        awaitOutput(available);
      } else {
        // What may remain queued is less than a codec chunk and is not waited for.
        endOfData_ = true;
      }
    }
    if (e > 0) {
      const std::uint32_t n = codec.readData(bufferB_.data(), e);
      if (n > 0) {
        writeDataDirect(bufferB_.data(), n);
        any = true;
      }
    }
    // Done once nothing waits in the codec, neither to decode nor decoded.
    done_ = endOfData_ && codec.getDataAvailable(true) < codecChunk && codec.getDataAvailable(false) == 0;
    if (realTime() && !done_) {
      partialCount_ += e;
      if (partialCount_ >= dstChunkSize_) {
        partialCount_ -= dstChunkSize_;
        break;
      }
    }
  } while (!shouldStop() && realTime() && !done_);
  return any;
}

// --- writer ---

std::int32_t unaRiffStream::openWrite(const std::string& fileName, const WaveFormatEx& pcmFormat,
                                      std::uint32_t formatTag) {
  closeDevice(10000);
  codec_.reset();
  riff_.reset();
  written_ = 0;
  writeFailed_ = false;
  reader_ = false;
  fileName_ = fileName;
  targetTag_ = formatTag;
  // Only rate, bits and channels are taken from the caller; the tag and the derived fields are
  // built anew and so agree with each other.
  pcmFormat_ = media::makePcmFormat(pcmFormat.samplesPerSec, pcmFormat.bitsPerSample, pcmFormat.channels);
  fileFormat_ = media::WaveFormatRecord(pcmFormat_);
  if (!formatUsable(pcmFormat_) || !setFormat(true, fileFormat_)) return status_ = kRiffWriterRefused;
  if (formatTag == wave::WAVE_FORMAT_PCM) {
    setFormat(false, fileFormat_);
    return status_ = kRiffWriterReady;
  }
  media::unaMsAcmDriver* driver = nullptr;
  // A WAV format tag has 16 bits. Without this test a value such as 0x10031, cut to 16 bits, would
  // pass for 49, which is GSM.
  if (acm_ && formatTag <= 0xFFFF) {
    std::lock_guard lock(acm_->lock());
    driver = acm_->findDriver(formatTag);
  }
  if (!driver) return status_ = kRiffWriterNoDriver;
  codec_ = base::make<media::unaMsAcmCodec>(driver, media::unacdm_acm, false, 5, true);
  codec_->setOutputChunkCount(0);  // drained here: nothing coded is dropped
  if (!codec_->codecSetFormatEx(true, pcmFormat_, formatTag) || !codec_->outputFormat()) {
    codec_.reset();
    return status_ = kRiffWriterRefused;
  }
  setFormat(false, codec_->outputFormat(), std::uint32_t(18 + std::uint32_t(codec_->outputFormat()->extraSize)));
  return status_ = kRiffWriterReady;
}

bool unaRiffStream::append(const void* data, std::size_t size) {
  if (size == 0) return true;
  // After a failed write the file takes nothing more: it ends with what was stored.
  if (writeFailed_ || fd_ < 0) return false;
  // Where the samples begin: the data size field is the last part of the header, so for PCM this
  // is 40 + 4 = 44.
  const std::uint64_t header = sizeFieldOffset_ + 4;
  // Added in 64 bits, so the sum cannot wrap. Data that would cross the limit are refused whole,
  // not stored in part.
  if (header + written_ + size > kMaxRiffBytes) {
    failWriteBecause("the file would pass the 4 GiB a WAV file can hold");
    return false;
  }
  std::size_t done = 0;
  std::string why;
  const bool stored = base::writeAllTo(fd_, data, size, fileName_, &why, &done);
  // Only the bytes stored count, so the sizes match the file.
  written_ += done;
  if (!stored) {
    failWrite(why);
    return false;
  }
  if (base::timeElapsed(sizesWritten_) >= kSizesIntervalMs) {
    writeSizes();
    sizesWritten_ = base::timeMark();
  }
  return true;
}

void unaRiffStream::failWriteBecause(const std::string& why) { failWrite("cannot write " + fileName_ + ": " + why); }

void unaRiffStream::failWrite(const std::string& failure) {
  writeFailed_ = true;
  {
    std::lock_guard lock(failureLock_);
    // The first failure is kept, since later ones tend to follow from it. The lock lets
    // writeFailure copy the text while the device is working.
    if (failure_.empty()) failure_ = failure;
  }
  // The file is complete at once with what it holds.
  writeSizes();
}

std::string unaRiffStream::writeFailure() const {
  std::lock_guard lock(failureLock_);
  return failure_;
}

// pwrite leaves the file position alone, so the next append still goes to the end. With a PCM
// header and 1000 data bytes the file has 1044, giving 1036 at offset 4 and 1000 at offset 40.
bool unaRiffStream::writeSizes() {
  if (fd_ < 0) return false;
  std::uint8_t field[4];
  const std::uint64_t fileSize = sizeFieldOffset_ + 4 + written_;
  putLe32(field, std::uint32_t(fileSize - 8));
  bool ok = ::pwrite(fd_, field, 4, 4) == 4;
  putLe32(field, std::uint32_t(written_.load()));
  // ok comes last in the condition, so the second field is written even if the first one failed.
  ok = ::pwrite(fd_, field, 4, off_t(sizeFieldOffset_)) == 4 && ok;
  return ok;
}

void unaRiffStream::drainCodecOutput() {
  if (!codec_) return;
  while (codec_->getDataAvailable(false) > 0) {
    const std::uint32_t n = codec_->readData(bufferB_.data(), std::uint32_t(bufferB_.size()));
    if (n == 0) break;
    // The result is not looked at: after a failed write the codec is still emptied, only nothing
    // more is stored.
    append(bufferB_.data(), n);
  }
}

// Draining inside the wait matters, as it takes away finished output while the codec works through
// its queue. codecFed_ grows only by data the codec accepted, because drainWriter computes the
// padding and the expected output from it.
bool unaRiffStream::feedCodec(const std::uint8_t* data, std::uint32_t size, std::uint64_t deadline) {
  // A full codec queue is given time to convert, rather than the data being dropped.
  while (codec_->writeData(data, size) == 0) {
    drainCodecOutput();
    if (base::timeMark() > deadline) {
      writeFailed_ = true;
      return false;
    }
    ::usleep(1000);
  }
  codecFed_ += size;
  return true;
}

bool unaRiffStream::writerPass() {
  drainCodecOutput();
  const std::uint32_t n = feedChunk(bufferA_.data(), chunkSize_);
  // false reports that nothing was queued, as opposed to a pass that did work.
  if (n == 0) return false;
  if (!codec_) return append(bufferA_.data(), n);
  feedCodec(bufferA_.data(), n, base::timeMark() + kCodecDrainMs);
  drainCodecOutput();
  return true;
}

void unaRiffStream::drainWriter() {
  if (fd_ < 0) return;
  // One deadline covers feeding, padding and waiting together, so a stuck codec cannot hold the
  // close for a full period at each step.
  const std::uint64_t deadline = base::timeMark() + kCodecDrainMs;
  // What was queued when the close came is stored too.
  for (std::uint32_t n; (n = feedChunk(bufferA_.data(), chunkSize_)) > 0;) {
    if (!codec_)
      append(bufferA_.data(), n);
    else if (!feedCodec(bufferA_.data(), n, deadline))
      break;
  }
  if (!codec_) return;
  // A last part shorter than the codec's chunk is completed with silence, so it is coded too.
  const std::uint32_t codecChunk = std::max<std::uint32_t>(codec_->chunkSize(), 1);
  // With a codec chunk of 640 and 1000 bytes fed, the rest is 360 and 280 bytes of silence
  // complete it. An exact multiple needs none.
  if (const auto rest = std::uint32_t(codecFed_ % codecChunk)) {
    std::vector<std::uint8_t> silence(codecChunk - rest, pcmFormat_.bitsPerSample == 8 ? 128 : 0);
    feedCodec(silence.data(), std::uint32_t(silence.size()), deadline);
  }
  // The codec hands back all it was given: its output reaches what the fed bytes code to.
  std::uint32_t expected = 0;
  // If the output size cannot be computed, 0 is expected and the wait below relies on the input
  // count and on the output being empty.
  if (codecFed_ <= 0xFFFFFFFFu && codec_->streamSize(std::uint32_t(codecFed_), false, expected) != 0) expected = 0;
  // An empty output alone would not do: the codec may still be converting, so its input and output
  // counts must both have caught up.
  while (base::timeMark() <= deadline &&
         (codec_->inBytes() < codecFed_ || codec_->outBytes() < expected || codec_->getDataAvailable(false) > 0)) {
    drainCodecOutput();
    ::usleep(1000);
  }
  codec_->closeDevice(10000);
  // Takes what the codec put out after the loop's last look.
  drainCodecOutput();
}

void unaRiffStream::closeOutput() {
  if (fd_ < 0) return;
  if (!writeSizes()) failWriteBecause(std::string("writing the sizes: ") + std::strerror(errno));
  if (::close(fd_) != 0) failWriteBecause(std::string("closing: ") + std::strerror(errno));
  // Marks the file as closed, so a repeated call and the destructor leave the descriptor alone.
  fd_ = -1;
}

// --- device steps ---

MMRESULT unaRiffStream::open(bool query, std::uint32_t timeout, std::uint32_t flags) {
  const MMRESULT r = media::unaWaveDevice::open(query, timeout, flags);
  // A failed step after the open leaves nothing half open.
  if (r != 0 && isOpen()) closeDevice(timeout);
  return r;
}

MMRESULT unaRiffStream::doOpen(std::uint32_t flags) {
  const std::int32_t s = status_;
  if (s != kRiffReaderReady && s != kRiffWriterReady) return kOpenFailed;
  // A writer's file is not touched before streamDeviceReset, so a blank name is turned down here
  // first.
  if (!reader_ && trimmed(fileName_).empty()) return kOpenFailed;
  return unaWaveSoftwareDevice::doOpen(flags);
}

MMRESULT unaRiffStream::streamDeviceReset() {
  MMRESULT r = unaWaveSoftwareDevice::streamDeviceReset();
  if (r != 0) return r;
  if (codec_) {
    // The codec is opened before its chunk sizes are read, as the buffers below are sized from
    // them.
    r = codec_->openDevice(false, 10000);
    if (r != 0) return r;
    chunkSize_ = codec_->chunkSize();
    dstChunkSize_ = codec_->dstChunkSize();
  } else {
    dstChunkSize_ = chunkSize_;
  }
  // With a size of 0 fillChunk would return true at once, without ever reaching the end of the
  // data.
  if (chunkSize_ == 0 || dstChunkSize_ == 0) return kOpenFailed;
  bufferA_.assign(chunkSize_, 0);
  bufferB_.assign(dstChunkSize_, 0);
  if (reader_) {
    resetReadState();
    // Set on each open, because doPass raises it to 20 once the end is reached.
    if (!realTime()) waitTime = 0;  // one chunk after the other without pause
    return 0;
  }
  if (!realTime()) waitTime = 10;
  written_ = 0;
  codecFed_ = 0;
  writeFailed_ = false;
  {
    std::lock_guard lock(failureLock_);
    failure_.clear();
  }
  // Never through a link put in the file's place, never a FIFO that would hold the open.
  std::string why;
  fd_ = base::openFileForWriting(fileName_, &why);
  if (fd_ < 0) {
    failWrite(why);
    return kOpenFailed;
  }
  // Both branches give a temporary whose life the const reference extends to the end of the
  // function.
  const media::WaveFormatRecord& out =
      codec_ ? media::WaveFormatRecord(codec_->outputFormat(), 18 + codec_->outputFormat()->extraSize) : fileFormat_;
  const std::uint32_t n = out->formatTag == wave::WAVE_FORMAT_PCM ? 16 : 18 + out->extraSize;
  // 12 bytes for RIFF and WAVE, 8 before the format, n for it and 8 before the data: 44 for PCM,
  // 48 for GSM with its 2 extra bytes. The size fields stay zero until writeSizes fills them.
  std::vector<std::uint8_t> header(28 + n, 0);
  std::memcpy(header.data(), "RIFF", 4);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  putLe32(header.data() + 16, n);
  std::memcpy(header.data() + 20, out.data(), std::min<std::uint32_t>(n, out.size()));
  std::memcpy(header.data() + 20 + n, "data", 4);
  // The data tag starts at 20 + n, so its size field follows 4 bytes later, at 40 for PCM.
  sizeFieldOffset_ = 24 + n;
  if (!base::writeAllTo(fd_, header.data(), header.size(), fileName_, &why)) {
    ::close(fd_);
    // Cleared before failWrite, which would otherwise write sizes through a closed descriptor.
    fd_ = -1;
    failWrite(why);
    return kOpenFailed;
  }
  sizesWritten_ = base::timeMark();
  return 0;
}

void unaRiffStream::streamDeviceClearTable(MMRESULT result) {
  unaWaveSoftwareDevice::streamDeviceClearTable(result);
  if (reader_) {
    if (codec_) codec_->closeDevice(10000);
    return;
  }
  // Draining comes before closing, because it still adds to written_, from which the final sizes
  // are made.
  drainWriter();
  closeOutput();
}

bool unaRiffStream::flushDevice() {
  // A writer keeps what is queued: the close stores it before the sizes are written.
  return isOpen();
}

bool unaRiffStream::doPass() {
  if (!reader_) return writerPass();
  const bool worked = codec_ ? readerCodecPass() : readerPass();
  // A stop asked for during the pass suppresses the signal. Otherwise it is repeated on each pass
  // while done_ stays set.
  if (done_ && !shouldStop()) {
    // A reader that ran without pause would spin once its data are gone, so it now waits between
    // the repeated signals.
    if (!realTime() && waitTime == 0) waitTime = 20;
    if (onStreamDone) onStreamDone(this);
  }
  return worked;
}

}  // namespace velmo::media_files
