#ifndef KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
#define KIVDIAGNOSTICS_DIAGNOSTICSDATA_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/AnnotatedMutex.h"
#include "kiv/ThreadAnnotations.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "store/PageBuilder.h"
#include "store/Records.h"
#include "store/ReportPage.h"

namespace KIVDiagnostics {

// The record store: the records under one lock, dataMutex, and the page as last published. One
// worker thread calls AddRecord; Reset, GetData and GetHTML may be called by any thread, also
// several at once. GetHTML never waits for dataMutex: a page is built whole under it, or, when
// only records were replaced, as the page that follows the published one from the journal of
// the changes, after the lock is released. One build runs at a time; a caller that finds one
// under way takes the page published last. `changed` is cleared only when a page that covers
// every stored record is published.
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

  // Empties the twelve maps and the cached page; leaves `changed` as it was. Waits for dataMutex
  // and for a build under way to end.
  void Reset() KIV_EXCLUDES(dataMutex, pageGuard);

  // While `changed` is set: twelve maps in SectionID order, each a copy of its section as it
  // stands now (the records are shared; they are never modified). Otherwise an empty vector,
  // without taking the lock. The result stays valid and unchanged whatever the store does next.
  std::vector<std::shared_ptr<SectionMap>> GetData() KIV_EXCLUDES(dataMutex);

  // Returns the page. Never waits for dataMutex: when nothing changed since the last build, while
  // another thread holds the lock or while another build is under way, it returns the page as
  // last published (empty if none, or after Reset) and leaves the rebuild to a later call.
  std::string GetHTML() KIV_EXCLUDES(dataMutex, pageGuard);
  // The page as last published (null if none, or after Reset), shared rather than copied: what
  // GetHTML copies when nothing changed. It stays valid after the store is gone.
  std::shared_ptr<const std::string> CurrentPage() KIV_EXCLUDES(pageGuard);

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

#if defined(KIV_ABLATION)
  // For tests: called by a build of a following page outside dataMutex, after the journal is
  // taken and before the page is written; an exception it throws fails the build.
  void SetBuildPause(std::function<void()> pause) KIV_EXCLUDES(pageGuard);
#endif

 private:
  friend class DiagnosticsDataTestAccess;  // lets tests hold dataMutex

  // Builds the page from the maps, publishes it, clears `changed` and returns a copy.
  std::string BuildWholePageLocked() KIV_REQUIRES(dataMutex) KIV_EXCLUDES(pageGuard);
  // Builds the page that follows `base`, publishes it and returns a copy; ends the build on every
  // way out. Called without dataMutex, by the one build under way.
  std::string BuildFollowing(std::shared_ptr<const ReportPage> base, Journal journal)
      KIV_EXCLUDES(dataMutex, pageGuard);
  // Replaces the published page; the previous one is released by the caller, outside the guard.
  std::shared_ptr<const ReportPage> Publish(std::shared_ptr<const ReportPage> page)
      KIV_REQUIRES(pageGuard);

  Records records KIV_GUARDED_BY(dataMutex);
  // The escaped name of the record being stored, kept between records for its buffer.
  std::string keyBuffer KIV_GUARDED_BY(dataMutex);
  // The page as last built; null means empty.
  std::shared_ptr<const ReportPage> published KIV_GUARDED_BY(pageGuard);
  // A page that follows `published` is being built outside dataMutex.
  bool building KIV_GUARDED_BY(pageGuard) = false;
  // A following build failed after taking the journal: the next page is built whole.
  bool journalLost KIV_GUARDED_BY(pageGuard) = false;
  // The journal the last following build read, for the next one to hand the worker: the worker
  // then notes into buffers that are already there.
  Journal spareJournal KIV_GUARDED_BY(pageGuard);
  std::condition_variable_any buildEnded;  // notified under pageGuard when `building` clears
#if defined(KIV_ABLATION)
  std::function<void()> buildPause KIV_GUARDED_BY(pageGuard);
#endif
  // Set when a record was stored since the page published last was taken from the records.
  // Written under dataMutex; read without it.
  std::atomic<bool> changed{true};
  kiv::AnnotatedMutex dataMutex;
  // Held only to read or swap `published` and the build's state; never while a page is written.
  kiv::AnnotatedMutex pageGuard;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
