#ifndef KIVDIAGNOSTICS_ENGINEDEVICES_H
#define KIVDIAGNOSTICS_ENGINEDEVICES_H

#include "kiv/Ablation.h"

namespace KIVDiagnostics {

// The engine's speed devices, each switchable in a build with KIV_ABLATION (kiv/Ablation.h).
enum class EngineDevice {
  TaskChunks,  // add-record tasks carved from per-thread chunks, their store references counted
               // there
  Count
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_ENGINEDEVICES_H
