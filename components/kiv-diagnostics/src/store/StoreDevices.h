#ifndef KIVDIAGNOSTICS_STOREDEVICES_H
#define KIVDIAGNOSTICS_STOREDEVICES_H

#include "kiv/Ablation.h"

namespace KIVDiagnostics {

// The store's speed devices, each switchable in a build with KIV_ABLATION (kiv/Ablation.h).
enum class StoreDevice {
  EscapeSimd,  // the HTML escaper's SSE2 passes
  RowsReused,  // a page that follows the last one copies its unchanged rows from it
  NameIndex,   // a record's entry is found by the hash of its name, not a walk of the tree
  Count
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_STOREDEVICES_H
