// The base of the filter engines: a filter descriptor turned into an engine over a fields
// source, asked about each record (or key) whether it passes. Engines are found by the
// descriptor's class name with "Descriptor" replaced by "Engine" in the filter-engine
// registry.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterDescriptorBase.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllRegisterable.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFilterEngineException, EkrBaseException);

class TkrBaseFilterEngine;

// A filter handle as a client holds it: it names an engine and is only ever compared with
// engines, never followed.
using TkrFilterHandle = const void*;

// Metaclass of the filter engines: the virtual constructor (Descriptor, FieldsSource).
struct TkrFilterEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseFilterEngine* (*create)(const TkrBaseFilterDescriptor* descriptor,
                                 IkrFieldsSource* fieldsSource) = nullptr;

  template <class Cls>
  TkrFilterEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrBaseFilterDescriptor* d, IkrFieldsSource* s) -> TkrBaseFilterEngine* {
        return rtl::Create<Cls>(d, s);
      };
  }

  TkrBaseFilterEngine* Create(const TkrBaseFilterDescriptor* descriptor,
                              IkrFieldsSource* fieldsSource) const;
  // The engine of the descriptor from this class's family (the caller frees it).
  TkrBaseFilterEngine* CreateForDescriptor(const TkrBaseFilterDescriptor* descriptor,
                                           IkrFieldsSource* fieldsSource) const;
};
using TkrFilterEngineClass = const TkrFilterEngineClassInfo*;

class TkrBaseFilterEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrFilterEngineClassInfo;
  RTL_CLASS_META(TkrBaseFilterEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The filter-engine registry.
  static TkrEngineRegistry& Registry();

  // The engine keeps a counted reference to the fields source (counted when the source is
  // a counted object; otherwise its owner keeps it alive). Each family copies what it
  // needs from the descriptor. A new engine is inactive.
  TkrBaseFilterEngine(const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource);

  // The engine for the descriptor, by the descriptor's class name with every "Descriptor"
  // replaced by "Engine"; EkrBaseFilterEngineException 15503 "Unknown Filter engine: "%s""
  // when no filter engine is registered under that name. The caller frees the engine.
  static TkrBaseFilterEngine* CreateForDescriptor(const TkrBaseFilterDescriptor* descriptor,
                                                  IkrFieldsSource* fieldsSource);

  IkrFieldsSource* FieldsSource() const { return fieldsSource_.Get(); }

  // ---- Virtual operations, in slot order ----
  virtual bool GetActive() const { return active_; }
  virtual void SetActive(bool value) { active_ = value; }
  // A new engine doing the same for another fields source, activated as this one is.
  virtual TkrBaseFilterEngine* Clone(IkrFieldsSource* fieldsSource) const;
  // A new descriptor of this engine's filter (the caller frees it).
  virtual TkrBaseFilterDescriptor* CreateDescriptor() const = 0;
  // True when the record passes.
  virtual bool MatchRecord(const void* record) = 0;
  // When handle names this engine: ref (the holder's reference to this engine) := null,
  // the engine frees itself, 0. Otherwise 10050.
  virtual int32_t ReleaseFilter(TkrFilterHandle handle, TkrBaseFilterEngine*& ref);
  // 10050 when handle is neither null nor this engine; else activates and answers 0.
  virtual int32_t ActivateFilter(TkrFilterHandle handle);
  virtual int32_t DeactivateFilter(TkrFilterHandle handle);
  // Forgets per-cursor state; nothing here.
  virtual void Reset() {}
  virtual bool FiltersLocally() const { return GetActive(); }
  virtual bool FiltersRemotely() const { return !FiltersLocally(); }

 private:
  TkrIntf<IkrFieldsSource> fieldsSource_;
  bool active_ = false;
};

// The handle of an engine as it is handed to clients.
inline TkrFilterHandle krFilterHandleOf(const TkrBaseFilterEngine* engine) {
  return engine;
}

}  // namespace kr
