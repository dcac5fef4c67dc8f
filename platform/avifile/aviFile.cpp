/*
 * Writes an AVI 1.0 file chunk by chunk, with a fixed room for the headers in front of the movi
 * list. Streams are thin handles that pass their calls to the shared file, which keeps the stream
 * states, the index in memory and end_, the offset just past the last good chunk. A stream needs
 * its format before its first write, and writes must follow one another without gaps. Headers are
 * refreshed in place from time to time, and finish() puts the index at end_ and corrects the
 * sizes. Finishing is repeatable: a later chunk simply overwrites the index.
 */
#include "platform/avifile/aviFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/avifile/fourcc.h"
#include "platform/base/fileOutput.h"

namespace velmo::avifile {

namespace {

// The 12 bytes are "RIFF", its size and "AVI "; the header room follows directly.
constexpr std::uint64_t kMoviOffset = 12 + AviFile::kHeaderRoom;  // the "LIST" of movi
constexpr std::uint64_t kFirstChunk = kMoviOffset + 12;
constexpr std::uint32_t AVIF_HASINDEX = 0x10;

// A growing little-endian buffer for building RIFF structures in memory, where sizes can be
// patched before anything reaches the disk.
class Bytes {
public:
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(std::uint8_t(v));
    u8(std::uint8_t(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(std::uint8_t(v >> (8 * i)));
  }
  void id(const char* four) { u32(fourcc(four[0], four[1], four[2], four[3])); }
  void raw(const std::vector<std::uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  std::size_t size() const { return b_.size(); }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = std::uint8_t(v >> (8 * i));
  }
  // Opens a chunk or list; close() fills in its size.
  std::size_t open(const char* id) {
    this->id(id);
    u32(0);
    // Returns where the payload starts; the size field is the four bytes before it, which is how
    // close() finds it. For a "LIST" the type identifier written next counts as payload.
    return b_.size();
  }
  void close(std::size_t start) {
    // The size is stored before the pad byte is added, since RIFF sizes leave padding out: a
    // 17-byte payload records 17 and takes 18. Nested chunks must be closed innermost first, so
    // that the outer size covers them.
    patch32(start - 4, std::uint32_t(b_.size() - start));
    if (b_.size() & 1) u8(0);
  }
  std::vector<std::uint8_t>& data() { return b_; }

private:
  std::vector<std::uint8_t> b_;
};

// Stream 1 with "wb" gives "01wb". Two digits are enough because createStream stops at 99 streams.
std::uint32_t streamChunkId(int stream, const char* kind) {
  return fourcc(char('0' + stream / 10 % 10), char('0' + stream % 10), kind[0], kind[1]);
}

}  // namespace

// Holds a shared reference, so the file stays open, and its destructor waits, until the last
// stream is released. It keeps an index rather than a pointer because streams_ may reallocate when
// another stream is added.
class RawStream : public AviStream {
public:
  RawStream(std::shared_ptr<AviFile> file, int index) : file_(std::move(file)), index_(index) {}
  HResult setFormat(std::int64_t position, const std::uint8_t* format, std::size_t size) override {
    // One format holds for the whole stream; a change at a later position is refused.
    if (position != 0) return AVIERR_UNSUPPORTED;
    return file_->setFormat(index_, format, size);
  }
  HResult write(std::int64_t position, std::int32_t samples, const std::uint8_t* data, std::size_t size,
                std::uint32_t flags) override {
    return file_->write(index_, position, samples, data, size, flags);
  }
  AviStreamInfo info() const override { return file_->streams_[std::size_t(index_)].info; }

private:
  std::shared_ptr<AviFile> file_;
  int index_;
};

HResult AviFile::create(const std::string& path, std::shared_ptr<AviFile>& file) {
  // Cleared first, so the caller is left with null on each failure path.
  file.reset();
  // Never through a link, never a FIFO or a device in the file's place.
  int fd = base::openFileForWriting(path, nullptr);
  if (fd < 0) return AVIERR_FILEOPEN;
  // The file must be owned by a shared_ptr from the start, because createStream calls
  // shared_from_this().
  std::shared_ptr<AviFile> created(new AviFile(fd, path));
  // A file that is valid before the headers come: RIFF, header room as JUNK, an empty movi list.
  Bytes start;
  start.id("RIFF");
  start.u32(0);
  start.id("AVI ");
  start.id("JUNK");
  start.u32(std::uint32_t(kHeaderRoom - 8));
  // Zero-fills up to kMoviOffset, which makes the LIST below land exactly where writeHeaders later
  // patches its size.
  start.data().resize(kMoviOffset, 0);
  start.id("LIST");
  start.u32(4);
  start.id("movi");
  if (!created->writeAt(0, start.data().data(), start.size())) return AVIERR_FILEWRITE;
  created->end_ = kFirstChunk;
  file = std::move(created);
  return AVIERR_OK;
}

AviFile::AviFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

AviFile::~AviFile() {
  // Has to run before the descriptor is closed, as finishing still writes the index and headers.
  if (!completed_) finish();
  ::close(fd_);
}

// The limit can be set below the AVI 1.0 maximum but not above it.
void AviFile::setSizeLimit(std::uint64_t bytes) { limit_ = std::min(bytes, kAvi10SizeLimit); }

HResult AviFile::createStream(const AviStreamInfo& info, std::shared_ptr<AviStream>& stream) {
  stream.reset();
  if (info.fccType != kStreamTypeVideo && info.fccType != kStreamTypeAudio) return AVIERR_UNSUPPORTED;
  // buildHeader divides by the rate, so a zero must not get in.
  if (info.scale == 0 || info.rate == 0) return AVIERR_BADPARAM;
  if (streams_.size() >= 99) return AVIERR_UNSUPPORTED;
  StreamState s;
  s.info = info;
  // The caller's length is discarded: the count starts at zero and write() compares positions with
  // it.
  s.info.length = 0;
  completed_ = false;
  streams_.push_back(s);
  // The stream is added first and the real header measured, then taken out again if it does not
  // fit. The 8 bytes held back are for the header of the JUNK chunk that fills the rest of the
  // room.
  if (headerBytes() > kHeaderRoom - 8) {
    streams_.pop_back();
    return AVIERR_BUFFERTOOSMALL;
  }
  stream = std::make_shared<RawStream>(shared_from_this(), int(streams_.size() - 1));
  return AVIERR_OK;
}

HResult AviFile::setFormat(int stream, const std::uint8_t* format, std::size_t size) {
  StreamState& s = streams_[std::size_t(stream)];
  // Kept so that a format too large for the header room leaves the previous one in force.
  std::vector<std::uint8_t> old = std::move(s.format);
  s.format.assign(format, format + size);
  if (headerBytes() > kHeaderRoom - 8) {
    s.format = std::move(old);
    return AVIERR_BUFFERTOOSMALL;
  }
  completed_ = false;
  if (s.info.fccType == kStreamTypeAudio) {
    s.chunkId = streamChunkId(stream, "wb");
  } else {
    // Uncompressed bitmaps are "db" chunks, compressed ones "dc".
    std::uint32_t compression = size >= 20 ? std::uint32_t(format[16]) | (std::uint32_t(format[17]) << 8) |
                                                 (std::uint32_t(format[18]) << 16) | (std::uint32_t(format[19]) << 24)
                                           : 0;
    // Bytes 16 to 19 of a BITMAPINFOHEADER hold the compression, low byte first. A format shorter
    // than 20 bytes counts as uncompressed.
    s.chunkId = streamChunkId(stream, compression == 0 ? "db" : "dc");
  }
  return AVIERR_OK;
}

HResult AviFile::write(int stream, std::int64_t position, std::int32_t samples, const std::uint8_t* data,
                       std::size_t size, std::uint32_t flags) {
  StreamState& s = streams_[std::size_t(stream)];
  // The first write error is final: later writes on any stream of the file are refused.
  if (!failure_.empty()) return AVIERR_FILEWRITE;
  if (s.format.empty()) return AVIERR_BADFORMAT;
  // Chunks can only be appended. After writes of 10 and 5 samples the next position must be 15.
  if (samples < 0 || position != std::int64_t(s.info.length)) return AVIERR_BADPARAM;
  // The chunk, its pad byte, its index entry and the index header must all fit under the limit.
  std::uint64_t chunk = 8 + std::uint64_t(size) + (size & 1);
  // 8 bytes of idx1 header plus 16 per entry, counting the one about to be added. With 2 entries
  // so far and a 5-byte payload, 14 + 56 bytes must still fit.
  std::uint64_t indexBytes = 8 + 16 * (std::uint64_t(index_.size()) + 1);
  if (end_ + chunk + indexBytes > limit_) {
    // Complete the file on disk at once: what was written stays playable even if no one
    // releases the file afterwards.
    limitReached_ = true;
    if (!completed_) finish();
    // failure_ stays empty on this path; writeFailure() builds its message from limitReached_
    // instead.
    return AVIERR_FILEWRITE;
  }
  std::uint8_t header[8];
  for (int i = 0; i < 4; ++i) header[i] = std::uint8_t(s.chunkId >> (8 * i));
  for (int i = 0; i < 4; ++i) header[4 + i] = std::uint8_t(std::uint32_t(size) >> (8 * i));
  const std::uint8_t pad = 0;
  // end_ moves only after these writes succeed, so a chunk that was partly written lies beyond it
  // and can be cut off.
  if (!writeAt(end_, header, 8) || !writeAt(end_ + 8, data, size) ||
      ((size & 1) && !writeAt(end_ + 8 + size, &pad, 1))) {
    failWrite("writing a chunk");
    return AVIERR_FILEWRITE;
  }
  // Index offsets count from the "movi" identifier.
  index_.push_back({s.chunkId, flags & AVIIF_KEYFRAME, std::uint32_t(end_ - (kMoviOffset + 8)), std::uint32_t(size)});
  // The offset stored above used the old end_, so the advance must come after it. The very first
  // chunk gets offset 4, just past "movi".
  end_ += chunk;
  s.info.length += std::uint32_t(samples);
  s.maxChunk = std::max(s.maxChunk, std::uint32_t(size));
  // If the file had been finished before, this chunk has overwritten its index, so finish() must
  // run again.
  completed_ = false;
  // A bounded part of the recording is lost when the writer dies: what came after the last
  // header update.
  const auto now = std::chrono::steady_clock::now();
  // The first chunk updates the headers at once; later ones do so when the interval has passed. No
  // index is on disk at this point, so the headers must not announce one.
  if (!headersWritten_ || now - *headersWritten_ >= kHeaderInterval) {
    if (!writeHeaders(end_, false)) {
      failWrite("updating the headers");
      return AVIERR_FILEWRITE;
    }
    headersWritten_ = now;
  }
  return AVIERR_OK;
}

std::string AviFile::writeFailure() const {
  // A write error takes precedence over the limit message; with neither, the result is empty.
  if (!failure_.empty() || !limitReached_) return failure_;
  return "cannot write " + path_ + ": the file would pass " + std::to_string(limit_) + " bytes";
}

void AviFile::failWrite(const char* what) {
  // errno has to be read before ftruncate and finish() can change it. A write that returned 0 may
  // leave it at 0, in which case EIO is reported. An earlier message is kept.
  if (failure_.empty()) failure_ = "cannot write " + path_ + " (" + what + "): " + std::strerror(errno ? errno : EIO);
  // What the failed write left behind goes first, which frees room for the index on a full disk.
  const int cut = ::ftruncate(fd_, off_t(end_));
  static_cast<void>(cut);
  finish();
}

// The index flag changes a bit, not the length, so this size holds for both kinds of header.
std::size_t AviFile::headerBytes() const { return buildHeader(true).size(); }

std::vector<std::uint8_t> AviFile::buildHeader(bool indexed) const {
  // The first video stream supplies the frame time, frame count and picture size of the main
  // header. In a file with audio only they are 0.
  const StreamState* video = nullptr;
  for (const StreamState& s : streams_)
    if (s.info.fccType == kStreamTypeVideo && !video) video = &s;
  Bytes h;
  std::size_t hdrl = h.open("LIST");
  h.id("hdrl");
  std::size_t avih = h.open("avih");
  // Scale 1 and rate 25 give 40000 microseconds per frame. The product needs 64 bits, as a scale
  // above 4294 would overflow 32.
  std::uint64_t microSeconds = video ? std::uint64_t(video->info.scale) * 1000000u / video->info.rate : 0;
  std::uint32_t maxChunk = 0;
  for (const StreamState& s : streams_) maxChunk = std::max(maxChunk, s.maxChunk);
  h.u32(std::uint32_t(microSeconds));
  h.u32(0);  // max bytes per second
  h.u32(0);  // padding granularity
  h.u32(indexed ? AVIF_HASINDEX : 0);
  h.u32(video ? video->info.length : 0);
  h.u32(0);  // initial frames
  h.u32(std::uint32_t(streams_.size()));
  h.u32(maxChunk);
  h.u32(video ? std::uint32_t(video->info.frameRight - video->info.frameLeft) : 0);
  h.u32(video ? std::uint32_t(video->info.frameBottom - video->info.frameTop) : 0);
  for (int i = 0; i < 4; ++i) h.u32(0);
  h.close(avih);
  for (const StreamState& s : streams_) {
    std::size_t strl = h.open("LIST");
    h.id("strl");
    std::size_t strh = h.open("strh");
    h.u32(s.info.fccType);
    h.u32(s.info.fccHandler);
    h.u32(s.info.flags);
    h.u16(s.info.priority);
    h.u16(s.info.language);
    h.u32(s.info.initialFrames);
    h.u32(s.info.scale);
    h.u32(s.info.rate);
    h.u32(s.info.start);
    h.u32(s.info.length);
    // Without a size from the caller, the largest chunk so far is used, so the value can grow
    // between header updates.
    h.u32(s.info.suggestedBufferSize ? s.info.suggestedBufferSize : s.maxChunk);
    h.u32(std::uint32_t(s.info.quality));
    h.u32(s.info.sampleSize);
    h.u16(std::uint16_t(s.info.frameLeft));
    h.u16(std::uint16_t(s.info.frameTop));
    h.u16(std::uint16_t(s.info.frameRight));
    h.u16(std::uint16_t(s.info.frameBottom));
    h.close(strh);
    std::size_t strf = h.open("strf");
    h.raw(s.format);
    h.close(strf);
    h.close(strl);
  }
  h.close(hdrl);
  return std::move(h.data());
}

// Writes at an absolute offset, so patching headers does not disturb where chunks go. Short writes
// are continued and interrupted ones retried; a return of 0 counts as failure, which avoids
// looping forever. A size of 0 succeeds without a call.
bool AviFile::writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

bool AviFile::writeHeaders(std::uint64_t fileEnd, bool indexed) {
  Bytes sizes;
  // The list size counts from the "movi" identifier, so an empty list has size 4.
  sizes.u32(std::uint32_t(end_ - (kMoviOffset + 8)));
  bool ok = writeAt(kMoviOffset + 4, sizes.data().data(), 4);
  Bytes riff;
  riff.u32(std::uint32_t(fileEnd - 8));
  ok = ok && writeAt(4, riff.data().data(), 4);

  std::vector<std::uint8_t> header = buildHeader(indexed);
  Bytes room;
  room.raw(header);
  // The capacity checks keep room for the JUNK chunk that fills the rest.
  room.id("JUNK");
  // One video stream with a 40-byte format makes a 200-byte header, so the JUNK payload is
  // kHeaderRoom - 208. Were the capacity checks skipped, this subtraction could wrap around.
  room.u32(std::uint32_t(kHeaderRoom - header.size() - 8));
  room.data().resize(kHeaderRoom, 0);
  // The block is exactly kHeaderRoom long, so it ends where the movi list begins and replaces
  // whatever a longer or shorter earlier header left there.
  return ok && writeAt(12, room.data().data(), room.size());
}

HResult AviFile::finish() {
  // idx1 after the last chunk, then the sizes and the headers in the reserved room. A file
  // whose index cannot be stored (a full disk) is completed without one.
  Bytes idx;
  std::size_t idx1 = idx.open("idx1");
  for (const IndexEntry& e : index_) {
    idx.u32(e.chunkId);
    idx.u32(e.flags);
    idx.u32(e.offset);
    idx.u32(e.size);
  }
  // Entries are 16 bytes each, so no pad is added and the index takes just the space that write()
  // reserved.
  idx.close(idx1);
  const bool indexed = writeAt(end_, idx.data().data(), idx.size());
  const std::uint64_t fileEnd = indexed ? end_ + idx.size() : end_;
  // Cuts off a partly written index, or anything else left beyond the new end.
  bool ok = ::ftruncate(fd_, off_t(fileEnd)) == 0;
  // writeHeaders stands first in the expression so that it runs even when the truncation failed. A
  // missing index still counts as failure, which leaves completed_ false and makes the destructor
  // try once more.
  ok = writeHeaders(fileEnd, indexed) && ok && indexed;
  completed_ = ok;
  return ok ? AVIERR_OK : AVIERR_FILEWRITE;
}

}  // namespace velmo::avifile
