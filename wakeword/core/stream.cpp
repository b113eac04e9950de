// The byte-stream object and the calls every provider shares.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_stream.h"

// Implements a byte stream whose real input and output come from a table of provider functions.
// Reads and writes meet in transfer, which checks mode and arguments, opens the stream on first
// use and hands over to readItems or writeItems; printing, copying, skipping and delimiter reads
// are built on the same calls. The outcome stays on the stream as rc and detail, and a following
// transfer, open or close clears both, so callers look at them in between. The object is reference
// counted, and destroyStream closes it before the provider's release call.
struct ByteStream {
  const ByteStreamOps* ops;
  int rc;
  void* data;
  size_t bytesRead;     // since the last open
  size_t bytesWritten;  // since the last open
  size_t openCount;
  int isOpen;
  int readable;
  int writable;
  // Replaced by a larger one when a print does not fit, and released with the stream.
  char* printBuffer;  // "memory segment", kept between prints
  rcStack* inProcess;  // objects whose addresses the stream carries (dfSave format 6), retained
  // The start of an item that a read of larger items got only part of: delivered first by
  // the next read, so that a provider's odd counts never drop or shift bytes.
  unsigned char* carry;
  size_t carryLength;
  char detail[WWE_STREAM_DETAIL_SIZE];
};

namespace {

constexpr size_t kScratch = 1024;  // copy and skip move data in pieces of this size
constexpr const char* kStalledText = "The stream delivered nothing before its end.";
constexpr const char* kTookNothingText = "The stream took nothing more.";
constexpr const char* kPartItemText = "The stream took only part of an item.";

void clear(ByteStream* s) {
  s->rc = WWE_RC_OK;
  s->detail[0] = '\0';
}

// Returns 0 so that size_t functions can fail in one statement. The detail is left alone, so a
// text set earlier in the same call survives.
size_t fail(ByteStream* s, int rc) {
  s->rc = rc;
  return 0;
}

// Opens without clearing first; the rc of a failed open stays on the stream.
int openStream(ByteStream* s) {
  // Opening an open stream succeeds without asking the provider and keeps the byte counters
  // running.
  if (s->isOpen) return WWE_RC_OK;
  s->bytesRead = 0;
  s->bytesWritten = 0;
  s->carryLength = 0;
  int rc = s->ops->open != nullptr ? s->ops->open(s) : WWE_RC_OK;
  if (rc != WWE_RC_OK) {
    s->rc = rc;
    return rc;
  }
  // Set only after the provider agreed, so its open function still sees the stream as closed, and
  // openCount counts successful opens only.
  s->isOpen = 1;
  s->openCount++;
  return WWE_RC_OK;
}

void destroyStream(void* payload) {
  auto* s = static_cast<ByteStream*>(payload);
  // Closing comes before release, and the result is stored so that the release function can still
  // see it. isOpen drops to 0 even if the close failed, as there is no later chance to retry.
  if (s->isOpen && s->ops->close != nullptr) s->rc = s->ops->close(s);
  s->isOpen = 0;
  if (s->ops->release != nullptr) s->ops->release(s);
  rcRelease(s->printBuffer);
  rcRelease(s->inProcess);
  memFree(s->carry);
}

const RcType kStreamType = {"bytestream", nullptr, nullptr, destroyStream};

// Reads up to `bytes` as whole items of `itemSize`: the carried start of an item first, then
// the provider, asked again while it delivers until the last item is complete. What stays
// of an incomplete item is carried to the next read. Returns the bytes of whole items.
size_t readItems(ByteStream* s, unsigned char* buffer, size_t itemSize, size_t bytes) {
  size_t done = s->carryLength;  // below one item, so below `bytes`
  if (done != 0) std::memcpy(buffer, s->carry, done);
  s->carryLength = 0;
  while (true) {
    // The clamp keeps done within bytes if a provider reports more than it was asked for;
    // otherwise bytes - done would wrap around.
    size_t got = std::min(s->ops->read(s, buffer + done, bytes - done), bytes - done);
    done += got;
    // Stops at the first item boundary, so a short read is normal. With 4-byte items and 12 bytes
    // wanted, a provider that gives 10 is asked again for 2; if it then gives 0, 8 bytes are
    // returned and 2 are carried.
    if (done % itemSize == 0 || got == 0 || s->rc != WWE_RC_OK) break;
  }
  size_t rest = done % itemSize;
  if (rest != 0) {
    s->carry = static_cast<unsigned char*>(memRealloc(s->carry, itemSize));
    std::memcpy(s->carry, buffer + done - rest, rest);
    s->carryLength = rest;
  }
  return done - rest;
}

// Writes up to `bytes` as whole items of `itemSize`, asking the provider again while it takes
// more until the last item it started is complete. Part of an item that stays out could
// only be written twice by the caller: the stream fails then. Returns the bytes written.
size_t writeItems(ByteStream* s, const unsigned char* buffer, size_t itemSize, size_t bytes) {
  size_t done = 0;
  while (true) {
    size_t put = std::min(s->ops->write(s, buffer + done, bytes - done), bytes - done);
    done += put;
    if (done % itemSize == 0 || put == 0 || s->rc != WWE_RC_OK) break;
  }
  // With 4-byte items, a provider that takes 6 of 8 bytes and then nothing ends here: the stream
  // fails, and transfer reports 1 item from the 6 bytes. An rc set by the provider itself is kept
  // instead.
  if (done % itemSize != 0 && s->rc == WWE_RC_OK) {
    fail(s, WWE_RC_FAILED);
    wweStreamSetDetail(s, "%s", kPartItemText);
  }
  return done;
}

// Read or write whole items; the checks come in the order callers rely on.
size_t transfer(ByteStream* s, bool writing, void* buffer, size_t itemSize, size_t itemCount) {
  if (s == nullptr) return 0;
  clear(s);
  if (!(writing ? s->writable : s->readable)) return fail(s, WWE_RC_WRONG_MODE);
  if ((writing ? s->ops->write == nullptr : s->ops->read == nullptr)) {
    return fail(s, WWE_RC_NOT_IMPLEMENTED);
  }
  // Comes before the buffer check, so a transfer of nothing succeeds even with a null buffer, and
  // it does not open the stream.
  if (itemSize == 0 || itemCount == 0) return 0;
  // The division catches a product that would overflow size_t before it is computed below.
  if (buffer == nullptr || itemCount > SIZE_MAX / itemSize) return fail(s, WWE_RC_INVALID_ARGUMENT);
  if (openStream(s) != WWE_RC_OK) return 0;
  size_t bytes = itemSize * itemCount;
  size_t done = writing ? writeItems(s, static_cast<const unsigned char*>(buffer), itemSize, bytes)
                        : readItems(s, static_cast<unsigned char*>(buffer), itemSize, bytes);
  // Only whole items reach the result and the counters; bytes of an unfinished item are in
  // neither.
  size_t items = done / itemSize;
  (writing ? s->bytesWritten : s->bytesRead) += items * itemSize;
  return items;
}

}  // namespace

namespace wwe::detail {

// Unlike wweStreamGetMeta, these accessors leave rc and detail untouched.
bool streamIsOpen(const ByteStream* stream) { return stream->isOpen != 0; }
bool streamIsReadable(const ByteStream* stream) { return stream->readable != 0; }
bool streamIsWritable(const ByteStream* stream) { return stream->writable != 0; }

// The address of the type record identifies a stream, not the name stored in it.
bool isStream(void* object) { return object != nullptr && rcTypeOf(object) == &kStreamType; }

rcStack* streamInProcessObjects(const ByteStream* stream) { return stream->inProcess; }

void streamSetInProcessObjects(ByteStream* stream, rcStack* objects) {
  // Retaining before releasing keeps the object alive when the same one is set again. A null
  // argument just drops the current one.
  if (objects != nullptr) rcRetain(objects);
  rcRelease(stream->inProcess);
  stream->inProcess = objects;
}

void streamTakeResult(ByteStream* to, const ByteStream* from) {
  to->rc = from->rc;
  std::memcpy(to->detail, from->detail, sizeof to->detail);
}

// Records the failure in both places: the error object keeps code and text even if a later call
// clears the stream.
void failConstruction(ByteStream* stream, ConstructionError& error, int rc, const char* detail) {
  error.rc = rc;
  std::snprintf(error.detail, sizeof error.detail, "%s", detail);
  stream->rc = rc;
  std::memcpy(stream->detail, error.detail, sizeof stream->detail);
}

// Puts the saved text back on the stream, which a clear in between may have emptied; the stream's
// rc is not changed here. The copy takes sizeof stream->detail bytes, so error.detail must be at
// least that large.
int constructionResult(ByteStream* stream, const ConstructionError& error) {
  if (error.rc != WWE_RC_OK) std::memcpy(stream->detail, error.detail, sizeof stream->detail);
  return error.rc;
}

// A read of 1-byte items asks the provider only once, so short counts are normal and are repeated
// here. It stops at a zero count or any rc other than WWE_RC_OK, after counting the bytes that
// came along with it.
size_t streamReadFully(ByteStream* s, void* buffer, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    size_t got = wweStreamRead(s, static_cast<unsigned char*>(buffer) + done, 1, bytes - done);
    done += got;
    if (got == 0 || wweStreamRC(s) != WWE_RC_OK) break;
  }
  return done;
}

// The write counterpart of streamReadFully: a result below bytes means that the stream failed or
// took nothing more.
size_t streamWriteFully(ByteStream* s, const void* buffer, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    size_t put = wweStreamWrite(s, static_cast<const unsigned char*>(buffer) + done, 1, bytes - done);
    done += put;
    if (put == 0 || wweStreamRC(s) != WWE_RC_OK) break;
  }
  return done;
}

int streamReadToEnd(ByteStream* s, std::string* out) {
  unsigned char scratch[kScratch];
  while (true) {
    size_t got = wweStreamRead(s, scratch, 1, sizeof scratch);
    // Appended before any check, since the last bytes can arrive together with the end or an
    // error.
    out->append(reinterpret_cast<const char*>(scratch), got);
    // The end counts as success for the caller, although the stream's own rc stays
    // WWE_RC_END_OF_STREAM.
    if (wweStreamAtEnd(s)) return WWE_RC_OK;
    if (int rc = wweStreamRC(s); rc != WWE_RC_OK) return rc;
    if (got == 0) {
      wweStreamSetRC(s, WWE_RC_FAILED);
      wweStreamSetDetail(s, "%s", kStalledText);
      return WWE_RC_FAILED;
    }
  }
}

// glibc offers the GNU strerror_r (returns the text) or the XSI one (fills the buffer); the
// overloads pick whichever is declared.
namespace {
[[maybe_unused]] const char* errorText(char* returned, const char*) { return returned; }
[[maybe_unused]] const char* errorText(int, const char* filled) { return filled; }
}  // namespace

const char* systemErrorText(int error, char* scratch, size_t size) {
  // Gives an empty text if the call fills nothing in. Callers must use the returned pointer, not
  // scratch, because the GNU variant may return a string stored elsewhere.
  scratch[0] = '\0';
  return errorText(strerror_r(error, scratch, size), scratch);
}

}  // namespace wwe::detail

extern "C" {

// Starts closed, with zero counters and no buffers. The ops pointer is kept, not the table's
// contents, so the table must outlive the stream; data is handed to no one here but the provider,
// whose release function has to deal with it.
ByteStream* wweStreamNew(const ByteStreamOps* ops, void* data, int readable, int writable) {
  auto* s = static_cast<ByteStream*>(rcAlloc(sizeof(ByteStream), &kStreamType));
  std::memset(s, 0, sizeof *s);
  s->ops = ops;
  s->data = data;
  s->readable = readable != 0;
  s->writable = writable != 0;
  return s;
}

int wweStreamOpen(ByteStream* s) {
  if (s == nullptr) return WWE_RC_INVALID_HANDLE;
  clear(s);
  return openStream(s);
}

int wweStreamClose(ByteStream* s) {
  if (s == nullptr) return WWE_RC_OK;
  clear(s);
  if (!s->isOpen) {
    s->rc = WWE_RC_NOT_OPEN;
    return WWE_RC_NOT_OPEN;
  }
  int rc = s->ops->close != nullptr ? s->ops->close(s) : WWE_RC_OK;
  // A failed close leaves the stream open, so it can be tried again, and destroyStream will call
  // the provider's close once more.
  if (rc != WWE_RC_OK) {
    s->rc = rc;
    return rc;
  }
  s->isOpen = 0;
  return WWE_RC_OK;
}

size_t wweStreamRead(ByteStream* s, void* buffer, size_t itemSize, size_t itemCount) {
  return transfer(s, false, buffer, itemSize, itemCount);
}

size_t wweStreamWrite(ByteStream* s, const void* buffer, size_t itemSize, size_t itemCount) {
  // The const is dropped only to share transfer, which restores it before the provider sees the
  // buffer.
  return transfer(s, true, const_cast<void*>(buffer), itemSize, itemCount);
}

int wweStreamAtEnd(ByteStream* s) { return s != nullptr && s->rc == WWE_RC_END_OF_STREAM; }

int wweStreamRC(ByteStream* s) { return s == nullptr ? WWE_RC_INVALID_HANDLE : s->rc; }

const char* wweStreamErrorDetail(ByteStream* s) {
  if (s == nullptr) return wweStreamRCMessage(WWE_RC_INVALID_HANDLE);
  // A specific text wins over the general message for the code. The pointer leads into the stream,
  // so its content changes with the next clear or new detail.
  if (s->rc == WWE_RC_OK || s->detail[0] != '\0') return s->detail;
  return wweStreamRCMessage(s->rc);
}

const char* wweStreamRCMessage(int rc) {
  // Indexed directly by code, so the order must match the WWE_RC_ values. The entries cover 0 to
  // 16; -1 or 17 gets the unknown-code text.
  static const char* const kMessages[] = {
      "",
      "Unexpected end-of-stream encountered.",
      "Operation failed.",
      "Stream is not open.",
      "Resource not found.",
      "Out of heap memory.",
      "Incorrect stream mode (read or write).",
      "Interrupted.",
      "Invalid argument.",
      "Invalid mode.",
      "Cannot re-open this stream.",
      "The stream handle is invalid.",
      "Function is not implemented for this stream type.",
      "Delimiter character not encountered.",
      "Stream format is not supported.",
      "Buffer overrun, stream not read from in time.",
      "Buffer underrun, stream not written to in time.",
  };
  if (rc < 0 || rc >= static_cast<int>(sizeof kMessages / sizeof kMessages[0])) {
    return "Operation failed (unknown error code.)";
  }
  return kMessages[rc];
}

void wweStreamSetRC(ByteStream* s, int rc) {
  if (s == nullptr) return;
  s->rc = rc;
  // An error code keeps the detail, so code and text can be set in either order.
  if (rc == WWE_RC_OK) s->detail[0] = '\0';
}

int wweStreamSetDetailV(ByteStream* s, const char* format, va_list args) {
  if (s == nullptr || format == nullptr) return 0;
  // Cuts the text to fit but returns the length it would have had uncut, so a result of sizeof
  // detail or more means truncation.
  return std::vsnprintf(s->detail, sizeof s->detail, format, args);
}

int wweStreamSetDetail(ByteStream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = wweStreamSetDetailV(s, format, args);
  va_end(args);
  return n;
}

void* wweStreamGetData(ByteStream* s) { return s == nullptr ? nullptr : s->data; }

size_t wweStreamGetMeta(ByteStream* s, int index) {
  if (s == nullptr) return 0;
  // Asking for a value also resets rc and detail, so the outcome of an earlier call has to be read
  // first.
  clear(s);
  switch (index) {
    case WWE_STREAM_BYTES_READ: return s->bytesRead;
    case WWE_STREAM_BYTES_WRITTEN: return s->bytesWritten;
    case WWE_STREAM_IS_OPEN: return static_cast<size_t>(s->isOpen);
    case WWE_STREAM_IS_READABLE: return static_cast<size_t>(s->readable);
    case WWE_STREAM_IS_WRITABLE: return static_cast<size_t>(s->writable);
    case WWE_STREAM_OPEN_COUNT: return s->openCount;
    default: return 0;
  }
}

// Changes the stored values only: setting WWE_STREAM_IS_OPEN calls neither the provider's open nor
// its close.
ByteStream* wweStreamSetMeta(ByteStream* s, int index, size_t value) {
  if (s == nullptr) return nullptr;
  switch (index) {
    case WWE_STREAM_BYTES_READ: s->bytesRead = value; break;
    case WWE_STREAM_BYTES_WRITTEN: s->bytesWritten = value; break;
    case WWE_STREAM_IS_OPEN: s->isOpen = value != 0; break;
    case WWE_STREAM_IS_READABLE: s->readable = value != 0; break;
    case WWE_STREAM_IS_WRITABLE: s->writable = value != 0; break;
    case WWE_STREAM_OPEN_COUNT: s->openCount = value; break;
    default: break;
  }
  return s;
}

size_t wweStreamPrintV(ByteStream* s, const char* format, va_list args) {
  if (s == nullptr) return 0;
  clear(s);
  if (format == nullptr) return fail(s, WWE_RC_INVALID_ARGUMENT);
  va_list measure;
  // Measuring uses up a va_list, so it works on a copy and leaves args for the real formatting
  // below.
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return fail(s, WWE_RC_INVALID_ARGUMENT);
  size_t length = static_cast<size_t>(n);
  // The terminator needs a byte too: a text of 10 characters does not fit a buffer of 10, hence <=
  // and length + 1.
  if (s->printBuffer == nullptr || rcSize(s->printBuffer) <= length) {
    rcRelease(s->printBuffer);
    s->printBuffer = static_cast<char*>(rcRetain(rcAlloc(length + 1, nullptr)));
  }
  std::vsnprintf(s->printBuffer, length + 1, format, args);
  return wweStreamWrite(s, s->printBuffer, 1, length);
}

size_t wweStreamPrint(ByteStream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = wweStreamPrintV(s, format, args);
  va_end(args);
  return n;
}

size_t wweStreamCopy(ByteStream* destination, ByteStream* source, size_t limit) {
  if (destination == nullptr) return 0;
  clear(destination);
  if (source == nullptr) return fail(destination, WWE_RC_INVALID_ARGUMENT);
  unsigned char scratch[kScratch];
  size_t read = 0;
  size_t written = 0;
  while (read < limit) {
    size_t got = wweStreamRead(source, scratch, 1, std::min(limit - read, kScratch));
    read += got;
    size_t put = wwe::detail::streamWriteFully(destination, scratch, got);
    written += put;
    if (put < got && destination->rc == WWE_RC_OK) {
      // The rest of the piece would be lost without a word: the copy fails instead.
      fail(destination, WWE_RC_FAILED);
      wweStreamSetDetail(destination, "%s", kTookNothingText);
      break;
    }
    if (source->rc != WWE_RC_OK) {
      // A copy that runs to the end of the source thus leaves WWE_RC_END_OF_STREAM on the
      // destination, while one that stops at limit does not have to.
      wwe::detail::streamTakeResult(destination, source);
      break;
    }
    // A provider that delivers nothing without saying why must not spin the copy forever.
    if (destination->rc != WWE_RC_OK || got == 0) break;
  }
  return written;
}

size_t wweStreamSkip(ByteStream* s, size_t itemSize, size_t itemCount) {
  if (s == nullptr) return 0;
  clear(s);
  if (itemSize == 0 || itemCount == 0) return 0;
  if (itemCount > SIZE_MAX / itemSize) return fail(s, WWE_RC_INVALID_ARGUMENT);
  size_t total = itemSize * itemCount;
  unsigned char scratch[kScratch];
  size_t done = 0;
  while (done < total) {
    size_t got = wweStreamRead(s, scratch, 1, std::min(total - done, kScratch));
    done += got;
    if (s->rc != WWE_RC_OK || got == 0) break;
  }
  // Rounds down to whole items: if the stream ends 10 bytes into a skip of three 4-byte items, the
  // result is 2.
  return done / itemSize;
}

size_t wweStreamGetDelim(ByteStream* s, char* buffer, size_t size, int delimiter) {
  if (s == nullptr) return 0;
  clear(s);
  if (buffer == nullptr || size < 2) {
    if (buffer != nullptr && size == 1) buffer[0] = '\0';
    return fail(s, WWE_RC_INVALID_ARGUMENT);
  }
  // Converted to char so that a delimiter such as 255 also matches where char is signed.
  const char wanted = static_cast<char>(delimiter);
  size_t stored = 0;
  while (stored < size - 1) {
    char c;
    // Single bytes are read so that nothing after the delimiter is taken from the stream. When the
    // read gives nothing, its rc stays to tell why.
    if (wweStreamRead(s, &c, 1, 1) == 0) break;
    buffer[stored++] = c;
    if (c == wanted) break;
  }
  buffer[stored] = '\0';
  // With size 5, "abcd" without a delimiter fills the buffer and sets this code, while a delimiter
  // as the fourth character is a success. The delimiter is stored and counted.
  if (stored == size - 1 && buffer[stored - 1] != wanted) s->rc = WWE_RC_NO_DELIMITER;
  return stored;
}

}  // extern "C"
