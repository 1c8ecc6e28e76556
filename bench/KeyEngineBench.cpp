// Throughput of the composite key engine on the index hot path: building the key of a
// record, comparing two keys whole and partially, comparing two records as keys, and
// sorting keys; with binary and locale-ordered text key fields.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdKeyEngineComp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table (N Int32, S ShortString(20), R Double) with one index over the three fields.
// Mode 0: N descending, S by bytes, R; mode 1: the same with S by the en-US locale; mode
// 2: S by the locale first, so that nearly every comparison reaches the collation.
class KeyTable {
 public:
  explicit KeyTable(int mode) : d_(rtl::Create<kr::TkrDataDictionary>()) {
    const bool byLocale = mode != 0;
    kr::TkrFieldsDescriptor* fields = d_->FieldsDescriptor();
    fields->AddField("N", "", kr::krtInt32, 0, 0, false);
    fields->AddField("S", "", kr::krtShortString, 20, 0, false);
    fields->AddField("R", "", kr::krtDouble, 0, 0, false);
    kr::TkrIndexDescriptor* index = d_->IndicesDescriptor()->AddIndex("NSR", 0, 2, "");
    auto* key = static_cast<kr::TkrCompKeyDescriptor*>(index->KeyDescriptor());
    if (mode == 2) {
      key->AddKeyField(1)->AddLocaleDescriptor()->SetLocale(1033);
      key->AddKeyField(0)->SetAscending(false);
    } else {
      key->AddKeyField(0)->SetAscending(false);
      kr::TkrKeyFieldDescriptor* text = key->AddKeyField(1);
      if (byLocale) text->AddLocaleDescriptor()->SetLocale(1033);
    }
    key->AddKeyField(2);
    engine_.reset(kr::TkrBaseKeyEngine::CreateForDescriptor(key));

    std::mt19937 random(20803);
    for (int i = 0; i < 4096; ++i) {
      Bytes record(static_cast<size_t>(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      std::string s = "customer-";
      for (int j = 0; j < 6; ++j) s += static_cast<char>('a' + random() % 26);
      fields->SetFieldValue(record.data(), 0, static_cast<int32_t>(random() % 50));
      fields->SetFieldValue(record.data(), 1, s);
      fields->SetFieldValue(record.data(), 2, static_cast<double>(random() % 1000) / 8);
      Bytes key(engine_->KeyByteCount());
      engine_->BuildKey(record.data(), key.data(), 0, true);
      records_.push_back(std::move(record));
      keys_.push_back(std::move(key));
    }
  }
  const kr::TkrBaseKeyEngine& Engine() const { return *engine_; }
  const std::vector<Bytes>& Records() const { return records_; }
  const std::vector<Bytes>& Keys() const { return keys_; }

 private:
  rtl::Owned<kr::TkrDataDictionary> d_;
  rtl::Owned<kr::TkrBaseKeyEngine> engine_;
  std::vector<Bytes> records_, keys_;
};

const KeyTable& Table(int64_t mode) {
  static const KeyTable binary(0), locale(1), localeFirst(2);
  return mode == 0 ? binary : (mode == 1 ? locale : localeFirst);
}

void BM_CompositeBuildKey(benchmark::State& state) {
  const KeyTable& t = Table(state.range(0));
  Bytes key(t.Engine().KeyByteCount());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Engine().BuildKey(t.Records()[i].data(), key.data(), 0, false));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeBuildKey)->Arg(0)->Arg(1);

void BM_CompositeCompareKeysFull(benchmark::State& state) {
  const KeyTable& t = Table(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.Engine().CompareKeysFull(t.Keys()[i].data(), t.Keys()[(i * 7 + 1) & 4095].data()));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeCompareKeysFull)->Arg(0)->Arg(1)->Arg(2);

void BM_CompositeComparePartial(benchmark::State& state) {
  const KeyTable& t = Table(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.Engine().CompareKeys(t.Keys()[i].data(), t.Keys()[(i * 7 + 1) & 4095].data(), 1, 12));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeComparePartial)->Arg(0)->Arg(1)->Arg(2);

void BM_CompositeCompareRecords(benchmark::State& state) {
  const KeyTable& t = Table(0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Engine().CompareRecordsNoRef(
        t.Records()[i].data(), t.Records()[(i * 7 + 1) & 4095].data()));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositeCompareRecords);

// Sorting 4096 keys with the engine's comparison, against sorting their bytes with memcmp
// (a lower bound: byte order is not the key order).
void BM_CompositeSortKeys(benchmark::State& state) {
  const KeyTable& t = Table(state.range(0));
  const kr::TkrBaseKeyEngine& engine = t.Engine();
  for (auto _ : state) {
    std::vector<const Bytes*> keys;
    for (const Bytes& k : t.Keys()) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [&](const Bytes* a, const Bytes* b) {
      return engine.CompareKeysFull(a->data(), b->data()) < 0;
    });
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CompositeSortKeys)->Arg(0)->Arg(1)->Arg(2);

void BM_MemcmpSortKeys(benchmark::State& state) {
  const KeyTable& t = Table(0);
  const size_t n = t.Engine().KeyByteCount();
  for (auto _ : state) {
    std::vector<const Bytes*> keys;
    for (const Bytes& k : t.Keys()) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [n](const Bytes* a, const Bytes* b) {
      return std::memcmp(a->data(), b->data(), n) < 0;
    });
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_MemcmpSortKeys);

}  // namespace
