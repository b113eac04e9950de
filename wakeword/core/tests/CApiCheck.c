/* Built as strict C99: the public headers and the C linkage of the engine's calls. */
#include <string.h>

#include "wakeword/core/wwe_core.h"

static int g_seen;

static int countKeys(KvStore* store, int event, const char* key, void* value, void* data) {
  (void)store;
  (void)event;
  (void)key;
  (void)value;
  /* The counter arrives through the data pointer given to kvCallbackNew, not by naming the global.
     Returning 0 lets the walk go on to the next key. */
  ++*(int*)data;
  return 0;
}

/* 0 when every call behaved; otherwise the number of the failed check. */
int wweCApiRoundTrip(void) {
  char text[16] = "line one\nrest";
  char line[16];
  /* A SHA-1 digest is 20 bytes, giving 40 hex digits plus the terminator. */
  char hex[41];
  Sha1Context* sha;
  ByteStream* stream;
  KvStore* store;
  buffer* ring;
  size_t granted = 0;
  void* region;
  GS_Result* result;

  stream = (ByteStream*)rcRetain(wweStreamFromMemory(text, strlen(text), 0));
  /* The count of 9 includes the newline, which is kept in the line; the result is also terminated,
     as strcmp needs. */
  if (wweStreamGetDelim(stream, line, sizeof line, '\n') != 9) return 1;
  if (strcmp(line, "line one\n") != 0) return 2;
  rcRelease(stream);

  store = (KvStore*)rcRetain(kvStoreNew());
  /* Both keys are stored with a NULL value and must still be visited. */
  kvStoreSet(store, "b", NULL, NULL);
  kvStoreSet(store, "a", NULL, NULL);
  g_seen = 0;
  if (kvStoreForEach(store, kvCallbackNew(countKeys, NULL, &g_seen)) != KV_RC_OK) return 3;
  if (g_seen != 2) return 4;
  rcRelease(store);

  ring = (buffer*)rcRetain(bufferNew(8, 2, 4, BUFFER_DEFER));
  region = bufferWritePtr(ring, 3, &granted);
  if (region == NULL || granted != 3) return 5;
  bufferWriteCommit(ring, 3);
  if (bufferAvailable(ring) != 3) return 6;
  rcRelease(ring);

  /* The space joins two conditions that must both hold: 1.5.0 is at least 1.0.0 and below 2.0.0. */
  if (versionMatch("1.5.0", ">=1.0.0 <2.0.0") != VERSION_SATISFIED) return 7;
  sha = sha1New(NULL);
  sha1Update(sha, "abc", 3);
  sha1Hex(sha, hex);
  if (strcmp(hex, "A9993E364706816ABA3E25717850C26C9CD0D89D") != 0) return 8;

  result = GS_ResultNew();
  GS_ResultSet(result, "copied", GS_RESULT_COPY);
  /* Formatting replaces "copied" instead of extending it; the append that follows then adds to
     "code 5". */
  GS_SpfResult(result, "%s %d", "code", 5);
  /* The list of strings ends at a null pointer. The cast matters because NULL may be a plain
     integer in C, which a variadic call would not convert to a pointer. */
  GS_ResultAppend(result, "!", (const char*)NULL);
  if (strcmp(result->text, "code 5!") != 0) return 9;
  GS_ResultFree(result);

  if (cncrInit() != CNCR_RC_OK) return 10;

  {
    const Cntr_Def* def = NULL;
    CntrObject* object;
    unsigned char record[16];
    size_t index = 0;
    if (Cntr_DefFind(NULL, "oneint", &def) != 0) return 11;
    object = (CntrObject*)rcRetain(Cntr_ObjCreate(NULL, def, NULL));
    ((CntrOneInt*)object->data)->value = 5;
    /* Packing advances index from 0 to 16, exactly the size of record, and puts the low byte of
       the value last. The || order guarantees that index and record are examined only after a
       successful pack. */
    if (Cntr_ObjPack(NULL, object, record, &index) != 0 || index != 16 || record[15] != 5) return 12;
    rcRelease(object);
  }
  if (strcmp(dfRCMessage(DF_RC_STOP), "Stopped by callback.") != 0) return 13;
  if (dfSettingKind(dfSettingByName("weight")) != DF_KIND_ON_DEMAND) return 14;

  {
    WweSession session = NULL;
    const char* text = NULL;
    if (wweNew(&session, WWE_VERSION) != WWE_RC_OK) return 15;
    if (wweRun(session) != WWE_RC_NO_TASK) return 16;
    /* The detail text is read before wweClearRC, which sets the session's code back to WWE_RC_OK. */
    if (strcmp(wweErrorDetail(session), "wweRun(): No task model data found.") != 0) return 17;
    if (wweClearRC(session) != WWE_RC_OK || wweRC(session) != WWE_RC_OK) return 18;
    if (wweGetString(session, "accel-info", &text) != WWE_RC_OK || text == NULL) return 19;
    wweRelease(session);
    if (strcmp(wweRCMessage(WWE_RC_END_OF_INPUT), "End-of-stream reached.") != 0) return 20;
  }
  return 0;
}
