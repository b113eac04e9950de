#ifndef QW_BOLOM_API_H
#define QW_BOLOM_API_H
/*
 * The entry points of the outside DSP library of the bolom front end, as the front end calls
 * them. The library is loaded at run time; every entry point is looked up by name. Handles are
 * opaque; 0 (null) means failure.
 */

#ifdef __cplusplus
extern "C" {
#endif

#define BOLOM_RENDER_FRAMES 128
#define BOLOM_INFO_DOA 46
#define BOLOM_INFO_WIND_STATISTIC 138
#define BOLOM_INFO_WIND_LEVEL 139

typedef void* (*Bolom_Init_fn)(float level);
typedef const char* (*Bolom_Version_fn)(void);
typedef void (*Bolom_UnInit_fn)(void* library);
/* Inputs: the downsampled channels 4, 0, 1, 2, 3 (128 samples each); a: audio, b: voice activity
 * in its last sample (and c in the three-output form); r: the downsampler's result. */
typedef void (*Bolom_Render1_fn)(void* library, int mode, const float* in4, const float* in0, const float* in1,
                                 const float* in2, const float* in3, float* a, float* b, float r);
typedef void (*Bolom_Render3_fn)(void* library, int mode, const float* in4, const float* in0, const float* in1,
                                 const float* in2, const float* in3, float* a, float* b, float* c, float r);
typedef void (*Bolom_SetParam_fn)(void* library, const char* name, float value);
typedef float (*Bolom_GetInfo_fn)(void* library, int item);
typedef void* (*bolom_downsample_init_fn)(int frames, int factor, int channels);
/* channels: five input buffers of `frames` samples, then five outputs of frames / factor. */
typedef float (*bolom_downsample_processing_fn)(void* downsampler, float** channels);
typedef void (*bolom_downsample_uninit_fn)(void* downsampler);
typedef void* (*bolom_telemetry_init_fn)(const char* port);
typedef void (*bolom_telemetry_poll_fn)(void* telemetry);
typedef void (*bolom_telemetry_uninit_fn)(void* telemetry);

#ifdef __cplusplus
}
#endif

#endif /* QW_BOLOM_API_H */
