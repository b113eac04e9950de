#ifndef WWE_ADAPT_GLUE_API_H
#define WWE_ADAPT_GLUE_API_H
/*
 * The adaptation library as the front end's glue reaches it (DfAdaptApi, wwe_adapt_glue.h):
 * object creation, the ten task-data upgrade steps, saved users and their release, and the
 * combined model of named tasks (all their users) seen as the glue's DfAdaptedModel.
 *
 * The combined model's view: format = the output model's model count (so a combination picks
 * the second delay), the first acoustic slot's deep net (a char net converted), the speaker
 * nets, names, search and continuous-adaptation decision as the output model holds them, and
 * the tuning record from the search parameters s0..s6 (defaults of task creation where the
 * list is shorter). IMFCCDD and integer-PMVDR configurations are handed to the bin; every
 * other front end (filter bank, modfeature, float PMVDR) stays as the bin has it.
 * The first task's kind is its recogniser type (DF_ADAPT_TASK_CONTINUOUS for continuous
 * adaptation).
 * Plain C with C linkage.
 */

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/core/glue/wwe_adapt_glue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's record of calls (static; lives as long as the program). */
const DfAdaptApi* adaptGlueApi(void);

/* Installs adaptGlueApi() into the glue; done by wweAdaptElementsInstall. */
void adaptInstallGlue(void);

/* The recogniser type of the first task in the object's list, 0 when there is none. */
int adaptFirstTaskKind(const AdaptObject* adapt);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_GLUE_API_H */
