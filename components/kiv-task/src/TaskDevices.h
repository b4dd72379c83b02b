#ifndef KIV_TASKDEVICES_H
#define KIV_TASKDEVICES_H

#include "kiv/Ablation.h"

namespace kiv {

// The speed devices of the pool and its platform layer, each switchable in a build with
// KIV_ABLATION (kiv/Ablation.h).
enum class TaskDevice {
  Watch,          // a one-thread pool's thread watches its inbox 50 us before it sleeps
  AdaptiveLock,   // the platform's critical section spins briefly before it sleeps (read when a
                  // critical section is made)
  TypeNameCache,  // a task's readable type name is worked out once per type
  RunPrefetch,    // taking a task from a queue fetches the next one
  Count
};

}  // namespace kiv

#endif  // KIV_TASKDEVICES_H
