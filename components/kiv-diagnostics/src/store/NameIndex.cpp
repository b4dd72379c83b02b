#include "store/NameIndex.h"

#include <functional>
#include <utility>

namespace KIVDiagnostics {

namespace {

// Walks the slots from the home of `hash`, at most kMaxProbe past it, and returns the first that
// is free or whose entry `match` accepts; null when there is none that near.
template <class Slots, class Match>
auto Probe(Slots& slots, std::size_t hash, Match match) -> decltype(&slots[0]) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = hash & mask;
  for (std::size_t probe = 0; probe <= NameIndex::kMaxProbe; ++probe, at = (at + 1) & mask) {
    if (slots[at].entry == nullptr || match(slots[at])) return &slots[at];
  }
  return nullptr;
}

}  // namespace

std::size_t NameIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

NameIndex::Entry* NameIndex::Find(std::string_view key, std::size_t hash) const {
  if (slots.empty()) return nullptr;
  const Slot* slot = Probe(
      slots, hash, [&](const Slot& each) { return each.hash == hash && each.entry->first == key; });
  return slot != nullptr ? slot->entry : nullptr;
}

bool NameIndex::Place(std::vector<Slot>& slots, const Slot& slot) noexcept {
  Slot* free = Probe(slots, slot.hash, [](const Slot&) { return false; });
  if (free == nullptr) return false;
  *free = slot;
  return true;
}

bool NameIndex::HasRoom() const { return (used + 1) * 2 <= slots.size(); }

void NameIndex::Reserve() {
  if (HasRoom()) return;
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
  if (!HasRoom()) return;  // no room was made: left to the map
  if (Place(slots, Slot{hash, entry})) ++used;
}

void NameIndex::Clear() noexcept {
  std::vector<Slot>().swap(slots);
  used = 0;
}

}  // namespace KIVDiagnostics
