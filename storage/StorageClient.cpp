/*
 * Stores each value as a small text file under m_root, with '/' in a key leading into
 * sub-directories. setString, setInt and setBool hand their text to store(), which checks the key
 * and the age of the existing file, makes the parent directories and replaces the file durably.
 * The typed getters go through getString(), which reads the file and then removes parent
 * directories that turn out empty. A file's modification time carries the caller's timestamp, and
 * a later store() without force is measured against it.
 */
#include "storage/StorageClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/JsonParse.h"

#include "common/Log.h"
#include "storage/AtomicFile.h"
#include "storage/StorageKey.h"

namespace velmora::quillwren::storage {
namespace {
constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr int64_t kNanosPerSecond = 1000000000;

// An empty path stays empty: getAll() and FindKeyForValue() use it for the root of the store. The
// constructor replaces an empty root with "./" before it calls this.
std::string withSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Calls visit(name, isDirectory) for each entry but ".", ".." and partly written files.
bool forEachEntry(const std::string& directory, const std::function<void(const std::string&, bool)>& visit) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || isPartialFileName(name)) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems report no type, so the entry itself is asked. A symbolic link to a
    // directory does not count as a directory, which keeps recursive walks inside the tree. If the
    // call fails, the entry counts as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    visit(name, isDirectory);
  }
  ::closedir(dir);
  return true;
}

// Modification time in nanoseconds, as the file holds it; 0 when the file cannot be read.
int64_t exactModificationTime(const std::string& path) {
  struct stat info;
  // With 0 for a missing file, store() accepts a timestamp after 1970 for a new key without force.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * kNanosPerSecond + info.st_mtim.tv_nsec;
}

// The same in whole seconds.
int64_t wholeSeconds(int64_t nanos) { return nanos - ((nanos % kNanosPerSecond) + kNanosPerSecond) % kNanosPerSecond; }

// wholeSeconds() rounds down on both sides of zero: for -1500000000 the inner remainder is
// -500000000, the adjusted one 500000000, and the result -2000000000.
int64_t wholeSecondModificationTime(const std::string& path) { return wholeSeconds(exactModificationTime(path)); }

// The timestamp cut to milliseconds, as a file time.
timespec fileTime(std::chrono::system_clock::time_point timestamp) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(timestamp).time_since_epoch().count();
  // tv_nsec must not be negative, so the seconds round down before 1970 as well. For -1500 ms,
  // (1500 + 999) / 1000 is 2, which gives -2 seconds and (-1500 + 2000) * 1000000 = 500000000
  // nanoseconds.
  auto seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return timespec{static_cast<time_t>(seconds), static_cast<long>((ms - seconds * 1000) * 1000000)};
}

int64_t nanosSinceEpoch(std::chrono::system_clock::time_point timestamp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
}

// strtol rules: leading whitespace, sign, digits, trailing text ignored; nothing when there
// are no digits or the number does not fit 32 bits.
std::optional<int32_t> parseInt(const std::string& text) {
  // strtoll sets errno only on failure, so an ERANGE left by an earlier call would otherwise be
  // taken for its own.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Parsing in 64 bits makes the 32-bit check possible: "12abc" gives 12, while "abc" and
  // "2147483648" give nothing.
  if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string upperCase(std::string text) {
  // toupper is undefined for negative values other than EOF, which bytes above 127 would be where
  // char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sub-directories deeper than this are not searched for unfinished writes.
constexpr int kMaxCleanupDepth = 32;

// Temporary files of writes that were interrupted (a crash, a kill, a power loss) in the
// store's tree; the values they were to replace are still in place.
void removeUnfinishedWrites(const std::string& directory, int depth) {
  if (size_t removed = removeStalePartialFiles(directory))
    LOGI("Removed %zu unfinished writes of earlier processes in %.200s", removed, directory.c_str());
  // The root has depth 0, so a directory at depth 32 is still cleaned but its sub-directories are
  // not entered.
  if (depth == kMaxCleanupDepth) return;
  // The path passed down must end in '/', since the names are appended to it directly.
  forEachEntry(directory, [&](const std::string& name, bool isDirectory) {
    if (isDirectory) removeUnfinishedWrites(directory + name + "/", depth + 1);
  });
}

void createDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) {
    // The new directory's own entry must outlive a power loss as much as the values in it.
    std::string parent = path.substr(0, path.find_last_of('/', path.size() - 2) + 1);
    // The search for the parent starts before the last character, so a trailing '/' is passed
    // over: "data/settings/" gives "data/". A bare "settings" gives an empty parent, which stands
    // for the current directory.
    syncDirectory(parent.empty() ? "." : parent);
    return;
  }
  // An existing path is the usual case and passes without a check that it is a directory. Other
  // failures are only logged here; a store() into that directory then fails when it opens its
  // temporary file.
  if (errno != EEXIST) LOGE("Could not create storage directory %.200s: %s", path.c_str(), std::strerror(errno));
}
}  // namespace

StorageClient::StorageClient(std::string root, bool removeIfEmpty)
    : m_root(withSlash(root.empty() ? std::string("./") : std::move(root))), m_removeIfEmpty(removeIfEmpty) {
  // With removeIfEmpty the root has to exist already, as neither this constructor nor store()
  // creates it.
  if (!m_removeIfEmpty) createDirectory(m_root);
  removeUnfinishedWrites(m_root, 0);
}

StorageClient::~StorageClient() {
  if (m_removeIfEmpty) ::rmdir(m_root.c_str());  // fails, as it should, while entries remain
}

bool StorageClient::acceptKey(const std::string& key) const {
  if (isValidKey(key)) return true;
  LOGE("Refusing invalid storage key '%.200s' under %s", key.c_str(), m_root.c_str());
  return false;
}

std::optional<std::string> StorageClient::readValue(const std::string& key) const {
  std::string path = m_root + key;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing value is an ordinary result, so add() decides whether this miss is logged.
    if (m_missingReads.add())
      LOGI("Could not open %.200s, %llu so far", path.c_str(), static_cast<unsigned long long>(m_missingReads.count()));
    return std::nullopt;
  }
  std::string value;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory, an I/O error
      ::close(fd);
      LOGE("Could not open %.200s, exception!", path.c_str());
      return std::nullopt;
    }
    value.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Drops the newline that store() appends, and with it trailing blanks of the value itself: "a "
  // is read back as "a". For text of nothing but white space find_last_not_of returns npos, npos +
  // 1 is 0, and everything is erased.
  value.erase(value.find_last_not_of(" \t\r\n") + 1);
  LOGV("Got setting: %.200s = %.200s", key.c_str(), value.c_str());
  return value;
}

// A read or removal through "a/b/key" leaves no empty "a/b" or "a" behind: the innermost
// directory goes first, and rmdir keeps every directory that still holds something.
void StorageClient::removeEmptyDirectoriesOf(const std::string& key) const {
  // For "a/b/key" this tries "a/b" and then "a". The test slash > 0 ends the loop before an empty
  // substring would name m_root itself.
  for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0; slash = key.rfind('/', slash - 1))
    ::rmdir((m_root + key.substr(0, slash)).c_str());
}

std::optional<std::string> StorageClient::getString(const std::string& key) const {
  if (!acceptKey(key)) return std::nullopt;
  auto value = readValue(key);
  // Runs after a miss too, so a getter can change the directory tree even though it is const.
  removeEmptyDirectoriesOf(key);
  return value;
}

std::optional<int32_t> StorageClient::getInt(const std::string& key) const {
  auto text = getString(key);
  if (!text) return std::nullopt;
  auto value = parseInt(*text);
  if (!value) LOGE("Value %.200s not convertable to int", text->c_str());
  return value;
}

std::optional<bool> StorageClient::getBool(const std::string& key) const {
  auto text = getString(key);
  if (!text) return std::nullopt;
  // Numbers are tried first: "1" and "2x" are true and "0" is false. The "true" and "false" that
  // setBool() writes have no digits and go on to the word comparison.
  if (auto number = parseInt(*text)) return *number != 0;
  std::string upper = upperCase(*text);
  if (upper == "TRUE") return true;
  if (upper == "FALSE") return false;
  LOGE("Value %.200s not convertable to bool", text->c_str());
  return std::nullopt;
}

std::optional<nlohmann::json> StorageClient::getJson(const std::string& key) const {
  auto text = getString(key);
  if (!text) return std::nullopt;
  nlohmann::json value;
  // parseJsonText() returns something that tests true on failure, so this branch is the error
  // case.
  if (parseJsonText(*text, value)) {
    LOGE("Value %.200s not parseable json", text->c_str());
    return std::nullopt;
  }
  return value;
}

void StorageClient::collect(const std::string& directory, const std::string& keyPrefix, bool recursive,
                            std::map<std::string, StorageEntry>& entries) const {
  bool opened = forEachEntry(m_root + directory, [&](const std::string& name, bool isDirectory) {
    // key is relative to m_root and serves to reach the file, while keyPrefix + name is relative
    // to the prefix asked for. For getAll("a", true) the file a/b/c is read as "a/b/c" and listed
    // as "b/c".
    std::string key = directory + name;
    if (recursive && isDirectory) {
      collect(key + "/", keyPrefix + name + "/", true, entries);
      return;
    }
    StorageEntry entry;
    // readValue() is used instead of getString() so that no directory is removed during the walk.
    // A value that cannot be read is listed as empty, and so is a sub-directory in a listing that
    // is not recursive.
    if (!isDirectory) entry.value = readValue(key).value_or("");
    entry.exactModificationTime = exactModificationTime(m_root + key);
    entry.modificationTime = wholeSeconds(entry.exactModificationTime);
    entries[keyPrefix + name] = std::move(entry);
  });
  if (!opened) LOGE("Could not open directory %.200s", (m_root + directory).c_str());
}

std::map<std::string, StorageEntry> StorageClient::getAll(const std::string& prefix, bool recursive) const {
  std::map<std::string, StorageEntry> entries;
  std::string directory = withSlash(prefix);
  // The key check sees the prefix without its trailing '/', so "a" and "a/" are treated alike. An
  // empty prefix means the whole store and needs no check.
  if (!directory.empty() && !acceptKey(directory.substr(0, directory.size() - 1))) return entries;
  collect(directory, "", recursive, entries);
  return entries;
}

std::vector<StorageRecord> StorageClient::sortEntries(const std::map<std::string, StorageEntry>& entries,
                                                      int sortField, int order,
                                                      const std::vector<std::string>& excludedKeys,
                                                      const std::vector<std::string>& excludedValues) const {
  std::vector<StorageRecord> records;
  for (const auto& [key, entry] : entries) {
    if (!excludedKeys.empty() && key == excludedKeys.front()) continue;
    if (!excludedValues.empty() && entry.value == excludedValues.front()) continue;
    records.push_back({key, entry.value, entry.modificationTime});
  }
  // std::sort is not stable, so records with equal values or times come out in no particular
  // order.
  auto sortBy = [&records](auto less) { std::sort(records.begin(), records.end(), less); };
  using R = const StorageRecord&;
  // Field 0 is the key, 1 the value and 2 the time; order 0 ascends and 1 descends. Any other pair
  // of numbers ends in the last branch, newest first.
  if (sortField == 0 && order == 0)
    sortBy([](R a, R b) { return a.key < b.key; });
  else if (sortField == 0 && order == 1)
    sortBy([](R a, R b) { return a.key > b.key; });
  else if (sortField == 1 && order == 0)
    sortBy([](R a, R b) { return a.value < b.value; });
  else if (sortField == 1 && order == 1)
    sortBy([](R a, R b) { return a.value > b.value; });
  else if (sortField == 2 && order == 0)
    sortBy([](R a, R b) { return a.modificationTime < b.modificationTime; });
  else
    sortBy([](R a, R b) { return a.modificationTime > b.modificationTime; });
  return records;
}

std::optional<std::string> StorageClient::FindKeyForValue(const std::string& value, const std::string& prefix) const {
  // The map is sorted by key, so of several keys with this value the smallest is returned. Values
  // are read without trailing white space, so a searched value that ends in a blank finds nothing.
  for (const auto& [key, entry] : getAll(prefix, true)) {
    LOGD("FindKeyForValue check if %.200s == %.200s", entry.value.c_str(), value.c_str());
    if (entry.value == value) {
      // The listed key is relative to prefix; with the prefix in front it can be passed to
      // getString() or remove().
      std::string found = withSlash(prefix) + key;
      LOGD("FindKeyForValue found %.200s", found.c_str());
      return found;
    }
  }
  return std::nullopt;
}

// Writes text + "\n" atomically. valueInOpenError is how the value appears in the
// "Could not store" line (booleans show there as 0 or 1).
bool StorageClient::store(const std::string& key, const std::string& text, bool force,
                          std::chrono::system_clock::time_point timestamp, const char* valueInOpenError) {
  if (key.empty()) {
    LOGI("Ignoring storing into an empty key");
    return false;
  }
  if (!acceptKey(key)) return false;
  std::string path = m_root + key;
  // The file's time is cut to whole seconds, the timestamp is not. A file from 10.7 s counts as 10
  // s, so a timestamp of 10.2 s still replaces it, while one of exactly 10 s does not.
  if (!force && wholeSecondModificationTime(path) >= nanosSinceEpoch(timestamp)) {
    LOGD("Keeping existing value of %.200s, not newer", key.c_str());
    return false;
  }
  // mkdir makes one level at a time, so the outermost directory comes first: "a/b/key" makes "a"
  // and then "a/b".
  for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
    createDirectory(m_root + key.substr(0, slash));

  size_t slash = key.rfind('/');
  std::string directory = m_root + (slash == std::string::npos ? "" : key.substr(0, slash + 1));
  std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  // The directory is split from the name because the temporary file must lie beside the target for
  // the rename. The new file gets the caller's timestamp, not the time of writing, so the next
  // comparison works on the caller's times.
  ReplaceResult result = replaceFile(directory, name, text + "\n", {kFileMode, fileTime(timestamp), true});
  switch (result.status) {
    case ReplaceStatus::OPEN_FAILED:
      LOGE("Could not store value %.200s in %.200s (%s)", valueInOpenError, path.c_str(), std::strerror(result.error));
      return false;
    case ReplaceStatus::WRITE_FAILED:
      LOGE("Failed to write value %.200s in %.200s (%s)", text.c_str(), path.c_str(), std::strerror(result.error));
      return false;
    case ReplaceStatus::REPLACED:
      break;
  }
  LOGD("wrote %.200s to %.200s", text.c_str(), key.c_str());
  return true;
}

bool StorageClient::setString(const std::string& key, const std::string& value, bool force,
                              std::chrono::system_clock::time_point timestamp) {
  return store(key, value, force, timestamp, value.c_str());
}

bool StorageClient::setInt(const std::string& key, int32_t value, bool force,
                           std::chrono::system_clock::time_point timestamp) {
  std::string text = std::to_string(value);
  return store(key, text, force, timestamp, text.c_str());
}

bool StorageClient::setBool(const std::string& key, bool value, bool force,
                            std::chrono::system_clock::time_point timestamp) {
  return store(key, value ? "true" : "false", force, timestamp, value ? "1" : "0");
}

bool StorageClient::remove(const std::string& key) {
  if (!acceptKey(key)) return false;
  // ::remove also takes an empty directory, so a key that names one succeeds; one with content
  // gives false.
  bool removed = ::remove((m_root + key).c_str()) == 0;
  removeEmptyDirectoriesOf(key);
  return removed;
}

size_t StorageClient::count() const {
  size_t n = 0;
  // Only the top level is counted: a sub-directory is one entry however many values it holds.
  forEachEntry(m_root, [&n](const std::string&, bool) { ++n; });
  return n;
}

void StorageClient::clear() {
  DIR* dir = ::opendir(m_root.c_str());
  if (!dir) {
    LOGE("Could not open directory %s", m_root.c_str());
    return;
  }
  // Partly written files left by a crash go too.
  std::vector<std::string> names;
  // The names are collected before anything is deleted, because POSIX leaves open whether entries
  // removed during a scan still appear in it.
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  ::closedir(dir);
  // ::remove does not descend, so a sub-directory that still holds something stays.
  for (const std::string& name : names) ::remove((m_root + name).c_str());
}

std::string StorageClient::nextListIndex(const std::string& listKey) const {
  // The list key needs at least one character before its '/'. The empty result is a key that
  // store() ignores.
  if (listKey.size() < 2 || listKey.back() != '/') return "";
  std::set<int32_t> used;
  // The listing is not recursive but does include sub-directories, so a number used as a directory
  // name counts as taken.
  for (const auto& [name, entry] : getAll(listKey, false))
    if (auto number = parseInt(name)) used.insert(*number);
  // 64 bits wide, because the step past a used 2147483647 would overflow an int32_t.
  int64_t candidate = 0;
  // The set is in ascending order, so the first gap is the answer: with -3, 0, 1 and 3 used, -3 is
  // passed over, 0 and 1 move the candidate to 2, and 3 ends the loop.
  for (int32_t number : used) {
    if (number > candidate) break;
    if (number == candidate) ++candidate;
  }
  return listKey + std::to_string(candidate);
}

}  // namespace velmora::quillwren::storage
