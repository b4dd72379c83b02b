#ifndef KIVDIAG_SAMPLERECORDS_H
#define KIVDIAG_SAMPLERECORDS_H

#include <vector>

#include "RecordInput.h"

namespace kivdiag {

// The built-in sample as JSON Lines: records such as a client writes while it finds and reaches
// its services, covering every section, every type and every format (a List, a Link, a List of
// Links, a Form with task and cred). Host names and addresses are documentation ones.
const char* SampleJsonLines();

// The sample parsed into records, in its line order.
std::vector<InputRecord> SampleRecords();

}  // namespace kivdiag

#endif  // KIVDIAG_SAMPLERECORDS_H
