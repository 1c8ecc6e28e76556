// The component-stream value format: TReader and TWriter over a TStream.
//
// A value is one code byte (TValueType) followed by its payload; numbers are little-endian.
// Both classes work through a buffer: the writer's is flushed to the stream by FlushBuffer
// and on destruction, and a reader moves the stream back to the first byte it has not
// consumed on FlushBuffer and on destruction.
//
// A reader trusts nothing it reads: a code that an operation does not accept raises
// EReadError "Invalid property value", and a value cut off by the end of the stream
// raises EReadError "Stream read error". No length is used before the bytes it announces
// have arrived, so a bogus length costs no allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace rtl {

enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
};

// ---- Text conversion -------------------------------------------------------------------

// 8-bit text converts through the runtime's one conversion (AnsiToWide / WideToAnsi in
// SysUtils.h). UTF-8 and UTF-16: an invalid UTF-8 sequence decodes as U+FFFD per maximal
// invalid part; a lone surrogate encodes as U+FFFD.
std::u16string Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::u16string_view s);

// ---- Filer -----------------------------------------------------------------------------

class TFiler : public TObject {
  RTL_CLASS(TFiler, TObject)
 public:
  TFiler(TStream& stream, int32_t bufSize);
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;

  TStream& Stream() const { return *stream_; }
  virtual void FlushBuffer() = 0;

 protected:
  TStream* stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  int32_t bufSize_;
  int32_t bufPos_ = 0;
  int32_t bufEnd_ = 0;
};

// ---- Reader ----------------------------------------------------------------------------

class TReader : public TFiler {
  RTL_CLASS(TReader, TFiler)
 public:
  TReader(TStream& stream, int32_t bufSize);
  // Moves the stream back to the first byte not consumed.
  ~TReader() override;

  // Raw bytes; all count bytes or EReadError "Stream read error".
  void Read(void* buffer, int64_t count);
  // The code of the next value, consumed or not.
  TValueType ReadValue();
  TValueType NextValue();
  // Consumes the code when it is value, else "Invalid property value".
  void CheckValue(TValueType value);
  bool EndOfList();
  void ReadListBegin();
  void ReadListEnd();

  // Codes 2, 3, 4.
  int32_t ReadInteger();
  // Codes 2, 3, 4, 19.
  int64_t ReadInt64();
  // Code 9 is True, any other code False.
  bool ReadBoolean();
  // Code 5 (10 bytes), else an integer.
  Extended ReadFloat();
  // Code 15 (4 bytes), else an integer.
  float ReadSingle();
  // Code 16 (the scaled 8 bytes), else an integer taken as whole units.
  Currency ReadCurrency();
  // Code 17 (a double), else an integer taken as days.
  TDateTime ReadDate();
  // Code 7, and 8 "False", 9 "True", 13 "nil", 0 "Null".
  std::string ReadIdent();
  // A length byte and that many bytes, without a code.
  std::string ReadStr();
  // Codes 6 and 12 as they are; 18 and 20 converted to the default code page.
  std::string ReadString();
  // Codes 18 as it is; 6 and 12 converted from the default code page; 20 decoded as UTF-8.
  std::u16string ReadWideString();

  // The position of the next byte to be consumed. Setting it empties the buffer.
  int64_t Position() const;
  void SetPosition(int64_t value);
  // Moves the stream back to the first byte not consumed and empties the buffer.
  void FlushBuffer() override;

 protected:
  [[noreturn]] static void PropValueError();
  [[noreturn]] static void ReadError();

 private:
  void FillBuffer();
  uint8_t ReadByte();
  int32_t ReadLength();
  // count bytes appended to out as they arrive.
  void ReadBytes(std::string& out, int64_t count);
  std::u16string ReadWideChars();
};

// ---- Writer ----------------------------------------------------------------------------

class TWriter : public TFiler {
  RTL_CLASS(TWriter, TFiler)
 public:
  TWriter(TStream& stream, int32_t bufSize);
  // Flushes the buffer; a failure there is lost, so call FlushBuffer to see it.
  ~TWriter() override;

  // Raw bytes; EWriteError "Stream write error" when the stream takes fewer.
  void Write(const void* buffer, int64_t count);
  void WriteValue(TValueType value);
  void WriteListBegin();
  void WriteListEnd();

  // The smallest of codes 2, 3, 4.
  void WriteInteger(int32_t value);
  // Code 19 outside the 32-bit range, else as the 32-bit writer.
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value);
  void WriteFloat(Extended value);
  void WriteSingle(float value);
  void WriteCurrency(Currency value);
  void WriteDate(TDateTime value);
  // "False", "True", "Null" and "nil" (any case) as codes 8, 9, 0, 13; any other name as
  // code 7 with its first 255 bytes.
  void WriteIdent(std::string_view ident);
  // A length byte and up to 255 bytes, without a code.
  void WriteStr(std::string_view value);
  // Code 20 (the UTF-8 form) when that differs from the 8-bit text, else code 6 or 12.
  virtual void WriteString(std::string_view value);
  // Code 18, unless the UTF-8 form is shorter than the UTF-16 bytes: then code 6 or 12
  // when the 8-bit text in the default code page equals the UTF-8 form, else code 20.
  virtual void WriteWideString(std::u16string_view value);

  int64_t Position() const;
  void SetPosition(int64_t value);
  void FlushBuffer() override;

 protected:
  // Code 6 up to 255 bytes, else code 12 with a 32-bit length.
  void WriteRawString(std::string_view bytes);
  // Code 18 with the UTF-16LE text.
  void WriteRawWideString(std::u16string_view value);
  void WriteLength(int64_t length);
};

}  // namespace rtl
