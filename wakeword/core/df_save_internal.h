#pragma once
// The text formats of dfSave (not public API).

#include "wakeword/core/wwe_dataflow.h"

namespace wwe::df {

// Format 2: the Graphviz dot picture of the element's tree.
int saveDot(DataFlow* e, ByteStream* out);
// Format 9: C source registering only the element types the tree uses, then creating a
// session.
int saveSubset(DataFlow* e, ByteStream* out);

}  // namespace wwe::df
