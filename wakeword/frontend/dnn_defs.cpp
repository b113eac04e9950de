// The container definitions of the net structures and the layer's install call.

#include <cstddef>
#include <mutex>

#include "wakeword/core/wwe.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"
#include "wakeword/frontend/elements/registrations.h"
#include "wakeword/frontend/features/feature_defs.h"
#include "wakeword/frontend/frontend_install.h"
#include "wakeword/frontend/wwe_dnn.h"
#include "wakeword/frontend/wwe_fcontext.h"

namespace {

using namespace wwe_cntr_fields;

// Describes the net and frame-context structures to the container layer and installs those
// descriptions together with the feature definitions and the elements. Each table lists fields by
// type code and offset, and the last number of an array entry is the zero-based position, in the
// same table, of the field that holds its length. wweFrontendInstall is the outer call: it runs
// installDefinitions first and registers elements only if that succeeded. Both keep their result
// behind a once flag, so later calls get the first answer again.
const Cntr_Field kDnnSC[] = {
    fixed(CNTR_U16, offsetof(DnnSC, layerCount)),
    fixed(CNTR_U16, offsetof(DnnSC, scaleCount)),
    fixed(CNTR_U32, offsetof(DnnSC, weightCount)),
    array(CNTR_U16_ARRAY, offsetof(DnnSC, sizes), 0),
    array(CNTR_U8_ARRAY, offsetof(DnnSC, kinds), 0),
    array(CNTR_U16_ARRAY, offsetof(DnnSC, scales), 1),
    array(CNTR_U16_ARRAY, offsetof(DnnSC, weights), 2),
};

// Float weights have no scales, so the weight count moves up to position 1 and the weights entry
// refers to that.
const Cntr_Field kDnnFC[] = {
    fixed(CNTR_U16, offsetof(DnnFC, layerCount)),
    fixed(CNTR_U32, offsetof(DnnFC, weightCount)),
    array(CNTR_U16_ARRAY, offsetof(DnnFC, sizes), 0),
    array(CNTR_U8_ARRAY, offsetof(DnnFC, kinds), 0),
    array(CNTR_F32_ARRAY, offsetof(DnnFC, weights), 1),
};

// The counts follow the arrays: each is packed right before the first array that uses it.
const Cntr_Field kDnnAlignedC[] = {
    array(CNTR_U16_ARRAY, offsetof(DnnAlignedC, sizes), 6),
    array(CNTR_U16_ARRAY, offsetof(DnnAlignedC, paddedSizes), 6),
    array(CNTR_U8_ARRAY, offsetof(DnnAlignedC, kinds), 6),
    array(CNTR_U16_ARRAY, offsetof(DnnAlignedC, scales), 7),
    array(CNTR_U8_ARRAY, offsetof(DnnAlignedC, weights), 5),
    fixed(CNTR_U32, offsetof(DnnAlignedC, weightBytes)),
    fixed(CNTR_U16, offsetof(DnnAlignedC, layerCount)),
    fixed(CNTR_U16, offsetof(DnnAlignedC, scaleCount)),
    fixed(CNTR_U16, offsetof(DnnAlignedC, alignment)),
};

// The weights entry is counted in bytes, not in weights, because this form packs two values into a
// byte. Position 0 serves three arrays, which must all have layerCount entries.
const Cntr_Field kDnnNC2[] = {
    fixed(CNTR_U16, offsetof(DnnNC2, layerCount)),
    fixed(CNTR_U16, offsetof(DnnNC2, scaleCount)),
    fixed(CNTR_U32, offsetof(DnnNC2, weightBytes)),
    array(CNTR_U16_ARRAY, offsetof(DnnNC2, sizes), 0),
    array(CNTR_U16_ARRAY, offsetof(DnnNC2, rowBytes), 0),
    array(CNTR_U8_ARRAY, offsetof(DnnNC2, kinds), 0),
    array(CNTR_U16_ARRAY, offsetof(DnnNC2, scales), 1),
    array(CNTR_U8_ARRAY, offsetof(DnnNC2, weights), 2),
};

// The three sizes sit inside the structure and take up one position, so tableSize is position 1.
// Both tables share that count. Inserting a field above the arrays means renumbering their last
// arguments.
const Cntr_Field kCnnC[] = {
    fixed(CNTR_U16, offsetof(CnnC, sizes), 3),
    fixed(CNTR_U16, offsetof(CnnC, tableSize)),
    fixed(CNTR_U16, offsetof(CnnC, scaleCount)),
    fixed(CNTR_U32, offsetof(CnnC, weightCount)),
    array(CNTR_U16_ARRAY, offsetof(CnnC, sigmoid), 1),
    array(CNTR_U16_ARRAY, offsetof(CnnC, logSigmoid), 1),
    array(CNTR_U16_ARRAY, offsetof(CnnC, scales), 2),
    array(CNTR_U8_ARRAY, offsetof(CnnC, weights), 3),
};

const Cntr_Field kFcontextPipe[] = {
    fixed(CNTR_U32, offsetof(FcontextPipe, type)),
    fixed(CNTR_U32, offsetof(FcontextPipe, dimOut)),
    fixed(CNTR_U32, offsetof(FcontextPipe, framesOut)),
    fixed(CNTR_U64, offsetof(FcontextPipe, mask)),
};

// The blocks are described by the name "fcontext/pipe", which must stay equal to the name given in
// kDefs; position 4 is blockCount.
const Cntr_Field kFcontextDef[] = {
    fixed(CNTR_U32, offsetof(FcontextDef, frameDim)),
    fixed(CNTR_U32, offsetof(FcontextDef, left)),
    fixed(CNTR_U32, offsetof(FcontextDef, right)),
    fixed(CNTR_U32, offsetof(FcontextDef, capacity)),
    fixed(CNTR_U32, offsetof(FcontextDef, blockCount)),
    structArray(offsetof(FcontextDef, blocks), 4, sizeof(FcontextPipe), "fcontext/pipe"),
};

// Names are lookup keys: dfSetAlignedDnnConfig finds its definition by the text "dnn/cAlignedC",
// so a rename here has to be made there too.
const Cntr_Def kDefs[] = {
    WWE_CNTR_DEF("dnn/sC", DnnSC, kDnnSC),
    WWE_CNTR_DEF("dnn/fC", DnnFC, kDnnFC),
    WWE_CNTR_DEF("dnn/cAlignedC", DnnAlignedC, kDnnAlignedC),
    WWE_CNTR_DEF("dnn/nC2", DnnNC2, kDnnNC2),
    WWE_CNTR_DEF("nn/cnnC", CnnC, kCnnC),
    WWE_CNTR_DEF("fcontext/def", FcontextDef, kFcontextDef),
    WWE_CNTR_DEF("fcontext/pipe", FcontextPipe, kFcontextPipe),
};


}  // namespace

namespace wwe::frontend {

// A failure is remembered and not retried, because the once flag is used up by the first call that
// completes.
int installDefinitions() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = Cntr_AddDefs(nullptr, kDefs, sizeof(kDefs) / sizeof(kDefs[0])) == 0 ? 0 : 1;
    size_t featureCount = 0;
    const Cntr_Def* features = wwe::features::featureDefinitions(&featureCount);
    if (result == 0 && Cntr_AddDefs(nullptr, features, featureCount) != 0) result = 1;
    // featureCount is reused for the second list, so this call has to come after the first list
    // has been added.
    const Cntr_Def* kinds = wwe::features::featureKindDefinitions(&featureCount);
    if (result == 0 && Cntr_AddDefs(nullptr, kinds, featureCount) != 0) result = 1;
  });
  return result;
}

}  // namespace wwe::frontend

extern "C" int wweFrontendInstall(void) {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = wwe::frontend::installDefinitions();
    wweSetAccelerationText(simdAccelerationText);
    // The acceleration text is set whatever the definitions returned, but elements are registered
    // only once the definitions are in place.
    if (result == 0) result = wwe::element::addRegistrations() == 0 ? 0 : 1;
  });
  return result;
}
