#ifndef WWE_ADAPT_NNSV_H
#define WWE_ADAPT_NNSV_H
/*
 * Speaker-verification nets of user-defined triggers. A float base net with many speaker
 * outputs (output 0 is the non-speaker class) becomes a net with one output per enrolled
 * user and a last impostor output, trained on the users' enrollment frames and the task's
 * background vectors; each user then gets a two-output int8 copy (own row, impostor row) that
 * scores recordings.
 *
 * Scores are in 1/1024: 1024 all frames for the user, 0 all frames for the impostors.
 * Plain C with C linkage; every code-returning call leaves its text in the object.
 */

#include <stdint.h>

#include "wakeword/adapt/library/wwe_adapt.h"
#include "wakeword/frontend/wwe_train.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The score of a recording with too few decided frames. */
#define NNSV_NO_SCORE (-1024)

/* The frames [*begin, *end) of an enrollment that hold the phrase: the overlap of its energy
 * and phrase spans, narrowed to the first and last frame of the clean set with a phone index
 * above 0. 0, or ADAPT_ERROR_ARGUMENT without statistics or feature sets. */
int getBegAndEndFrame(AdaptObject* adapt, const AdaptTriggerEnrollData* enrollment, uint32_t* begin,
                      uint32_t* end);

/* Turns the base net `net` (in place) into a speaker net for the eligible users of `users`
 * (used, not internal, with enrollments). fraction in [0, 1) scales the epochs down; v - 1 is
 * the trainer's verbosity; method is the SV method (0, 1, 2 and up: how the impostor row and
 * the background are made); threads below 2 train on the calling thread, deterministically.
 * The trainer reports through `progress` with `progressUser`. 0, or 3, 6, 9 or 38; on an
 * error before the last layer is rebuilt the net is unchanged. */
int nnsvEnroll(AdaptObject* adapt, const AdaptParamsNnsv* params, const AdaptTriggerUserList* users, DnnFC* net,
               float fraction, int32_t v, int32_t method, int32_t threads, void* progressUser,
               trainProgressFn progress);

/* The score of frames [first, end) of `frames` (Q12 rows of the net's input size) under a
 * two-class speaker net: frames whose margin (user minus impostor probability) exceeds
 * threshold / 1024 in size are averaged. NNSV_NO_SCORE with fewer than 6 such frames or
 * unusable arguments. */
int16_t nnsvScore(const DnnCC* net, int16_t* const* frames, int32_t first, int32_t end, int32_t threshold);

/* The score of per-frame margins (user minus impostor probability): the mean of the margins
 * whose size exceeds threshold / 1024, mapped from [-1, 1] to [0, 1024] and truncated;
 * NNSV_NO_SCORE with fewer than 6 of them. An int8 net's log floor keeps the impostor
 * probability at 1e-5 or more, so its frames reach 1023 at most. */
int16_t nnsvScoreMargins(const float* margins, int32_t count, int32_t threshold);

/* The two-output int8 net of user u (row u and the impostor row) of a speaker net; NULL with
 * the text in the object when the net or the index is unusable. */
DnnCC* splitNnsv(AdaptObject* adapt, const DnnFC* net, int32_t u);

#ifdef __cplusplus
}
#endif

#endif /* WWE_ADAPT_NNSV_H */
