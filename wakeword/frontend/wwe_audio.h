#ifndef WWE_AUDIO_H
#define WWE_AUDIO_H
/*
 * A whole recording as it travels on an "audio-pcm-object" port: a reference-counted object
 * of type "DataFlowAudio" (count 0 when new) that owns its samples. Plain C with C linkage.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DataFlowAudio {
  int16_t* samples; /* memAlloc block owned by the object; NULL for 0 samples */
  uint32_t sampleCount;
  uint32_t sampleRate;
} DataFlowAudio;

/* A new object holding a copy of `count` samples. */
DataFlowAudio* dfAudioNew(const int16_t* samples, uint32_t count, uint32_t sampleRate);

#ifdef __cplusplus
}
#endif

#endif /* WWE_AUDIO_H */
