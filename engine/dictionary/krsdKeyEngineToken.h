// The token key engines of the full-text token indices. Their keys hold one token (a word
// the full-text extractors and filters produced) and are built from tokens by the full-text
// engines, never from records.
//
// Bit-array token key (the descriptor's key length):
//   0                    2   segment: the token's location shifted right by 19
//   2                    2   token length in UTF-16 code units (at most TokenSizeLimit)
//   4                    2 x TokenSizeLimit   the code units (UTF-16LE), in reverse order
//                            with Reverse; zero after the token
//   4 + 2 x TokenSizeLimit   2   field number (signed), only with ByField
// Main-index token key:
//   0                    2   token length in UTF-16 code units
//   2                    2 x TokenSizeLimit   the code units (UTF-16LE), zero after the token
//   key length - 4       4   the token's location, only with WithLocation
//
// A token longer than TokenSizeLimit is cut, never between the two units of a surrogate pair.
// Stored lengths above TokenSizeLimit (a damaged key) are read as TokenSizeLimit.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdKeyEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBitArrayTokenKeyEngineException, EkrBaseKeyEngineException);
KR_DECLARE_EXCEPTION(EkrMainIndexTokenKeyEngineException, EkrBaseKeyEngineException);

// One bit array covers this many locations; a location's segment is location >> 19.
constexpr int32_t krTokenSegmentShift = 19;

// The number of code units of token a key of limit units keeps: at most limit, one less when
// the last kept unit is a high surrogate.
int32_t krTokenCutLength(std::u16string_view token, int32_t limit);

class TkrBitArrayTokenKeyEngine : public TkrBaseKeyEngine {
  KR_REGISTERABLE_CLASS(TkrBitArrayTokenKeyEngine, TkrBaseKeyEngine)
 public:
  // EkrBitArrayTokenKeyEngineException 10004 for another descriptor class.
  explicit TkrBitArrayTokenKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);

  // The descriptor must be a TkrBitArrayTokenKeyDescriptor.
  static void ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);

  bool ByField() const { return byField_; }
  int32_t TokenSizeLimit() const { return tokenSizeLimit_; }
  bool Reverse() const { return reverse_; }
  int32_t Locale() const { return locale_; }
  uint32_t CompareFlags() const { return compareFlags_; }

  void KeyInit(void* key) const override;
  // Keys come from tokens: 12289.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool force) const override;
  // Segment, then token, then (ByField) field number; FieldCount and PartialLength do not
  // matter.
  TkrCompareResult CompareKeys(const void* keyA, const void* keyB, int32_t fieldCount,
                               int32_t partialLength) const override;
  TkrCompareResult CompareKeysFull(const void* keyA, const void* keyB) const override;
  // Field index -1: [segment, token (Null when empty), field number with ByField]; another
  // index that element; outside the elements 9999.
  void KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const override;
  bool KeyHasNull(const void*) const override { return false; }

  // Writes a token's key into key, which the caller initialised.
  virtual void BuildTokenKey(uint16_t segment, std::u16string_view token, int16_t fieldNumber,
                             void* key) const;

 protected:
  TkrExceptionClass ExceptionClass() const override;

 private:
  bool byField_;
  int32_t tokenSizeLimit_;
  bool reverse_;
  int32_t locale_;
  uint32_t compareFlags_;
};

class TkrMainIndexTokenKeyEngine : public TkrBaseKeyEngine {
  KR_REGISTERABLE_CLASS(TkrMainIndexTokenKeyEngine, TkrBaseKeyEngine)
 public:
  // EkrMainIndexTokenKeyEngineException 10004 for another descriptor class.
  explicit TkrMainIndexTokenKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);
  ~TkrMainIndexTokenKeyEngine() override;

  // The descriptor must be a TkrMainIndexTokenKeyDescriptor.
  static void ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);

  int32_t TokenSizeLimit() const { return tokenSizeLimit_; }
  bool WithLocation() const { return withLocation_; }
  int32_t Locale() const { return locale_; }
  uint32_t CompareFlags() const { return compareFlags_; }
  // The locale of Locale and CompareFlags; null without a locale.
  TkrLocaleDescriptor* LocaleDescriptor() const { return localeDescriptor_; }

  // IkrFieldsSource: "Token" (0) and, with WithLocation, "Location" (1).
  bool GetFieldInfo(int32_t index, std::string_view name, const void* key, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override { return withLocation_ ? 2 : 1; }
  IkrFieldDescription* GetFieldDescription(int32_t fieldIndex) const override;

  bool SupportsRebuild() const override { return false; }
  void KeyInit(void* key) const override;
  // Keys come from tokens: 1 (no key).
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool force) const override;
  // The tokens only (keys that differ in location alone are equal); PartialLength above 0
  // cuts both tokens to that many units; FieldCount does not matter.
  TkrCompareResult CompareKeys(const void* keyA, const void* keyB, int32_t fieldCount,
                               int32_t partialLength) const override;
  TkrCompareResult CompareKeysFull(const void* keyA, const void* keyB) const override;
  // Field index -1 or 0: the token (Null when empty); 1 with WithLocation: the location;
  // any other index 9999.
  void KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const override;
  bool KeyHasNull(const void*) const override { return false; }

  // Writes a token's key into key, which the caller initialised.
  virtual void BuildTokenKey(std::u16string_view token, uint32_t location, void* key) const;

 protected:
  TkrExceptionClass ExceptionClass() const override;

 private:
  // One field as a description.
  class TDescription : public IkrFieldDescription {
   public:
    TDescription(const TkrMainIndexTokenKeyEngine& engine, TkrFieldType type, int32_t units)
        : engine_(engine), type_(type), units_(units) {}
    uint8_t FieldType() const override { return static_cast<uint8_t>(type_); }
    int32_t Units() const override { return units_; }
    int32_t Decimals() const override { return 0; }
    TkrLocaleDescriptor* LocaleDescriptor() const override { return engine_.localeDescriptor_; }

   private:
    const TkrMainIndexTokenKeyEngine& engine_;
    TkrFieldType type_;
    int32_t units_;
  };

  int32_t tokenSizeLimit_;
  bool withLocation_;
  int32_t locale_;
  uint32_t compareFlags_;
  TkrLocaleDescriptor* localeDescriptor_ = nullptr;  // owned
  TDescription token_;
  TDescription location_;
};

// Unit start-up: registers both engines in the key-engine registry; finalisation removes
// them.
void krsdKeyEngineToken_Initialize();
void krsdKeyEngineToken_Finalize();

}  // namespace kr
