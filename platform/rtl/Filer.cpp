/*
 * Converts between UTF-8 and UTF-16, and reads and writes values stored as a code byte plus
 * payload through a buffer over a stream. On the read side FillBuffer is the one place that takes
 * bytes from the stream, and the typed readers look at the code first, then pull the payload
 * through Read or ReadBytes. On the write side the typed writers assemble code and payload and
 * pass them to Write, which flushes when the buffer is full. The filer only points at its stream,
 * so the stream must outlive it, and the stream's own position runs ahead of the reader and behind
 * the writer until FlushBuffer.
 */
#include "platform/rtl/Filer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace rtl {

// ---- UTF-8 -------------------------------------------------------------------------------

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string w;
  // One UTF-16 unit per input byte is an upper bound: sequences of one to three bytes give one
  // unit, four bytes give two, and a replaced part covers at least one byte.
  w.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < n) {
    const uint8_t b = at(i);
    if (b < 0x80) {
      w.push_back(b);
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, and leads above F4 would pass U+10FFFF,
    // so both fall to the last branch, as do stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
      // A smaller second byte would encode a value below 0x800, which has a shorter form; the F0
      // limit below does the same for values under 0x10000, and the F4 limit stops at U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      w.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t k = i + 1;
    bool ok = true;
    for (int j = 0; j < extra; ++j, ++k) {
      const uint8_t lower = j == 0 ? lo : 0x80;
      const uint8_t upper = j == 0 ? hi : 0xBF;
      if (k >= n || at(k) < lower || at(k) > upper) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (at(k) & 0x3F);
    }
    if (!ok) {
      // The maximal part that began a valid sequence becomes one replacement character.
      w.push_back(0xFFFD);
      // Resumes at the byte that failed, since it may start a character of its own: E2 82 41 gives
      // U+FFFD and then "A". k is at least i + 1, so the loop always advances.
      i = k;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      cp -= 0x10000;
      w.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(cp));
    }
    i = k;
  }
  return w;
}

std::string WideToUtf8(std::u16string_view w) {
  std::string s;
  s.reserve(w.size());
  const size_t n = w.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = w[i];
    // A high surrogate counts only with a low one right after it; the bounds test comes first so
    // that a high surrogate at the end of the text is not read past. D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600, and the extra ++i skips the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

// ---- TFiler --------------------------------------------------------------------------------

TFiler::TFiler(TStream& stream, int32_t bufSize)
    : stream_(&stream),
      buffer_(new uint8_t[std::max<int32_t>(bufSize, 16)]),
      bufSize_(std::max<int32_t>(bufSize, 16)) {}

// ---- TReader -------------------------------------------------------------------------------

TReader::TReader(TStream& stream, int32_t bufSize) : TFiler(stream, bufSize) {}

TReader::~TReader() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor must not throw; the stream keeps the position it has.
  }
}

void TReader::PropValueError() {
  throw EReadError("Invalid property value");
}

void TReader::ReadError() {
  throw EReadError("Stream read error");
}

// Must be called only when the buffer is used up, because it overwrites the contents. On failure
// the indices stay as they were, so Position still gives the end of the consumed data.
void TReader::FillBuffer() {
  const int64_t n = stream_->Read(buffer_.get(), bufSize_);
  if (n <= 0) ReadError();
  bufPos_ = 0;
  bufEnd_ = static_cast<int32_t>(std::min<int64_t>(n, bufSize_));
}

uint8_t TReader::ReadByte() {
  if (bufPos_ >= bufEnd_) FillBuffer();
  return buffer_[bufPos_++];
}

// Copies across as many refills as needed. If the stream ends midway, the bytes already copied
// stay in the caller's memory and count as consumed when the error is raised.
void TReader::Read(void* buffer, int64_t count) {
  if (count < 0) ReadError();
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (bufPos_ >= bufEnd_) FillBuffer();
    const int64_t n = std::min<int64_t>(count, bufEnd_ - bufPos_);
    std::memcpy(out, buffer_.get() + bufPos_, static_cast<size_t>(n));
    bufPos_ += static_cast<int32_t>(n);
    out += n;
    count -= n;
  }
}

// Grows the string by at most one buffer's worth per pass, so memory use follows the data
// received, not the announced count.
void TReader::ReadBytes(std::string& out, int64_t count) {
  while (count > 0) {
    if (bufPos_ >= bufEnd_) FillBuffer();
    const int64_t n = std::min<int64_t>(count, bufEnd_ - bufPos_);
    out.append(reinterpret_cast<const char*>(buffer_.get() + bufPos_), static_cast<size_t>(n));
    bufPos_ += static_cast<int32_t>(n);
    count -= n;
  }
}

int32_t TReader::ReadLength() {
  uint8_t b[4];
  Read(b, 4);
  const auto length = GetValue<int32_t>(b);
  // The length is stored as a signed 32-bit number; rejecting negatives here lets callers convert
  // it to an unsigned size.
  if (length < 0) PropValueError();
  return length;
}

std::u16string TReader::ReadWideChars() {
  const int32_t count = ReadLength();
  std::string bytes;
  // The stored length counts UTF-16 units, so the byte count is doubled, in 64 bits because the
  // doubled value may not fit 32. The result is sized only after all the bytes are in.
  ReadBytes(bytes, int64_t{count} * 2);
  std::u16string w(static_cast<size_t>(count), u'\0');
  for (int32_t i = 0; i < count; ++i)
    w[i] = GetValue<char16_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i);
  return w;
}

TValueType TReader::ReadValue() {
  return static_cast<TValueType>(ReadByte());
}

TValueType TReader::NextValue() {
  const TValueType v = ReadValue();
  // Stepping back is valid even when the read refilled the buffer: ReadByte has just taken the
  // byte from it, so bufPos_ is at least 1. The same holds wherever a rejected code is put back,
  // but not after a payload read, which may have replaced the buffer.
  --bufPos_;
  return v;
}

void TReader::CheckValue(TValueType value) {
  if (ReadValue() != value) {
    --bufPos_;
    PropValueError();
  }
}

// Only peeks, so the terminator is still there for ReadListEnd to consume once the loop over the
// items stops.
bool TReader::EndOfList() {
  return NextValue() == vaNull;
}

void TReader::ReadListBegin() {
  CheckValue(vaList);
}

void TReader::ReadListEnd() {
  CheckValue(vaNull);
}

int32_t TReader::ReadInteger() {
  uint8_t b[4];
  switch (ReadValue()) {
    case vaInt8:
      Read(b, 1);
      return static_cast<int8_t>(b[0]);
    case vaInt16:
      Read(b, 2);
      return GetValue<int16_t>(b);
    case vaInt32:
      Read(b, 4);
      return GetValue<int32_t>(b);
    default:
      // Puts the code back before raising, so a caller that catches the error can try another read
      // on the same value.
      --bufPos_;
      PropValueError();
  }
}

// Peeks first so that the narrower codes reach ReadInteger with their code byte unread;
// ReadInteger also raises the error for codes that neither accepts.
int64_t TReader::ReadInt64() {
  if (NextValue() == vaInt64) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return GetValue<int64_t>(b);
  }
  return ReadInteger();
}

bool TReader::ReadBoolean() {
  return ReadValue() == vaTrue;
}

Extended TReader::ReadFloat() {
  if (NextValue() == vaExtended) {
    ReadValue();
    uint8_t b[ExtendedBytes];
    Read(b, ExtendedBytes);
    return GetExtended(b);
  }
  return static_cast<Extended>(ReadInt64());
}

float TReader::ReadSingle() {
  if (NextValue() == vaSingle) {
    ReadValue();
    uint8_t b[4];
    Read(b, 4);
    return GetValue<float>(b);
  }
  // Other codes go through the integer path, so a value stored as vaExtended is rejected here,
  // just as ReadFloat rejects vaSingle.
  return static_cast<float>(ReadInt64());
}

Currency TReader::ReadCurrency() {
  if (NextValue() == vaCurrency) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return Currency::FromScaled(GetValue<int64_t>(b));
  }
  const int64_t units = ReadInt64();
  // Whole units are scaled by 10000, so they are checked before the multiplication could overflow:
  // the limit is 922337203685477 either way.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 10000;
  if (units > kLimit || units < -kLimit) PropValueError();
  return Currency::FromScaled(units * 10000);
}

TDateTime TReader::ReadDate() {
  if (NextValue() == vaDate) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return GetValue<double>(b);
  }
  return static_cast<TDateTime>(ReadInt64());
}

std::string TReader::ReadStr() {
  const uint8_t length = ReadByte();
  std::string s;
  ReadBytes(s, length);
  return s;
}

// The special codes come back in one fixed spelling, so a name written as "TRUE" is read as
// "True".
std::string TReader::ReadIdent() {
  switch (ReadValue()) {
    case vaIdent:
      return ReadStr();
    case vaFalse:
      return "False";
    case vaTrue:
      return "True";
    case vaNil:
      return "nil";
    case vaNull:
      return "Null";
    default:
      --bufPos_;
      PropValueError();
  }
}

std::string TReader::ReadString() {
  std::string s;
  switch (ReadValue()) {
    case vaString:
      ReadBytes(s, ReadByte());
      return s;
    case vaLString:
      ReadBytes(s, ReadLength());
      return s;
    case vaWString:
      return WideToAnsi(ReadWideChars());
    case vaUTF8String:
      ReadBytes(s, ReadLength());
      return WideToAnsi(Utf8ToWide(s));
    default:
      --bufPos_;
      PropValueError();
  }
}

std::u16string TReader::ReadWideString() {
  std::string s;
  switch (ReadValue()) {
    case vaString:
      ReadBytes(s, ReadByte());
      return AnsiToWide(s);
    case vaLString:
      ReadBytes(s, ReadLength());
      return AnsiToWide(s);
    case vaWString:
      return ReadWideChars();
    case vaUTF8String:
      ReadBytes(s, ReadLength());
      return Utf8ToWide(s);
    default:
      --bufPos_;
      PropValueError();
  }
}

int64_t TReader::Position() const {
  // The stream is already past everything buffered: with the stream at 100, bufEnd_ 40 and bufPos_
  // 15, the next byte to consume is at 75.
  return stream_->Position() - (bufEnd_ - bufPos_);
}

void TReader::SetPosition(int64_t value) {
  stream_->SetPosition(value);
  bufPos_ = 0;
  bufEnd_ = 0;
}

void TReader::FlushBuffer() {
  const int32_t unread = bufEnd_ - bufPos_;
  // The indices are cleared before the seek, so if the seek throws, the destructor finds nothing
  // unread and does not seek a second time.
  bufPos_ = 0;
  bufEnd_ = 0;
  if (unread > 0) stream_->Seek(-int64_t{unread}, soCurrent);
}

// ---- TWriter -------------------------------------------------------------------------------

TWriter::TWriter(TStream& stream, int32_t bufSize) : TFiler(stream, bufSize) {}

TWriter::~TWriter() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor must not throw.
  }
}

void TWriter::FlushBuffer() {
  const int32_t n = bufPos_;
  // Reset before the write: if the stream throws, these bytes are dropped and the destructor does
  // not send them again.
  bufPos_ = 0;
  if (n > 0) stream_->WriteBuffer(buffer_.get(), n);
}

void TWriter::Write(const void* buffer, int64_t count) {
  if (count < 0) throw EWriteError("Stream write error");
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    // Flushes only when more data arrives for a full buffer, so a buffer filled exactly stays
    // pending. The constructor's minimum size of 16 guarantees room after a flush and so progress
    // on each pass.
    if (bufPos_ >= bufSize_) FlushBuffer();
    const int64_t n = std::min<int64_t>(count, bufSize_ - bufPos_);
    std::memcpy(buffer_.get() + bufPos_, p, static_cast<size_t>(n));
    bufPos_ += static_cast<int32_t>(n);
    p += n;
    count -= n;
  }
}

void TWriter::WriteValue(TValueType value) {
  const auto b = static_cast<uint8_t>(value);
  Write(&b, 1);
}

void TWriter::WriteListBegin() {
  WriteValue(vaList);
}

void TWriter::WriteListEnd() {
  WriteValue(vaNull);
}

void TWriter::WriteInteger(int32_t value) {
  uint8_t b[5];
  // The ranges are signed because the reader sign-extends: 127 takes code 2 and one byte, while
  // 128 needs code 3 and the bytes 80 00.
  if (value >= -128 && value <= 127) {
    b[0] = vaInt8;
    b[1] = static_cast<uint8_t>(value);
    Write(b, 2);
  } else if (value >= -32768 && value <= 32767) {
    b[0] = vaInt16;
    PutValue(b + 1, static_cast<int16_t>(value));
    Write(b, 3);
  } else {
    b[0] = vaInt32;
    PutValue(b + 1, value);
    Write(b, 5);
  }
}

void TWriter::WriteInteger(int64_t value) {
  // 2147483648 is the first positive value to take code 19, which ReadInt64 accepts and
  // ReadInteger does not.
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(static_cast<int32_t>(value));
    return;
  }
  uint8_t b[9];
  b[0] = vaInt64;
  PutValue(b + 1, value);
  Write(b, 9);
}

void TWriter::WriteBoolean(bool value) {
  WriteValue(value ? vaTrue : vaFalse);
}

void TWriter::WriteFloat(Extended value) {
  uint8_t b[1 + ExtendedBytes];
  b[0] = vaExtended;
  PutExtended(b + 1, value);
  Write(b, sizeof b);
}

void TWriter::WriteSingle(float value) {
  uint8_t b[5];
  b[0] = vaSingle;
  PutValue(b + 1, value);
  Write(b, 5);
}

void TWriter::WriteCurrency(Currency value) {
  uint8_t b[9];
  b[0] = vaCurrency;
  PutValue(b + 1, value.value);
  Write(b, 9);
}

void TWriter::WriteDate(TDateTime value) {
  uint8_t b[9];
  b[0] = vaDate;
  PutValue<double>(b + 1, value);
  Write(b, 9);
}

void TWriter::WriteStr(std::string_view value) {
  const auto length = static_cast<uint8_t>(std::min<size_t>(value.size(), 255));
  Write(&length, 1);
  Write(value.data(), length);
}

void TWriter::WriteIdent(std::string_view ident) {
  if (SameText(ident, "False")) {
    WriteValue(vaFalse);
  } else if (SameText(ident, "True")) {
    WriteValue(vaTrue);
  } else if (SameText(ident, "Null")) {
    WriteValue(vaNull);
  } else if (SameText(ident, "nil")) {
    WriteValue(vaNil);
  } else {
    WriteValue(vaIdent);
    WriteStr(ident);
  }
}

void TWriter::WriteLength(int64_t length) {
  // The reader takes a negative length as an error, so the largest signed 32-bit value is the
  // limit. Callers pass bytes for 8-bit and UTF-8 text, but UTF-16 units for wide text.
  if (length > std::numeric_limits<int32_t>::max()) throw EWriteError("Stream write error");
  uint8_t b[4];
  PutValue(b, static_cast<int32_t>(length));
  Write(b, 4);
}

void TWriter::WriteRawString(std::string_view bytes) {
  // 255 is the most one length byte can hold; 256 bytes already need code 12 and a four-byte
  // length.
  if (bytes.size() <= 255) {
    uint8_t b[2] = {vaString, static_cast<uint8_t>(bytes.size())};
    Write(b, 2);
  } else {
    WriteValue(vaLString);
    WriteLength(static_cast<int64_t>(bytes.size()));
  }
  Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TWriter::WriteRawWideString(std::u16string_view value) {
  WriteValue(vaWString);
  WriteLength(static_cast<int64_t>(value.size()));
  uint8_t b[2];
  for (char16_t c : value) {
    PutValue(b, c);
    Write(b, 2);
  }
}

void TWriter::WriteString(std::string_view value) {
  const std::string utf8 = WideToUtf8(AnsiToWide(value));
  // Equality means the text reads the same as 8-bit text and as UTF-8, as plain ASCII does in an
  // ASCII-based code page, so it can be stored without marking the encoding.
  if (utf8 == value) {
    WriteRawString(value);
    return;
  }
  WriteValue(vaUTF8String);
  WriteLength(static_cast<int64_t>(utf8.size()));
  Write(utf8.data(), static_cast<int64_t>(utf8.size()));
}

void TWriter::WriteWideString(std::u16string_view value) {
  const std::string utf8 = WideToUtf8(value);
  // Compares payload sizes in bytes, with ties going to UTF-16. A lone "é" is 2 bytes in both and
  // takes code 18, as does empty text at 0 against 0; "ab" is 2 against 4 and goes on to the 8-bit
  // test below.
  if (utf8.size() >= value.size() * 2) {
    WriteRawWideString(value);
    return;
  }
  const std::string ansi = WideToAnsi(value);
  if (ansi == utf8) {
    WriteRawString(ansi);
    return;
  }
  WriteValue(vaUTF8String);
  WriteLength(static_cast<int64_t>(utf8.size()));
  Write(utf8.data(), static_cast<int64_t>(utf8.size()));
}

int64_t TWriter::Position() const {
  // Adds the bytes still waiting in the buffer, so the result is where the next byte written will
  // land.
  return stream_->Position() + bufPos_;
}

void TWriter::SetPosition(int64_t value) {
  // Pending bytes belong at the old position, so they must go out before the stream moves.
  FlushBuffer();
  stream_->SetPosition(value);
}

}  // namespace rtl
