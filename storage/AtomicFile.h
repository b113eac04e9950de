#pragma once
// Replacing a file so that a crash or power loss leaves either the old or the new content,
// never an empty or half-written file: the bytes go to a temporary file in the same
// directory, which then takes the target's name with rename(). A crash can leave that
// temporary file behind; its name starts with kPartialFilePrefix and readers skip it.

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::quillwren::storage {

inline constexpr std::string_view kPartialFilePrefix = ".partial-";
bool isPartialFileName(std::string_view name);

struct ReplaceOptions {
  mode_t mode = 0600;                  // of the new file (the process umask applies)
  std::optional<timespec> times;       // access and modification time of the new file
  bool durable = true;                 // fsync the file and then its directory
};

enum class ReplaceStatus { REPLACED, OPEN_FAILED, WRITE_FAILED };
struct ReplaceResult {
  ReplaceStatus status;
  int error = 0;  // errno of the failing step
};

// directory: an existing directory (with or without a trailing '/'); name: a file name in it.
ReplaceResult replaceFile(const std::string& directory, const std::string& name, std::string_view bytes,
                          const ReplaceOptions& options);

// Removes the temporary files in directory (not below it) whose writers are gone: those of
// processes that no longer run, and those of an earlier process that had this process's id
// (numbered beyond what this process has used). Files of live writers stay. Returns how
// many were removed.
size_t removeStalePartialFiles(const std::string& directory);

// fsync of a directory, so that entries created, renamed or removed in it survive a power
// loss. Best effort: a directory that cannot be opened is left alone.
void syncDirectory(const std::string& directory);

namespace detail {
// Test seam: called when the temporary file is complete (and synced), just before the rename.
void setBeforeRenameHookForTesting(void (*hook)());
}  // namespace detail

}  // namespace velmora::quillwren::storage
