#ifndef WWE_ADAPT_UPGRADE_H
#define WWE_ADAPT_UPGRADE_H
/*
 * Stored adaptation objects of older versions and their one-step upgrades: task data
 * ("adapt/taskDataTrig1" .. 10 to 11), feature configurations ("adapt/adaptFeatureObC1" .. 4
 * to 5) and user objects ("adapt/adaptUser1" .. 5 to 6), with the frees of user objects.
 *
 * Older task data and feature configurations have no C structures: their definitions are
 * derived, when the layer registers its definitions, from the current ones by the changes each
 * version made, and their records are read and written through those definitions only.
 * Every step leaves its input unchanged and returns a new record of the next version that the
 * caller frees through that version's definition (Cntr_Free, memFree), or NULL with the reason
 * in the adaptation object (printed when there is none).
 * Plain C with C linkage.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the derived definitions (done by wweAdaptInstall); 0, or 1 on failure. */
int adaptStoredVersionsInstall(void);

/* For a derived definition, the field of the current version that field `field` carries;
 * -1 for a field the current version does not have, a field number out of range or a name
 * that is not derived. Writers of old records use it. */
int adaptStoredFieldOrigin(const char* name, uint32_t field);

/* Task data of version N to N + 1. 1 to 2 refuses an enrollment parameter list of more than
 * 22 entries; 10 to 11 refuses data holding a PCA model or continuous-adaptation data. */
void* Adapt_taskDataConvert1to2(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert2to3(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert3to4(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert4to5(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert5to6(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert6to7(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert7to8(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert8to9(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert9to10(AdaptObject* adapt, const void* taskData);
void* Adapt_taskDataConvert10to11(AdaptObject* adapt, const void* taskData);

/* A feature configuration of version `fromVersion` (1-4) to the next, into *out: 0, or
 * ADAPT_ERROR_INTERNAL with a text (a version-1 configuration without an MFCC configuration,
 * whose frame period and sample rate version 2 needs, is refused), ADAPT_ERROR_ARGUMENT for a
 * NULL argument or a version out of range. */
int adaptFeatureObCConvert(AdaptObject* adapt, int fromVersion, const void* config, void** out);

/* User objects of version N to N + 1, each user through triggerUserConvert. */
AdaptUserObject* Adapt_userObjectConvert1to2(AdaptObject* adapt, const AdaptUserObject* users);
AdaptUserObject* Adapt_userObjectConvert2to3(AdaptObject* adapt, const AdaptUserObject* users);
AdaptUserObject* Adapt_userObjectConvert3to4(AdaptObject* adapt, const AdaptUserObject* users);
AdaptUserObject* Adapt_userObjectConvert4to5(AdaptObject* adapt, const AdaptUserObject* users);
AdaptUsers* Adapt_userObjectConvert5to6(AdaptObject* adapt, const AdaptUserObject* users);

/* Free a user object of version 2 .. 5 (6 for Adapt_userObjectDestroy) with its users: 0, or
 * ADAPT_ERROR_ARGUMENT for NULL. */
int Adapt_userObjectDestroy2(AdaptUserObject* users);
int Adapt_userObjectDestroy3(AdaptUserObject* users);
int Adapt_userObjectDestroy4(AdaptUserObject* users);
int Adapt_userObjectDestroy5(AdaptUserObject* users);
int Adapt_userObjectDestroy(AdaptUsers* users);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_UPGRADE_H */
