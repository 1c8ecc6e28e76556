/*
 * Hands out a table's auto-increment numbers, keeping the last one in a small section of the file
 * header, so the count is read and written through the caller's transaction and not cached in the
 * engine. The constructor creates or finds that section and stores its offset, which the other
 * methods reach through Section. Next and Set open the header for write, Get for reading.
 */
#include "engine/storage/krseAutoIncEngineSimple.h"

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseHeaderAccess.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseAutoIncEngineSimple";
// The fixed section of a v1 header.
constexpr std::string_view kV1Section = "AutoInc";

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
    HeaderSectionOffset = header->HeaderSection(name, kraiSize, true, false);
    // Start value 10 and step 5 store 5, so the first AutoIncNext returns 10; until then
    // AutoIncGet reports 5, a number that was not handed out.
    rtl::PutU32(header->Header + HeaderSectionOffset + kraiLastValue, InitialValue - Step);
  } else {
    HeaderSectionOffset = header->HeaderSection(name, kraiSize, false, false);
  }
}

uint8_t* TkrSimpleAutoIncEngine::Section(TkrBaseFileHeaderAccess& header) const {
  RTL_ASSERT(kUnit, uint32_t{HeaderSectionOffset} + kraiSize <= BlockAccess->UsableBytes());
  return header.Header + HeaderSectionOffset;
}

uint32_t TkrSimpleAutoIncEngine::AutoIncNext(TkrBaseTransaction* transaction) {
  THeader header(BlockAccess->HeaderAccess(transaction, true));
  uint8_t* section = Section(*header);
  const uint32_t last = rtl::GetU32(section + kraiLastValue);
  // Tested by subtraction because last + Step could wrap. With step 5, a last value of 0xFFFFFFFA
  // still yields 0xFFFFFFFF, while 0xFFFFFFFB throws before anything is stored.
  if (last > 0xFFFFFFFFu - Step)
    throw EkrseAutoIncEngineException(krErrMaximumValidity,
                                      "Maximum AutoInc value has been reached");
  rtl::PutU32(section + kraiLastValue, last + Step);
  return last + Step;
}

uint32_t TkrSimpleAutoIncEngine::AutoIncGet(TkrBaseTransaction* transaction) {
  THeader header(BlockAccess->HeaderAccess(transaction, false));
  return rtl::GetU32(Section(*header) + kraiLastValue);
}

void TkrSimpleAutoIncEngine::AutoIncSet(TkrBaseTransaction* transaction, uint32_t value) {
  THeader header(BlockAccess->HeaderAccess(transaction, true));
  // This replaces the last value, not the next one: after setting 20 with step 5, AutoIncNext
  // returns 25.
  rtl::PutU32(Section(*header) + kraiLastValue, value);
}

void krseAutoIncEngineSimple_Initialize() {
  krRegisterSubEngine(TkrSimpleAutoIncEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseAutoIncEngineSimple_Finalize() {
  krUnregisterSubEngine(TkrSimpleAutoIncEngine::StaticClassInfo());
}

}  // namespace kr
