/*
 * Reads the eight-byte header of each chunk in a file and links the chunks into a tree, leaving
 * their data on disk until readData asks for them. The unaRIFile constructor does all the
 * building, with build calling itself for nested containers. A file that cannot be opened, is not
 * regular or is too short leaves the root null. Chunks read through the file object they refer to,
 * so they must not be used after it is gone.
 */
#include "media_files/unaRIFF.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo::media_files {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool isContainerId(std::uint32_t id) { return id == fourcc("RIFF") || id == fourcc("LIST"); }

}  // namespace

unaRIFFChunk::unaRIFFChunk(unaRIFile& file, unaRIFFChunk* parent, std::uint64_t offset, std::uint64_t range,
                           std::uint32_t id, std::uint32_t declaredSize)
    : file_(file),
      parent_(parent),
      offset_(offset),
      range_(range),
      id_(id),
      declaredSize_(declaredSize),
      container_(isContainerId(id)) {}

bool unaRIFFChunk::isId(const char* code) const { return std::strlen(code) == 4 && id_ == fourcc(code); }

std::string unaRIFFChunk::id() const {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char(id_ >> (8 * i));
  return s;
}

unaRIFFChunk* unaRIFFChunk::subChunk(std::size_t index) const {
  return index < subChunks_.size() ? subChunks_[index].get() : nullptr;
}

// A range below 8 would wrap in the subtraction. A declared 0xFFFFFFF0 with a range of 16 gives 8.
std::uint64_t unaRIFFChunk::dataSize() const {
  return range_ < 8 ? 0 : std::min<std::uint64_t>(declaredSize_, range_ - 8);
}

std::size_t unaRIFFChunk::readData(std::uint64_t at, void* buffer, std::size_t size) const {
  const std::uint64_t present = dataSize();
  if (at >= present || size == 0) return 0;
  const auto n = std::size_t(std::min<std::uint64_t>(size, present - at));
  return file_.readAt(dataOffset() + at, buffer, n) ? n : 0;
}

unaRIFile::unaRIFile(const std::string& fileName) : fileName_(fileName) {
  // Not blocking on a FIFO put in place of a file; only regular files are read.
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  size_ = std::uint64_t(st.st_size);
  // Shorter files count as empty.
  if (size_ < 32) return;
  std::uint8_t header[8];
  if (!readAt(0, header, 8)) return;
  root_ = std::make_unique<unaRIFFChunk>(*this, nullptr, 0, size_, le32(header), le32(header + 4));
  chunks_ = 1;
  if (root_->isContainer()) build(*root_, 1);
}

unaRIFile::~unaRIFile() {
  root_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool unaRIFile::isRiff() const { return root_ && root_->isId("RIFF"); }

bool unaRIFile::readAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  // Compares by subtraction, once the offset is known to be within the file, because offset + size
  // could wrap.
  if (fd_ < 0 || offset > size_ || size > size_ - offset) return false;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // truncated under us: what is missing is not there
    done += std::size_t(n);
  }
  return true;
}

void unaRIFile::build(unaRIFFChunk& container, int depth) {
  // Widened before the 8 is added: in 32 bits a declared 0xFFFFFFFF would wrap to 7 and hide the
  // container's contents.
  const std::uint64_t extentEnd =
      container.offset_ + std::min<std::uint64_t>(container.range_, std::uint64_t(container.declaredSize_) + 8);
  std::uint64_t pos = container.offset_ + 12;  // after the header and the form or list type
  while (pos + 8 <= extentEnd && chunks_ < kMaxChunks) {
    std::uint8_t header[8];
    if (!readAt(pos, header, 8)) return;
    const std::uint64_t range = extentEnd - pos;
    auto chunk = std::make_unique<unaRIFFChunk>(*this, &container, pos, range, le32(header), le32(header + 4));
    ++chunks_;
    unaRIFFChunk& added = *chunk;
    container.subChunks_.push_back(std::move(chunk));
    if (added.container_) {
      if (depth < kMaxDepth)
        build(added, depth + 1);
      else
        added.container_ = false;  // too deep: a leaf
    }
    // Never less than 8, even for a declared size of zero, so the loop moves on.
    std::uint64_t advance = std::min<std::uint64_t>(range, std::uint64_t(added.declaredSize_) + 8);
    // Chunks start at even distances: a declared size of 5 takes 13 bytes and advances 14.
    if (advance & 1) ++advance;
    pos += advance;
  }
}

}  // namespace velmo::media_files
