#ifndef WWE_CORE_H
#define WWE_CORE_H
/*
 * The wake-word engine core in one include: runtime services, threads, circular buffers,
 * the key/value store, byte streams, the model container format, dataflow elements with
 * their settings, bins and runs, and the session interface. Every header compiles as C99
 * with C linkage.
 */
#include "wakeword/core/wwe.h"
#include "wakeword/core/wwe_buffer.h"
#include "wakeword/core/wwe_cncr.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_kvstore.h"
#include "wakeword/core/wwe_rc.h"
#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"
#endif /* WWE_CORE_H */
