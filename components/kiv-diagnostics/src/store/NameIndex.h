#ifndef KIVDIAGNOSTICS_NAMEINDEX_H
#define KIVDIAGNOSTICS_NAMEINDEX_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"

namespace KIVDiagnostics {

// The entries of one section map by the hash of their keys, so that storing a record under a
// name already stored (the usual case) finds its entry in a slot or two instead of comparing
// keys down the map's tree, one node and one key buffer per level. Open addressing over a power
// of two of slots, at most half of them used; a slot holds the key's hash and the map's entry,
// whose key the look-up compares. Map entries stay where they are until the map is cleared, and
// the index is cleared with it.
//
// Names come from outside, so they may be made to share hashes. A key is indexed only when a
// free slot lies within kMaxProbe slots of its home slot, and a look-up gives up after as many:
// a key that is not indexed is looked up in the map, as without the index. So no set of names
// costs a look-up more than kMaxProbe slots on top of the tree's walk.
class NameIndex {
 public:
  using Entry = SectionMap::value_type;
  static constexpr std::size_t kMaxProbe = 16;

  static std::size_t Hash(std::string_view key);

  // The entry stored under `key` (whose hash is `hash`), or null when the index has none: then
  // the key is not in the map, or it is in the map without being indexed.
  Entry* Find(std::string_view key, std::size_t hash) const;
  // Makes room for one more entry, so that Insert cannot fail. Throws std::bad_alloc with the
  // index unchanged; called before the map changes.
  void Reserve();
  // Indexes `entry`, which is not indexed yet, under `hash`, in the room Reserve made; leaves it
  // out when no free slot is near enough to its home.
  void Insert(Entry* entry, std::size_t hash) noexcept;
  // Forgets every entry and lets the slots' memory go.
  void Clear() noexcept;

  std::size_t Indexed() const { return used; }

 private:
  struct Slot {
    std::size_t hash;
    Entry* entry;  // null: free
  };
  // Puts `slot` into `slots` if a free slot lies near enough; true when it did.
  static bool Place(std::vector<Slot>& slots, const Slot& slot) noexcept;
  // Whether one more entry keeps at most half the slots used.
  bool HasRoom() const;

  std::vector<Slot> slots;
  std::size_t used = 0;  // slots holding an entry
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_NAMEINDEX_H
