// Callback filters: a function of the client's own process decides about each record. The
// descriptor has no stream form.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsdFilterEngineBase.h"

namespace kr {

// Answers True to keep the record; userData is handed back as it was given.
using TkrFilterCallback = bool (*)(uint32_t userData, const void* recordBuffer);

class TkrCallbackFilterDescriptor : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrCallbackFilterDescriptor, TkrBaseFilterDescriptor)
 public:
  TkrCallbackFilterDescriptor(uint32_t userData, TkrFilterCallback callback)
      : callback_(callback), userData_(userData) {}
  // No stream form: EkrBaseFilterDescriptorException 12289.
  explicit TkrCallbackFilterDescriptor(rtl::TStream& stream) : TkrBaseFilterDescriptor(stream) {}

  TkrFilterCallback Callback() const { return callback_; }
  uint32_t UserData() const { return userData_; }

 private:
  TkrFilterCallback callback_ = nullptr;
  uint32_t userData_ = 0;
};

class TkrCallbackFilterEngine : public TkrBaseFilterEngine {
  KR_REGISTERABLE_CLASS(TkrCallbackFilterEngine, TkrBaseFilterEngine)
 public:
  TkrCallbackFilterEngine(const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource);

  TkrFilterCallback Callback() const { return callback_; }
  uint32_t UserData() const { return userData_; }

  TkrBaseFilterDescriptor* CreateDescriptor() const override;
  // True unless active with a callback that answers False.
  bool MatchRecord(const void* record) override;

 private:
  TkrFilterCallback callback_ = nullptr;
  uint32_t userData_ = 0;
};

// Unit start-up: registers the descriptor and the engine; finalisation removes them.
void krsdFilterEngineCallback_Initialize();
void krsdFilterEngineCallback_Finalize();

}  // namespace kr
