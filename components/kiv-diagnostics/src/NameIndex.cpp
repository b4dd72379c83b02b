/*
 * A hash index over entries held elsewhere, using open addressing and a bounded linear probe.
 * Callers compute a hash once with Hash and pass it to Find and Insert; Reserve comes before
 * Insert, which never allocates. An entry without a free slot in reach stays unindexed, so a null
 * from Find does not prove the key absent.
 */
#include "NameIndex.h"

#include <functional>
#include <utility>

namespace KIVDiagnostics {

std::size_t NameIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

NameIndex::Entry* NameIndex::Find(std::string_view key, std::size_t hash) const {
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  std::size_t at = hash & mask;
  for (std::size_t probe = 0; probe <= kMaxProbe; ++probe, at = (at + 1) & mask) {
    const Slot& slot = slots[at];
    // Place takes the first empty slot on this same path, so reaching one means the key was not
    // indexed.
    if (slot.entry == nullptr) return nullptr;
    if (slot.hash == hash && slot.entry->first == key) return slot.entry;
  }
  return nullptr;
}

bool NameIndex::Place(std::vector<Slot>& slots, const Slot& slot) noexcept {
  // Reserve keeps the slot count a power of two, so the mask acts as a modulo: hash 35 in 16 slots
  // starts at slot 3.
  const std::size_t mask = slots.size() - 1;
  std::size_t at = slot.hash & mask;
  for (std::size_t probe = 0; probe <= kMaxProbe; ++probe, at = (at + 1) & mask) {
    if (slots[at].entry == nullptr) {
      slots[at] = slot;
      return true;
    }
  }
  return false;
}

void NameIndex::Reserve() {
  // At most half the slots are used: with 16, the eighth entry fits (8 * 2 = 16) and the ninth
  // causes growth to 32.
  if ((used + 1) * 2 <= slots.size()) return;
  // Twice the slots, or 16 to start with; every indexed entry is placed anew by its hash.
  std::vector<Slot> grown(slots.empty() ? 16 : slots.size() * 2, Slot{0, nullptr});
  std::size_t placed = 0;
  for (const Slot& slot : slots) {
    if (slot.entry != nullptr && Place(grown, slot)) ++placed;
  }
  slots = std::move(grown);
  used = placed;
}

void NameIndex::Insert(Entry* entry, std::size_t hash) noexcept {
  if ((used + 1) * 2 > slots.size()) return;  // no room was made: left to the map
  if (Place(slots, Slot{hash, entry})) ++used;
}

void NameIndex::Clear() noexcept {
  // The swap releases the memory, which clear() would not; Insert then does nothing until Reserve
  // runs again.
  std::vector<Slot>().swap(slots);
  used = 0;
}

}  // namespace KIVDiagnostics
