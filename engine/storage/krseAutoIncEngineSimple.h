// The auto-increment engine "je3aSpwneng": the last value handed out, as an unsigned
// 32-bit value, in a 4-byte header section named by the descriptor ("AutoInc" in a v1
// file).
#pragma once

#include <cstdint>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrAutoIncEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrseAutoIncEngineException, EkrBaseAutoIncEngineException);

class TkrSimpleAutoIncEngine : public TkrBaseAutoIncEngine {
  RTL_CLASS_META(TkrSimpleAutoIncEngine, TkrBaseAutoIncEngine, TkrAutoIncEngineClassInfo)
 public:
  uint16_t HeaderSectionOffset = 0;
  // From a TkrAdvAutoIncDescriptor, else 1 and 1.
  uint32_t InitialValue = 1;
  uint32_t Step = 1;

  // With a transaction (a new table) the section is created and holds initial value -
  // step, so that the first value handed out is the initial value; without one it is
  // looked up.
  TkrSimpleAutoIncEngine(const TkrBaseAutoIncDescriptor& descriptor, TkrBlockAccesses blockAccesses,
                         TkrBaseTransaction* transaction);

  // 9731 "Maximum AutoInc value has been reached" when the step would pass 0xFFFFFFFF (the
  // value stays).
  uint32_t AutoIncNext(TkrBaseTransaction* transaction) override;
  uint32_t AutoIncGet(TkrBaseTransaction* transaction) override;
  // Stored unchecked.
  void AutoIncSet(TkrBaseTransaction* transaction, uint32_t value) override;

 private:
  // The section's bytes in the header.
  uint8_t* Section(TkrBaseFileHeaderAccess& header) const;
};

// Unit start-up: registers the engine as "je3aSpwneng".
void krseAutoIncEngineSimple_Initialize();
void krseAutoIncEngineSimple_Finalize();

}  // namespace kr
