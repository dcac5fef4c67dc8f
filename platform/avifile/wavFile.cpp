/*
 * Reads the layout of a RIFF/WAVE file once and serves sample data from it on demand. open() walks
 * the chunks, keeping the format record and the place and size of the sound data, but neither the
 * data nor an open descriptor. The read calls open the stored path again and use those offsets, so
 * the file must stay in place and unchanged between calls. readSamples() turns sample numbers into
 * byte ranges and leaves the reading to readData().
 */
#include "platform/avifile/wavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/avifile/fourcc.h"

namespace velmo::avifile {

namespace {

// Opened without blocking, so a FIFO in place of a WAV file cannot stall the caller.
class ReadOnlyFile {
public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
  }
  bool isRegular() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  // Exactly `size` bytes at `offset`, or false.
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; the end of the file before size bytes counts as failure.
    while (done < size) {
      ssize_t n = ::pread(fd_, out + done, size - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

private:
  int fd_;
};

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

// Starts from an empty object, so nothing of an earlier file survives. Success means the RIFF
// header and the chunks walked were readable; whether both needed chunks were found is for
// audioStream() to tell.
HResult WavFile::open(const std::string& path) {
  *this = WavFile();
  ReadOnlyFile file(path);
  if (!file.ok() || !file.isRegular()) return AVIERR_FILEOPEN;
  std::uint64_t fileSize = file.size();
  std::uint8_t riff[12];
  if (fileSize < 12 || !file.read(0, riff, 12)) return AVIERR_BADFORMAT;
  if (le32(riff) != fourcc('R', 'I', 'F', 'F') || le32(riff + 8) != fourcc('W', 'A', 'V', 'E'))
    return AVIERR_BADFORMAT;
  path_ = path;
  // The RIFF extent, never past the file's end.
  std::uint64_t extent = std::min<std::uint64_t>(fileSize, 8 + std::uint64_t(le32(riff + 4)));
  std::uint64_t pos = 12;
  // The test for 8 remaining bytes also keeps extent - pos - 8 below from wrapping. The walk ends
  // early once both chunks are known.
  while (pos + 8 <= extent && !(hasFormat_ && hasData_)) {
    std::uint8_t header[8];
    if (!file.read(pos, header, 8)) return AVIERR_FILEREAD;
    std::uint32_t id = le32(header);
    std::uint64_t declared = le32(header + 4);
    // A chunk that declares 0xFFFFFFFF bytes with 100 left in the extent counts as 100.
    std::uint64_t present = std::min(declared, extent - pos - 8);
    // The first usable record wins; one under 16 bytes is passed over like an unknown chunk.
    if (id == fourcc('f', 'm', 't', ' ') && !hasFormat_ && present >= 16) {
      std::vector<std::uint8_t> record(std::size_t(std::min<std::uint64_t>(present, 65536)));
      if (!file.read(pos + 8, record.data(), record.size())) return AVIERR_FILEREAD;
      WaveFormat f;
      f.formatTag = le16(&record[0]);
      f.channels = le16(&record[2]);
      f.samplesPerSec = le32(&record[4]);
      f.avgBytesPerSec = le32(&record[8]);
      f.blockAlign = le16(&record[12]);
      f.bitsPerSample = le16(&record[14]);
      std::size_t recordSize = 16;
      // From 18 bytes on, the record has an extra-size field. A 20-byte chunk that claims 10 extra
      // bytes gets 2, and one of 17 bytes is cut to the basic 16.
      if (record.size() >= 18) {
        f.extraSize = le16(&record[16]);
        // Extra bytes beyond the chunk are not there to take.
        f.extraSize = std::uint16_t(std::min<std::size_t>(f.extraSize, record.size() - 18));
        recordSize = 18 + std::size_t(f.extraSize);
      }
      record.resize(recordSize);
      format_ = f;
      formatRecord_ = std::move(record);
      hasFormat_ = true;
    } else if (id == fourcc('d', 'a', 't', 'a') && !hasData_) {
      dataOffset_ = pos + 8;
      dataBytes_ = present;
      hasData_ = true;
    }
    // Chunks start on even offsets, so an odd size is followed by a pad byte: 1001 bytes of data
    // move the position by 1010. A declared size past the extent ends the loop.
    pos += 8 + declared + (declared & 1);
  }
  return AVIERR_OK;
}

HResult WavFile::audioStream() const { return hasFormat_ && hasData_ ? AVIERR_OK : AVIERR_NODATA; }

std::uint32_t WavFile::lengthInSamples() const {
  // A zero block align, as before any format is read, would otherwise divide by zero.
  if (format_.blockAlign == 0) return 0;
  return std::uint32_t(std::min<std::uint64_t>(dataBytes_ / format_.blockAlign, 0xFFFFFFFFu));
}

AviStreamInfo WavFile::streamInfo() const {
  AviStreamInfo info;
  info.fccType = kStreamTypeAudio;
  info.scale = format_.blockAlign;
  // For PCM, rate over scale gives samples a second: 176400 / 4 = 44100.
  info.rate = format_.avgBytesPerSec;
  info.sampleSize = format_.blockAlign;
  info.length = lengthInSamples();
  info.suggestedBufferSize = 0;
  info.quality = -1;
  return info;
}

HResult WavFile::readData(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out) const {
  out.clear();
  if (!hasData_) return AVIERR_NODATA;
  if (offset > dataBytes_) return AVIERR_BADPARAM;
  // An offset right at the end of the data is valid and gives an empty result.
  std::size_t n = std::size_t(std::min<std::uint64_t>(size, dataBytes_ - offset));
  ReadOnlyFile file(path_);
  if (!file.ok()) return AVIERR_FILEREAD;
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    return AVIERR_MEMORY;
  }
  if (!file.read(dataOffset_ + offset, out.data(), n)) {
    out.clear();
    return AVIERR_FILEREAD;
  }
  return AVIERR_OK;
}

HResult WavFile::readSamples(std::uint32_t start, std::uint32_t count, std::vector<std::uint8_t>& out) const {
  out.clear();
  std::uint32_t length = lengthInSamples();
  // Written as a subtraction because start + count could wrap in 32 bits. With 100 samples, start
  // 90 allows a count of 10 but not 11.
  if (start > length || count > length - start) return AVIERR_BADPARAM;
  std::uint64_t bytes = std::uint64_t(count) * format_.blockAlign;
  HResult r = readData(std::uint64_t(start) * format_.blockAlign, std::size_t(bytes), out);
  // readData() shortens a request without an error, so the size is compared here.
  if (r == AVIERR_OK && out.size() != bytes) return AVIERR_FILEREAD;
  return r;
}

}  // namespace velmo::avifile
