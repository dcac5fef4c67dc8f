#pragma once
// Files the kit writes (recordings, snapshots, sound files). They are opened without following
// a link, without blocking (a FIFO never holds the caller) and only when they are regular files.
// A file-size limit (RLIMIT_FSIZE) makes a write fail with EFBIG like a full disk: the first open
// turns SIGXFSZ off for the process unless the host handles that signal itself.

#include <cstddef>
#include <string>

namespace velmo::base {

// A descriptor open for reading and writing (close-on-exec, blocking writes) on a file created
// when missing and emptied when there, or -1 with a text that says why in `error` ("cannot
// create <path>: <reason>").
int openFileForWriting(const std::string& path, std::string* error);

// Writes `size` bytes at `fd`'s position; false with `error` set ("cannot write <path>:
// <reason>") when they are not all stored. `stored`, when given, gets how many were.
bool writeAllTo(int fd, const void* data, std::size_t size, const std::string& path, std::string* error,
                std::size_t* stored = nullptr);

// Writes the whole file or nothing: the bytes go to a new file beside `path`, which is then
// renamed over it, so a failed write leaves `path` as it was. A `path` that is a link or not a
// regular file is refused at once.
bool replaceFileWhole(const std::string& path, const void* data, std::size_t size, std::string* error);

// SIGXFSZ ignored once for the process (kept when the host set a handler of its own).
void ignoreFileSizeSignal();

}  // namespace velmo::base
