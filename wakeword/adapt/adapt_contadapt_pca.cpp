// The PCA speaker-model work continuous adaptation uses, as the library provides it.

#include "wakeword/adapt/adapt_contadapt_internal.h"

namespace ca {

// Filled in once the PCA speaker models are part of the library.
const CaPcaOps kLibraryPcaOps{};

}  // namespace ca
