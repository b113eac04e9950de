/*
 * A stand-in for the outside DSP library of the bolom front end, for tests: the twelve entry
 * points with processing simple enough to model exactly in numpy. No socket is opened.
 *
 *   downsampling: output k[j] = input k[3 j]; result 0.25
 *   render: a[i] = 2 in0[i] + 0.5 in4[i]; b[i] = mode; c[i] = in1[i]
 *   info: 46 -> 7, 138 -> 0.5, 139 -> 2
 *
 * Variants (compile definitions): BOLOM_VERSION_TEXT, BOLOM_THREE_OUTPUTS (the render form of
 * version 27 and later), BOLOM_NO_POLL (leaves out bolom_telemetry_poll).
 */
#include <stdlib.h>
#include <string.h>

#include "vsdk-curl/src/audio/BolomApi.h"

#define EXPORT __attribute__((visibility("default")))

struct Downsampler {
  int frames, factor, channels;
};
struct Library {
  float micPreGain;
};
struct Telemetry {
  unsigned long polls;
};

EXPORT void* Bolom_Init(float level) {
  (void)level;
  return calloc(1, sizeof(struct Library));
}
EXPORT const char* Bolom_Version(void) { return BOLOM_VERSION_TEXT; }
EXPORT void Bolom_UnInit(void* library) { free(library); }

static void render(int mode, const float* in4, const float* in0, const float* in1, float* a, float* b, float* c) {
  for (int i = 0; i < BOLOM_RENDER_FRAMES; ++i) {
    a[i] = in0[i] * 2.0f + in4[i] * 0.5f;
    b[i] = (float)mode;
    if (c) c[i] = in1[i];
  }
}

#ifdef BOLOM_THREE_OUTPUTS
EXPORT void Bolom_Render(void* library, int mode, const float* in4, const float* in0, const float* in1,
                         const float* in2, const float* in3, float* a, float* b, float* c, float r) {
  (void)library, (void)in2, (void)in3, (void)r;
  render(mode, in4, in0, in1, a, b, c);
}
#else
EXPORT void Bolom_Render(void* library, int mode, const float* in4, const float* in0, const float* in1,
                         const float* in2, const float* in3, float* a, float* b, float r) {
  (void)library, (void)in2, (void)in3, (void)r;
  render(mode, in4, in0, in1, a, b, NULL);
}
#endif

EXPORT void Bolom_SetParam(void* library, const char* name, float value) {
  if (strcmp(name, "mic_pre_gain") == 0) ((struct Library*)library)->micPreGain = value;
}

EXPORT float Bolom_GetInfo(void* library, int item) {
  (void)library;
  switch (item) {
    case BOLOM_INFO_DOA: return 7.0f;
    case BOLOM_INFO_WIND_STATISTIC: return 0.5f;
    case BOLOM_INFO_WIND_LEVEL: return 2.0f;
    default: return 0.0f;
  }
}

EXPORT void* bolom_downsample_init(int frames, int factor, int channels) {
  if (frames <= 0 || factor <= 0 || channels <= 0 || frames % factor != 0) return NULL;
  struct Downsampler* d = malloc(sizeof *d);
  if (d) *d = (struct Downsampler){frames, factor, channels};
  return d;
}

EXPORT float bolom_downsample_processing(void* downsampler, float** channels) {
  const struct Downsampler* d = downsampler;
  for (int k = 0; k < d->channels; ++k)
    for (int j = 0; j < d->frames / d->factor; ++j) channels[d->channels + k][j] = channels[k][j * d->factor];
  return 0.25f;
}

EXPORT void bolom_downsample_uninit(void* downsampler) { free(downsampler); }

EXPORT void* bolom_telemetry_init(const char* port) {
  (void)port;
  return calloc(1, sizeof(struct Telemetry));
}
#ifndef BOLOM_NO_POLL
EXPORT void bolom_telemetry_poll(void* telemetry) { ++((struct Telemetry*)telemetry)->polls; }
#endif
EXPORT void bolom_telemetry_uninit(void* telemetry) { free(telemetry); }
