#ifndef WWE_CNTR_H
#define WWE_CNTR_H
/*
 * The model container format: every piece of model data the engine loads or saves is a plain
 * structure described by a container definition (a named list of typed fields at their
 * offsets). With the definition the engine reads, writes, sizes, packs, unpacks, clones,
 * allocates and frees such a structure, and emits it as C source (a "code model").
 *
 * PACKED FORM
 *   Fields are packed in walk order (the listed order, a pointer field's length field written
 *   right before the first pointer field that uses it), big-endian, without padding except
 *   the alignment bytes of block type 17. A record is a 4-byte big-endian length L, the
 *   definition's name, 0x00, 0x0A and the packed fields (L counts everything after itself).
 *
 * DEFINITIONS
 *   Offsets and sizes come from the real C structures (offsetof / sizeof), so the in-memory
 *   layout follows the host while the packed form is the same on every host. Fields may
 *   overlap on purpose (a 16-bit value described as a 32-bit field just before the next
 *   field); operations visit fields in their listed order so later fields win.
 *   The table of definitions is open: the core registers its own, each engine subsystem adds
 *   its definitions with Cntr_AddDefs when it starts, and one table sorted by name (strcmp
 *   order) serves every lookup. Registered definitions must stay valid for the process.
 *
 * SAFETY OF READERS
 *   Readers never trust a stored length: arrays are allocated as their bytes arrive (never
 *   more than about twice what was actually read), lengths and products are checked for
 *   overflow, N-dimensional views and layer tables whose data length does not match their
 *   dimensions are refused, elements of definitions that store nothing are capped at 65536
 *   per read (they take no bytes), nesting is capped at CNTR_MAX_DEPTH, and a record read with
 *   Cntr_ObjReadRecord stays inside its stated length. Failures come back as a non-zero code
 *   and a text in the result holder.
 *
 * OWNERSHIP
 *   A structure made by Cntr_Alloc, Cntr_Read, Cntr_Unpack or Cntr_Clone belongs to the caller:
 *   Cntr_Free frees its arrays, memFree the structure, or a container Object does both.
 *   Container Objects are reference-counted (count 0 when new, wwe_runtime.h). Streams given
 *   to the calls here are used, never kept (a byte-stream slot receives a new window that
 *   the caller then owns).
 */

#include <stddef.h>
#include <stdint.h>

#include "wakeword/core/wwe_runtime.h"
#include "wakeword/core/wwe_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block types of a field. */
enum {
  CNTR_U8 = 0,         /* fixed: count bytes */
  CNTR_U8_ARRAY = 1,   /* pointer: bytes, count in the length field */
  CNTR_U16 = 2,
  CNTR_U16_ARRAY = 3,
  CNTR_U32 = 4,
  CNTR_U32_ARRAY = 5,
  CNTR_F32 = 6,
  CNTR_F32_ARRAY = 7,
  CNTR_F64 = 8,
  CNTR_F64_ARRAY = 9,
  CNTR_NDVIEW = 10,    /* pointer table over a data field, shaped by a dimensions field */
  CNTR_STRUCT = 11,    /* count inline sub-structures */
  CNTR_STRUCT_ARRAY = 12,
  CNTR_LAYERS = 13,    /* pointer table over a weight field, shaped by a layer-size field */
  CNTR_U64 = 14,
  CNTR_U64_ARRAY = 15,
  CNTR_BYTE_STREAM = 16, /* bytes that a reader may take as a stream window */
  CNTR_SLOT64 = 17,    /* 8-byte slot, 8-aligned in the packed form, low byte first */
  CNTR_BLOCK_TYPES = 18
};

/* Deepest nesting of sub-structures a walk follows (hostile data cannot exhaust the stack). */
#define CNTR_MAX_DEPTH 64

/* One field: six words, as in the stored definition tables. */
typedef struct Cntr_Field {
  uint32_t type;
  uint32_t offset;
  /* Fixed types: elements stored at the offset. Pointer types: index of the length field.
   * Types 10 and 13: index of the dimensions (layer sizes) field. */
  uint32_t count;
  /* Types 11 and 12: bytes per sub-structure. Types 10 and 13: index of the data field. */
  uint32_t stride;
  /* Types 10 and 13: bytes per data element. */
  uint32_t elementSize;
  /* Types 11 and 12: name of the sub-structure's definition. */
  const char* sub;
} Cntr_Field;

typedef struct Cntr_Def {
  const char* name;
  uint32_t size;
  uint32_t fieldCount;
  const Cntr_Field* fields;
} Cntr_Def;

/* The current table, sorted by name; its size goes to *count (may be NULL). The table stays
 * valid for the process (a later registration publishes a new one). */
const Cntr_Def* const* Cntr_Defs(size_t* count);

/* Adds definitions to the table, all or none. A name that is already registered with another
 * definition, or a field that does not fit its structure (bad type, offset, length field,
 * dimensions or data field), fails with 1 and a text; registering the same definition again
 * is accepted. */
int Cntr_AddDefs(GS_Result* holder, const Cntr_Def* defs, size_t count);

/* Binary search by name (the text up to its first NUL). 0, or 1 with
 * "container \"%s\" not found"; *def is left unchanged on failure. */
int Cntr_DefFind(GS_Result* holder, const char* name, const Cntr_Def** def);
const char* Cntr_DefName(const Cntr_Def* def);

/* 1 for the fixed block types 0, 2, 4, 6, 8 and 11. */
int Cntr_IsFixed(uint32_t type);

/* The structure (a new zero-filled one for NULL) with its arrays allocated from its length
 * fields. `keep` 1 lets pointer fields that already hold an array keep it. NULL on failure
 * (a structure made here is freed then). */
void* Cntr_Alloc(GS_Result* holder, const Cntr_Def* def, void* data, int keep);
/* Frees every array the structure owns (not the structure); 0 or the first failure. */
int Cntr_Free(GS_Result* holder, const Cntr_Def* def, void* data);
/* Writes the packed fields; 0, or 1 with the stream's detail. */
int Cntr_Write(GS_Result* holder, const Cntr_Def* def, const void* data, ByteStream* stream);
/* Reads the packed fields into `data` (or a new structure). `slot`, when given, must hold
 * NULL and receives a window over the stream for a byte-stream field instead of its bytes.
 * NULL on failure, with nothing left allocated (a given structure stays, its arrays freed). */
void* Cntr_Read(GS_Result* holder, const Cntr_Def* def, void* data, ByteStream* stream,
                ByteStream** slot);
/* The packed size; 1 when it exceeds 2^31 - 1 bytes. */
int Cntr_PackedSize(GS_Result* holder, const Cntr_Def* def, const void* data, uint32_t* size);
/* Packs at buffer + *index (the buffer must hold the packed size there) and advances *index. */
int Cntr_Pack(GS_Result* holder, const Cntr_Def* def, const void* data, void* buffer,
              size_t* index);
/* Unpacks from buffer + *index (at most length - *index bytes), advancing *index. */
void* Cntr_Unpack(GS_Result* holder, const Cntr_Def* def, void* data, const void* buffer,
                  size_t length, ptrdiff_t* index);
/* A deep copy through the packed form; NULL (with "cannot clone an object with no visible
 * fields" for a definition that packs to nothing) on failure. */
void* Cntr_Clone(GS_Result* holder, const Cntr_Def* def, const void* data);

/* The 4-byte big-endian record length. */
int Cntr_WriteLength(GS_Result* holder, const uint32_t* value, ByteStream* stream);
int Cntr_ReadLength(GS_Result* holder, uint32_t* value, ByteStream* stream);

/* ---------------------------------------------------------------------------------- */
/* Container Objects (object type "container Object")                                 */
/* ---------------------------------------------------------------------------------- */

typedef struct CntrObject {
  void* data;
  const Cntr_Def* def;
  /* 1 when the data is static data of a compiled code model: never freed, read-only. */
  int codeModel;
} CntrObject;

/* A new empty Object (count 0). */
CntrObject* Cntr_ObjNew(int codeModel);
/* A new Object owning `data` (or a new zero-filled structure) with its arrays allocated
 * (keep 1); NULL on failure. On success the Object owns `data`. */
CntrObject* Cntr_ObjCreate(GS_Result* holder, const Cntr_Def* def, void* data);
/* Releases the Object; 0. */
int Cntr_ObjDestroy(GS_Result* holder, CntrObject* object);
/* A deep copy (count 0), or NULL. */
CntrObject* Cntr_ObjClone(GS_Result* holder, CntrObject* object);
/* 4 + name length + 2 + packed size. */
int Cntr_ObjRecordSize(GS_Result* holder, const CntrObject* object, uint32_t* size);
/* Writes one record. */
int Cntr_ObjWrite(GS_Result* holder, const CntrObject* object, ByteStream* stream);
/* Reads the name line and the fields of one record whose length the caller has read with
 * Cntr_ReadLength (the length is not used). Fills `object` (keeping its definition and no
 * data on failure) or returns a new Object; NULL on failure. */
CntrObject* Cntr_ObjRead(GS_Result* holder, CntrObject* object, ByteStream* stream,
                         ByteStream** slot);
/* As Cntr_ObjRead for a record body of exactly `length` bytes: fields that would reach past
 * it are refused ("Unexpected end-of-stream encountered."), bytes left unread are skipped
 * (unless a byte-stream window was handed out: its bytes follow). */
CntrObject* Cntr_ObjReadLimited(GS_Result* holder, CntrObject* object, ByteStream* stream,
                                uint32_t length, ByteStream** slot);
/* Reads the record length and the record (Cntr_ObjReadLimited): the reader for model files. */
CntrObject* Cntr_ObjReadRecord(GS_Result* holder, CntrObject* object, ByteStream* stream,
                               ByteStream** slot);
/* Writes one whole record at buffer + *index and advances *index. */
int Cntr_ObjPack(GS_Result* holder, const CntrObject* object, void* buffer, size_t* index);

/* ---------------------------------------------------------------------------------- */
/* C-source emission                                                                  */
/* ---------------------------------------------------------------------------------- */

#define CNTR_IDENT_SIZE 32

typedef struct Cntr_EmitContext {
  char name[CNTR_IDENT_SIZE];    /* identifier of the structure or member being emitted */
  const char* reserved[2];       /* at most one name the generator must avoid, then NULL */
  int* fieldIdents;              /* per field of the structure: generator number, -1 none */
  uint32_t fieldIdentCount;
  ByteStream* converter;         /* the "convert audio" stream of the code model */
  ByteStream* side;              /* static arrays go here before the structures using them */
  uint32_t counter;              /* next number for the identifier generator */
  int state;                     /* converter state: 0 data, 1 symbol reference */
  int phase;                     /* 0 member declarations, 1 initialisers */
  int floatFormat;               /* 0 decimal ("%+.8e"), 1 hexadecimal ("%a") */
  int cFlag;                     /* 1 C text, 0 the packed form */
} Cntr_EmitContext;

/* Writes the structure: the packed fields without a context or with cFlag 0, C source
 * (its static arrays, then "static const struct {...} name = {...};") otherwise.
 * C source is refused (1 and a text) for structures whose C layout would differ from the
 * definition's offsets, for layer tables (13), symbol slots (17) and non-finite numbers. */
int Cntr_Emit(GS_Result* holder, const Cntr_Def* def, const void* data, Cntr_EmitContext* ctx,
              ByteStream* output);

/* Writes the C source of a code model: the listed Objects as static structures, their name
 * table, the root Object's record as an "unsigned char" array and the descriptor
 * "<identifier>_priv". The identifier must match [A-Za-z_][A-Za-z_0-9]*. */
int Cntr_WriteCModel(GS_Result* holder, const CntrObject* root, const char* identifier,
                     int floatFormat, CntrObject* const* objects, size_t count,
                     ByteStream* output);

/* Writes `number` in base 52 ("a".."z", "A".."Z", no leading "a") into `buffer` (at most
 * size - 1 characters and a NUL), skipping C keywords and the reserved names; returns the
 * next number to use. */
uint32_t Cntr_GenIdent(uint32_t number, const char* const* reserved, char* buffer, size_t size);

/* The identifier of field `field` in the structure being emitted: a new one from the
 * context's counter (returns 1) or the one it got before (returns 0). */
int Cntr_FieldIdent(Cntr_EmitContext* ctx, uint32_t field, char* buffer, size_t size);

/* Text safe inside a C comment: non-printable bytes become '?', and the comment delimiters
 * "/" "*" pairs are broken by a blank. Writes at most size - 1 characters and a NUL; returns
 * the characters written. */
size_t Cntr_CommentText(const void* text, size_t length, char* buffer, size_t size);

/* Writes `length` bytes as the body of a C string literal: printable bytes as they are,
 * '"', '\\', '?' and every other byte as an octal escape. Returns the stream's rc. */
int Cntr_WriteCString(ByteStream* output, const void* bytes, size_t length);

/* Element types of the "convert audio" stream. */
enum {
  CONVERT_AUDIO_UCHAR = 0,   /* "unsigned char", 13 per line */
  CONVERT_AUDIO_UINT8 = 1,   /* "uint8_t", 13 per line */
  CONVERT_AUDIO_UINT64 = 2   /* "uint64_t" words from 8 bytes each, low byte first, 4 per line */
};

/* A writable stream that prints the bytes written to it as a C array initialiser named
 * `name` into `output` (opened on first use; closing ends the array and closes and releases
 * the output, which it keeps until then). While *state is 1 the bytes written are a symbol
 * name printed as " (uint64_t)&name,". */
ByteStream* wweStreamFromConvertAudio(ByteStream* output, int elementType, const char* name,
                                      int* state);

#ifdef __cplusplus
}
#endif

#include "wakeword/core/wwe_cntr_types.h"

#endif /* WWE_CNTR_H */
