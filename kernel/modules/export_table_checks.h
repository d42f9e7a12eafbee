#pragma once
// Compile-time checks and the ordinal index shared by the three export tables.
#include <array>
#include <bit>
#include <span>
#include <string_view>

#include "base/types.h"
#include "kernel/modules/export_entry.h"

namespace kiv::kernel::export_table {

template <size_t N>
constexpr bool OrdinalsStrictlyAscending(const ExportEntry (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (table[i - 1].ordinal >= table[i].ordinal) return false;
  }
  return table[0].ordinal != 0;
}

// An open-addressed hash set of the names: sorting the 1,735 xam names at compile time takes more
// evaluation steps than clang allows by default, hashing them takes a few per character.
template <size_t N>
constexpr bool NamesUnique(const ExportEntry (&table)[N]) {
  constexpr size_t kSlots = std::bit_ceil(2 * N);
  std::array<u32, kSlots> slots{};  // entry position + 1; 0 is an empty slot
  for (size_t i = 0; i < N; ++i) {
    u64 hash = 0xCBF29CE484222325;  // FNV-1a
    for (char c : table[i].name) hash = (hash ^ static_cast<u8>(c)) * 0x100000001B3;
    for (size_t s = hash & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      if (slots[s] == 0) {
        slots[s] = static_cast<u32>(i + 1);
        break;
      }
      if (table[slots[s] - 1].name == table[i].name) return false;
    }
  }
  return true;
}

template <size_t N>
constexpr size_t CountKind(const ExportEntry (&table)[N], ExportKind kind) {
  size_t n = 0;
  for (const ExportEntry& e : table) n += e.kind == kind;
  return n;
}

// Entry position + 1 for each ordinal up to the table's last, 0 for a gap. A direct index finds the
// same entry as a lower-bound search over the sorted table, in one load.
template <size_t Count, size_t Ordinals>
constexpr std::array<u16, Ordinals> BuildOrdinalIndex(const ExportEntry (&table)[Count]) {
  static_assert(Count < 0xFFFF);
  std::array<u16, Ordinals> index{};
  for (size_t i = 0; i < Count; ++i) index[table[i].ordinal] = static_cast<u16>(i + 1);
  return index;
}

template <size_t Ordinals>
inline const ExportEntry* Lookup(std::span<const ExportEntry> table, const std::array<u16, Ordinals>& index,
                                 u16 ordinal) noexcept {
  if (ordinal >= Ordinals) return nullptr;
  u16 slot = index[ordinal];
  return slot ? &table[slot - 1] : nullptr;
}

// The no-return lists, expanded from the rows' last column: a NoReturn row gives its ordinal.
#define KIV_NO_RETURN_ORDINAL_NoReturn(ordinal) ordinal,
#define KIV_NO_RETURN_ORDINAL_Returns(ordinal)

// A linear search of a short ordinal list (the no-return lists hold three and four entries).
template <size_t N>
inline bool Contains(const u16 (&ordinals)[N], u16 ordinal) noexcept {
  for (u16 o : ordinals) {
    if (o == ordinal) return true;
  }
  return false;
}

}  // namespace kiv::kernel::export_table
