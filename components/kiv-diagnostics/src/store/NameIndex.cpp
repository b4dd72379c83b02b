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
    if (slots[at] == nullptr || match(slots[at])) return &slots[at];
  }
  return nullptr;
}

}  // namespace

std::size_t NameIndex::Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

NameIndex::Entry* NameIndex::Find(std::string_view key) const {
  if (slots.empty()) return nullptr;
  Entry* const* slot =
      Probe(slots, hashOf(key), [&](const Entry* each) { return each->first == key; });
  return slot != nullptr ? *slot : nullptr;
}

bool NameIndex::Place(std::vector<Entry*>& into, Entry* entry) const noexcept {
  Entry** free = Probe(into, hashOf(entry->first), [](const Entry*) { return false; });
  if (free == nullptr) return false;
  *free = entry;
  return true;
}

void NameIndex::Reserve() {
  if (HasRoom()) return;
  // Twice the slots, or 16 to start with; every indexed entry is placed anew by its hash.
  std::vector<Entry*> grown(slots.empty() ? 16 : slots.size() * 2, nullptr);
  std::size_t placed = 0;
  for (Entry* entry : slots) {
    if (entry != nullptr && Place(grown, entry)) ++placed;
  }
  slots = std::move(grown);
  used = placed;
}

void NameIndex::Insert(Entry* entry) noexcept {
  if (!HasRoom()) return;  // no room was made: left to the map
  if (Place(slots, entry)) ++used;
}

void NameIndex::Clear() noexcept {
  std::vector<Entry*>().swap(slots);
  used = 0;
}

}  // namespace KIVDiagnostics
