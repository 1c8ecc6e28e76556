// The indices engine against a model: random inserts, deletes and modifies of records over
// three indices (unique on a number, duplicates on a long text that ignores case,
// duplicates only with a null on text and number), some of them failing part-way on
// purpose, with
// commits and rollbacks. After every step the indices engine must agree with the model, a
// std::multimap per index ordered by the index's key comparison: same keys, same order,
// equal keys by reference, same key counts, and every tree sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/krsrIndicesTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

struct TRow {
  int32_t a;
  std::optional<std::string> t;
  std::optional<int32_t> n;
};

class IndicesModel : public IndexedTable {
 protected:
  // The key comparison of the index as the table has it open now.
  struct TKeyLess {
    IndicesModel* self;
    int32_t index;
    bool operator()(const Bytes& x, const Bytes& y) const {
      return self->indices_->IndexEngine(index)->KeyEngine->CompareKeysFull(x.data(), y.data()) < 0;
    }
  };
  using TIndexModel = std::multimap<Bytes, int64_t, TKeyLess>;
  struct TState {
    std::map<int64_t, TRow> rows;
    std::vector<TIndexModel> indices;
  };

  static constexpr int32_t kIndexCount = 3;

  void Build() {
    textLength_ = 160;  // about 20 text keys fill a block: trees of several levels
    TIndexDef failing{"ByTN", 1, {kT, kN}, true};
    failing.engine = "FailingTree";
    Create({{"ByA", 0, {kA}}, {"ByT", 2, {kT}, true}, failing});
    for (int32_t i = 0; i < kIndexCount; ++i) model_.indices.emplace_back(TKeyLess{this, i});
    committed_ = model_;
  }

  Bytes RowRecord(const TRow& r) {
    return Record(r.a, r.t ? rtl::Variant(r.t->c_str()) : rtl::Null(),
                  r.n ? rtl::Variant(*r.n) : rtl::Null());
  }
  TRow RandomRow() {
    // Case variants compare equal; "\xE9" is e acute in the process code page.
    static const char* const kWords[] = {"alpha", "Alpha",    "ALPHA",    "beta", "Beta",
                                         "gamma", "d\xE9lta", "D\xC9LTA", "eps",  ""};
    TRow r;
    r.a = static_cast<int32_t>(rng_() % 600);
    if (rng_() % 10 != 0) r.t = kWords[rng_() % std::size(kWords)];
    if (rng_() % 5 != 0) r.n = static_cast<int32_t>(rng_() % 40);
    return r;
  }

  // Whether the key collides in index i with an entry of another reference.
  bool Collides(int32_t i, const Bytes& key, int64_t ref) {
    TkrBaseIndexEngine& e = *indices_->IndexEngine(i);
    if (e.AllowDups && !(e.DupsOnlyWithNull && !e.KeyEngine->KeyHasNull(key.data()))) return false;
    auto [lo, hi] = model_.indices[i].equal_range(key);
    for (auto it = lo; it != hi; ++it)
      if (it->second != ref) return true;
    return false;
  }
  void Erase(int32_t i, const Bytes& key, int64_t ref) {
    auto [lo, hi] = model_.indices[i].equal_range(key);
    for (auto it = lo; it != hi; ++it)
      if (it->second == ref) {
        model_.indices[i].erase(it);
        return;
      }
    FAIL() << "model lacks the entry";
  }

  // The model's entries of index i in the order the index keeps them.
  Entries Expected(int32_t i) {
    Entries out;
    const TIndexModel& m = model_.indices[i];
    for (auto it = m.begin(); it != m.end();) {
      auto end = m.upper_bound(it->first);
      Entries run;
      for (; it != end; ++it) run.emplace_back(it->first, it->second);
      std::sort(run.begin(), run.end(),
                [](const auto& x, const auto& y) { return x.second < y.second; });
      out.insert(out.end(), run.begin(), run.end());
    }
    return out;
  }
  void Check(TkrBaseTransaction* t, int step) {
    for (int32_t i = 0; i < kIndexCount; ++i) {
      const Entries walked = Walk(t, i), expected = Expected(i);
      ASSERT_EQ(walked.size(), expected.size()) << "index " << i << " step " << step;
      for (size_t k = 0; k < walked.size(); ++k) {
        // Keys that compare equal may differ in their bytes (letter case).
        ASSERT_EQ(indices_->IndexEngine(i)->KeyEngine->CompareKeysFull(walked[k].first.data(),
                                                                       expected[k].first.data()),
                  0)
            << "index " << i << " step " << step << " entry " << k;
        ASSERT_EQ(walked[k].second, expected[k].second)
            << "index " << i << " step " << step << " entry " << k;
      }
      ASSERT_EQ(indices_->IndexEngine(i)->KeyCount(t), static_cast<int32_t>(expected.size()));
      auto* tree = dynamic_cast<TkrStaticKeyBstarTreeIndexEngine*>(indices_->IndexEngine(i));
      ASSERT_NE(tree, nullptr);
      ASSERT_EQ(tree->CheckTree(t), "") << "index " << i << " step " << step;
    }
  }

  // One random step; answers false when the transaction must be rolled back.
  bool Step(TkrBaseTransaction* t) {
    const bool inject = rng_() % 20 == 0;
    if (inject) {
      TFailingIndexEngine::Countdown() = static_cast<int>(rng_() % 2);
      TFailingIndexEngine::Raise() = rng_() % 2 == 0;
    }
    // Half inserts, then modifies and deletes.
    const unsigned roll = rng_() % 10;
    const unsigned kind = model_.rows.empty() || roll < 5 ? 0 : roll < 7 ? 1 : 2;
    bool ok = true;
    if (kind == 0) {
      const TRow row = RandomRow();
      const Bytes record = RowRecord(row);
      int64_t ref = 0;
      int32_t code = 0;
      try {
        code = Insert(t, record, ref);
      } catch (const EkrBaseException&) {
        ok = false;
      }
      if (ok) {
        std::vector<Bytes> keys;
        bool collides = false;
        for (int32_t i = 0; i < kIndexCount; ++i) {
          keys.push_back(KeyOf(i, record, ref));
          collides = collides || Collides(i, keys.back(), ref);
        }
        if (!inject) {
          EXPECT_EQ(code, collides ? krErrKeyViolation : 0);
        }
        if (code == 0) {
          model_.rows[ref] = row;
          for (int32_t i = 0; i < kIndexCount; ++i) model_.indices[i].emplace(keys[i], ref);
        }
      }
    } else {
      auto it = model_.rows.begin();
      std::advance(it, static_cast<long>(rng_() % model_.rows.size()));
      const int64_t ref = it->first;
      const Bytes old = RowRecord(it->second);
      if (kind == 1) {
        int32_t code = 0;
        try {
          code = Delete(t, old, ref);
        } catch (const EkrBaseException&) {
          ok = false;
        }
        if (ok && !inject) {
          EXPECT_EQ(code, 0);
        }
        if (ok && code == 0) {
          for (int32_t i = 0; i < kIndexCount; ++i) Erase(i, KeyOf(i, old, ref), ref);
          model_.rows.erase(it);
        }
      } else {
        TRow row = RandomRow();
        if (rng_() % 4 == 0) row.t = it->second.t;  // often only some keys change
        if (rng_() % 4 == 0) row.a = it->second.a;
        const Bytes now = RowRecord(row);
        int32_t code = 0;
        try {
          code = Modify(t, old, now, ref);
        } catch (const EkrBaseException&) {
          ok = false;
        }
        if (ok) {
          bool collides = false;
          std::vector<Bytes> keys;
          for (int32_t i = 0; i < kIndexCount; ++i) {
            keys.push_back(KeyOf(i, now, ref));
            collides = collides || Collides(i, keys.back(), ref);
          }
          if (!inject) {
            EXPECT_EQ(code, collides ? krErrKeyViolation : 0);
          }
          if (code == 0) {
            for (int32_t i = 0; i < kIndexCount; ++i) {
              Erase(i, KeyOf(i, old, ref), ref);
              model_.indices[i].emplace(keys[i], ref);
            }
            it->second = row;
          }
        }
      }
    }
    TFailingIndexEngine::Countdown() = -1;
    return t->Status() == 0;
  }

  std::mt19937 rng_{20240611};
  TState model_;
  TState committed_;
};

TEST_F(IndicesModel, RandomChangesAgreeWithTheModel) {
  Build();
  auto t = NewTransaction(*bm_);
  for (int step = 1; step <= 3000; ++step) {
    const bool healthy = Step(t.get());
    if (!healthy || step % 100 == 0 || rng_() % 97 == 0) {
      // A corrupted transaction is rolled back; otherwise now and then a rollback or a
      // commit ends the transaction.
      if (!healthy || rng_() % 3 == 0) {
        t->Rollback();
        model_ = committed_;
      } else {
        t->Commit();
        committed_ = model_;
      }
      t = NewTransaction(*bm_);
      Check(t.get(), step);
    } else if (step % 50 == 0) {
      Check(t.get(), step);
    }
    if (HasFatalFailure()) return;
  }
  Check(t.get(), 0);
  t->Commit();
  committed_ = model_;
  Reopen();
  auto r = NewTransaction(*bm_);
  Check(r.get(), -1);
  EXPECT_GT(model_.rows.size(), 100u);
}

}  // namespace
