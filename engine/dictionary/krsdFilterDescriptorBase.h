// The base of the filter descriptors: a record filter to be turned into a filter engine,
// stored inside a key descriptor or sent with a request in its byte form (a length byte,
// the class name, then the body the class defines).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "platform/rtl/Streams.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFilterDescriptorException, EkrBaseRegisterableDescriptorException);

class TkrBaseFilterDescriptor : public TkrBaseRegisterableDescriptor {
 public:
  // The virtual constructor that reads the body from a stream.
  using MetaClass = TkrItemClassInfo<TkrBaseFilterDescriptor, rtl::TStream&>;
  RTL_CLASS_META(TkrBaseFilterDescriptor, TkrBaseRegisterableDescriptor, MetaClass)
 public:
  static TkrDescriptorRegistry& Registry();

  // The base cannot read a body: EkrBaseFilterDescriptorException 12289.
  explicit TkrBaseFilterDescriptor(rtl::TStream& stream);

  // Writes the whole stream form; answers an engine code (the base: 12289).
  virtual int32_t WriteToStream(rtl::TStream& stream) const;

  // Reads a stream form: the length byte and the name (9986 when the stream holds fewer
  // bytes), the class registered under the name or the name followed by "Descriptor"
  // (12289 when neither), built by its stream constructor (12289 when that fails).
  // Answers 0 with the new descriptor, which the caller frees. Never raises.
  static int32_t CreateFromStream(rtl::TStream& stream, TkrBaseFilterDescriptor*& descriptor);

 protected:
  // For descendants built in memory.
  TkrBaseFilterDescriptor() = default;
  // The length byte and the class name (at most 255 characters).
  void WriteClassName(rtl::TStream& stream) const;
};
using TkrBaseFilterDescriptorClass = const TkrBaseFilterDescriptor::MetaClass*;

}  // namespace kr
