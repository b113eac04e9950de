// The "open stream" window: at most `limit` bytes of another, already open stream.

#include <algorithm>

#include "wakeword/core/stream_internal.h"
#include "wakeword/core/wwe_stream.h"

namespace {

using wwe::detail::ConstructionError;

struct WindowData {
  ByteStream* inner;  // retained; released on close
  size_t limit;
  size_t readThrough;
  size_t writtenThrough;
  ConstructionError error;
};

WindowData* dataOf(ByteStream* s) { return static_cast<WindowData*>(wweStreamGetData(s)); }

int windowOpen(ByteStream* s) {
  WindowData* d = dataOf(s);
  if (int rc = wwe::detail::constructionResult(s, d->error); rc != WWE_RC_OK) return rc;
  if (d->inner == nullptr) return WWE_RC_CANNOT_REOPEN;
  return wwe::detail::streamIsOpen(d->inner) ? WWE_RC_OK : WWE_RC_NOT_OPEN;
}

int windowClose(ByteStream* s) {
  WindowData* d = dataOf(s);
  rcRelease(d->inner);
  d->inner = nullptr;
  return WWE_RC_OK;
}

// The inner stream's outcome becomes the window's; a short transfer without a reason means
// the window is used up when its limit cut the transfer. A shorter one is the inner
// provider's partial transfer (allowed by the provider contract), not the window's end.
size_t finishTransfer(ByteStream* s, WindowData* d, size_t done, size_t requested,
                      size_t through) {
  wwe::detail::streamTakeResult(s, d->inner);
  if (done < requested && through == d->limit && wweStreamRC(s) == WWE_RC_OK) {
    wweStreamSetRC(s, WWE_RC_END_OF_STREAM);
  }
  return done;
}

size_t windowRead(ByteStream* s, void* buffer, size_t bytes) {
  WindowData* d = dataOf(s);
  size_t n = wweStreamRead(d->inner, buffer, 1, std::min(bytes, d->limit - d->readThrough));
  d->readThrough += n;
  return finishTransfer(s, d, n, bytes, d->readThrough);
}

size_t windowWrite(ByteStream* s, const void* buffer, size_t bytes) {
  WindowData* d = dataOf(s);
  size_t n = wweStreamWrite(d->inner, buffer, 1, std::min(bytes, d->limit - d->writtenThrough));
  d->writtenThrough += n;
  return finishTransfer(s, d, n, bytes, d->writtenThrough);
}

void windowRelease(ByteStream* s) {
  WindowData* d = dataOf(s);
  rcRelease(d->inner);
  memFree(d);
}

const ByteStreamOps kWindowOps = {"open stream", windowOpen, windowClose,
                                  windowRelease, windowRead, windowWrite};

}  // namespace

extern "C" ByteStream* wweStreamFromOpenStream(ByteStream* inner, size_t limit) {
  auto* d = wwe::detail::newProviderData<WindowData>();
  d->limit = limit;
  if (inner == nullptr) {
    ByteStream* s = wweStreamNew(&kWindowOps, d, 1, 1);
    wwe::detail::failConstruction(s, d->error, WWE_RC_INVALID_ARGUMENT, "");
    return s;
  }
  d->inner = static_cast<ByteStream*>(rcRetain(inner));
  return wweStreamNew(&kWindowOps, d, wwe::detail::streamIsReadable(inner),
                      wwe::detail::streamIsWritable(inner));
}
