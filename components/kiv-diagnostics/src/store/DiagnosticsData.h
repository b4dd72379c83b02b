#ifndef KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
#define KIVDIAGNOSTICS_DIAGNOSTICSDATA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/NameIndex.h"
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
// several at once. dataMutex guards the maps and every write of `changed` but one (a failed build
// sets it again without the lock: at worst one build more); GetHTML only tries the lock,
// so a host thread never waits for the worker. A page is built from a snapshot of the twelve
// maps taken under dataMutex (pointers to the stored keys and records), after the lock is
// released, so the worker goes on storing while the page is written: a record it replaces
// meanwhile is kept until no build reads, and Reset, which removes keys, waits for the builds.
// The cached page is an immutable string swapped as a whole under pageGuard, a guard held only
// for a pointer copy or swap and for counting the builds under way. A build reuses memory of
// earlier ones: the snapshot's rows, and a page that no reader holds any more (its last owner
// hands it back), which the next build writes into or which becomes the copy GetHTML returns.
// Reset lets both go.
//
// Once a page is built, the store keeps its rows (entry, key length, and the snapshot that last
// changed each) and notes the entries whose records the worker replaces, each with a copy of what
// its row shows of the new record (its type and value). While no key is added, a snapshot then
// changes only the noted rows, and its build copies every other row's bytes from the page it
// follows and the noted rows' values from those copies: a reader polling during a flood neither
// walks the entries under the lock nor reads, holds or frees a record, so the worker keeps no
// replaced record for it and goes on reusing the memory of the records it frees itself.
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

  // Empties the twelve maps and the cached page; leaves `changed` as it was. Waits for dataMutex,
  // and for page builds under way to finish writing.
  void Reset() KIV_EXCLUDES(dataMutex);

  // While `changed` is set: twelve maps in SectionID order, each a copy of its section as it
  // stands now (the records are shared; they are never modified). Otherwise an empty vector,
  // without taking the lock. The result stays valid and unchanged whatever the store does next.
  std::vector<std::shared_ptr<SectionMap>> GetData() KIV_EXCLUDES(dataMutex);

  // Returns the page. Never waits for dataMutex: when nothing changed since the last build, or
  // while another thread holds the lock, it returns the page as last built (empty if none, or
  // after Reset) and leaves the rebuild to a later call.
  std::string GetHTML() KIV_EXCLUDES(dataMutex, pageGuard);
  // The page as last published (null if none, or after Reset), shared rather than copied: what
  // GetHTML copies when nothing changed.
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

 private:
  friend class DiagnosticsDataTestAccess;  // lets tests hold dataMutex

  // One row of a page, as a snapshot holds it: the stored key and record (a record replaced
  // while builds read is kept alive in `retired`), then, filled outside the lock, views of the
  // value and of the type's style.
  struct PageRow {
    const std::string* key;
    const Record* record;
    std::string_view value;
    std::string_view style;
  };
  // A row as the last snapshot left it: its entry, the length of its key, and the snapshot that
  // last changed it. A following build reads neither the entry nor its key: the row's front, up
  // to and including the key, is copied from the page it follows.
  struct KeptRow {
    const SectionMap::value_type* entry;
    std::size_t keyLength;
    std::uint64_t version;
  };
  // Every section's rows in page order, for the entry order that orderStamp names. A build reads
  // the table it was handed outside the lock; the store changes a table in place only while no
  // build holds it, else a copy of it.
  struct KeptRows {
    std::vector<KeptRow> rows;
    std::size_t counts[SectionCount] = {};
    std::uint64_t orderStamp = 0;
  };
  // Where each row of a published page lies in it, and what the page was built from.
  struct PageLayout {
    std::uint64_t generation = 0;
    std::uint64_t orderStamp = 0;
    std::vector<std::size_t> rowStart;
    std::vector<std::size_t> rowEnd;
  };
  // What a row shows of a record, copied when the record was noted: its type, and where its
  // value lies in a buffer of values (the worker's replacedTexts, then the snapshot's `texts`).
  struct NotedValue {
    std::size_t offset;
    std::size_t length;
    RecordType type;
  };
  // A row changed since the page a snapshot follows: its place and what it shows.
  struct ChangedRow {
    std::size_t row;
    NotedValue value;
  };
  // The twelve sections as they stood when it was taken, rows in page order. A snapshot that
  // follows a page (`kept` set) has no rows of its own: it names the rows changed since that
  // page, with copies of their values.
  struct PageSnapshot {
    std::unique_ptr<PageRow[]> rows;
    std::size_t capacity = 0;  // rows made
    std::size_t rowCount = 0;  // rows in use
    std::size_t counts[SectionCount] = {};
    std::uint64_t generation = 0;
    std::uint64_t resets = 0;  // resetCount when the rows were taken
    std::uint64_t orderStamp = 0;
    bool readsRecords = true;  // reads records it does not hold (counted in recordReaders)
    std::shared_ptr<const KeptRows> kept;
    std::shared_ptr<const std::string> basePage;
    std::shared_ptr<const PageLayout> baseLayout;
    // The rows changed since that page. In row order, each row once, after the build has sorted
    // them; before, a row may come twice (its last is the record it shows).
    std::vector<ChangedRow> changed;
    // The changed rows' values, one after the other (the worker's noted copies, taken over).
    std::string texts;
  };
  // The deleter of a published page: when the last reader lets go, the page's memory goes back
  // to the store (see sparePage).
  struct PageReturn {
    DiagnosticsData* store;
    std::uint64_t resets;  // resetCount when the page was made
    void operator()(const std::string* page) const;
  };

  // Takes the snapshot into `snapshot` (whose rows are used when there are enough), counts it
  // among the builds under way and clears `changed`.
  void TakeSnapshot(PageSnapshot& snapshot) KIV_REQUIRES(dataMutex) KIV_EXCLUDES(pageGuard);
  // The rows of every entry into `snapshot`, walking the sections whose keys changed.
  void TakeFullSnapshot(PageSnapshot& snapshot) KIV_REQUIRES(dataMutex);
  // A snapshot that follows the published page, when the kept rows allow one; false leaves the
  // store as a full snapshot needs it.
  bool TakeFollowingSnapshot(PageSnapshot& snapshot, std::uint64_t generation)
      KIV_REQUIRES(dataMutex) KIV_EXCLUDES(pageGuard);
  // Whether a build still holds keptRows (builds let go of it under pageGuard).
  bool KeptRowsHeld() KIV_REQUIRES(dataMutex) KIV_EXCLUDES(pageGuard);
  // The kept rows made anew from a full snapshot's rows (none if that cannot be done).
  void KeepAllRows(const PageSnapshot& snapshot, std::uint64_t generation) KIV_REQUIRES(dataMutex)
      KIV_EXCLUDES(pageGuard);
  // Notes that the record of `entry` is being replaced by `record`, with a copy of its type and
  // value, for the next snapshot. Never throws.
  void NoteReplaced(const SectionMap::value_type* entry, const Record& record)
      KIV_REQUIRES(dataMutex);
  // Writes the page of a snapshot, publishes it unless a newer one was published meanwhile, ends
  // the build (also when it throws; then `changed` is set again) and returns the page.
  std::string BuildAndPublish(PageSnapshot& snapshot) KIV_EXCLUDES(pageGuard);
  // Writes the page into *page, whose buffer is reused when it is large enough, and where its
  // rows lie into *layout.
  static void BuildPage(PageSnapshot& snapshot, std::string* page, PageLayout* layout);
  // The same for a snapshot that follows a page: its unchanged rows are copied from that page.
  static void BuildFollowingPage(PageSnapshot& snapshot, std::string* page, PageLayout* layout);
  // Rows for `needed` records into `snapshot`: the kept ones when there are enough, else new;
  // and the kept buffer for noted values.
  void TakeRows(PageSnapshot& snapshot, std::size_t needed) KIV_EXCLUDES(pageGuard);
  // Keeps the snapshot's rows and its buffer of values for the next build (of each the larger of
  // two, none from before a Reset).
  void KeepRows(PageSnapshot& snapshot) KIV_EXCLUDES(pageGuard);
  // Takes the spare page (null if none); `resets`, if given, receives resetCount.
  std::unique_ptr<std::string> TakeSparePage(std::uint64_t* resets) KIV_EXCLUDES(pageGuard);
  // Keeps `page` as the spare unless there is one or it was made before the last Reset.
  void KeepSparePage(std::unique_ptr<std::string> page, std::uint64_t resets)
      KIV_EXCLUDES(pageGuard);
  // Publishes `page` as the cached page unless a page of a newer snapshot is there already.
  void PublishIfNewer(std::uint64_t generation, std::shared_ptr<const std::string> page,
                      std::shared_ptr<const PageLayout> layout) KIV_EXCLUDES(pageGuard);
  void ReplacePage(std::shared_ptr<const std::string> page) KIV_EXCLUDES(pageGuard);

  // Filled by the constructor, never re-pointed; the maps and their contents are read and
  // written under dataMutex only.
  std::vector<std::shared_ptr<SectionMap>> sections KIV_GUARDED_BY(dataMutex);
  // The page as last built; null means empty. The string it points to is never modified.
  std::shared_ptr<const std::string> cachedHTML KIV_GUARDED_BY(pageGuard);
  // Where the rows of cachedHTML lie; null with it, or when it was made without one.
  std::shared_ptr<const PageLayout> cachedLayout KIV_GUARDED_BY(pageGuard);
  // The generation of the snapshot that cachedHTML was built from; a build publishes only a
  // newer page.
  std::uint64_t publishedGeneration KIV_GUARDED_BY(pageGuard) = 0;
  // Builds that read keys and records outside dataMutex. Changed under pageGuard (a snapshot
  // adds itself while it also holds dataMutex); read by AddRecord under dataMutex alone. Reset,
  // which frees keys, waits until it is 0; no build can start meanwhile, as Reset holds
  // dataMutex.
  std::atomic<int> buildsReading{0};
  // Those of them that read records they do not hold: while there is one, AddRecord keeps every
  // record it replaces (`retired`). Changed and read like buildsReading.
  std::atomic<int> recordReaders{0};
  std::condition_variable_any buildsDone;  // notified under pageGuard when buildsReading is 0
  // The entries of each section in key order, as the last snapshot walked them, and whether that
  // order still holds: a new key or Reset clears it. Replacing a record changes no entry, so a
  // snapshot of a section whose keys did not change reads its records in one pass over this list
  // instead of walking the tree.
  std::vector<const SectionMap::value_type*> entryOrder[SectionCount] KIV_GUARDED_BY(dataMutex);
  bool entryOrderValid[SectionCount] KIV_GUARDED_BY(dataMutex) = {};
  // The records in the maps. Written under dataMutex; read without it to make a snapshot's rows
  // before the lock is tried.
  std::atomic<std::size_t> storedRecords{0};
  // Records replaced while a build was reading: kept until no build reads.
  std::vector<std::shared_ptr<Record>> retired KIV_GUARDED_BY(dataMutex);
  // Counts the changes of any section's set of keys (a new key, Reset): kept rows and page
  // layouts of another stamp do not match the maps.
  std::uint64_t orderStamp KIV_GUARDED_BY(dataMutex) = 1;
  // The rows as the last snapshot left them; null until a snapshot keeps them.
  std::shared_ptr<KeptRows> keptRows KIV_GUARDED_BY(dataMutex);
  // The row of each entry in keptRows, made when a following snapshot first needs it, for the
  // stamp keptIndexStamp (0: none): open addressing over a power of two of slots, at most half
  // of them used, so that a look-up is mostly one read, which can be asked for ahead of time.
  struct EntryIndex {
    std::vector<std::pair<const SectionMap::value_type*, std::size_t>> slots;
    unsigned int shift = 64;  // 64 minus the log2 of the slots
    void Make(const std::vector<KeptRow>& rows);
    std::size_t SlotOf(const SectionMap::value_type* entry) const;
    // The row of `entry`, looked for from `slot`; rows.size() or more when it has none.
    std::size_t Find(const SectionMap::value_type* entry, std::size_t slot) const;
  };
  EntryIndex keptIndex KIV_GUARDED_BY(dataMutex);
  std::uint64_t keptIndexStamp KIV_GUARDED_BY(dataMutex) = 0;
  // The entries whose records were replaced since the last snapshot, each with what its row
  // shows of the new record, noted while there are kept rows; when there are too many to note
  // (or their values too long, or no room), every row counts as changed.
  struct NotedRow {
    const SectionMap::value_type* entry;
    NotedValue value;
  };
  std::vector<NotedRow> replacedEntries KIV_GUARDED_BY(dataMutex);
  // The noted records' values, one after the other. A snapshot that follows the last page takes
  // the buffer and leaves its own, emptied, in its place.
  std::string replacedTexts KIV_GUARDED_BY(dataMutex);
  bool replacedOverflow KIV_GUARDED_BY(dataMutex) = false;
  // Counts the snapshots taken.
  std::uint64_t snapshots KIV_GUARDED_BY(dataMutex) = 0;
  // A page no reader can see any more: its last owner gave it back, after which nothing reads
  // it. Only a build writes into it, after taking it out under pageGuard.
  std::unique_ptr<std::string> sparePage KIV_GUARDED_BY(pageGuard);
  // The rows of an earlier snapshot, no longer read, and how many there are.
  std::unique_ptr<PageRow[]> spareRows KIV_GUARDED_BY(pageGuard);
  std::size_t spareRowsCapacity KIV_GUARDED_BY(pageGuard) = 0;
  // The buffer of values of an earlier snapshot, no longer read: the next snapshot hands it to
  // the worker for the values it notes.
  std::string spareTexts KIV_GUARDED_BY(pageGuard);
  // The size of the page last published (0 if none): the noted values are bounded by a quarter
  // of it. Written under pageGuard, read by the worker without it.
  std::atomic<std::size_t> publishedBytes{0};
  // Counts the calls of Reset: memory from before one is not kept.
  std::uint64_t resetCount KIV_GUARDED_BY(pageGuard) = 0;
  // Set when a record was stored since the last build. Written under dataMutex only; read
  // without it.
  std::atomic<bool> changed;
  // The escaped name of the record being stored, kept between records for its buffer.
  std::string keyBuffer KIV_GUARDED_BY(dataMutex);
  // Each section's entries by the hash of their keys; cleared with the maps.
  NameIndex nameIndex[SectionCount] KIV_GUARDED_BY(dataMutex);
  kiv::AnnotatedMutex dataMutex;
  kiv::AnnotatedMutex pageGuard;
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICSDATA_H
