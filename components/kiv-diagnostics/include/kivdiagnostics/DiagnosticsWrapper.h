#ifndef KIVDIAGNOSTICS_DIAGNOSTICSWRAPPER_H
#define KIVDIAGNOSTICS_DIAGNOSTICSWRAPPER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivdiagnostics/Export.h"
#include "kivdiagnostics/Version.h"

namespace KIVDiagnostics {

// Severity of a record. Values outside the three are stored unchanged and shown like Info.
enum RecordType : int { Info = 0, Warning = 1, Error = 2 };

// The section a record belongs to; the value is its place on the page.
enum SectionID : int {
  Discovery = 0,
  Zarvi = 1,
  YEL = 2,
  TQNSummary = 3,
  TQNConfiguration = 4,
  Voicemail = 5,
  CertificateValidation = 6,
  ActiveDirectory = 7,
  Meetings = 8,
  Proxy = 9,
  DNSRecords = 10,
  PresenceServer = 11
};

constexpr int SectionCount = 12;

// The argument of GetDiagnosticsHTML; the library gives none of its values a meaning.
enum DiagnosticsType : int { DiagnosticsTypeDefault = 0 };

// The bits of the format argument. Other bits are stored and ignored.
enum ValueFormat : unsigned int {
  List = 1,  // the value holds items separated by ';'
  Link = 2,  // every item is written as a hyperlink
  Form = 4   // the value is a post form's action; List and Link are then ignored
};

// One stored record, without its name (the name is its key in the section map). The texts are
// HTML already: escaped, and the value rendered by its format bits. A stored record is never
// modified, so any thread may read it without a lock.
class Record {
 public:
  Record(RecordType recordType, const std::string& recordValue, unsigned int recordFormat,
         const std::string& recordTask, const std::string& recordCred)
      : type(recordType),
        value(recordValue),
        format(recordFormat),
        task(recordTask),
        cred(recordCred) {}

  RecordType type;
  std::string value;
  unsigned int format;
  std::string task;
  std::string cred;
};

// The records of one section, keyed by escaped name, in byte order.
using SectionMap = std::map<std::string, std::shared_ptr<Record>>;

// The library's interface. Every function may be called from any thread once Initialise has
// returned; before it, every call does nothing and returns an empty result. Nothing is caught
// here: a call that runs out of memory leaves as std::bad_alloc, and then has changed nothing
// (an Initialise that throws leaves the library not initialised; a later one starts it).
//
// Loading and unloading: once loaded the library stays loaded for the rest of the process (on
// Linux it is linked -z nodelete; on Windows it pins itself when first called), as its worker
// runs the library's code. dlclose or FreeLibrary returns normally and changes nothing; a later
// load finds the same library, still initialised, with its records. The library destroys
// nothing at exit: a thread may go on calling while the process exits, and an atexit handler may
// read the page.
//
// fork: in the child of a fork the library starts not initialised, whatever the parent did:
// every call does nothing and returns at once, and an Initialise in the child starts a new
// engine of the child's own. The parent's engine and records stay with the parent.
class DiagnosticsWrapper {
 public:
  // Queues the record for the background worker and returns without waiting for the store.
  // A record with a section outside 0 to 11, an empty name or an empty value is dropped there.
  KIVDIAG_API static void AddRecord(RecordType type, SectionID section, const std::string& name,
                                    const std::string& value, unsigned int format,
                                    const std::string& task, const std::string& cred);

  // The twelve section maps as they stand, in SectionID order, while a record was stored since
  // the last page was built. An empty vector before Initialise, and once GetDiagnosticsHTML has
  // built a page with nothing stored since: read the data before the page. Reset changes neither
  // case: after it, twelve empty maps if a record had been stored since the last page, an empty
  // vector otherwise, until the next record is stored.
  KIVDIAG_API static std::vector<std::shared_ptr<std::map<std::string, std::shared_ptr<Record>>>>
  GetDiagnosticsData();

  // The page, rebuilt when a record was stored since the last build and cached until the next.
  // Never waits: while the worker is storing a record it returns the previous page. The
  // argument is not read. An empty string before Initialise. Reset empties the cached page:
  // after it, a page with no sections if a record had been stored since the last page, an
  // empty string otherwise, until the next record is stored. Building the page makes
  // GetDiagnosticsData empty (above).
  KIVDIAG_API static std::string GetDiagnosticsHTML(DiagnosticsType type);

  // Starts the worker and creates the empty store; later calls do nothing. Safe to call from
  // several threads at once. Throws std::bad_alloc, or std::system_error when the worker thread
  // cannot start; the library then stays not initialised.
  KIVDIAG_API static void Initialise();

  // Empties the store and the cached page on the caller's thread; records still queued are
  // stored after it. What the two read calls return afterwards: see them.
  KIVDIAG_API static void Reset();
};

// Waits until every record queued before this call has been handled by the worker (stored or
// dropped), or until timeoutMs passed. Returns true when they have; true at once before
// Initialise, as nothing is queued then. Not one of the five calls of DiagnosticsWrapper: tools
// and tests use it to read the store without guessing how long the worker needs.
KIVDIAG_API bool WaitForPendingRecords(unsigned int timeoutMs);

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICSWRAPPER_H
