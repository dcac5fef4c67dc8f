/*
 * Keeps registry keys in a map and reads and writes them as a line-based text file. The map is
 * keyed by the lower-case full path, while each entry keeps the spelling it was first given, so
 * lookups ignore case and the file still shows the original form. load replaces the whole map and
 * notes damage, which makes save refuse. update ties these together for changes shared between
 * processes: it takes the lock, loads, runs the edit and saves, so an edit sees the latest state.
 */
#include "platform/com/registryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <stdexcept>

#include "platform/com/automation.h"

namespace velmo::com {

namespace fs = std::filesystem;

namespace {

// Works byte by byte, so the result has the length of the input, which subKeys relies on.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Refuses empty path parts (a leading, trailing or doubled backslash) and characters that would
// break the "[key]" line of the file, such as a newline or a bracket.
void requireKeyName(std::string_view key) {
  if (key.empty() || key.front() == '\\' || key.back() == '\\' || key.find("\\\\") != std::string_view::npos)
    throw std::invalid_argument("registry: malformed key name \"" + std::string(key) + "\"");
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || c == ']' || c == '[')
      throw std::invalid_argument("registry: malformed key name \"" + std::string(key) + "\"");
}

// Newlines are escaped because load reads one value a line.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + '"';
}

// Reads a quoted text at line[pos]; pos ends after the closing quote.
std::optional<std::string> unquote(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (++pos >= line.size()) return std::nullopt;
      switch (line[pos]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        // An unknown escape makes the text malformed rather than being kept as it stands.
        default: return std::nullopt;
      }
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::string RegistryStore::defaultPath() {
  if (const char* p = std::getenv("VELMO_REGISTRY"); p && *p) return p;
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/velmo/registry";
}

RegistryStore::Key* RegistryStore::find(std::string_view key) {
  auto it = keys_.find(lower(key));
  return it == keys_.end() ? nullptr : &it->second;
}
const RegistryStore::Key* RegistryStore::find(std::string_view key) const {
  auto it = keys_.find(lower(key));
  return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryStore::keyExists(std::string_view key) const { return find(key) != nullptr; }

void RegistryStore::createKey(std::string_view key) {
  requireKeyName(key);
  // For "A\B\C" this adds "a", "a\b" and "a\b\c"; an existing key keeps its spelling and its
  // values.
  for (std::size_t end = key.find('\\');; end = key.find('\\', end + 1)) {
    const std::string_view part = key.substr(0, end);
    auto [it, added] = keys_.try_emplace(lower(part));
    if (added) it->second.name = std::string(part);
    if (end == std::string_view::npos) break;
  }
}

void RegistryStore::setValue(std::string_view key, std::string_view name, std::string_view value) {
  createKey(key);
  // find cannot return null here, as createKey has just made sure of the key.
  Key& k = *find(key);
  const std::string lname = lower(name);
  for (auto& [n, v] : k.values)
    if (lower(n) == lname) {
      v = std::string(value);
      return;
    }
  k.values.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> RegistryStore::value(std::string_view key, std::string_view name) const {
  const Key* k = find(key);
  if (!k) return std::nullopt;
  const std::string lname = lower(name);
  for (const auto& [n, v] : k->values)
    if (lower(n) == lname) return v;
  return std::nullopt;
}

void RegistryStore::deleteValue(std::string_view key, std::string_view name) {
  Key* k = find(key);
  if (!k) return;
  const std::string lname = lower(name);
  std::erase_if(k->values, [&](const auto& nv) { return lower(nv.first) == lname; });
}

void RegistryStore::deleteTree(std::string_view key) {
  const std::string lkey = lower(key);
  // The backslash keeps a sibling such as "A\Bc" when "A\B" is deleted.
  const std::string prefix = lkey + "\\";
  std::erase_if(keys_, [&](const auto& entry) { return entry.first == lkey || entry.first.starts_with(prefix); });
}

std::vector<std::string> RegistryStore::subKeys(std::string_view key) const {
  const std::string prefix = lower(key) + "\\";
  std::vector<std::string> out;
  // A further backslash after the prefix means a deeper key: below "A", "A\B" counts and "A\B\C"
  // does not.
  for (const auto& [lname, k] : keys_)
    if (lname.starts_with(prefix) && lname.find('\\', prefix.size()) == std::string::npos)
      out.push_back(k.name.substr(prefix.size()));
  return out;
}

bool RegistryStore::load(std::string* error) {
  keys_.clear();
  damaged_ = false;
  std::error_code ec;
  // Only a file known to be missing counts as empty; when exists itself fails, opening the file
  // decides.
  if (!fs::exists(path_, ec) && !ec) return true;
  std::ifstream in(path_);
  if (!in) {
    damaged_ = true;
    return fail(error, "cannot read the registry " + path_);
  }
  std::string line;
  std::string current;
  int number = 0;
  // Drops what was read so far, so that no half-read store can be used or saved.
  auto damaged = [&](const char* what) {
    keys_.clear();
    damaged_ = true;
    return fail(error, "registry " + path_ + " line " + std::to_string(number) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // This also catches a lone "[", so the length below cannot go under zero.
      if (line.back() != ']') return damaged("unclosed key name");
      current = line.substr(1, line.size() - 2);
      try {
        createKey(current);
      } catch (const std::invalid_argument&) {
        return damaged("malformed key name");
      }
      continue;
    }
    if (current.empty()) return damaged("value outside a key");
    // pos walks along the line: in "a"="b" the name ends at 3, where the = stands, and the value
    // runs from 4 to 7, the line's length.
    std::size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else {
      auto n = unquote(line, pos);
      if (!n) return damaged("malformed value name");
      name = *n;
    }
    if (pos >= line.size() || line[pos] != '=') return damaged("expected =");
    ++pos;
    auto v = unquote(line, pos);
    if (!v || pos != line.size()) return damaged("malformed value");
    setValue(current, name, *v);
  }
  return true;
}

bool RegistryStore::save(std::string* error) {
  if (damaged_) return fail(error, "the registry " + path_ + " is damaged; it is not replaced");
  std::ostringstream text;
  text << "; velmo registry\n";
  // In map order a key comes before its subkeys, so on loading it gets its own spelling and not
  // the one used in a subkey's path.
  for (const auto& [lname, k] : keys_) {
    text << '[' << k.name << "]\n";
    for (const auto& [n, v] : k.values)
      text << (n.empty() ? std::string("@") : quotedText(n)) << '=' << quotedText(v) << '\n';
  }
  const std::string data = text.str();

  const fs::path target(path_);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error, "cannot create " + target.parent_path().string() + ": " + ec.message());
  }
  // Made beside the target, so that rename stays within one file system and readers see either the
  // old file or the new one whole.
  std::string temp = path_ + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot write the registry " + path_ + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  // write may take only part of the data.
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close may change errno.
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
    const int why = ok ? errno : saved;
    ::unlink(temp.c_str());
    return fail(error, "cannot write the registry " + path_ + ": " + std::strerror(why));
  }
  // Makes the rename itself durable; a failure here is ignored, as the new file is already in
  // place.
  if (target.has_parent_path()) {
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

HRESULT RegistryStore::update(const std::string& path, const std::function<void(RegistryStore&)>& edit) {
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // A separate file is locked because save replaces the registry file, and a lock on the old one
  // would not stop a process that opens the new one.
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0)
    return failWith(REGDB_E_WRITEREGDB, "cannot lock the registry " + path + ": " + std::strerror(errno));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing drops the lock
  } unlock{lockFd};
  while (::flock(lockFd, LOCK_EX) != 0)
    if (errno != EINTR) return failWith(REGDB_E_WRITEREGDB, "cannot lock the registry " + path);

  RegistryStore store(path);
  std::string error;
  if (!store.load(&error)) return failWith(REGDB_E_READREGDB, error);
  // An edit that throws leaves the file as it was, since nothing has been saved yet.
  try {
    edit(store);
  } catch (const std::exception& e) {
    return failWith(REGDB_E_WRITEREGDB, e.what());
  }
  if (!store.save(&error)) return failWith(REGDB_E_WRITEREGDB, error);
  return S_OK;
}

}  // namespace velmo::com
