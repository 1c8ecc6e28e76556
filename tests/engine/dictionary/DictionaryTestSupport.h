// Helpers shared by the dictionary tests: building dictionaries, catching engine errors,
// streaming, and an encoder of the typed value format written independently of the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllStreams.h"

namespace dicttest {

using kr::TkrDataDictionary;

inline rtl::Owned<TkrDataDictionary> NewDictionary() {
  return rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>());
}

// The engine error a call raises: code, message and exception class. Code 0 when the call
// returns normally. Any other exception escapes and fails the test.
struct Failure {
  int32_t code = 0;
  std::string message;
  std::string className;
};

template <class F>
Failure FailureOf(F&& f) {
  Failure result;
  try {
    f();
  } catch (const kr::EkrBaseException& e) {
    result.code = e.ErrorCode();
    result.message = e.ErrorString();
    result.className = e.ClassName();
  }
  return result;
}

inline std::string Save(const TkrDataDictionary& dictionary, int32_t targetVersion) {
  kr::TkrMemoryStream stream;
  dictionary.SaveToStream(stream, targetVersion);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

inline void Load(TkrDataDictionary& dictionary, std::string_view bytes,
                 std::string_view tableName = "T") {
  kr::TkrMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  dictionary.LoadFromStream(stream, tableName);
}

// The typed value format, byte by byte.
class Bytes {
 public:
  Bytes& Ident(std::string_view v) {
    s_ += '\x07';
    s_ += static_cast<char>(v.size());
    s_ += v;
    return *this;
  }
  Bytes& Int(int32_t v) {
    if (v >= -128 && v <= 127) {
      s_ += '\x02';
      Le(static_cast<uint32_t>(v), 1);
    } else if (v >= -32768 && v <= 32767) {
      s_ += '\x03';
      Le(static_cast<uint32_t>(v), 2);
    } else {
      s_ += '\x04';
      Le(static_cast<uint32_t>(v), 4);
    }
    return *this;
  }
  Bytes& Bool(bool v) {
    s_ += v ? '\x09' : '\x08';
    return *this;
  }
  Bytes& Str(std::string_view v) {
    s_ += '\x06';
    s_ += static_cast<char>(v.size());
    s_ += v;
    return *this;
  }
  Bytes& WStr(std::u16string_view v) {
    s_ += '\x12';
    Le(static_cast<uint32_t>(v.size()), 4);
    for (char16_t c : v) Le(c, 2);
    return *this;
  }
  Bytes& ListBegin() {
    s_ += '\x01';
    return *this;
  }
  Bytes& ListEnd() {
    s_ += '\x00';
    return *this;
  }
  Bytes& Raw(std::string_view v) {
    s_ += v;
    return *this;
  }
  // The item header: version 3 with ID and constraint name, or version 1.
  Bytes& Header(int32_t id, std::string_view constraint = "") {
    Int(3).ListBegin().ListEnd().Int(id).Str(constraint);
    return *this;
  }
  Bytes& OldHeader() {
    Int(1).ListBegin().ListEnd();
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  void Le(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string s_;
};

}  // namespace dicttest
