#ifndef KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
#define KIVDIAGNOSTICS_DIAGNOSTICSDATA_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/AnnotatedMutex.h"
#include "kiv/ThreadAnnotations.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// The page's style sheet and the two row backgrounds (each with its closing ';', as they are
// written straight into a style attribute).
extern const std::string_view StyleSheet;
extern const std::string_view EvenRowColour;
extern const std::string_view OddRowColour;

// The title of a section on the page; "Unknown" for a value outside 0 to 11.
std::string_view SectionTitle(int section);

// The style of a value cell by severity, ending with the '"' that closes the style attribute.
// Values other than Warning and Error are shown like Info.
std::string_view TypeStyle(RecordType type);

// The record store: twelve section maps of page-ready records, the page as last built, and a
// flag telling whether anything was stored since.
//
// AddRecord is called by one worker thread; Reset, GetData and GetHTML by any thread, also
// several at once. dataMutex guards the maps and every write of `changed`; GetHTML only tries it,
// so a host thread never waits for the worker. The cached page is an immutable string swapped as
// a whole under pageGuard, a guard held only for a pointer copy or swap.
class DiagnosticsData {
 public:
  DiagnosticsData();
  ~DiagnosticsData();
  DiagnosticsData(const DiagnosticsData&) = delete;
  DiagnosticsData& operator=(const DiagnosticsData&) = delete;

  // Escapes and renders the record and stores it in its section under the escaped name,
  // replacing a record of the same name. Drops it without a trace when the section is outside
  // 0 to 11 or the name or the value is empty. Waits for dataMutex.
  void AddRecord(RecordType type, SectionID section, const std::string& name,
                 const std::string& value, unsigned int format, const std::string& task,
                 const std::string& cred) KIV_EXCLUDES(dataMutex);
  // The same for texts the caller keeps elsewhere (the add-record task keeps its four texts in
  // its own allocation).
  void AddRecordTexts(RecordType type, SectionID section, std::string_view name,
                      std::string_view value, unsigned int format, std::string_view task,
                      std::string_view cred) KIV_EXCLUDES(dataMutex);

  // Empties the twelve maps and the cached page; leaves `changed` as it was. Waits for dataMutex.
  void Reset() KIV_EXCLUDES(dataMutex);

  // While `changed` is set: twelve maps in SectionID order, each a copy of its section as it
  // stands now (the records are shared; they are never modified). Otherwise an empty vector,
  // without taking the lock. The result stays valid and unchanged whatever the store does next.
  std::vector<std::shared_ptr<SectionMap>> GetData() KIV_EXCLUDES(dataMutex);

  // Returns the page. Never waits for dataMutex: when nothing changed since the last build, or
  // while another thread holds the lock, it returns the page as last built (empty if none, or
  // after Reset) and leaves the rebuild to a later call.
  std::string GetHTML() KIV_EXCLUDES(dataMutex);

  // Replaces '"', '&', '\'', '<' and '>' by their entities; every other byte, NUL included,
  // is copied unchanged.
  static std::string EscapeHTML(const std::string& text);
  static std::string EscapeText(std::string_view text);
  // The same into *out, whose buffer is reused when it is large enough; *out is unspecified
  // when it throws.
  static void EscapeTextInto(std::string_view text, std::string* out);

  // Replaces the record's (escaped) value by its rendering by the format bits: a post form
  // (Form), or items (List: split at the value's own semicolons) each written as is or as a
  // link (Link), separated by "<br>". Addresses whose scheme is not a web, mail, telephone or
  // SIP scheme are written as text, without a link or a form.
  static void FormatValue(std::shared_ptr<Record> record);

 private:
  friend class DiagnosticsDataTestAccess;  // lets tests hold dataMutex

  std::string BuildPage() const KIV_REQUIRES(dataMutex);
  void ReplacePage(std::shared_ptr<const std::string> page);
  std::shared_ptr<const std::string> CurrentPage();

  // Filled by the constructor, never re-pointed; the maps and their contents are read and
  // written under dataMutex only.
  std::vector<std::shared_ptr<SectionMap>> sections KIV_GUARDED_BY(dataMutex);
  // The page as last built; null means empty. The string it points to is never modified.
  std::shared_ptr<const std::string> cachedHTML KIV_GUARDED_BY(pageGuard);
  // Set when a record was stored since the last build. Written under dataMutex only; read
  // without it.
  std::atomic<bool> changed;
  // The escaped name of the record being stored, kept between records for its buffer.
  std::string keyBuffer KIV_GUARDED_BY(dataMutex);
  kiv::AnnotatedMutex dataMutex;
  kiv::AnnotatedMutex pageGuard;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
