// A filter engine for tests: active from the start, passing what its predicate accepts
// (records or keys, whatever it is given).
#pragma once

#include <functional>

#include "engine/dictionary/krsdFilterEngineBase.h"

namespace krtest {

class TPredicateFilter : public kr::TkrBaseFilterEngine {
  RTL_CLASS_META(TPredicateFilter, kr::TkrBaseFilterEngine, kr::TkrBaseFilterEngine::MetaClass)
 public:
  explicit TPredicateFilter(const kr::TkrBaseFilterDescriptor* d = nullptr,
                            kr::IkrFieldsSource* s = nullptr)
      : kr::TkrBaseFilterEngine(d, s) {
    SetActive(true);
  }
  kr::TkrBaseFilterDescriptor* CreateDescriptor() const override { return nullptr; }
  bool MatchRecord(const void* record) override { return Accept(record); }
  std::function<bool(const void*)> Accept;
};

}  // namespace krtest
