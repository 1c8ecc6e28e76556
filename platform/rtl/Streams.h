// Streams with Delphi semantics: TStream, TCustomMemoryStream, TMemoryStream, TStringStream.
// Positions, sizes and counts are 64-bit; a position may stand beyond the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rtl/System.h"

namespace rtl {

enum TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// The position a seek asks for: offset from the beginning, from the current position or
// from the end (size() is asked only then); another origin keeps the position.
template <class SizeFn>
int64_t SeekTarget(int64_t position, int64_t offset, TSeekOrigin origin, SizeFn size) {
  switch (origin) {
    case soBeginning:
      return offset;
    case soCurrent:
      return position + offset;
    case soEnd:
      return size() + offset;
    default:
      return position;
  }
}

// The abstract stream. Read and Write answer the number of bytes moved (0 at the end or
// on a bad argument); ReadBuffer and WriteBuffer insist on the full count and raise
// EReadError "Stream read error" / EWriteError "Stream write error".
class TStream : public TObject {
  RTL_CLASS(TStream, TObject)
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Answers the new position. Positions are not clipped to the size.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  // Position and Size go through Seek unless a stream knows them directly.
  virtual int64_t Position();
  virtual void SetPosition(int64_t pos);
  virtual int64_t Size();
  // Does nothing in a stream that cannot change its size.
  virtual void SetSize(int64_t newSize);

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position; count 0 copies the whole source from its
  // start, a negative count everything from source's position to its end. Answers the
  // number of bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a block of memory: reading and seeking; the block is set by a derived
// class through SetPointer.
class TCustomMemoryStream : public TStream {
  RTL_CLASS(TCustomMemoryStream, TStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return size_; }

  void* Memory() const { return memory_; }

  // Writes the whole content (not only from the position) to the stream or file.
  void SaveToStream(TStream& stream) const;
  void SaveToFile(const std::string& fileName) const;

 protected:
  void SetPointer(void* memory, int64_t size) {
    memory_ = memory;
    size_ = size;
  }

 private:
  void* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// A growable memory stream. Capacity grows in steps of 8 KiB; writing beyond the size
// extends the stream and bytes between the old end and the write position read as zero.
// A failed allocation raises EOutOfMemory "Out of memory".
//
// A derived class that manages memory its own way overrides Realloc; since C++ does not
// run a derived override from a base destructor, such a class calls Clear in its own
// destructor.
class TMemoryStream : public TCustomMemoryStream {
  RTL_CLASS(TMemoryStream, TCustomMemoryStream)
 public:
  static constexpr int64_t kMemoryDelta = 8192;

  TMemoryStream() = default;
  ~TMemoryStream() override;

  int64_t Write(const void* buffer, int64_t count) override;
  // Keeps the position unless it lies beyond the new size (then it moves to the end).
  // Bytes added read as zero; a negative size counts as 0.
  void SetSize(int64_t newSize) override;

  void Clear();
  // Replaces the content with the whole of the stream (read from its start); the position
  // is kept as SetSize keeps it.
  void LoadFromStream(TStream& stream);
  // EFOpenError "Cannot open file "%s". %s" when the file cannot be opened.
  void LoadFromFile(const std::string& fileName);

  int64_t Capacity() const { return capacity_; }
  virtual void SetCapacity(int64_t newCapacity);

 protected:
  // Answers the block for newCapacity bytes, moving the Size valid bytes when it moves;
  // may round newCapacity up. Capacity 0 releases the block and answers null.
  virtual void* Realloc(int64_t& newCapacity);

 private:
  void* ReallocBlock(int64_t& newCapacity);
  int64_t capacity_ = 0;
};

// A stream over an 8-bit string. Seeking clamps the position to the string; writing
// replaces the rest of the string from the position on (the string ends after the bytes
// written).
class TStringStream : public TStream {
  RTL_CLASS(TStringStream, TStream)
 public:
  explicit TStringStream(std::string dataString = std::string())
      : dataString_(std::move(dataString)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(dataString_.size()); }
  // Cuts or extends (with zero bytes) the string; a position beyond it moves to its end.
  void SetSize(int64_t newSize) override;

  // At most count bytes from the position.
  std::string ReadString(int64_t count);
  void WriteString(std::string_view value);
  const std::string& DataString() const { return dataString_; }

 private:
  std::string dataString_;
  int64_t position_ = 0;
};

}  // namespace rtl
