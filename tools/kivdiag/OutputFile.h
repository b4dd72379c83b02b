#ifndef KIVDIAG_OUTPUTFILE_H
#define KIVDIAG_OUTPUTFILE_H

#include <string>

namespace kivdiag {

// Writes text to path through a temporary file in the same directory, renamed over path once it
// is complete, so path holds either its old contents or all of text, never a part. On failure
// removes the temporary file, leaves path as it was, and returns false with the reason in error.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace kivdiag

#endif  // KIVDIAG_OUTPUTFILE_H
