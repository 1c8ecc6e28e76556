#include "engine/storage/krseAutoIncEngineSimple.h"

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseHeaderAccess.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseAutoIncEngineSimple";
constexpr int32_t kErrMaximum = 9731;
// The fixed section of a v1 header.
constexpr std::string_view kV1Section = "AutoInc";

uint32_t ReadDWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteDWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;

}  // namespace

TkrSimpleAutoIncEngine::TkrSimpleAutoIncEngine(const TkrBaseAutoIncDescriptor& descriptor,
                                               TkrBlockAccesses blockAccesses,
                                               TkrBaseTransaction* transaction)
    : TkrBaseAutoIncEngine(descriptor, blockAccesses, transaction) {
  if (const auto* adv = dynamic_cast<const TkrAdvAutoIncDescriptor*>(&descriptor)) {
    InitialValue = static_cast<uint32_t>(adv->StartValue());
    Step = static_cast<uint32_t>(adv->Increment());
  }
  const std::string_view name = BlockAccess->File->HeaderFormatSignature == krHeaderSignature1x
                                    ? kV1Section
                                    : std::string_view(descriptor.SectionName());
  THeader header(BlockAccess->HeaderAccess(transaction, transaction != nullptr));
  if (transaction) {
    HeaderSectionOffset = header->HeaderSection(name, krSectionSize, true, false);
    WriteDWord(header->Header + HeaderSectionOffset, InitialValue - Step);
  } else {
    HeaderSectionOffset = header->HeaderSection(name, krSectionSize, false, false);
  }
}

uint8_t* TkrSimpleAutoIncEngine::Section(TkrBaseFileHeaderAccess& header) const {
  RTL_ASSERT(kUnit, uint32_t{HeaderSectionOffset} + krSectionSize <= BlockAccess->UsableBytes());
  return header.Header + HeaderSectionOffset;
}

uint32_t TkrSimpleAutoIncEngine::AutoIncNext(TkrBaseTransaction* transaction) {
  THeader header(BlockAccess->HeaderAccess(transaction, true));
  uint8_t* section = Section(*header);
  const uint32_t last = ReadDWord(section);
  if (last > 0xFFFFFFFFu - Step)
    throw EkrseAutoIncEngineException(kErrMaximum, "Maximum AutoInc value has been reached");
  WriteDWord(section, last + Step);
  return last + Step;
}

uint32_t TkrSimpleAutoIncEngine::AutoIncGet(TkrBaseTransaction* transaction) {
  THeader header(BlockAccess->HeaderAccess(transaction, false));
  return ReadDWord(Section(*header));
}

void TkrSimpleAutoIncEngine::AutoIncSet(TkrBaseTransaction* transaction, uint32_t value) {
  THeader header(BlockAccess->HeaderAccess(transaction, true));
  WriteDWord(Section(*header), value);
}

void krseAutoIncEngineSimple_Initialize() {
  krRegisterSubEngine(TkrSimpleAutoIncEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseAutoIncEngineSimple_Finalize() {
  krUnregisterSubEngine(TkrSimpleAutoIncEngine::StaticClassInfo());
}

}  // namespace kr
