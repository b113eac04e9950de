#pragma once
// The container definitions of the feature configurations (installed with the layer's own).

#include <cstddef>

#include "wakeword/core/wwe_cntr.h"

namespace wwe::features {

const Cntr_Def* featureDefinitions(size_t* count);
// The cepstral kinds (IMFCCDD, PMVDR) and the denoiser.
const Cntr_Def* featureKindDefinitions(size_t* count);

}  // namespace wwe::features
