// The rows of the record benchmarks: a 64-bit ID, two integers, a float, two short texts
// and a date, the same values in every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/storage/krsrDataDictionary.h"

namespace krbench {

// Field numbers of a row's record.
enum : int32_t { kId, kA, kB, kF, kName, kCity, kDate };

// Characters of each text field.
inline constexpr int32_t kTextUnits = 20;

// The i-th record's values (i from 0). IDs are 1..count, either in a fixed shuffle, so that
// both indices take their keys in random order, or ascending, as an auto-increment table
// fills; a row's other values follow from its ID alone, so both orders hold the same rows.
struct TRow {
  int64_t id;
  int32_t a, b;
  double f;
  char name[kTextUnits + 1];
  char city[kTextUnits + 1];
  int nameLength, cityLength;
  int32_t date;
};

class TRows {
 public:
  explicit TRows(uint32_t count, TFillOrder order = kRandomIds) : ids_(count) {
    std::iota(ids_.begin(), ids_.end(), int64_t{1});
    if (order == kRandomIds) std::shuffle(ids_.begin(), ids_.end(), std::mt19937_64(42));
  }
  // The rows of a record pair's run: its count of records and its fill order.
  explicit TRows(const TCaseRun& run) : TRows(static_cast<uint32_t>(run.Arg()), run.Order()) {}
  uint32_t Count() const { return static_cast<uint32_t>(ids_.size()); }
  int64_t Id(uint32_t i) const { return ids_[i]; }
  void Row(uint32_t i, TRow& row) const {
    const int64_t id = ids_[i];
    const uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull;
    row.id = id;
    row.a = static_cast<int32_t>(h >> 40);
    row.b = static_cast<int32_t>(id % 1000);
    row.f = static_cast<double>(h >> 11) / 9007199254740992.0 * 1000.0;
    row.nameLength = std::snprintf(row.name, sizeof row.name, "name-%012llu",
                                   static_cast<unsigned long long>(h >> 20));
    row.cityLength =
        std::snprintf(row.city, sizeof row.city, "city-%03d", static_cast<int>(id % 512));
    row.date = 730000 + static_cast<int32_t>(id % 20000);
  }

 private:
  std::vector<int64_t> ids_;
};

// The row's fields, appended to the dictionary's.
inline void AddRowFields(kr::TkrServerDataDict& dict) {
  using namespace kr;
  TkrFieldsDescriptor* f = dict.FieldsDescriptor();
  f->AddField("ID", "", krtInt64, 0, 0, true);
  f->AddField("A", "", krtInt32, 0, 0, false);
  f->AddField("B", "", krtInt32, 0, 0, false);
  f->AddField("F", "", krtDouble, 0, 0, false);
  f->AddField("Name", "", krtShortString, kTextUnits, 0, false);
  f->AddField("City", "", krtShortString, kTextUnits, 0, false);
  f->AddField("Day", "", krtDate, 0, 0, false);
}

// A unique index on the ID ("ByID") and one with duplicates on the name ("ByName").
inline void AddRowIndices(kr::TkrServerDataDict& dict) {
  using namespace kr;
  TkrBaseIndicesDescriptor* indices = dict.EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kId);
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
      ->AddKeyField(kName, TkrTextKeyFieldDescriptor::StaticClassInfo());
}

// The record image of a row (other fields null).
inline void BuildRow(const kr::TkrFieldsDescriptor& f, const TRow& row, uint8_t* record) {
  f.InitRecord(record);
  f.SetFieldData(kId, record, &row.id);
  f.SetFieldData(kA, record, &row.a);
  f.SetFieldData(kB, record, &row.b);
  f.SetFieldData(kF, record, &row.f);
  uint8_t text[kTextUnits + 1] = {};
  text[0] = static_cast<uint8_t>(row.nameLength);
  std::memcpy(text + 1, row.name, static_cast<size_t>(row.nameLength));
  f.SetFieldData(kName, record, text);
  std::memset(text, 0, sizeof text);
  text[0] = static_cast<uint8_t>(row.cityLength);
  std::memcpy(text + 1, row.city, static_cast<size_t>(row.cityLength));
  f.SetFieldData(kCity, record, text);
  f.SetFieldData(kDate, record, &row.date);
}

}  // namespace krbench
