/*
 * Gives filter descriptors a byte form that names their own class, so that a reader can rebuild
 * the right one through the registry. A descendant's WriteToStream is expected to call
 * WriteClassName first, because CreateFromStream reads that name before handing the rest of the
 * stream to the class's constructor.
 */
#include "engine/dictionary/krsdFilterDescriptorBase.h"

#include <string>

namespace kr {

TkrDescriptorRegistry& TkrBaseFilterDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseFilterDescriptor::TkrBaseFilterDescriptor(rtl::TStream&) {
  throw EkrBaseFilterDescriptorException(krErrCapabilityNotSupported);
}

int32_t TkrBaseFilterDescriptor::WriteToStream(rtl::TStream&) const {
  return krErrCapabilityNotSupported;
}

void TkrBaseFilterDescriptor::WriteClassName(rtl::TStream& stream) const {
  std::string name = ClassName();
  // The length must fit one byte: uncut, a name of 300 characters would be announced as 44.
  if (name.size() > 255) name.resize(255);
  const auto length = static_cast<uint8_t>(name.size());
  stream.WriteBuffer(&length, 1);
  if (length > 0) stream.WriteBuffer(name.data(), length);
}

int32_t TkrBaseFilterDescriptor::CreateFromStream(rtl::TStream& stream,
                                                  TkrBaseFilterDescriptor*& descriptor) {
  descriptor = nullptr;
  uint8_t length = 0;
  if (stream.Read(&length, 1) != 1) return krErrInvalidParameter;
  std::string name(length, '\0');
  if (length > 0 && stream.Read(name.data(), length) != length) return krErrInvalidParameter;
  const TkrRegisterableDescriptorClassInfo* found = Registry().Find(name);
  if (!found) found = Registry().Find(name + "Descriptor");
  const auto* cls = dynamic_cast<TkrBaseFilterDescriptorClass>(found);
  if (!cls || !cls->InheritsFrom(StaticClassInfo()) || !cls->create)
    return krErrCapabilityNotSupported;
  // A constructor can report failure only by raising, as the base one does, so it is turned into
  // an answer code here.
  try {
    descriptor = cls->Create(stream);
  } catch (...) {
    descriptor = nullptr;
    return krErrCapabilityNotSupported;
  }
  return 0;
}

}  // namespace kr
