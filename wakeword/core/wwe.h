#ifndef WWE_H
#define WWE_H
/*
 * The wake-word engine's session interface: create a session, load a task model, check the
 * task, attach audio and handlers, run it and read results. Plain C (C99) with C linkage;
 * generated subset code (dfSave format 9) calls c7f5f and the registration functions.
 *
 * CODES: every call returns a public code (WweRC, wwe_rc.h; wweRCMessage gives its text).
 * A session's code is sticky: after a failure every call but wweRC, wweErrorDetail,
 * wweClearRC, wweReset, wweRCMessage, wweRetain, wweRelease and wweCallback returns that code
 * until wweClearRC or wweReset clears it. wweErrorDetail names the failing call:
 * "wweRun(): task: Push iteration limit exceeded.".
 *
 * OWNERSHIP (wwe_runtime.h): sessions and callbacks are reference-counted. wweNew hands out
 * a session the caller holds once (release it with wweRelease); wweCallback gives a new
 * callback with no owner that wweSetHandler keeps. Streams given to wweLoad and wweSetStream
 * are held for the call, and kept where they are attached (a channel, a setting): a stream
 * created inline as the argument is thus owned by the session, or freed after the call.
 * Texts handed out stay owned by the session.
 *
 * THREADS: a session is used by one thread at a time. Handlers run on the thread that calls
 * wweRun (or on a threaded bin's worker for handlers inside such a bin).
 */

#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WWE_VERSION "6.18.1"

typedef struct WweSessionObject* WweSession;
typedef struct WweCallbackObject* WweCallback;

/* A handler bound with wweSetHandler; returns a public code: 0 goes on, WWE_RC_SKIP (50),
 * WWE_RC_REPEAT (45) and WWE_RC_STOP (54) reach the engine as their element codes, any
 * other code stops the run and becomes the session's code. */
typedef WweRC (*WweHandlerFn)(WweSession session, const char* key, void* data);
typedef void (*WweReleaseFn)(void* data);

/* A new session in *session (held by the caller) for the header version `version`; 64 when
 * it is not WWE_VERSION (the session exists then and must be released). */
WweRC wweNew(WweSession* session, const char* version);
/* Session creation after the element types are registered; `subset` 1 marks a session made
 * by generated subset code. */
WweRC c7f5f(WweSession* s, const char* v, unsigned f);
/* Written by dfSave format 9 for a model's element types. */
WweRC wweNewSubset(WweSession* session, const char* version);

void* wweRetain(void* object);
void wweRelease(void* object);

/* NULL for a NULL handler. */
WweCallback wweCallback(WweHandlerFn handler, WweReleaseFn release, void* data);

WweRC wweRC(WweSession session);
WweRC wweClearRC(WweSession session);
const char* wweRCMessage(WweRC rc);
const char* wweErrorDetail(WweSession session);

WweRC wweLoad(WweSession session, ByteStream* stream);
WweRC wweRequire(WweSession session, const char* key, const char* value);
/* Loads a sub-model into a slot, or attaches the stream to a setting or a channel:
 * "->name" an input channel, "<-name" an output channel. */
WweRC wweSetStream(WweSession session, const char* key, ByteStream* stream);
WweRC wweSetHandler(WweSession session, const char* key, WweCallback callback);
WweRC wweSetInt(WweSession session, const char* key, int value);
WweRC wweSetDouble(WweSession session, const char* key, double value);
WweRC wweSetString(WweSession session, const char* key, const char* value);
WweRC wweGetDouble(WweSession session, const char* key, double* value);
WweRC wweGetString(WweSession session, const char* key, const char** value);
/* Runs until the input ends (WWE_RC_END_OF_INPUT), a handler stops it or an error occurs. */
WweRC wweRun(WweSession session);
/* Clears the code, then rewinds the task's channels. */
WweRC wweReset(WweSession session);

/* Installs the function giving the one-line acceleration text that sessions publish as
 * "accel-info" and in "library-info" (the signal front end installs its processor probe);
 * without one the text is "No SIMD acceleration". */
void wweSetAccelerationText(const char* (*provider)(void));

#ifdef __cplusplus
}
#endif

#endif /* WWE_H */
