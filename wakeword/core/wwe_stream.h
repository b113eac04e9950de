#ifndef WWE_STREAM_H
#define WWE_STREAM_H
/*
 * Byte streams: the engine's only input and output abstraction (object type "bytestream").
 *
 * A stream pairs generic bookkeeping (open state, byte counters, a sticky rc with an
 * 80-character detail text, a print buffer) with a provider: a ByteStreamOps record and the
 * provider's data. Built-in providers: "file name", "memory", "buffer" and "open stream";
 * programs add their own (audio capture, C-source converters) through the same contract.
 *
 * Codes: the stream rc values 0-16 are the engine's public codes 0-16 (wwe_rc.h).
 * WWE_RC_END_OF_STREAM (1) marks the end of data: wweStreamAtEnd is true exactly then.
 *
 * Calls that "clear" first set the rc to 0 and empty the detail, so check the rc (or
 * wweStreamAtEnd) right after the call whose outcome matters. Only open and close return a
 * code; the others return a count and leave the reason in the rc and the detail.
 * Constructors always return a stream (a bad argument shows as the new stream's rc, and the
 * first open or transfer fails with it again).
 *
 * Provider contract (ByteStreamOps):
 *   - open: called by wweStreamOpen or by the first read or write of a closed stream, right
 *     after both byte counters were reset to 0; returns 0 or a stream rc. Absent: success.
 *   - close: called only on an open stream; a non-zero result leaves the stream open and
 *     becomes its rc. Absent: success.
 *   - read / write: receive a byte count and return the bytes produced / taken (0 up to the
 *     count). They report the end of data with wweStreamSetRC(s, 1) and failures with another
 *     rc, after wweStreamSetDetail when there is something to say; a short count without an
 *     rc is an ordinary partial transfer.
 *   - release: called once when the stream object is destroyed (after close when the stream
 *     was still open); frees the provider data.
 *   - Providers reach their data with wweStreamGetData and may read the counters with
 *     wweStreamGetMeta (which clears the rc: read counters before setting an rc).
 *
 * Ownership (see wwe_runtime.h): a new stream has count 0 and no owner. Calls that operate on
 * a stream neither keep nor free it. The constructors over a segment, a buffer or an inner
 * stream keep (retain) that object until the stream is closed or destroyed. Destroying an
 * open stream closes it first.
 *
 * A stream is used by one thread at a time; nothing here locks.
 */

#include <stdarg.h>
#include <stddef.h>

#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ByteStream ByteStream;

typedef struct ByteStreamOps {
  const char* typeName;
  int (*open)(ByteStream* stream);
  int (*close)(ByteStream* stream);
  void (*release)(ByteStream* stream);
  size_t (*read)(ByteStream* stream, void* buffer, size_t bytes);
  size_t (*write)(ByteStream* stream, const void* buffer, size_t bytes);
} ByteStreamOps;

/* Counter indices of wweStreamGetMeta / wweStreamSetMeta. */
enum {
  WWE_STREAM_BYTES_READ = 0,    /* since the last open */
  WWE_STREAM_BYTES_WRITTEN = 1, /* since the last open */
  WWE_STREAM_IS_OPEN = 2,
  WWE_STREAM_IS_READABLE = 3,
  WWE_STREAM_IS_WRITABLE = 4,
  WWE_STREAM_OPEN_COUNT = 5
};

#define WWE_STREAM_DETAIL_SIZE 80      /* details keep at most 79 characters */
#define WWE_STREAM_NO_LIMIT ((size_t)-1) /* byte limit of wweStreamCopy / windows */

/* A closed stream over `data` with the given provider (ops must outlive the stream). */
ByteStream* wweStreamNew(const ByteStreamOps* ops, void* data, int readable, int writable);

int wweStreamOpen(ByteStream* stream);   /* clears; WWE_RC_INVALID_HANDLE for NULL */
int wweStreamClose(ByteStream* stream);  /* clears; 0 for NULL; WWE_RC_NOT_OPEN when closed */

/* Transfer whole items of itemSize bytes; open the stream on first use; return the items
 * transferred. Clear. */
size_t wweStreamRead(ByteStream* stream, void* buffer, size_t itemSize, size_t itemCount);
size_t wweStreamWrite(ByteStream* stream, const void* buffer, size_t itemSize,
                      size_t itemCount);

int wweStreamAtEnd(ByteStream* stream);           /* 1 when the rc is 1 */
int wweStreamRC(ByteStream* stream);              /* WWE_RC_INVALID_HANDLE for NULL */
/* The detail text, or the rc's message when the rc is set and no detail was written. */
const char* wweStreamErrorDetail(ByteStream* stream);
const char* wweStreamRCMessage(int rc);
/* Stores the rc; 0 also empties the detail. */
void wweStreamSetRC(ByteStream* stream, int rc);
/* Formats the detail text (cut at 79 characters); returns the formatted length. */
int wweStreamSetDetail(ByteStream* stream, const char* format, ...) WWE_PRINTF(2, 3);
int wweStreamSetDetailV(ByteStream* stream, const char* format, va_list args);
void* wweStreamGetData(ByteStream* stream);
/* A counter (0 for NULL or an unknown index). Clears. */
size_t wweStreamGetMeta(ByteStream* stream, int index);
/* Sets a counter (unknown indices are ignored); returns the stream. Does not clear. */
ByteStream* wweStreamSetMeta(ByteStream* stream, int index, size_t value);

/* Formatted text written through the stream's reusable print buffer; returns the bytes
 * written. Clears. */
size_t wweStreamPrint(ByteStream* stream, const char* format, ...) WWE_PRINTF(2, 3);
size_t wweStreamPrintV(ByteStream* stream, const char* format, va_list args);

/* Copies at most `limit` bytes (WWE_STREAM_NO_LIMIT: until the source ends) in 1024-byte
 * pieces; returns the bytes written to the destination. A source failure or end is passed
 * to the destination's rc and detail: copying a whole stream leaves rc 1 on the destination
 * (reset it with wweStreamSetRC(destination, 0)). Clears the destination. */
size_t wweStreamCopy(ByteStream* destination, ByteStream* source, size_t limit);

/* Reads and discards itemSize * itemCount bytes; returns the whole items skipped (not an rc:
 * the reason for a short skip is the stream's rc, 1 at the end of data). Clears. */
size_t wweStreamSkip(ByteStream* stream, size_t itemSize, size_t itemCount);

/* Reads bytes into `buffer` until the delimiter (kept), the end of data or size - 1 bytes,
 * and terminates the text; returns the bytes stored. WWE_RC_NO_DELIMITER when the buffer
 * filled up without the delimiter; WWE_RC_INVALID_ARGUMENT for a NULL buffer or a size
 * below 2. Clears. */
size_t wweStreamGetDelim(ByteStream* stream, char* buffer, size_t size, int delimiter);

/* "file name": mode "r", "w" or "a", optionally followed by "b" (the default) or "t".
 * The file opens on first use and reopens from its start after a close. */
ByteStream* wweStreamFromFileName(const char* path, const char* mode);

/* "memory": reads (mode 0) or writes (mode 1) the caller's `size` bytes at `address`;
 * the end of the area is rc 1. Cannot be reopened after a close. */
ByteStream* wweStreamFromMemory(void* address, size_t size, int mode);

/* "memory" over a reference-counted block (kept until the stream is destroyed); the size
 * is cut to the block's size. */
ByteStream* wweStreamFromSegment(void* segment, size_t size, int mode);

/* "buffer": a first-in first-out byte pipe that starts at initialSize bytes and doubles
 * up to maxSize; reading an empty pipe gives rc 1, writing beyond maxSize short counts with
 * rc 1. Cannot be reopened after a close. */
ByteStream* wweStreamFromBuffer(size_t initialSize, size_t maxSize);

/* "buffer" over an existing element-size-1 BUFFER_DEFER buffer (kept), already open; its
 * unread bytes count as written. */
ByteStream* wweStreamFromCircularBuffer(buffer* b, size_t maxSize);

/* "open stream": a window of at most `limit` bytes onto an open inner stream (kept until
 * the window is closed or destroyed). The window never opens the inner stream. */
ByteStream* wweStreamFromOpenStream(ByteStream* inner, size_t limit);

#ifdef __cplusplus
}
#endif

#endif /* WWE_STREAM_H */
