#ifndef WWE_ADAPT_USERS_H
#define WWE_ADAPT_USERS_H
/*
 * Users of a trigger task: adding, finding, renaming, removing, saving and loading the users
 * of a task's user list, and the one-step upgrades of stored users from older versions.
 *
 * A slot whose used value is 0 is free and is reused before the list grows. Names are NUL-
 * terminated texts, stored with the NUL counted in their length. A task that recognises a
 * user-defined phrase (UDT) compiles the user's name into a word search, so its user names
 * must be plain grammar words (grammarIsPlainWord: no whitespace, none of the grammar's
 * reserved characters, valid UTF-8, at most 255 bytes); other tasks accept any name.
 * Every operation returns 0 or an ADAPT_ERROR_* code and leaves its text in the object.
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ADAPT_ERROR_ARGUMENT_VALUE = 2, /* an empty or overlong user name */
  ADAPT_ERROR_USER_INDEX = 9,     /* slot index out of range */
  ADAPT_ERROR_USER_UNKNOWN = 12,  /* the user to rename does not exist */
  ADAPT_ERROR_USER_NAME = 35      /* a name a UDT task cannot use */
};

/* Adds a user named `name` with the given used value (1, or 2 for a task with continuous
 * adaptation) and internal flag into the first free slot (or a new one); its index into
 * *index. The task gives its CRC, its continuous adaptation and whether it is UDT. */
int triggerUserAdd(AdaptObject* adapt, const AdaptTask* task, AdaptTriggerUserList* list, const char* name,
                   uint16_t used, uint16_t internal, int32_t* index);
/* The index of the used slot named `name`, or -1 and ADAPT_ERROR_NOT_FOUND ("user not found"
 * recorded only with `report`). */
int triggerUserFind(AdaptObject* adapt, const AdaptTriggerUserList* list, const char* name, int report,
                    int32_t* index);
/* Renames a user, in its record and in its PCA speaker data; its index into *index. */
int triggerUserRename(AdaptObject* adapt, const AdaptTask* task, AdaptTriggerUserList* list, const char* oldName,
                      const char* newName, int32_t* index);
/* Removes the named user (NULL: every user). When no user is left the slot array is freed. */
int triggerUserRemove(AdaptObject* adapt, AdaptTriggerUserList* list, const char* name);
/* Frees everything slot `index` holds and marks it free; a negative index or an empty list
 * does nothing. */
int triggerUserRemoveFromList(AdaptObject* adapt, AdaptTriggerUserList* list, int32_t index);
/* Appends deep copies of the named user (NULL: every used slot) to `out`. */
int triggerUserSave(AdaptObject* adapt, const AdaptTriggerUserList* list, const char* name, AdaptUsers* out);
/* Adds copies of the stored users to the task's one user list. Each must carry the task's CRC:
 * the first that does not stops the load with ADAPT_ERROR_INPUT, the users before it stay. */
int triggerUserLoad(AdaptObject* adapt, AdaptTask* task, const AdaptUsers* stored);

/* ---------------------------------------------------------------------------------- */
/* Older stored versions                                                              */
/* ---------------------------------------------------------------------------------- */

struct SearchModelC15;
struct SearchModel;

/* "adapt/adaptTriggerEnrollInternalStats1": as version 2 without the processed length, the
 * saved audio and the chop; field 5 is not carried over. */
typedef struct AdaptTriggerEnrollStats1 {
  int32_t totalScore;             /* 0: 4 */
  int32_t durScore;               /* 1: 4 */
  int32_t score;                  /* 2: 4 */
  int32_t time;                   /* 3: 4 */
  int32_t checksum;               /* 4: 4 */
  uint32_t value5;                /* 5: 4 */
  uint32_t phraseBegin;           /* 6: 4 */
  uint32_t phraseEnd;             /* 7: 4 */
  uint32_t keptFrames;            /* 8: 4 */
  uint32_t energyBegin;           /* 9: 4 */
  uint32_t energyEnd;             /* 10: 4 */
  uint32_t clipping[3];           /* 11-13: 4 each */
  uint16_t pronunciationLength;   /* 14: 2 */
  char* pronunciation;            /* 15: 1, count 14 */
  uint16_t bestPronunciationLength; /* 16: 2 */
  char* bestPronunciation;        /* 17: 1, count 16 */
  uint32_t phoneSegCount;         /* 18: 4 */
  AdaptSeg* phoneSegs;            /* 19: 12, count 18 */
  uint32_t stateSegCount;         /* 20: 4 */
  AdaptSeg* stateSegs;            /* 21: 12, count 20 */
  uint16_t flags;                 /* 22: 2 */
} AdaptTriggerEnrollStats1;

/* "adapt/adaptTriggerEnrollInternalData1". */
typedef struct AdaptTriggerEnrollData1 {
  int32_t id;                     /* 0: 4 */
  uint16_t value1;                /* 1: 2 */
  uint32_t featureSetCount;       /* 2: 4 */
  AdaptTriggerFeat* featureSets;  /* 3: 12, count 2 */
  uint16_t statsCount;            /* 4: 2 */
  AdaptTriggerEnrollStats1* stats; /* 5: 12, count 4 */
} AdaptTriggerEnrollData1;

/* "adapt/adaptPcaSpeaker1": the PCA speaker record of version-5 users. Nothing of it is
 * carried into version 6; a version-5 user reads its records as one byte each. */
typedef struct AdaptPcaSpeaker1 {
  uint8_t unused;
} AdaptPcaSpeaker1;

/* Fields 0-10 of every user version. */
#define ADAPT_TRIGGER_USER_HEAD(EnrollType)                                  \
  uint16_t used;                  /* 0: 2 */                                 \
  uint16_t nameLength;            /* 1: 2 */                                 \
  char* name;                     /* 2: 1, count 1 */                        \
  uint16_t internal;              /* 3: 2 */                                 \
  uint32_t taskCrc;               /* 4: 4 */                                 \
  uint32_t enrollmentCount;       /* 5: 4 */                                 \
  EnrollType* enrollments;        /* 6: 12, count 5 */                       \
  uint16_t acousticModelCount;    /* 7: 2 */                                 \
  AdaptAcousticModel* acousticModels; /* 8: 12, count 7 */                   \
  uint16_t nnsvCount;             /* 9: 2 */                                 \
  struct DnnCC* nnsv;             /* 10: 12 "dnn/cC", count 9 */

/* The fields after the search: names, kept lists, added pronunciations, segment searches. */
#define ADAPT_TRIGGER_USER_TAIL                                              \
  uint16_t namesCount;                                                       \
  struct Names* names;                                                       \
  uint16_t keptCount;                                                        \
  uint32_t* kept32;                                                          \
  uint16_t* kept16;                                                          \
  uint16_t pronunciationCount;                                               \
  AdaptCharString* pronunciations;                                           \
  uint16_t segSearchCount;                                                   \
  struct AdaptTriggerSegSearch* segSearches;

/* "adapt/adaptTriggerUser1" (enrollments of version 1) and "adapt/adaptTriggerUser2"
 * (version 2): 22 fields, the search as "usearch/searchfC15" (fields 11-12). */
typedef struct AdaptTriggerUser1 {
  ADAPT_TRIGGER_USER_HEAD(AdaptTriggerEnrollData1)
  uint16_t searchCount;
  struct SearchModelC15* search;
  ADAPT_TRIGGER_USER_TAIL
} AdaptTriggerUser1;
typedef struct AdaptTriggerUser2 {
  ADAPT_TRIGGER_USER_HEAD(AdaptTriggerEnrollData)
  uint16_t searchCount;
  struct SearchModelC15* search;
  ADAPT_TRIGGER_USER_TAIL
} AdaptTriggerUser2;

/* "adapt/adaptTriggerUser3": 24 fields, the discriminative net before the search. */
typedef struct AdaptTriggerUser3 {
  ADAPT_TRIGGER_USER_HEAD(AdaptTriggerEnrollData)
  uint16_t discrCount;
  AdaptDiscrObC* discr;
  uint16_t searchCount;
  struct SearchModelC15* search;
  ADAPT_TRIGGER_USER_TAIL
} AdaptTriggerUser3;

/* "adapt/adaptTriggerUser4": as version 3 with the search as "usearch/searchfC16". */
typedef struct AdaptTriggerUser4 {
  ADAPT_TRIGGER_USER_HEAD(AdaptTriggerEnrollData)
  uint16_t discrCount;
  AdaptDiscrObC* discr;
  uint16_t searchCount;
  struct SearchModel* search;
  ADAPT_TRIGGER_USER_TAIL
} AdaptTriggerUser4;

/* "adapt/adaptTriggerUser5": 26 fields, PCA speaker records at the end. */
typedef struct AdaptTriggerUser5 {
  ADAPT_TRIGGER_USER_HEAD(AdaptTriggerEnrollData)
  uint16_t discrCount;
  AdaptDiscrObC* discr;
  uint16_t searchCount;
  struct SearchModel* search;
  ADAPT_TRIGGER_USER_TAIL
  uint16_t pcaSpeakerCount;
  AdaptPcaSpeaker1* pcaSpeakers;
} AdaptTriggerUser5;

/* "adapt/adaptUser1" .. "adapt/adaptUser5": a stored user object of an older version; the
 * users are records of the matching "adapt/adaptTriggerUser" version. */
typedef struct AdaptUserObject {
  uint16_t count;                 /* 0: 2 */
  void* users;                    /* 1: 12, count 0 */
} AdaptUserObject;

/* Registers the definitions of the older versions ("adapt/adaptTriggerUser1" .. 5, the
 * enrollment records of version 1, "adapt/adaptPcaSpeaker1" and "adapt/adaptUser1" .. 5,
 * {u16 count, users}); 0, or 1 on failure. */
int adaptUserVersionsInstall(void);

/* One-step upgrades of a stored user: a new record of the next version that the caller frees
 * through its definition, or NULL with the reason in the object. The input is not changed. */
AdaptTriggerUser2* triggerUserConvert1to2(AdaptObject* adapt, const AdaptTriggerUser1* user);
AdaptTriggerUser3* triggerUserConvert2to3(AdaptObject* adapt, const AdaptTriggerUser2* user);
AdaptTriggerUser4* triggerUserConvert3to4(AdaptObject* adapt, const AdaptTriggerUser3* user);
AdaptTriggerUser5* triggerUserConvert4to5(AdaptObject* adapt, const AdaptTriggerUser4* user);
AdaptTriggerUser* triggerUserConvert5to6(AdaptObject* adapt, const AdaptTriggerUser5* user);

/* Upgrades of stored enrollments, used by the user upgrade from version 1. */
AdaptTriggerEnrollStats* enrollStatsConvert1to2(AdaptObject* adapt, const AdaptTriggerEnrollStats1* stats);
AdaptTriggerEnrollData* enrollDataConvert1to2(AdaptObject* adapt, const AdaptTriggerEnrollData1* data);

#ifdef __cplusplus
}
#endif

#endif
