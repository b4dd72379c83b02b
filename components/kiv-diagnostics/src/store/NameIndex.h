#ifndef KIVDIAGNOSTICS_NAMEINDEX_H
#define KIVDIAGNOSTICS_NAMEINDEX_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// The entries of one section map by the hash of their keys, so that storing a record under a
// name already stored (the usual case) finds its entry in a slot or two instead of walking the
// tree. Open addressing over a power of two of slots, at most half of them used, each slot one
// map entry. Names come from outside and may share hashes: a key is indexed only when a free slot
// lies within kMaxProbe slots of its home, and a look-up gives up after as many, so a key left
// out is found through the map. Entries stay where they are until the map is cleared, and the
// index is cleared with it. Not thread-safe: the store calls it under its lock.
class NameIndex {
 public:
  using Entry = SectionMap::value_type;
  using HashFunction = std::size_t (*)(std::string_view key);
  static constexpr std::size_t kMaxProbe = 16;

  static std::size_t Hash(std::string_view key);

  explicit NameIndex(HashFunction hash = Hash) : hashOf(hash) {}

  // The entry stored under `key`, or null when the index has none: then the key is not in the
  // map, or it is in the map without being indexed.
  Entry* Find(std::string_view key) const;
  // Makes room for one more entry, so that Insert cannot fail. Throws std::bad_alloc with the
  // index unchanged; called before the map changes.
  void Reserve();
  // Indexes `entry`, which is not indexed yet, in the room Reserve made; leaves it out when no
  // free slot is near enough to its home.
  void Insert(Entry* entry) noexcept;
  // Forgets every entry and lets the slots' memory go.
  void Clear() noexcept;

  std::size_t Indexed() const { return used; }

 private:
  // Puts `entry` into `into` if a free slot lies near enough; true when it did.
  bool Place(std::vector<Entry*>& into, Entry* entry) const noexcept;
  bool HasRoom() const { return (used + 1) * 2 <= slots.size(); }

  HashFunction hashOf;
  std::vector<Entry*> slots;  // null: free
  std::size_t used = 0;       // slots holding an entry
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_NAMEINDEX_H
