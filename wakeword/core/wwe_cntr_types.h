#ifndef WWE_CNTR_TYPES_H
#define WWE_CNTR_TYPES_H
/*
 * Structures of the container definitions the engine core registers (cntr_defs.cpp builds
 * their field tables from these with offsetof and sizeof). Member order is the field order
 * of the definition; the comments give each field's block type and, for arrays, the field
 * that holds the element count.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "oneint": the 32-bit value of record lengths. */
typedef struct CntrOneInt {
  uint32_t value; /* 4 */
} CntrOneInt;

/* "raw": bytes whose count follows them (the count is packed first). */
typedef struct CntrRaw {
  uint8_t* bytes;  /* 1, count: length */
  uint32_t length; /* 4 */
} CntrRaw;

/* "wave": 16-bit samples and 32-bit float values. */
typedef struct CntrWave {
  uint32_t sampleCount; /* 4 */
  int16_t* samples;     /* 3, count: sampleCount */
  uint32_t valueCount;  /* 4 */
  float* values;        /* 7, count: valueCount */
} CntrWave;

/* "match": seven 32-bit values; the word after the first is not part of the stored form. */
typedef struct CntrMatch {
  uint32_t first;       /* 4 */
  uint32_t undescribed; /* not stored */
  uint32_t values[6];   /* 4 each */
} CntrMatch;

/* "keyed/string" and "keyed/object": a key and a text (both with their terminators). */
typedef struct KeyedString {
  char* key;            /* 1, count: keyLength */
  char* value;          /* 1, count: valueLength */
  uint32_t flags;       /* 4 */
  uint32_t keyLength;   /* 4 */
  uint32_t valueLength; /* 4 */
} KeyedString;

/* "keyed/s16", "keyed/s32", "keyed/s64", "keyed/float", "keyed/double": a key and values. */
#define WWE_KEYED_VALUES(Name, Type) \
  typedef struct Name {              \
    char* key;                       \
    Type* values;                    \
    uint32_t flags;                  \
    uint32_t keyLength;              \
    uint32_t count;                  \
  } Name;
WWE_KEYED_VALUES(KeyedS16, int16_t)   /* values: 3 */
WWE_KEYED_VALUES(KeyedS32, int32_t)   /* values: 5 */
WWE_KEYED_VALUES(KeyedS64, int64_t)   /* values: 15 */
WWE_KEYED_VALUES(KeyedFloat, float)   /* values: 7 */
WWE_KEYED_VALUES(KeyedDouble, double) /* values: 9 */
#undef WWE_KEYED_VALUES

/* "keyed/stream": a key and bytes that a reader may take as a stream window. */
typedef struct KeyedStream {
  uint32_t flags;      /* 4 */
  char* key;           /* 1, count: keyLength */
  uint8_t* data;       /* 16, count: dataLength */
  uint32_t keyLength;  /* 4 */
  uint32_t dataLength; /* 4 */
} KeyedStream;

/* "keyed/codestream": as "keyed/stream" with an 8-byte symbol slot. */
typedef struct KeyedCodeStream {
  uint32_t flags;      /* 4 */
  uint64_t symbol;     /* 17 */
  char* key;           /* 1, count: keyLength */
  uint8_t* data;       /* 16, count: dataLength */
  uint32_t keyLength;  /* 4 */
  uint32_t dataLength; /* 4 */
} KeyedCodeStream;

/* "arrayS2D": a matrix of signed 16-bit values with row pointers. */
typedef struct ArrayS2D {
  uint32_t dims[2];  /* 4 x 2: rows, columns */
  uint32_t length;   /* 4: rows x columns */
  int16_t* data;     /* 3, count: length */
  int16_t** rows;    /* 10 over data, shaped by dims */
} ArrayS2D;

/* "dataflow/bin/port": an element index (0 the bin itself) and a port index. */
typedef struct DataflowBinPort {
  uint32_t element; /* 4 */
  uint32_t port;    /* 4 */
} DataflowBinPort;

/* "dataflow/bin/conn": a connection from a source port to a destination port. */
typedef struct DataflowBinConn {
  DataflowBinPort source;      /* 11 */
  DataflowBinPort destination; /* 11 */
} DataflowBinConn;

/* "dataflow/bin/elem": a child's type and element names (lengths with terminators). */
typedef struct DataflowBinElem {
  char* type;          /* 1, count: typeLength */
  char* name;          /* 1, count: nameLength */
  uint32_t typeLength; /* 4 */
  uint32_t nameLength; /* 4 */
} DataflowBinElem;

/* "dataflow/bin/chan": a channel of the bin itself. */
typedef struct DataflowBinChan {
  char* name;                 /* 1, count: nameLength */
  char* description;          /* 1, count: descriptionLength */
  uint32_t nameLength;        /* 4 */
  uint32_t descriptionLength; /* 4 */
} DataflowBinChan;

/* "dataflow/bin/set": a setting-map entry; targets are NUL-terminated relative keys one
 * after the other. */
typedef struct DataflowBinSet {
  char* name;             /* 1, count: nameLength */
  char* setting;          /* 1, count: settingLength */
  char* targets;          /* 1, count: targetsLength */
  uint32_t nameLength;    /* 4 */
  uint32_t settingLength; /* 4 */
  uint32_t targetsLength; /* 4 */
} DataflowBinSet;

/* "dataflow/bin/config": the structure of a bin. */
typedef struct DataflowBinConfig {
  DataflowBinConn* connections; /* 12, count: connectionCount */
  DataflowBinElem* elements;    /* 12, count: elementCount; entry 0 is the bin itself */
  DataflowBinChan* inputs;      /* 12, count: inputCount */
  DataflowBinChan* outputs;     /* 12, count: outputCount */
  DataflowBinSet* settings;     /* 12, count: settingCount */
  uint32_t connectionCount;     /* 4 */
  uint32_t elementCount;        /* 4 */
  uint32_t inputCount;          /* 4 */
  uint32_t outputCount;         /* 4 */
  uint32_t settingCount;        /* 4 */
} DataflowBinConfig;

/* "dnn/cC": a deep net with 8-bit weights. */
typedef struct DnnCC {
  uint16_t layerCount;  /* 2 */
  uint16_t scaleCount;  /* 2 */
  uint32_t weightCount; /* 4 */
  uint16_t* sizes;      /* 3, count: layerCount */
  uint8_t* kinds;       /* 1, count: layerCount */
  uint16_t* scales;     /* 3, count: scaleCount */
  int8_t* weights;      /* 1, count: weightCount */
} DnnCC;

/* "dnn/cC/array": a list of deep nets. */
typedef struct DnnCCArray {
  uint32_t count; /* 4 */
  DnnCC* nets;    /* 12, count: count */
} DnnCCArray;

/* "usearch/wordgraph4": a word graph of the search. Fields 0 and 15 are 16-bit values that
 * the stored form describes as 32-bit fields: field 0 carries `count` as its upper half
 * (field 1 then overwrites it), field 15 carries `count15High`, and field 16 takes its length
 * from the whole 32-bit value. Members are named by field index. */
typedef struct WordGraph4 {
  uint16_t value0;      /* 4 (upper half: count) */
  uint16_t count;       /* 2 */
  uint16_t value2;      /* 2 */
  uint16_t count3;      /* 2 */
  uint16_t* array4;     /* 3, count: count */
  uint16_t* array5;     /* 3, count: count */
  uint8_t* array6;      /* 1, count: count */
  uint32_t count7;      /* 4 */
  uint32_t* array8;     /* 5, count: count */
  uint32_t* array9;     /* 5, count: count7 */
  uint32_t count10;     /* 4 */
  uint32_t* array11;    /* 5, count: count */
  uint16_t* array12;    /* 3, count: count10 */
  uint16_t* array13;    /* 3, count: count3 */
  uint16_t value14;     /* 2 */
  uint16_t count15;     /* 4 (upper half: count15High) */
  uint16_t count15High;
  uint8_t* array16;     /* 1, count: count15 | count15High << 16 */
} WordGraph4;

#ifdef __cplusplus
}
#endif

#endif /* WWE_CNTR_TYPES_H */
