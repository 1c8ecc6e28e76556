// The engine's memory streams, its typed value reader and writer, and the request writer
// and reply reader that carry one request and its reply through a send callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Filer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace kr {

// ---- Memory streams --------------------------------------------------------------------

// A stream over a block of memory: reading and seeking. Positions are not clipped; a
// position may stand beyond the size.
class TkrCustomMemoryStream : public rtl::TStream {
  RTL_CLASS(TkrCustomMemoryStream, rtl::TStream)
 public:
  // 0 when the position or count is negative or the position is at or beyond the size.
  int64_t Read(void* buffer, int64_t count) override;
  // Origins other than the three leave the position; answers the position.
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return size_; }

  void* Memory() const { return memory_; }
  rtl::TStream& AsStream() { return *this; }

 protected:
  // Points the stream at a block of size bytes; the position stays.
  void SetPointer(void* memory, int64_t size) {
    memory_ = memory;
    size_ = size;
  }
  void SetPositionField(int64_t position) { position_ = position; }

 private:
  void* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// The operating system's address-space services as the growable stream uses them. A
// failing call answers null / false with errno set. Tests replace them to make calls fail.
struct TkrVirtualMemory {
  // Reserves size bytes without access: anywhere when at is null, else exactly at at
  // (null, not an error, when that range is taken).
  void* (*reserve)(void* at, size_t size) = nullptr;
  // Makes the range readable and writable.
  bool (*commit)(void* at, size_t size) = nullptr;
  // Gives a reserved range back.
  bool (*release)(void* at, size_t size) = nullptr;
};
// Installs services (null members restore the system's); returns the previous ones.
TkrVirtualMemory krSetVirtualMemory(TkrVirtualMemory services);

// A growable stream that reserves address space and commits 4096-byte pages as it grows.
// The reservation starts at ReserveInitial and doubles; it is extended in place when the
// range after it is free, else the block moves. Nothing is allocated before the first
// write or size change. Bytes between the old end and a write beyond it read as zero.
//
// Sizes are 32-bit: a capacity beyond 2 GiB - 1 fails with EOutOfMemory "Out of memory",
// as does growing a reservation of more than $3FFFFFFE bytes. A failed reservation,
// commit or release raises the engine's operating-system error (11047) with the class
// name as the action.
//
// A derived class with its own Realloc calls Clear in its own destructor (C++ does not
// run the override from this destructor).
class TkrMemoryStream : public TkrCustomMemoryStream {
  RTL_CLASS(TkrMemoryStream, TkrCustomMemoryStream)
 public:
  static constexpr int64_t kPageSize = 4096;
  static constexpr int64_t kReserveGranularity = 65536;
  static constexpr int64_t kDefaultReserve = 524288;

  // ReserveInitial: initialSize when above 65,535, else 512 KiB, rounded up to 64 KiB.
  explicit TkrMemoryStream(int64_t initialSize = 0);
  ~TkrMemoryStream() override;

  // 0 when the position or count is negative or position + count is not positive.
  int64_t Write(const void* buffer, int64_t count) override;
  // Commits at least newSize bytes when fewer are committed; committed pages are kept
  // when the size shrinks. A position beyond the new size moves to the end. A negative
  // size counts as 0.
  void SetSize(int64_t newSize) override;
  // Commits at least newCapacity bytes (never fewer than are committed, short of 0);
  // 0 gives everything back.
  void SetCapacity(int64_t newCapacity);
  // Gives everything back; size and position become 0.
  void Clear();

  int64_t ReserveInitial() const { return reserveInitial_; }
  int64_t Reserved() const { return reserved_; }
  int64_t Committed() const { return committed_; }
  // The base of every reservation of the block once it was extended in place; null before.
  const std::vector<void*>* ReservedBases() const { return reservedBases_.get(); }

 protected:
  // Answers the block for newCapacity bytes and stores in it the capacity committed.
  virtual void* Realloc(int64_t& newCapacity);

 private:
  void ReleaseAll();
  // Whether the system's address-space services are installed (not a test's).
  static bool SystemServices();
  [[noreturn]] void RaiseOSError(int err) const;
  void Commit(uint8_t* at, int64_t size);
  // A new reservation of `reserve` bytes anywhere with its first `capacity` bytes committed.
  uint8_t* NewBlock(int64_t reserve, int64_t capacity);
  // Zeroes the bytes from the size up to newEnd that may hold old data.
  void ZeroGap(int64_t newEnd);

  int64_t reserveInitial_;
  int64_t reserved_ = 0;
  int64_t committed_ = 0;
  std::unique_ptr<std::vector<void*>> reservedBases_;
  // Bytes from here on in the committed range have never been written: they are zero.
  int64_t untouched_ = 0;
};

// A stream over a caller's block of fixed size (the caller keeps it); writes are clipped
// at its end.
class TkrStaticMemoryStream : public TkrCustomMemoryStream {
  RTL_CLASS(TkrStaticMemoryStream, TkrCustomMemoryStream)
 public:
  TkrStaticMemoryStream(void* buffer, int64_t size);

  // Writes what fits before the end and answers that number; 0 when the position or
  // count is negative or the position is at or beyond the end.
  int64_t Write(const void* buffer, int64_t count) override;
};

// ---- Typed value reader and writer -------------------------------------------------------

// The typed value reader over a 4096-byte buffer.
class TkrReader : public rtl::TReader {
  RTL_CLASS(TkrReader, rtl::TReader)
 public:
  static constexpr int32_t kBufferSize = 4096;

  explicit TkrReader(rtl::TStream& stream);

  // Inside BeginUpdate/EndUpdate: clears the list, then reads a list of strings into it.
  void ReadStrings(rtl::TStringList& strings);
  TkrReader& AsReader() { return *this; }
};

// The typed value writer over a 4096-byte buffer. Strings are written as they are: an
// 8-bit string with code 6 or 12 and its bytes, a wide string with code 18.
class TkrWriter : public rtl::TWriter {
  RTL_CLASS(TkrWriter, rtl::TWriter)
 public:
  static constexpr int32_t kBufferSize = 4096;

  explicit TkrWriter(rtl::TStream& stream);

  void WriteString(std::string_view value) override;
  void WriteWideString(std::u16string_view value) override;
  TkrWriter& AsWriter() { return *this; }
};

// ---- Requests and replies ----------------------------------------------------------------

namespace detail {
// Holds a stream that must outlive the reader or writer built over it.
struct TkrOwnedStream {
  std::unique_ptr<TkrMemoryStream> stream;
};
}  // namespace detail

// A reader over a memory stream that it owns. Reading starts at the stream's position.
class TkrReplyReader : private detail::TkrOwnedStream, public TkrReader {
  RTL_CLASS(TkrReplyReader, TkrReader)
 public:
  // A missing stream reads as an empty one.
  explicit TkrReplyReader(std::unique_ptr<TkrMemoryStream> stream);

  TkrMemoryStream& ReplyStream() const { return *stream; }
};

// The send callback: sends the request and, when reply is given, leaves the reply in
// *reply (it may replace the stream there). Answers the result.
struct TkrSendEvent {
  void* self = nullptr;
  int32_t (*fn)(void* self, int32_t messageId, TkrMemoryStream& request,
                std::unique_ptr<TkrMemoryStream>* reply) = nullptr;

  explicit operator bool() const { return fn != nullptr; }
  int32_t operator()(int32_t messageId, TkrMemoryStream& request,
                     std::unique_ptr<TkrMemoryStream>* reply) const {
    return fn(self, messageId, request, reply);
  }
  // Binds a method of obj: TkrSendEvent::Of<&C::Send>(&obj).
  template <auto Method, class C>
  static TkrSendEvent Of(C* obj) {
    TkrSendEvent e;
    e.self = obj;
    e.fn = [](void* self, int32_t messageId, TkrMemoryStream& request,
              std::unique_ptr<TkrMemoryStream>* reply) -> int32_t {
      return (static_cast<C*>(self)->*Method)(messageId, request, reply);
    };
    return e;
  }
};

// Writes one request into its own memory stream and sends it through the callback.
class TkrRequestWriter : private detail::TkrOwnedStream, public TkrWriter {
  RTL_CLASS(TkrRequestWriter, TkrWriter)
 public:
  explicit TkrRequestWriter(TkrSendEvent send);
  ~TkrRequestWriter() override;

  // Flushes, sends with a fresh reply stream and answers a reply reader over what the
  // callback left there; the writer holds that reader until TakeReply. A reply reader
  // still held is an assertion failure.
  TkrReplyReader* SendAndReceive(int32_t messageId, int32_t& result);
  // Flushes and sends without a reply. A reply stream pending (a send from inside the
  // callback of SendAndReceive) is an assertion failure.
  int32_t Send(int32_t messageId);
  // Hands the held reply reader over (null when none is held).
  std::unique_ptr<TkrReplyReader> TakeReply();

  TkrMemoryStream& RequestStream() const { return *stream; }
  TkrReplyReader* ReplyReader() const { return replyReader_.get(); }

 private:
  TkrSendEvent send_;
  std::unique_ptr<TkrMemoryStream> replyStream_;
  std::unique_ptr<TkrReplyReader> replyReader_;
};

}  // namespace kr
