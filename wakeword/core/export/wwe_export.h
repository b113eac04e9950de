#ifndef WWE_EXPORT_H
#define WWE_EXPORT_H
/*
 * Export of a recognition task to small DSP targets: the table of target platforms with the
 * data layout of each, the value writers and C framing they share, the phrase header and
 * search data writer, the deep-net (V20) and shallow-net (V12/V14) data writers, and the
 * "convert-embed" element type that runs them inside an element tree. Plain C with C linkage.
 *
 * Every writer emits each value at once into two optional outputs: a binary stream (the
 * value's bytes in the target's word format) and a C-source stream (one line per value,
 * framed as a C array). Writers return 0 or a writer code and record the minimum DSP library
 * version their output needs as "%d.%d.%d" text ("" when none).
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/core/wwe_cntr_types.h"
#include "wakeword/core/wwe_dataflow.h"
#include "wakeword/core/wwe_stream.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"
#include "wakeword/frontend/wwe_feature_kinds.h"
#include "wakeword/frontend/nets/wwe_nnpq.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/search/wwe_search_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the target table: a name and twenty 16-bit fields. */
typedef struct DspTarget {
  char name[8];
  uint16_t family;          /* first two letters, first in the high byte */
  uint16_t flavour;         /* C framing; 11, 12 and 17 also select weight packings */
  uint16_t addressUnit;     /* 8, 16, 24 or 32 bits */
  uint16_t unpacked;        /* one weight per value */
  uint16_t bigEndian;       /* 16-bit values high byte first */
  uint16_t pack24;          /* three weights per 24-bit value */
  uint16_t source32BigEndian; /* 32-bit words byte-swapped in C source */
  uint16_t flagBit7;        /* 0x80 in the net flags word */
  uint16_t align8;          /* 8-byte alignment of blocks and pads */
  uint16_t values24;        /* a 16-bit value takes a 24-bit word */
  uint16_t values32;        /* a 16-bit value takes a 32-bit word */
  uint16_t generation1;
  uint16_t generation2;     /* deep nets with constant features (V20) */
  uint16_t generation3;     /* deep nets with a modular front end */
  uint16_t externalMemory;  /* flavour 13 arrays in external memory */
  uint16_t wordCounter;     /* flavour 13 source: values in the current array */
  uint16_t arrayNumber;     /* flavour 13 source: the current array */
  uint16_t reserved[3];
} DspTarget;

#define DSP_TARGET_COUNT 120

/* The target names in table order; *count receives 120 when given. */
const char* const* dspTargetList(size_t* count);
/* Copies the row of the exactly matching name into *row: 0, or 1 when there is none. */
int dspTargetFind(const char* name, DspTarget* row);

/* One 16-bit value in the row's word format (row NULL: two bytes, low first). 1 when written,
 * 0 when a stream refused it. */
int dspWriteShort(const DspTarget* row, uint16_t value, ByteStream* binary, ByteStream* source);
/* A block-relative offset (halved on 16-bit address units): the bytes written (3 or 4), 0 on
 * a write failure. */
int dspWriteOffset(const DspTarget* row, uint32_t offset, ByteStream* binary, ByteStream* source);
/* A packed 32-bit weight word; 1 when written. */
int dspWriteLong(const DspTarget* row, uint32_t word, ByteStream* binary, ByteStream* source);
/* A packed 24-bit weight word (the low 24 bits of `word`); 1 when written. */
int dspWrite24(const DspTarget* row, int32_t word, ByteStream* binary, ByteStream* source);

/* The 1-based position of `word` among the non-empty texts; "*nota" gives one past the last;
 * -1 for a text not in the list. */
int dspPhraseIndex(const char* word, const char* const* words, uint32_t count);
/* Copies `text` into `out` (of `size` bytes, cut to fit) with every character other than
 * letters, digits, '-' and '_' replaced by 'X'. */
void dspSanitizeLabel(const char* text, char* out, size_t size);

/* Minimum library version texts hold at most this many bytes with the terminator. */
#define DSP_VERSION_SIZE 16

/* What the search writer takes. */
typedef struct DspSearchInput {
  const FastSearchView* handle;  /* the stored search with the spotter's tuning */
  const char* grammarLabel;
  const char* netLabel;
  const char* comment;           /* comment lines, each " * ...\n" */
  double frameConstant;          /* 3000.0 */
  int32_t durations[3];          /* -1000, 0, -1000 */
  ByteStream* source;            /* search data as C source, or NULL */
  ByteStream* binary;            /* search data as binary, or NULL */
  ByteStream* header;            /* the phrase header, or NULL */
  int32_t generation;            /* library generation: 34, 36, 38, 40, 60 or 62 */
  const char* platform;
  int32_t listenWindow;          /* seconds */
  uint16_t callFlags;            /* header flags the caller adds (16 and 8) */
  const char* const* words;
  uint32_t wordCount;
  int32_t windowConstant;        /* 400 */
  int32_t durationLimit;         /* milliseconds, 65534 for none */
  uint16_t epqFactor;
  int16_t offsetValue;
  int16_t svThreshold;           /* 13 fraction bits */
  const void* pq;                /* a PQ configuration or NULL */
  int32_t normalize;
} DspSearchInput;

/* The phrase header and the search data. Codes: 1 no search, 3 too many states, 5 unknown
 * platform, 7 unsupported generation, 8 a model index above 65530, 10 a word missing from the
 * word list, 11 a word above the word count, 41 an output missing from the unit-name tables or
 * an output map shorter than the final states. Failures print
 * "deepOutputFastUSearch err = %d\n" on the standard output. */
int deepOutputFastUSearch(const DspSearchInput* input, char minVersion[DSP_VERSION_SIZE]);

/* Acoustic-model writer codes. */
enum {
  DSP_NET_OK = 0,
  DSP_NET_UNKNOWN_TARGET = 1,
  DSP_NET_NO_DEEP = 2,
  DSP_NET_NO_SHALLOW = 3,
  DSP_NET_TOO_LARGE = 4,
  DSP_NET_NO_MODULAR = 5,
  DSP_NET_PQ_REQUIRED_ABSENT = 6,
  DSP_NET_PQ_REQUIRED = 7,
  DSP_NET_SUBGROUP = 8,
  DSP_NET_BINARY_OPEN = 9,
  DSP_NET_SOURCE_OPEN = 10,
  DSP_NET_WRITE = 11,
  DSP_NET_INVALID = 12,
  DSP_NET_INVALID_PQ = 13,
  DSP_NET_TOO_MANY_LAYERS = 14,
  DSP_NET_TOO_MANY_NETS = 15,
  DSP_NET_4BIT_FORMAT = 16,
  DSP_NET_4BIT_ACTIVATION = 17
};
/* The text of a writer code ("OK" for 0 and unknown codes). */
const char* dspNetCodeText(int code);

/* The deep-net data file V20 for a constant-feature front end. `svNets` holds `svCount`
 * speaker-verification nets (entries with no layers are skipped). */
int deepOutputDnn(const char* platform, const char* comment, const DnnCC* net,
                  const DnnCC* svNets, uint32_t svCount, const DnnNC2* net4, ByteStream* binary,
                  ByteStream* source, const ImfccddC* features, uint16_t searchValue,
                  char minVersion[DSP_VERSION_SIZE]);

/* The modular front end's parts for deepOutputDnnModular. */
typedef struct DspModularFrontEnd {
  const MelFilterC* filterBank;
  int32_t logPlusOne;
  const FcontextDef* context;
  const NnpqPqiC3* pq;       /* PQ configuration ("nnpq/pqiC3") or NULL */
  const Names* outputNames;  /* required with a PQ configuration */
  int32_t noMeanSub;
  const char* const* searchWords; /* the search's words, which the PQ codebooks name */
  uint32_t searchWordCount;
} DspModularFrontEnd;

/* The deep-net data file V20 for a modular front end (net or net4, not both needed). */
int deepOutputDnnModular(const char* platform, const char* comment, const DnnCC* net,
                         const DnnCC* svNets, uint32_t svCount, const DnnNC2* net4,
                         ByteStream* binary, ByteStream* source, const DspModularFrontEnd* front,
                         uint16_t searchValue, char minVersion[DSP_VERSION_SIZE]);

/* The shallow-net file, V12 (format 12 or generation 34) or V14, of a three-layer char net. */
int deepOutputCnn(const CnnC* net, const char* label, const char* comment, ByteStream* source,
                  ByteStream* binary, int format, const char* platform, int32_t listenWindow,
                  const ImfccddC* features, char minVersion[DSP_VERSION_SIZE]);

/* Registration function of "convert-embed", and the layer's install call (hands it to
 * dfAddRegistrations; idempotent; 0 or 1). */
WweRC i526j(void);
int wweExportInstall(void);

#ifdef __cplusplus
}
#endif

#endif /* WWE_EXPORT_H */
