#pragma once
// Internals of the PCA speaker models shared by their sources and tests.

#include <cstdint>

#include "wakeword/adapt/library/wwe_adapt_pca.h"

struct Cntr_Def;

namespace wwe_adapt_pca {

// The registered definition "adapt/adaptPcaUser1" (registering the layer's first), or NULL.
const Cntr_Def* pcaUserDefinition();

// Recomputes the rotated mean and SD (means[1], deviations[1], dimension of the training
// vectors) over the user's training vectors: mean = sum / n, SD = 4096 sqrt((sum of squares /
// 2^24 - (sum / 2^12)^2 / n) / n) (radicand clamped at 0; 32767 when the root passes
// 7.999756); 0 and 4096 when there are none. 0, or 3 when the vectors differ in dimension.
int pcaRotatedStats(AdaptObject* adapt, AdaptPcaUser* user, uint32_t dimension);

// The score (0 .. 1024) of `user`'s net on z (F values: a projected vector minus the user's
// rotated mean), with its first and last outputs.
int netScore(AdaptObject* adapt, const AdaptPcaUser& user, uint32_t F, const int16_t* z, int32_t* first, int32_t* last,
             int32_t* score);

// Frees the user's net: it must be trained again (net state reset).
void dropNet(AdaptPcaUser* user);

// Sets `vector` to a copy of `count` values (its old values freed).
void setFeatVec(AdaptPcaFeatVec* vector, const int16_t* values, uint32_t count);

}  // namespace wwe_adapt_pca
