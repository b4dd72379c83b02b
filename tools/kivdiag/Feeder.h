#ifndef KIVDIAG_FEEDER_H
#define KIVDIAG_FEEDER_H

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "RecordInput.h"

namespace kivdiag {

// Cuts count records into at most `threads` blocks of consecutive indices [first, last), in
// order, whose sizes differ by at most one. No block is empty, so there are fewer blocks than
// threads when there are fewer records; none at all for no records.
std::vector<std::pair<std::size_t, std::size_t>> SplitIntoBlocks(std::size_t count,
                                                                 unsigned int threads);

using RecordSink = std::function<void(const InputRecord&)>;
// Called after every kProgressStep-th record, from the thread that handed it over.
using FeedProgress = std::function<void(std::size_t handedOver, std::size_t total)>;

// Hands every record to sink, each block of SplitIntoBlocks on a thread of its own (on the
// calling thread when there is one block), in the block's order. Returns once every thread has
// finished. If a thread cannot be started, or sink throws, the threads already running are
// joined and the first exception is rethrown.
void FeedRecords(const std::vector<InputRecord>& records, unsigned int threads,
                 const RecordSink& sink, const FeedProgress& progress);

}  // namespace kivdiag

#endif  // KIVDIAG_FEEDER_H
