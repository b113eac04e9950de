#pragma once
// A C interface over one runtime instance with the module library, for reference tests in other
// languages (numpy and scipy drive it with ctypes): build a small layout from its JSON
// description (the layout writer's format), write and read wire samples and module words by
// value address, and pump every layout once per call.
//
// Every call answers a runtime status (0 success, negative failure). A handle is used by one
// thread at a time.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QwModuleHarness QwModuleHarness;

// Creates the instance (heapWords per heap) and runs the description's packets through the
// loader; null on failure, with a message in error (errorSize bytes, always terminated).
QwModuleHarness* qw_harness_open(const char* jsonDescription, uint32_t heapWords, char* error, uint32_t errorSize);
void qw_harness_close(QwModuleHarness* harness);

// Object id of a named object of the description (0 when there is none).
uint32_t qw_harness_id(QwModuleHarness* harness, const char* name);

// Samples of a wire: count words from word 0 of its buffer (DSP_OUT_OF_RANGE past its end).
int32_t qw_harness_write_wire(QwModuleHarness* harness, uint32_t wireId, const uint32_t* words, uint32_t count);
int32_t qw_harness_read_wire(QwModuleHarness* harness, uint32_t wireId, uint32_t* words, uint32_t count);

// Words at a value address (bit 11: through a pointer member); the write runs the module's set
// function as the API object's value operations do and answers its result.
int32_t qw_harness_set_words(QwModuleHarness* harness, uint32_t address, uint32_t index, const uint32_t* words,
                             uint32_t count);
int32_t qw_harness_get_words(QwModuleHarness* harness, uint32_t address, uint32_t index, uint32_t* words,
                             uint32_t count);

// Sets a module's state (0 active, 1 bypass, 2 mute, 3 inactive).
int32_t qw_harness_set_state(QwModuleHarness* harness, uint32_t moduleId, int32_t state);

// Pumps every layout by its divider, then one deferred set. Answers the number of heap guard
// words found overwritten (0 when every module kept to its memory).
int32_t qw_harness_pump(QwModuleHarness* harness);

#ifdef __cplusplus
}
#endif
