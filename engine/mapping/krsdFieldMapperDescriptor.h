// What becomes of a value that does not fit its target field, and the descriptor of one
// field mapping: source field, target field, that action and whether the target's default
// value stands in for a value given up. Descriptors travel in the typed value format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/foundation/krllStreams.h"

namespace kr {

// Stored in one byte; the names are part of the stream format.
enum TkrDataLossAction : uint8_t {
  dlaFail = 0,     // a value that does not fit fails the mapping with 10002
  dlaNull = 1,     // a value that does not fit leaves the target null (or its default)
  dlaBestFit = 2,  // the nearest value of the target's range; texts cut to the capacity
};
// A value read from a name that is none of the three; it acts as dlaFail everywhere.
constexpr uint8_t krDataLossActionUnknown = 0xFF;

// "dlaFail", "dlaNull", "dlaBestFit"; "dlaFail" for any other value (which acts as it).
std::string_view krDataLossActionName(TkrDataLossAction action);
// The value of a name (exact spelling); krDataLossActionUnknown for any other name.
TkrDataLossAction krDataLossActionFromName(std::string_view name);

KR_DECLARE_EXCEPTION(EkrFieldMapperDescriptorException, EkrBaseRegisterableDescriptorException);

class TkrFieldMapperDescriptor : public TkrBaseRegisterableDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrFieldMapperDescriptor, std::string_view, std::string_view,
                                     TkrDataLossAction>;
  RTL_CLASS_META(TkrFieldMapperDescriptor, TkrBaseRegisterableDescriptor, MetaClass)
 public:
  // The family's own class registry.
  static TkrDescriptorRegistry& Registry();

  // ApplyDefault is False.
  TkrFieldMapperDescriptor(std::string_view sourceName, std::string_view targetName,
                           TkrDataLossAction dataLossAction);

  // Empty when the mapping has no source field.
  const std::string& SourceName() const { return sourceName_; }
  const std::string& TargetName() const { return targetName_; }
  TkrDataLossAction DataLossAction() const { return dataLossAction_; }
  bool ApplyDefault() const { return applyDefault_; }
  void SetSourceName(std::string_view name) { sourceName_ = name; }
  void SetTargetName(std::string_view name) { targetName_ = name; }
  void SetDataLossAction(TkrDataLossAction action) { dataLossAction_ = action; }
  void SetApplyDefault(bool value) { applyDefault_ = value; }

  // The class identifier, SourceName, TargetName and the action's name, then the class's
  // own part (WriteProperties).
  void WriteToWriter(TkrWriter& writer) const;
  // A new descriptor of the class named in the stream; the caller owns it. 15499 for a
  // class that is not registered, 15498 for a damaged stream or another version.
  static TkrFieldMapperDescriptor* ReadFromReader(TkrReader& reader);

  // The class's own part: the version 1 and ApplyDefault.
  virtual void WriteProperties(TkrWriter& writer) const;
  virtual void ReadProperties(TkrReader& reader);

 private:
  std::string sourceName_;
  std::string targetName_;
  TkrDataLossAction dataLossAction_;
  bool applyDefault_ = false;
};
using TkrFieldMapperDescriptorClass = const TkrFieldMapperDescriptor::MetaClass*;

// True when the descriptor is given and asks for best fit; a missing descriptor and any
// other action choose the check routines.
inline bool krIsBestFit(const TkrFieldMapperDescriptor* descriptor) {
  return descriptor && descriptor->DataLossAction() == dlaBestFit;
}

// Unit start-up: registers TkrFieldMapperDescriptor in its family.
void krsdFieldMapperDescriptor_Initialize();
void krsdFieldMapperDescriptor_Finalize();

}  // namespace kr
