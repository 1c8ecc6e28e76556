// Helpers of the mapping tests: a dictionary holding a source and a target field, the
// lookup of their converter, stored values as byte strings, and one conversion run over a
// target buffer filled with a marker so that unwritten bytes show.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"

namespace maptest {

using namespace kr;

// The byte the target buffer holds before a conversion.
constexpr char kFill = '\xCC';

// No descriptor at all, or a descriptor with the action.
enum class Act : uint8_t { None, Fail, Null, BestFit };

inline const char* ActName(Act a) {
  switch (a) {
    case Act::None:
      return "none";
    case Act::Fail:
      return "dlaFail";
    case Act::Null:
      return "dlaNull";
    default:
      return "dlaBestFit";
  }
}

// ---- Stored values ---------------------------------------------------------------------

template <class T>
std::string Raw(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}
inline std::string U8(uint8_t v) {
  return Raw(v);
}
inline std::string I8(int8_t v) {
  return Raw(v);
}
inline std::string I16(int16_t v) {
  return Raw(v);
}
inline std::string U16(uint16_t v) {
  return Raw(v);
}
inline std::string I32(int32_t v) {
  return Raw(v);
}
inline std::string U32(uint32_t v) {
  return Raw(v);
}
inline std::string I64(int64_t v) {
  return Raw(v);
}
inline std::string F32(float v) {
  return Raw(v);
}
inline std::string F64(double v) {
  return Raw(v);
}
inline std::string Ext(long double v) {
  return Raw(v).substr(0, 10);
}
inline std::string WCh(char16_t v) {
  return Raw(v);
}
// Texts in their storage forms.
inline std::string SS(std::string_view text) {
  return std::string(1, static_cast<char>(text.size())) + std::string(text);
}
inline std::string NS(std::string_view text) {
  return std::string(text) + '\0';
}
inline std::string WS(std::u16string_view text) {
  std::string s;
  for (char16_t c : text) s += Raw(c);
  return s + std::string(2, '\0');
}

// ---- Fields --------------------------------------------------------------------------

struct FieldSpec {
  TkrFieldType type;
  int32_t units = 0;
  int32_t decimals = 0;
  // A locale id for the field's own locale descriptor (0: none), and a code page
  // override for it.
  int32_t locale = 0;
  uint16_t codePage = 0;
};

// A dictionary with the fields "S" and "T".
class FieldPair {
 public:
  FieldPair(const FieldSpec& source, const FieldSpec& target)
      : dictionary_(rtl::Create<TkrDataDictionary>()) {
    source_ = Add("S", source);
    target_ = Add("T", target);
  }

  TkrFieldDescriptor* Source() const { return source_; }
  TkrFieldDescriptor* Target() const { return target_; }
  TkrDataDictionary* Dictionary() const { return dictionary_.get(); }

 private:
  TkrFieldDescriptor* Add(std::string_view name, const FieldSpec& layout) {
    TkrFieldDescriptor* f = dictionary_->FieldsDescriptor()->AddField(
        name, "", layout.type, layout.units, layout.decimals, false);
    if (layout.locale != 0 || layout.codePage != 0) {
      TkrLocaleDescriptor* locale = f->AddLocaleDescriptor();
      if (layout.locale != 0) locale->SetLocale(layout.locale);
      if (layout.codePage != 0) locale->SetCodePageOverride(layout.codePage);
    }
    return f;
  }

  rtl::Owned<TkrDataDictionary> dictionary_;
  TkrFieldDescriptor* source_;
  TkrFieldDescriptor* target_;
};

// The converter of a pair under an action.
struct Lookup {
  rtl::Owned<TkrFieldMapperDescriptor> descriptor;
  rtl::Owned<TkrBaseFieldMapper> mapper;
  TkrFieldConverter converter;

  bool Assigned() const { return converter.Assigned(); }

  // Converts the source bytes into a target buffer of the target's length (plus a guard)
  // that starts as kFill; target receives the buffer without the guard.
  int32_t Run(std::string_view source, const TkrFieldDescriptor* targetField,
              std::string& target) const {
    // The source is padded so that a reader may look at its whole field.
    std::string in(source);
    in.resize(in.size() + 64, '\0');
    const size_t length = static_cast<size_t>(targetField->fdLength());
    std::string out(length + 8, kFill);
    const int32_t result = converter(in.data(), out.data());
    target = out.substr(0, length);
    // Nothing is written beyond the field.
    if (out.substr(length) != std::string(8, kFill)) return -999;
    return result;
  }
};

inline Lookup Find(const FieldPair& pair, Act action, IkrMappingCursor* sourceCursor = nullptr,
                   IkrMappingCursor* targetCursor = nullptr) {
  Lookup l;
  if (action != Act::None) {
    const TkrDataLossAction a = action == Act::Fail   ? dlaFail
                                : action == Act::Null ? dlaNull
                                                      : dlaBestFit;
    l.descriptor.reset(rtl::Create<TkrFieldMapperDescriptor>("S", "T", a));
  }
  l.mapper = krFindFieldMapper(pair.Source(), sourceCursor, pair.Target(), targetCursor,
                               l.descriptor.get(), l.converter);
  return l;
}

// One conversion case: the result and, when result is 0 or expected is not empty, the
// first bytes of the target.
struct Case {
  FieldSpec source;
  FieldSpec target;
  Act action;
  std::string value;
  int32_t result;
  std::string expected;
};

// Runs a case; an empty string when it holds, else what went wrong.
inline std::string Check(const Case& c) {
  FieldPair pair(c.source, c.target);
  Lookup l = Find(pair, c.action);
  if (!l.Assigned()) return "no converter";
  std::string target;
  const int32_t result = l.Run(c.value, pair.Target(), target);
  std::string why;
  if (result != c.result) why += "result " + std::to_string(result) + " ";
  if (target.compare(0, c.expected.size(), c.expected) != 0) {
    why += "bytes";
    for (size_t i = 0; i < c.expected.size() && i < target.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), " %02X", static_cast<uint8_t>(target[i]));
      why += hex;
    }
  }
  return why;
}

inline bool HasConverter(const FieldSpec& source, const FieldSpec& target, Act action) {
  FieldPair pair(source, target);
  return Find(pair, action).Assigned();
}

}  // namespace maptest
