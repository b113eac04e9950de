#ifndef WWE_RC_H
#define WWE_RC_H
/*
 * The engine's public return codes, shared by every layer that reports to callers.
 *
 * Codes 0-16 are also the byte-stream codes (wwe_stream.h) and 66-69 the allocator and
 * configuration codes (wweConfig, wwe_runtime.h); the session API (wwe.h) reports the others.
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

  /* Codes 18-36 and 39-59 report the element codes 5-23 and 26-46 (the element code + 13). */
  WWE_RC_RESERVED_A = 17,
  WWE_RC_OUT_OF_RANGE = 18,
  WWE_RC_CHANNEL_EXISTS = 19,
  WWE_RC_NOT_BUFFERED = 20,
  WWE_RC_CHANNEL_NOT_FOUND = 21,
  WWE_RC_INCOMPATIBLE_CHANNELS = 22,
  WWE_RC_INCONSISTENT = 23,
  WWE_RC_CONFIG_MISSING = 24,
  WWE_RC_NO_CONNECTION = 25,
  WWE_RC_DESTINATION_CHANNEL_NOT_FOUND = 26,
  WWE_RC_DESTINATION_NOT_IN_BIN = 27,
  WWE_RC_DESTINATION_CONNECTED = 28,
  WWE_RC_UNKNOWN_ELEMENT = 29,
  WWE_RC_ELEMENT_INIT_FAILED = 30,
  WWE_RC_INIT_INCOMPLETE = 31,
  WWE_RC_NOT_A_BIN = 32,
  WWE_RC_NOT_IN_BIN = 33,
  WWE_RC_NOT_ROOT = 34,
  WWE_RC_REGISTRATION_FAILED = 35,
  WWE_RC_WRONG_TYPE = 36,
  WWE_RC_PUSH_LIMIT = 39,
  WWE_RC_API_CHECK = 40,
  WWE_RC_NAME_NOT_UNIQUE = 41,
  WWE_RC_BUFFER_FULL = 42,
  WWE_RC_NOT_INITIALIZED = 43,
  WWE_RC_PUSH_FAILED = 44,
  WWE_RC_REPEAT = 45,             /* a handler's "do it again" */
  WWE_RC_NOT_APPLIED = 46,
  WWE_RC_READ_ONLY = 47,
  WWE_RC_NOT_AVAILABLE = 48,
  WWE_RC_SETTING_NOT_FOUND = 49,
  WWE_RC_SKIP = 50,               /* a handler's "skip this one" */
  WWE_RC_SOURCE_CHANNEL_NOT_FOUND = 51,
  WWE_RC_SOURCE_NOT_IN_BIN = 52,
  WWE_RC_SOURCE_CONNECTED = 53,
  WWE_RC_STOP = 54,               /* a handler's "stop the run" */
  WWE_RC_STREAM_FAILED = 55,
  WWE_RC_END_OF_INPUT = 56,       /* "End-of-stream reached.": a run that used up its input */
  WWE_RC_UNKNOWN_CONFIG = 57,
  WWE_RC_NO_VALUE = 58,
  WWE_RC_OLD_CODE_MODEL = 59,
  WWE_RC_RESERVED_B = 60,

  /* Session codes. */
  WWE_RC_NO_TASK = 61,            /* "No task model data found." */
  WWE_RC_TASK_VALUE = 62,         /* "Task value does not match requirement." */
  WWE_RC_TASK_VERSION = 63,       /* "Task version does not match the requirement." */
  WWE_RC_HEADER_VERSION = 64,     /* "The header file version does not match that of the library." */
  WWE_RC_LIBRARY_TOO_OLD = 65,    /* the task needs a newer library; the detail names the version */

  WWE_RC_ALLOCATOR_IN_USE = 66,   /* "Cannot replace heap allocator as one is already in use." */
  WWE_RC_ALLOCATOR_INCOMPLETE = 67, /* "A required allocator implementation function is NULL." */
  WWE_RC_NOT_SUPPORTED = 68,      /* "Operation is not supported by the current configuration." */
  WWE_RC_TIMED_OUT = 69           /* "Operation timed out." */
} WweRC;

#endif /* WWE_RC_H */
