#ifndef KIVDIAGNOSTICS_ENGINEDEVICES_H
#define KIVDIAGNOSTICS_ENGINEDEVICES_H

#include "kiv/Ablation.h"

namespace KIVDiagnostics {

// The engine's speed devices, each switchable in a build with KIV_ABLATION (kiv/Ablation.h).
enum class EngineDevice {
  BlockReturn,  // finished add-record tasks' blocks go back through lock-free rings
  Count
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_ENGINEDEVICES_H
