#include "store/DiagnosticsData.h"

#include <mutex>
#include <utility>

#include "store/StoreDevices.h"

namespace KIVDiagnostics {

DiagnosticsData::DiagnosticsData() = default;

DiagnosticsData::~DiagnosticsData() { Reset(); }

void DiagnosticsData::AddRecord(RecordType type, SectionID section, const std::string& name,
                                const std::string& value, unsigned int format,
                                const std::string& task, const std::string& cred) {
  AddRecordTexts(type, section, name, value, format, task, cred);
}

void DiagnosticsData::AddRecordTexts(RecordType type, SectionID section, std::string_view name,
                                     std::string_view value, unsigned int format,
                                     std::string_view task, std::string_view cred) {
  const int index = static_cast<int>(section);
  if (index < 0 || index >= SectionCount || name.empty() || value.empty()) {
    return;
  }
  // The record is made before the lock is taken, so that a reader waits for the map's change
  // only. The escaped texts are moved in: Record's constructor would copy each of them once more.
  auto record = std::make_shared<Record>(type, std::string(), format, std::string(), std::string());
  record->value = EscapeText(value);
  record->task = EscapeText(task);
  record->cred = EscapeText(cred);
  if (format != 0) {
    FormatValue(record);
  }
  std::shared_ptr<Record> replaced;  // declared before the lock: released after it
  kiv::AnnotatedLock lock(dataMutex);
  // The escaped name goes into a buffer the store keeps: a record that replaces one of the same
  // name, the usual case, then allocates nothing for its key. A very long name gets a string of
  // its own, so that the buffer kept stays small.
  constexpr std::size_t kKeptNameBytes = 1024;
  std::string longKey;
  std::string& key = name.size() <= kKeptNameBytes ? keyBuffer : longKey;
  EscapeTextInto(name, &key);
  records.Store(index, key, std::move(record), &replaced);
  changed.store(true);
}

void DiagnosticsData::Reset() {
  std::shared_ptr<const ReportPage> previous;  // released after the locks
  Journal spare;
  kiv::AnnotatedLock lock(dataMutex);
  {
    // A build under way reads keys of the maps and publishes when it ends; none can start
    // meanwhile, as a build starts under dataMutex.
    kiv::AnnotatedLock guard(pageGuard);
    while (building) buildEnded.wait(pageGuard);
    previous = Publish(nullptr);
    journalLost = false;
    spare = std::move(spareJournal);
  }
  records.Clear();
}

std::vector<std::shared_ptr<SectionMap>> DiagnosticsData::GetData() {
  if (!changed.load()) {
    return {};
  }
  kiv::AnnotatedLock lock(dataMutex);
  return records.CopySections();
}

std::string DiagnosticsData::GetHTML() {
  std::shared_ptr<const ReportPage> page;  // the page to copy
  if (changed.load() && dataMutex.try_lock()) {
    Journal journal;  // the spare journal, then the journal taken
    bool whole = false;
    bool follow = false;
    {
      kiv::AnnotatedLock lock(dataMutex, std::adopt_lock);
      const Journal& current = records.CurrentJournal();
      {
        kiv::AnnotatedLock guard(pageGuard);
        if (!building) {
          page = published;
          whole = journalLost || !page || !page->followable || current.overflowed ||
                  !kiv::ablation::on(StoreDevice::RowsReused);
          follow = !whole && !current.entries.empty();
          // Neither: nothing was stored since the published page was taken (its build could not
          // tell), which is the page to return.
          if (!whole && !follow) changed.store(false);
          building = follow;
          if (follow) journal = std::move(spareJournal);
        }
      }
      if (whole) return BuildWholePageLocked();
      if (follow) journal = records.TakeJournal(std::move(journal));
    }
    if (follow) return BuildFollowing(std::move(page), std::move(journal));
  }
  if (!page) {
    kiv::AnnotatedLock guard(pageGuard);
    page = published;
  }
  return page ? page->bytes : std::string();
}

std::string DiagnosticsData::BuildWholePageLocked() {
  const std::shared_ptr<const ReportPage> page = BuildWholePage(records.Sections());
  std::shared_ptr<const ReportPage> previous;
  {
    kiv::AnnotatedLock guard(pageGuard);
    previous = Publish(page);
    journalLost = false;
  }
  records.StartJournal(page->bytes.size(), page->followable);
  changed.store(false);
  // The previous page goes before the copy is made, so that the copy can take its memory. A copy
  // that fails sets `changed` again: a call that throws leaves the rebuild to the next one.
  previous.reset();
  try {
    return page->bytes;
  } catch (...) {
    changed.store(true);
    throw;
  }
}

std::string DiagnosticsData::BuildFollowing(std::shared_ptr<const ReportPage> base,
                                            Journal journal) {
  std::shared_ptr<const ReportPage> previous;  // the page replaced, let go outside the guard
  bool built = false;
  {
    // Ends a build that fails on its way out: the journal it took is lost. Either way the journal
    // becomes the spare.
    struct Ending {
      DiagnosticsData* store;
      Journal& journal;
      const bool& built;
      ~Ending() {
        kiv::AnnotatedLock guard(store->pageGuard);
        store->spareJournal = std::move(journal);
        if (built) return;
        store->building = false;
        store->journalLost = true;
        store->buildEnded.notify_all();
      }
    } ending{this, journal, built};
#if defined(KIV_ABLATION)
    std::function<void()> pause;
    {
      kiv::AnnotatedLock guard(pageGuard);
      pause = buildPause;
    }
    if (pause) pause();
#endif
    std::shared_ptr<const ReportPage> page = BuildFollowingPage(*base, journal);
    if (!page) return base->bytes;  // the journal did not fit the page: built whole next time
    {
      kiv::AnnotatedLock guard(pageGuard);
      previous = Publish(page);
      building = false;
      built = true;
      buildEnded.notify_all();
    }
    previous.reset();  // before the copy, which can then take its memory
    base.reset();
    // `changed` is cleared only if no record was stored since the journal was taken and no other
    // build or Reset came in between; otherwise a later call builds again.
    if (dataMutex.try_lock()) {
      kiv::AnnotatedLock lock(dataMutex, std::adopt_lock);
      const Journal& current = records.CurrentJournal();
      kiv::AnnotatedLock guard(pageGuard);
      if (!building && published == page && !current.overflowed && current.entries.empty()) {
        records.StartJournal(page->bytes.size(), page->followable);
        changed.store(false);
      }
    }
    try {
      return page->bytes;
    } catch (...) {
      changed.store(true);  // as above: the next call builds again
      throw;
    }
  }
}

std::shared_ptr<const ReportPage> DiagnosticsData::Publish(std::shared_ptr<const ReportPage> page) {
  std::swap(published, page);
  return page;
}

std::shared_ptr<const std::string> DiagnosticsData::CurrentPage() {
  kiv::AnnotatedLock guard(pageGuard);
  if (!published) return nullptr;
  return std::shared_ptr<const std::string>(published, &published->bytes);
}

#if defined(KIV_ABLATION)
void DiagnosticsData::SetBuildPause(std::function<void()> pause) {
  kiv::AnnotatedLock guard(pageGuard);
  buildPause = std::move(pause);
}
#endif

}  // namespace KIVDiagnostics
