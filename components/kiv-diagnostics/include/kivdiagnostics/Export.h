#ifndef KIVDIAGNOSTICS_EXPORT_H
#define KIVDIAGNOSTICS_EXPORT_H

// KIVDIAG_API marks what the diagnostics library exports. The library's own build defines
// KIVDIAG_BUILDING; everyone else imports.
#if defined(_WIN32)
#if defined(KIVDIAG_BUILDING)
#define KIVDIAG_API __declspec(dllexport)
#else
#define KIVDIAG_API __declspec(dllimport)
#endif
#else
#define KIVDIAG_API __attribute__((visibility("default")))
#endif

#endif  // KIVDIAGNOSTICS_EXPORT_H
