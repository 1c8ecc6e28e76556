// The simple stream engine: every stream a chain of "KRSH" blocks, the dictionary's chain
// and the stream map's chain named by an 8-byte header section.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrStreamEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrseStreamEngineExcpetion, EkrStreamEngineException);

// The chain tags, the four ASCII bytes read as a little-endian number. The section
// (krssXxx), the blocks (krsbXxx) and the stream map (krsmXxx) are laid out in
// krsdBlockLayout.h.
inline constexpr uint32_t krStreamTagDict = krHeaderSignature(krTagStreamDict);
inline constexpr uint32_t krStreamTagUser = krHeaderSignature(krTagStreamUser);
inline constexpr uint32_t krStreamTagMap = krHeaderSignature(krTagStreamMap);

class TkrSimpleStreamEngine : public TkrBaseStreamEngine {
  RTL_CLASS_META(TkrSimpleStreamEngine, TkrBaseStreamEngine, TkrStreamEngineClassInfo)
 public:
  // With a transaction the header section is made (a new table), else it is looked up.
  TkrSimpleStreamEngine(TkrBaseStreamDescriptor* descriptor, TkrBlockAccess* blockAccess,
                        TkrBaseTransaction* transaction);

  uint16_t HeaderSectionOffset() const { return sectionOffset_; }

  void StreamFree(TkrBaseTransaction* transaction, uint32_t firstBlock) override;
  void StreamReadChain(TkrBaseTransaction* transaction, uint32_t firstBlock,
                       rtl::TStream& stream) override;
  void StreamWriteChain(TkrBaseTransaction* transaction, uint32_t& firstBlock, rtl::TStream& stream,
                        bool newChain, uint32_t tag) override;
  int32_t StreamGetNames(TkrBaseTransaction* transaction, rtl::TStringList& names) override;
  int32_t StreamDelete(TkrBaseTransaction* transaction, std::string_view name) override;
  int32_t StreamRead(TkrBaseTransaction* transaction, std::string_view name,
                     rtl::TStream& stream) override;
  int32_t StreamWrite(TkrBaseTransaction* transaction, std::string_view name,
                      rtl::TStream& stream) override;

 private:
  using TStreamMap = std::vector<std::pair<std::string, uint32_t>>;

  rtl::Owned<TkrBaseFileHeaderAccess> Header(TkrBaseTransaction* transaction, bool forWrite);
  uint8_t* ReadChainBlock(TkrBaseTransaction* transaction, uint32_t blockNumber, bool forWrite,
                          TkrBlockReleaser& releaser);
  uint8_t* AllocateStreamBlock(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
                               uint8_t* previous, uint32_t& number, TkrBlockReleaser& releaser);
  void FreeChain(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
                 uint32_t firstBlock, bool keepFirst);
  void WriteChainBlocks(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
                        rtl::TStream& stream, uint32_t tag, bool newChain, uint32_t& firstBlock);
  void LoadMap(TkrBaseTransaction* transaction, uint32_t mapBlock, TStreamMap& map);
  void SaveMap(TkrBaseTransaction* transaction, TkrBaseFileHeaderAccess& header,
               const TStreamMap& map);

  uint16_t sectionOffset_ = 0;
};

void krseStreamEngineSimple_Initialize();
void krseStreamEngineSimple_Finalize();

}  // namespace kr
