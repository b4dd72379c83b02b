#ifndef KIV_PLATFORM_PLATFORMWIN32TEST_H
#define KIV_PLATFORM_PLATFORMWIN32TEST_H

#include <cstdint>

// Internal hooks of the Win32 platform layer, for its Windows-only tests. Not part of the
// platform contract; nothing else includes this header.
//
// A missing naming handler is easy to miss: a debugger takes the naming exception before any
// handler, and the threads runtime that std::thread and GoogleTest link installs a handler of its
// own. So the tests look at the library's handler itself.
namespace kiv {
namespace platform {
namespace win32test {

// How many naming exceptions the library's handler has taken and continued in this process.
std::uint32_t namingExceptionsContinued();

// Offers a made-up exception to the library's naming handler, as the system would while that
// handler is registered, from a thread that is not naming itself. True when the handler would
// continue execution, false when it leaves the exception to the next handler.
bool namingHandlerContinues(std::uint32_t code, const std::uintptr_t* arguments,
                            std::uint32_t argumentCount);

}  // namespace win32test
}  // namespace platform
}  // namespace kiv

#endif  // KIV_PLATFORM_PLATFORMWIN32TEST_H
