#ifndef WWE_BUFFER_H
#define WWE_BUFFER_H
/*
 * The engine's circular buffer of fixed-size elements (object type "buffer"): audio samples
 * and feature frames between dataflow elements, history buffers, and the bytes of "buffer"
 * streams.
 *
 * Writers and readers work in place on contiguous regions of up to `maxChunk` elements: the
 * ring of `capacity` elements is followed by a spare area of maxChunk - 1 elements, so a
 * region never has to be split. A write region that runs into the spare area is copied to
 * the start of the ring on commit; a read region short of maxChunk at the end of the ring
 * gets the ring's first elements copied behind it.
 *
 * Counters: the read and write counters are 32-bit element counts since the last reset;
 * they are rebased long before they wrap, and the double `base` keeps absolute positions
 * (bufferReadPosition / bufferWritePosition) exact up to 2^53 elements.
 *
 * Ownership: a new buffer has count 0 (wwe_runtime.h); release it with rcRelease. Calls on a
 * buffer do not change its count. Not locked: a producer and a consumer on different threads
 * share a buffer only under their own lock.
 *
 * No call fails with a code: a full BUFFER_DEFER ring grants 0 elements, an empty ring
 * gives a NULL region, counts beyond what is available are cut to it.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct buffer buffer;

enum {
  BUFFER_DEFER = 0,     /* a full ring grants no space */
  BUFFER_OVERWRITE = 1  /* a reservation on a full ring drops the oldest unread elements */
};

/* Largest capacity and maximum chunk (elements). */
#define BUFFER_MAX_ELEMENTS (1u << 30)

/* A new empty buffer; the capacity is raised to maxChunk when smaller, a maxChunk of 0 is
 * taken as 1. NULL for an element size of 0, counts above BUFFER_MAX_ELEMENTS or storage
 * that does not fit in memory's address range. */
buffer* bufferNew(size_t capacity, size_t elementSize, size_t maxChunk, int writeMode);

/* Reserves a contiguous writable region of at most `wanted` elements; the granted count goes
 * to *granted. NULL with 0 when nothing can be granted or a reservation is still open. */
void* bufferWritePtr(buffer* b, size_t wanted, size_t* granted);
/* Commits `written` elements of the open reservation (at most the grant); the rest of the
 * reservation is discarded. */
void bufferWriteCommit(buffer* b, size_t written);
/* Copies up to `count` elements in; returns the number taken. */
size_t bufferWrite(buffer* b, const void* source, size_t count);

/* The contiguous readable region (NULL with 0 when empty); its element count goes to *count.
 * Ask again after every change of the buffer (skip, read, reservation, clear, reset). */
void* bufferReadPtr(buffer* b, size_t* count);
/* Consumes up to `count` elements. */
void bufferSkip(buffer* b, size_t count);
/* Copies and consumes up to `count` elements; returns the number copied. */
size_t bufferRead(buffer* b, void* destination, size_t count);

/* Copies up to `count` unread elements, starting `offset` elements after the read position,
 * without consuming them; at most destinationSize / element size elements are written.
 * 0 when the offset is not below the unread count. */
size_t bufferPeek(void* destination, size_t destinationSize, buffer* b, size_t offset,
                  size_t count);
/* Writes up to `count` unread elements of `source` (from `offset` after its read position,
 * not consumed there) into `destination`; returns the number written (fewer when the
 * destination fills up, 0 when the element sizes differ). */
size_t bufferCopy(buffer* destination, buffer* source, size_t offset, size_t count);

/* Drops every unread element. */
void bufferClear(buffer* b);
/* Back to the created state (counters, open reservation and base 0); storage is kept. */
void bufferReset(buffer* b);

size_t bufferAvailable(buffer* b);   /* unread elements */
size_t bufferCapacity(buffer* b);
size_t bufferElementSize(buffer* b);
int bufferMode(buffer* b);
uint32_t bufferReadIndex(buffer* b);  /* the read counter */
uint32_t bufferWriteIndex(buffer* b); /* the write counter */
double bufferReadPosition(buffer* b);  /* elements consumed since the last reset */
double bufferWritePosition(buffer* b); /* elements produced since the last reset */

#ifdef __cplusplus
}
#endif

#endif /* WWE_BUFFER_H */
