// The "file name" stream: a file opened by path on first use.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using wwe::detail::ConstructionError;

struct FileData {
  FILE* file;
  char* path;   // copy; nullptr when none was given
  char mode[3]; // e.g. "rb"
  ConstructionError error;
};

FileData* dataOf(ByteStream* s) { return static_cast<FileData*>(wweStreamGetData(s)); }

// "<system text> (<operation> "<path>")", the path's start replaced by "..." when the whole
// would exceed the 79 characters of a detail.
void setSystemDetail(ByteStream* s, int error, const char* operation, const char* path) {
  char scratch[128];
  const char* text = wwe::detail::systemErrorText(error, scratch, sizeof scratch);
  char prefix[WWE_STREAM_DETAIL_SIZE * 2];
  int prefixLength = std::snprintf(prefix, sizeof prefix, "%s (%s \"", text, operation);
  if (prefixLength < 0) prefixLength = 0;
  size_t used = static_cast<size_t>(prefixLength) < sizeof prefix ? prefixLength : sizeof prefix - 1;
  size_t pathLength = std::strlen(path);
  constexpr size_t kLimit = WWE_STREAM_DETAIL_SIZE - 1;  // 79
  if (used + pathLength < kLimit - 2) {
    wweStreamSetDetail(s, "%s%s\")", prefix, path);
    return;
  }
  size_t fixed = used + 3 + 2;  // prefix, "...", closing quote and parenthesis
  size_t keep = fixed < kLimit ? kLimit - fixed : 0;
  if (keep > pathLength) keep = pathLength;
  wweStreamSetDetail(s, "%s...%s\")", prefix, path + pathLength - keep);
}

int fileOpen(ByteStream* s) {
  FileData* d = dataOf(s);
  if (int rc = wwe::detail::constructionResult(s, d->error); rc != WWE_RC_OK) return rc;
  d->file = std::fopen(d->path, d->mode);
  if (d->file == nullptr) {
    int error = errno;
    setSystemDetail(s, error, "open", d->path);
    return error == ENOENT ? WWE_RC_NOT_FOUND : WWE_RC_FAILED;
  }
  return WWE_RC_OK;
}

int fileClose(ByteStream* s) {
  FileData* d = dataOf(s);
  if (d->file == nullptr) return WWE_RC_OK;
  // fclose releases the FILE even when it fails (a late write error): forget it either way,
  // so that closing again or destroying the stream never touches it twice.
  int result = std::fclose(d->file);
  int error = errno;
  d->file = nullptr;
  if (result != 0) {
    setSystemDetail(s, error, "close", d->path);
    return WWE_RC_FAILED;
  }
  return WWE_RC_OK;
}

// After a failed close the stream still counts as open but its file is gone.
bool fileGone(ByteStream* s, const FileData* d) {
  if (d->file != nullptr) return false;
  wweStreamSetRC(s, WWE_RC_NOT_OPEN);
  return true;
}

size_t fileRead(ByteStream* s, void* buffer, size_t bytes) {
  FileData* d = dataOf(s);
  if (fileGone(s, d)) return 0;
  size_t n = std::fread(buffer, 1, bytes, d->file);
  if (n < bytes) {
    if (std::feof(d->file)) {
      wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
    } else {
      setSystemDetail(s, errno, "read", d->path);
      wweStreamSetRC(s, WWE_RC_FAILED);
    }
  }
  return n;
}

size_t fileWrite(ByteStream* s, const void* buffer, size_t bytes) {
  FileData* d = dataOf(s);
  if (fileGone(s, d)) return 0;
  size_t n = std::fwrite(buffer, 1, bytes, d->file);
  if (n < bytes) {
    setSystemDetail(s, errno, "write", d->path);
    wweStreamSetRC(s, WWE_RC_FAILED);
  }
  return n;
}

void fileRelease(ByteStream* s) {
  FileData* d = dataOf(s);
  if (d->file != nullptr) std::fclose(d->file);
  memFree(d->path);
  memFree(d);
}

const ByteStreamOps kFileOps = {"file name", fileOpen, fileClose, fileRelease, fileRead, fileWrite};

// "r", "w" or "a", then optionally "b" or "t" (absent: "b"); later characters are ignored.
bool parseMode(const char* mode, char out[3]) {
  if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
  char kind = mode[1] == '\0' ? 'b' : mode[1];
  if (kind != 'b' && kind != 't') return false;
  out[0] = mode[0];
  out[1] = kind;
  out[2] = '\0';
  return true;
}

}  // namespace

extern "C" ByteStream* wweStreamFromFileName(const char* path, const char* mode) {
  auto* d = wwe::detail::newProviderData<FileData>();
  bool valid = mode != nullptr && parseMode(mode, d->mode);
  // An invalid mode leaves both directions allowed so that the first transfer reaches the
  // open entry and reports the mode again.
  int readable = valid ? d->mode[0] == 'r' : 1;
  int writable = valid ? d->mode[0] != 'r' : 1;
  ByteStream* s = wweStreamNew(&kFileOps, d, readable, writable);
  if (path != nullptr) {
    size_t n = std::strlen(path) + 1;
    d->path = static_cast<char*>(memAlloc(n));
    std::memcpy(d->path, path, n);
  }
  if (path == nullptr) {
    wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, "filename is NULL");
  } else if (mode == nullptr) {
    wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, "");
  } else if (!valid) {
    wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_MODE, "");
  }
  return s;
}
