#ifndef WWE_RC_H
#define WWE_RC_H
/*
 * The engine's public return codes, shared by every layer that reports to callers.
 *
 * Codes 0-16 are also the byte-stream codes (wwe_stream.h) and 66-69 the allocator and
 * configuration codes (wweConfig, wwe_runtime.h). The session API adds the dataflow range
 * (17-65) to this enumeration.
 */

typedef enum WweRC {
  WWE_RC_OK = 0,
  WWE_RC_END_OF_STREAM = 1,       /* "Unexpected end-of-stream encountered." */
  WWE_RC_FAILED = 2,              /* "Operation failed." */
  WWE_RC_NOT_OPEN = 3,            /* "Stream is not open." */
  WWE_RC_NOT_FOUND = 4,           /* "Resource not found." */
  WWE_RC_NO_MEMORY = 5,           /* "Out of heap memory." */
  WWE_RC_WRONG_MODE = 6,          /* "Incorrect stream mode (read or write)." */
  WWE_RC_INTERRUPTED = 7,         /* "Interrupted." */
  WWE_RC_INVALID_ARGUMENT = 8,    /* "Invalid argument." */
  WWE_RC_INVALID_MODE = 9,        /* "Invalid mode." */
  WWE_RC_CANNOT_REOPEN = 10,      /* "Cannot re-open this stream." */
  WWE_RC_INVALID_HANDLE = 11,     /* "The stream handle is invalid." */
  WWE_RC_NOT_IMPLEMENTED = 12,    /* "Function is not implemented for this stream type." */
  WWE_RC_NO_DELIMITER = 13,       /* "Delimiter character not encountered." */
  WWE_RC_FORMAT_UNSUPPORTED = 14, /* "Stream format is not supported." */
  WWE_RC_BUFFER_OVERRUN = 15,     /* "Buffer overrun, stream not read from in time." */
  WWE_RC_BUFFER_UNDERRUN = 16,    /* "Buffer underrun, stream not written to in time." */

  WWE_RC_ALLOCATOR_IN_USE = 66,   /* "Cannot replace heap allocator as one is already in use." */
  WWE_RC_ALLOCATOR_INCOMPLETE = 67, /* "A required allocator implementation function is NULL." */
  WWE_RC_NOT_SUPPORTED = 68,      /* "Operation is not supported by the current configuration." */
  WWE_RC_TIMED_OUT = 69           /* "Operation timed out." */
} WweRC;

#endif /* WWE_RC_H */
