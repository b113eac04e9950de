/* The adaptation headers compile as strict C99 and their calls link from C. */
#include <stddef.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/adapt/library/wwe_adapt_audio.h"
#include "wakeword/adapt/trig/wwe_adapt_enroll.h"
#include "wakeword/adapt/trig/wwe_adapt_model.h"
#include "wakeword/adapt/recog/wwe_adapt_features.h"
#include "wakeword/adapt/recog/wwe_adapt_phonerec.h"
#include "wakeword/adapt/recog/wwe_adapt_recognise.h"
#include "wakeword/adapt/recog/wwe_adapt_seglist.h"
#include "wakeword/adapt/library/wwe_adapt_records.h"
#include "wakeword/adapt/library/wwe_adapt_upgrade.h"
#include "wakeword/adapt/library/wwe_adapt_clock.h"
#include "wakeword/adapt/trig/wwe_adapt_users.h"
#include "wakeword/adapt/trig/wwe_adapt_task.h"
#include "wakeword/adapt/model/wwe_adapt_noise_index.h"
#include "wakeword/adapt/model/wwe_adapt_netadapt.h"
#include "wakeword/adapt/model/wwe_adapt_background.h"
#include "wakeword/adapt/library/wwe_adapt_api.h"

/* Calls the adaptation functions with null, unknown or empty input and counts the answers that
   differ from the expected ones, so 0 means full agreement. One object, created first and
   destroyed last, serves the calls that need one. Each statement adds at most 1, even where it
   joins two conditions. */
int adaptCApiCheck(void);

int adaptCApiCheck(void) {
  AdaptObject* adapt = NULL;
  float value = 0.0f;
  uint32_t state = 0;
  int failures = 0;
  /* Returns at once because the next line already dereferences the object. */
  if (Adapt_create(&adapt) != 0) return 1;
  adapt->verbosity = 0;
  failures += Adapt_taskCreate(adapt, ADAPT_TASK_TRIG, "c", NULL) != ADAPT_ERROR_ARGUMENT;
  failures += Adapt_taskGet(adapt, "c", 2, &value) != ADAPT_ERROR_NOT_FOUND;
  failures += sharedDataCRC(adapt, 9, &value) != 0;
  failures += Adapt_taskDataConvert10to11(adapt, NULL) != NULL;
  /* One Park-Miller step from 1 gives 16807 * 1 mod 2147483647 = 16807. The || guarantees that
     state is read after the call has run. */
  failures += parkMillerSequence(NULL, 0, 1, 1, &state) != 0 || state != 16807u;
  failures += createRecog(NULL, NULL) != NULL;
  failures += Adapt_modelDestroy(NULL) != 0;
  failures += adaptModelFree(adapt, NULL) != 0;
  failures += phonerecNew(NULL, NULL, 0.0f) != NULL;
  failures += seglistFromResult(NULL) != NULL;
  /* The second call runs only if the first returned 0xffff. */
  failures += resolveModel(0xffff, NULL) != 0xffff || backgroundDataCopy(NULL) != NULL;
  failures += adaptClockStamp(7) != 7;
  failures += triggerUserConvert5to6(adapt, NULL) != NULL;
  failures += removeTriggerEnrollment(adapt, NULL, ADAPT_ENROLL_ALL) != ADAPT_ERROR_ARGUMENT;
  {
    /* Starts at -1 so that the users != 0 test below proves the failing call still stored a zero. */
    int32_t users = -1;
    char** names = NULL;
    uint16_t* counts = NULL;
    AdaptUsers* saved = NULL;
    failures += Adapt_userAdd(adapt, "c", "u") != ADAPT_ERROR_NOT_FOUND;
    failures += Adapt_userInfo(adapt, "c", &users, &names, &counts) != ADAPT_ERROR_NOT_FOUND || users != 0;
    failures += Adapt_userSaveIntoObject(adapt, "c", NULL, &saved) != ADAPT_ERROR_NOT_FOUND || saved != NULL;
    /* Same unknown task as above, yet the id -1 decides which error is expected. */
    failures += Adapt_enrollmentRemove(adapt, "c", "u", -1) != ADAPT_ERROR_ENROLLMENT_ID;
    failures += adaptEnrollmentInfoFree(NULL) != 0 || adaptCheckResultFree(adapt, NULL) != 0;
  }
  failures += Adapt_destroy(adapt) != 0;
  return failures;
}
