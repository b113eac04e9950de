#pragma once
// The daemon's persistent key/value store: one small text file per key under a root
// directory, '/' in a key naming sub-directories. Each file holds the value text and a line
// feed, has mode 0600, and carries the value's timestamp as its modification time, so that
// writers can refuse to replace a newer value with an older one. No state is cached: every
// call goes to the file system.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/DropCounter.h"

namespace velmora::quillwren::storage {

struct StorageEntry {
  std::string value;
  int64_t modificationTime = 0;  // nanoseconds since the epoch, whole seconds only
  // The same as the file holds it (the value's timestamp to the millisecond): what orders
  // values stored within one second.
  int64_t exactModificationTime = 0;
};

struct StorageRecord {
  std::string key;
  std::string value;
  int64_t modificationTime = 0;  // as in StorageEntry
};

class StorageClient {
 public:
  // removeIfEmpty false: the root directory is created (one level, mode 0750).
  // removeIfEmpty true: it is not, and the destructor removes it when it is empty.
  StorageClient(std::string root, bool removeIfEmpty);
  virtual ~StorageClient();
  StorageClient(const StorageClient&) = delete;
  StorageClient& operator=(const StorageClient&) = delete;

  virtual std::optional<std::string> getString(const std::string& key) const;
  // Leading whitespace, a sign and digits; trailing text is ignored ("12abc" is 12).
  virtual std::optional<int32_t> getInt(const std::string& key) const;
  // An integer (non-zero is true), else "true" or "false" in any case.
  virtual std::optional<bool> getBool(const std::string& key) const;
  virtual std::optional<nlohmann::json> getJson(const std::string& key) const;
  // Entries below the prefix, keyed relative to it; recursive lists sub-directories as
  // "dir/name", otherwise a sub-directory is one entry with an empty value. A prefix count
  // is getAll(prefix).size().
  virtual std::map<std::string, StorageEntry> getAll(const std::string& prefix, bool recursive = true) const;
  // sortField 0 key, 1 value, 2 time; order 0 ascending, 1 descending (time: any other
  // combination is newest first). Only the first excluded key and value are consulted.
  virtual std::vector<StorageRecord> sortEntries(const std::map<std::string, StorageEntry>& entries, int sortField,
                                                 int order, const std::vector<std::string>& excludedKeys,
                                                 const std::vector<std::string>& excludedValues) const;
  // The first key (in key order, below the prefix) whose value is exactly value.
  virtual std::optional<std::string> FindKeyForValue(const std::string& value, const std::string& prefix) const;

  // Stores the value with the timestamp (kept to the millisecond) as the file time. Without
  // force, a value whose stored file is not older (in whole seconds) than timestamp is kept.
  // True when the value was written.
  virtual bool setString(const std::string& key, const std::string& value, bool force,
                         std::chrono::system_clock::time_point timestamp);
  virtual bool setInt(const std::string& key, int32_t value, bool force,
                      std::chrono::system_clock::time_point timestamp);
  virtual bool setBool(const std::string& key, bool value, bool force,
                       std::chrono::system_clock::time_point timestamp);
  // Deletes the key's file (or an empty directory); true when something was deleted.
  virtual bool remove(const std::string& key);
  // Entries (files and sub-directories) directly in the root.
  virtual size_t count() const;
  // Deletes the root's files and empty sub-directories.
  virtual void clear();

  // The first free item key of a list whose items are numbered keys: "list/" with items 0, 1
  // and 3 gives "list/2". Empty text unless listKey ends in '/' and has 2 characters or more.
  std::string nextListIndex(const std::string& listKey) const;

 private:
  bool acceptKey(const std::string& key) const;
  bool store(const std::string& key, const std::string& text, bool force,
             std::chrono::system_clock::time_point timestamp, const char* valueInOpenError);
  std::optional<std::string> readValue(const std::string& key) const;
  void collect(const std::string& directory, const std::string& keyPrefix, bool recursive,
               std::map<std::string, StorageEntry>& entries) const;
  void removeEmptyDirectoriesOf(const std::string& key) const;

  std::string m_root;  // always ends in '/'
  bool m_removeIfEmpty;
  // Reads of keys that are not there; a phone toggling its login causes some per toggle, so
  // they are logged at doublings.
  mutable SharedDropCounter m_missingReads;
};

}  // namespace velmora::quillwren::storage
