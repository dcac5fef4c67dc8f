#pragma once
// The registry store: keys with named text values (the default value has the empty name), kept
// in one file under $XDG_CONFIG_HOME/velmo/ (VELMO_REGISTRY names another file). Key and value
// names compare without regard to case. The file is replaced atomically; changes from several
// processes are serialised by a lock file beside it.
//
// File: lines "[key\sub]" open a key, "@=\"text\"" and "\"name\"=\"text\"" set its values;
// texts escape \\, \", \n and \t.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/hresult.h"

namespace velmo::com {

class RegistryStore {
public:
  // VELMO_REGISTRY, else $XDG_CONFIG_HOME/velmo/registry, else ~/.config/velmo/registry.
  static std::string defaultPath();

  explicit RegistryStore(std::string path = defaultPath()) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Reads the file; a missing file is an empty store. False with a reason on a damaged file
  // (the store is then left empty, and save would refuse to replace the file).
  bool load(std::string* error = nullptr);
  // Writes a new file and renames it over the old one.
  bool save(std::string* error = nullptr);

  // Read-modify-write under the lock file: load, edit, save. REGDB_E_* with error text when
  // the file cannot be read or written.
  static HRESULT update(const std::string& path, const std::function<void(RegistryStore&)>& edit);

  bool keyExists(std::string_view key) const;
  // Creates the key and every key above it. Refuses (std::invalid_argument) malformed names.
  void createKey(std::string_view key);
  void setValue(std::string_view key, std::string_view name, std::string_view value);
  std::optional<std::string> value(std::string_view key, std::string_view name = {}) const;
  // The key, its values and every key below it.
  void deleteTree(std::string_view key);
  void deleteValue(std::string_view key, std::string_view name);
  // Names of the keys directly below key.
  std::vector<std::string> subKeys(std::string_view key) const;

private:
  struct Key {
    std::string name;  // as first written
    std::vector<std::pair<std::string, std::string>> values;
  };
  Key* find(std::string_view key);
  const Key* find(std::string_view key) const;

  std::string path_;
  std::map<std::string, Key> keys_;  // by lower-case name
  bool damaged_ = false;
};

}  // namespace velmo::com
