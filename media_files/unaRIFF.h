#pragma once
// The RIFF reader: unaRIFile opens a file read-only and builds the tree of its chunks at once,
// descending into "RIFF" and "LIST" containers; unaRIFFChunk is one chunk of that tree. Chunks
// keep offsets into the file, which is read with pread when data are asked for (no mapping: a
// file that another process truncates must not fault the reader).
//
// The reader is bounded: sizes are 64-bit and clamped to the enclosing chunk, a chunk's data are
// read only as far as its bytes exist, containers nest at most kMaxDepth deep (deeper ones are
// leaves) and a tree holds at most kMaxChunks chunks (the rest of a file is not looked at).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmo::media_files {

class unaRIFile;

class unaRIFFChunk {
public:
  unaRIFFChunk(unaRIFile& file, unaRIFFChunk* parent, std::uint64_t offset, std::uint64_t range, std::uint32_t id,
               std::uint32_t declaredSize);
  unaRIFFChunk(const unaRIFFChunk&) = delete;
  unaRIFFChunk& operator=(const unaRIFFChunk&) = delete;

  // Byte for byte against a four-character code ("fmt ", "data").
  bool isId(const char* fourcc) const;
  std::string id() const;
  bool isContainer() const { return container_; }
  std::size_t subChunkCount() const { return subChunks_.size(); }
  // By index from 0; null outside the list.
  unaRIFFChunk* subChunk(std::size_t index) const;
  unaRIFFChunk* parent() const { return parent_; }

  std::uint64_t offset() const { return offset_; }
  // Bytes from the chunk's start to the end of the enclosing chunk's extent (or of the file).
  std::uint64_t range() const { return range_; }
  std::uint32_t declaredSize() const { return declaredSize_; }
  std::uint64_t dataOffset() const { return offset_ + 8; }
  // The data bytes that exist: the declared size, at most what follows the header in range.
  std::uint64_t dataSize() const;
  // Copies up to `size` data bytes from `at` within the data; the bytes copied.
  std::size_t readData(std::uint64_t at, void* buffer, std::size_t size) const;

private:
  friend class unaRIFile;
  unaRIFile& file_;
  unaRIFFChunk* parent_;
  std::uint64_t offset_, range_;
  std::uint32_t id_, declaredSize_;
  bool container_;
  std::vector<std::unique_ptr<unaRIFFChunk>> subChunks_;
};

class unaRIFile {
public:
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kMaxChunks = 65536;

  // Read-only access is the only one the reader needs.
  explicit unaRIFile(const std::string& fileName);
  ~unaRIFile();
  unaRIFile(const unaRIFile&) = delete;
  unaRIFile& operator=(const unaRIFile&) = delete;

  bool isRiff() const;
  unaRIFFChunk* rootChunk() const { return root_.get(); }
  const std::string& fileName() const { return fileName_; }
  std::uint64_t fileSize() const { return size_; }
  std::size_t chunkCount() const { return chunks_; }

private:
  friend class unaRIFFChunk;
  void build(unaRIFFChunk& container, int depth);
  bool readAt(std::uint64_t offset, void* buffer, std::size_t size) const;

  std::string fileName_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::size_t chunks_ = 0;
  std::unique_ptr<unaRIFFChunk> root_;
};

// The four-character code as a little-endian number.
constexpr std::uint32_t fourcc(const char* code) {
  return std::uint32_t(std::uint8_t(code[0])) | (std::uint32_t(std::uint8_t(code[1])) << 8) |
         (std::uint32_t(std::uint8_t(code[2])) << 16) | (std::uint32_t(std::uint8_t(code[3])) << 24);
}

}  // namespace velmo::media_files
