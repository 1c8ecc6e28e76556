/*
 * Exercises the block files of the storage engine, both the plain and the table class, on real
 * files in a temporary folder. The fixture registers a small header format, and fake cache blocks
 * and an XOR engine take the places of the block cache and of real encryption. Blocks travel from
 * AddDirtyBlock through an optional EnsureSize, which grows the file and orders the queue, to
 * WriteDirtyBlocks; a queue that is not empty has to be discarded before Close. The results are
 * mostly read back with ReadExactAt, which gives the raw bytes, while ReadBlockData and
 * LoadCacheBlock decrypt. Registrations and a few settings are process-wide, so tests that change
 * them put them back.
 */
#include "engine/storage/krsrFileImplWin32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/storage/krseHeaderAccess.h"
#include "engine/storage/krsrBufferManagerInternal.h"
#include "engine/storage/krsrReadAhead.h"
#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

constexpr TkrHeaderSignature kTestSignature = krHeaderSignature("TST!");

void PutDWord(uint8_t* p, uint32_t v) {
  // The low byte goes first whatever the byte order of the machine: 20900 is 0x51A4 and is stored
  // as A4 51 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetDWord(const uint8_t* p) {
  // The top byte is cast before the shift because it would otherwise be promoted to a signed int,
  // where a value of 0x80 or more shifted by 24 runs into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A block image of the size: its own number at offset 4, then bytes telling the seed.
std::vector<uint8_t> BlockImage(uint32_t size, uint32_t number, uint8_t seed) {
  std::vector<uint8_t> image(size);
  // A step of 13 has no factor in common with 256, so the pattern repeats only after 256 bytes and
  // data shifted by less than that does not match.
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(seed + i * 13);
  // Comes after the fill, which would otherwise overwrite the number in bytes 4 to 7.
  PutDWord(image.data() + 4, number);
  return image;
}

// A cached block as the block cache would hand it to its file.
class TFakeBlock : public IkrFileBlock {
 public:
  // In the initializers data means the parameter, which is moved into the member of that name. The
  // number is kept apart from the bytes, so a test can queue a block whose image claims another
  // number.
  TFakeBlock(uint32_t number, std::vector<uint8_t> data) : data(std::move(data)), number_(number) {}
  uint32_t FileBlockNumber() const override { return number_; }
  void MarkFileBlockDirty() override { dirty = true; }
  // Counts the start of a write, while dirty is cleared only in EndFileBlockWrite; a block whose
  // write began but did not end therefore still shows as dirty.
  uint8_t* BeginFileBlockWrite() override {
    ++writes;
    return data.data();
  }
  void EndFileBlockWrite() override { dirty = false; }
  uint8_t* BeginFileBlockLoad() override { return data.data(); }
  void EndFileBlockLoad() override { ++loads; }
  // Only records the call and leaves dirty as it is, so a test can tell a discarded block from a
  // written one.
  void DiscardFileBlock() override { discarded = true; }

  std::vector<uint8_t> data;
  bool dirty = false;
  bool discarded = false;
  int writes = 0;
  int loads = 0;

 private:
  uint32_t number_;
};

// XORs every byte with 0x5A; a block whose first byte decrypts to 0xFF fails to decrypt.
class TXorEngine : public TkrBaseEncryptionEngine {
  RTL_CLASS_META(TXorEngine, TkrBaseEncryptionEngine, TkrEncryptionEngineClassInfo)
 public:
  // Keeps the first byte of the key area and the newFile flag so that a test can see what
  // OpenHeader passed in. Tests that attach an engine by hand pass a null key area, which gives a
  // keyByte of 0.
  TXorEngine(std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea,
             bool newFile, uint8_t level)
      : TkrBaseEncryptionEngine(name, passwords, keyArea, newFile, level),
        keyByte(keyArea ? keyArea[0] : 0),
        newFile(newFile) {}
  // The result goes to target and source stays as it was, so the cached bytes remain plain after a
  // write.
  void EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t size, uint64_t) override {
    for (uint32_t i = 0; i < size; ++i) target[i] = source[i] ^ 0x5A;
  }
  // XOR with the same constant undoes the encryption. The check looks at the decrypted byte, so a
  // block fails when its stored first byte is 0xA5, since 0xA5 ^ 0x5A is 0xFF.
  void DecryptBlock(uint8_t* buffer, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) buffer[i] ^= 0x5A;
    if (buffer[0] == 0xFF) throw EkrBaseEncryptionEngineException(8962);
  }
  uint8_t keyByte;
  bool newFile;
};

// The header format of the tests: block size code at 16, version at 36, the encryption
// engine's name (length byte first) at 40, the key area at 200.
class TTestHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TTestHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  // The base class gets the file and header first; the constructor then copies the fields it
  // decodes into the file, which is how OpenHeader comes to know the block size, version and
  // engine name.
  TTestHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    file.BlockSizeCode = header[16];
    file.EngineVersion = static_cast<int32_t>(GetDWord(header + 36));
    file.EncryptionEngineName.assign(reinterpret_cast<const char*>(header + 41), header[40]);
  }
  // Points into the caller's header and copies nothing, so the result is valid only as long as
  // that buffer.
  uint8_t* KeyArea(uint8_t* header) override { return header + 200; }
};

std::vector<uint8_t> TestHeader(uint32_t size, uint8_t sizeCode, int32_t version,
                                std::string_view engine = {}) {
  // The vector starts as zeros, so fields that are not set below read as zero. The size is
  // independent of sizeCode, which lets a test build a header that promises a larger block than
  // the file has.
  std::vector<uint8_t> header(size);
  std::memcpy(header.data(), "TST!", 4);
  header[16] = sizeCode;
  PutDWord(header.data() + 36, static_cast<uint32_t>(version));
  header[40] = static_cast<uint8_t>(engine.size());
  // An empty string_view may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!engine.empty()) std::memcpy(header.data() + 41, engine.data(), engine.size());
  // The first byte of the key area, which the encryption test expects to find again as the
  // engine's keyByte.
  header[200] = 0xA7;
  return header;
}

// GoogleTest builds a new fixture for each test, so each one has its own folder and may reuse file
// names. The header format, in contrast, is registered for the whole process and has to be taken
// out again in TearDown.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krRegisterHeaderAccessFactory(TTestHeaderFactory::StaticClassInfo(), kTestSignature);
  }
  void TearDown() override {
    krUnregisterHeaderAccessFactory(TTestHeaderFactory::StaticClassInfo());
  }

  // The file comes back closed, and isTable decides between the plain and the table class. Nothing
  // is on disk until Open is called with its last argument true, which creates the file.
  rtl::Owned<TkrBaseFile> NewFile(const std::string& name, bool isTable = false) {
    return TkrBaseFile::CreateForPath(folder_.File(name), isTable, nullptr);
  }
  // A file of the bytes given.
  void MakeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    auto f = NewFile(name);
    // Creating has to empty a file that is already there. The header test reuses h.dat, and its
    // 100-byte case would otherwise still be followed by the bytes of the 4096-byte case before
    // it.
    f->Open(2, 0, false, true);
    // An empty vector may have a null data pointer, so the write is left out and the file stays
    // empty.
    if (!bytes.empty()) f->WriteExactAt(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
    f->Close();
  }
  static TkrBaseWin32File& Win32(const rtl::Owned<TkrBaseFile>& f) {
    // Works for table files too, as their class derives from this one. The cast to a reference
    // throws std::bad_cast on another class instead of giving null.
    return dynamic_cast<TkrBaseWin32File&>(*f);
  }

  // Outlives the file objects local to a test body, since the fixture is destroyed only after the
  // body has ended.
  krtest::TTempFolder folder_;
};

// ---- Creation, opening and share modes ------------------------------------------------------

TEST_F(FileTest, CreateForPathPicksTheClassAndSetsThePlace) {
  auto table = NewFile("t.dat", true);
  auto other = NewFile("j.dat", false);
  EXPECT_EQ(table->ClassName(), "TkrDualWin32File");
  EXPECT_EQ(other->ClassName(), "TkrBaseWin32File");
  EXPECT_EQ(table->FileName, folder_.File("t.dat"));
  EXPECT_EQ(table->Folder, folder_.Path());
  EXPECT_EQ(table->InitialBlocks, 1u);
  EXPECT_EQ(table->GrowBlocks, 1u);
  EXPECT_FALSE(table->IsOpen());

  // The class is a static shared by the whole process. It is swapped for null in one step and the
  // old value kept, because later calls of CreateForPath depend on it.
  const TkrFileClass saved = TkrBaseFile::DefaultFileInfoClass.exchange(nullptr);
  try {
    NewFile("x.dat");
    ADD_FAILURE() << "created without a file class";
  } catch (const rtl::EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("DefaultFileInfoClass not defined"), std::string::npos);
  }
  // Stands after the try block so that it runs both when the expected assertion was caught and
  // when the file was created by mistake.
  TkrBaseFile::DefaultFileInfoClass.store(saved);
}

TEST_F(FileTest, ExpandPathPutsRelativeNamesBehindTheFolder) {
  auto f = NewFile("t.dat");
  std::string path;
  // Covers three rules in turn: spaces around the name are trimmed, a backslash inside it becomes
  // a slash, and an absolute path is kept without the folder.
  f->ExpandPath(" other.dat ", path);
  EXPECT_EQ(path, folder_.File("other.dat"));
  f->ExpandPath("sub\\x.dat", path);
  EXPECT_EQ(path, folder_.File("sub/x.dat"));
  f->ExpandPath("/abs/x.dat", path);
  EXPECT_EQ(path, "/abs/x.dat");
}

TEST_F(FileTest, BlocksWrittenReadBackAfterReopening) {
  for (bool isTable : {false, true}) {
    auto f = NewFile(isTable ? "t.dat" : "j.dat", isTable);
    f->Open(2, 0, false, true);
    const auto b0 = BlockImage(4096, 0, 1), b2 = BlockImage(4096, 2, 2);
    f->WriteExactAt(4096, b0.data(), 0);
    // Block 1 is skipped and never written, but the write at offset 8192 extends the file to 12288
    // bytes, so it still counts as three blocks.
    f->WriteExactAt(4096, b2.data(), 2 * 4096);
    f->Close();

    f->Open(0, 1, false, false);
    std::vector<uint8_t> back(4096);
    f->ReadExactAt(4096, back.data(), 2 * 4096);
    EXPECT_EQ(back, b2);
    f->ReadBlockData(4096, back.data(), 0);
    EXPECT_EQ(back, b0);
    // GetSize is refused by table files, so the table is asked for its block count instead: 12288
    // / 4096 = 3.
    if (isTable)
      EXPECT_EQ(f->PhysicalBlockCount(), 3u);
    else
      EXPECT_EQ(f->GetSize(), 3u * 4096);
    f->Close();
  }
}

// Block reads go through a buffer of the reading thread: every block size comes back whole
// over whatever the caller's buffer held, a read of more than a block straight into it, and a
// block the file holds only part of is refused with the caller's buffer as it was.
TEST_F(FileTest, BlockReadsGiveEveryBlockSizeWhole) {
  const std::vector<uint32_t> sizes = {4096, 16384, krMaxBlockSize, 2 * krMaxBlockSize};
  auto f = NewFile("sizes.dat");
  f->Open(2, 0, false, true);
  uint64_t position = 0;
  std::vector<std::vector<uint8_t>> written;
  for (uint32_t size : sizes) {
    // The seed differs with the size, 1 for 4096 and 4 for 16384, so a block read from the place
    // of the other would not match.
    written.push_back(BlockImage(size, size, static_cast<uint8_t>(size >> 12)));
    f->WriteExactAt(size, written.back().data(), position);
    position += size;
  }
  const std::vector<uint8_t> tail = BlockImage(100, 0, 3);
  f->WriteExactAt(100, tail.data(), position);
  position = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    // The filler differs from the pattern nearly everywhere, so bytes that a read leaves out show
    // up in the comparison.
    std::vector<uint8_t> back(sizes[i], 0xEE);
    f->ReadBlockData(sizes[i], back.data(), position);
    EXPECT_EQ(back, written[i]);
    position += sizes[i];
  }
  std::vector<uint8_t> held(4096, 0xEE);
  // After the loop position is the start of the 100-byte tail, so a block of 4096 is only partly
  // there. Reading through the thread's buffer first is what lets the call fail before the
  // caller's bytes are touched.
  EXPECT_EQ(CodeOf([&] { f->ReadBlockData(4096, held.data(), position); }), krErrReadFailure);
  EXPECT_EQ(held, std::vector<uint8_t>(4096, 0xEE));
  f->Close();
}

// Block writes go out through a buffer of the writing thread: every block size reaches the
// file whole, more than a block straight from the caller, and an image lying in that buffer
// itself goes out as it is.
TEST_F(FileTest, BlockWritesPutEveryBlockSizeWhole) {
  const std::vector<uint32_t> sizes = {4096, 16384, krMaxBlockSize, 2 * krMaxBlockSize};
  auto f = NewFile("writes.dat");
  f->Open(2, 0, false, true);
  uint64_t position = 0;
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> image = BlockImage(size, size, static_cast<uint8_t>(size >> 12));
    f->WriteBlockData(size, image.data(), position);
    std::vector<uint8_t> back(size);
    // Read back with the exact read and not with ReadBlockData, so the check rests on the file's
    // contents and not on the block read path.
    f->ReadExactAt(size, back.data(), position);
    EXPECT_EQ(back, image);
    position += size;
  }
  const std::vector<uint8_t> image = BlockImage(4096, 9, 9);
  // The buffer is fetched here and again in the next call, which relies on one thread getting the
  // same buffer each time. The source of the write is then the very buffer it would be copied to.
  std::memcpy(cache::BlockBuffer(), image.data(), image.size());
  f->WriteBlockData(4096, cache::BlockBuffer(), position);
  std::vector<uint8_t> back(4096);
  f->ReadExactAt(4096, back.data(), position);
  EXPECT_EQ(back, image);
  f->Close();
}

TEST_F(FileTest, ConflictingOpensFailWithSharingViolation) {
  // Access 0 reads and 2 writes; share 0 shares nothing, 1 everything and 2 reading only. The
  // first triple describes the file opened first, and opens tells whether the second open must
  // succeed beside it.
  struct Case {
    bool table1;
    uint8_t access1, share1;
    bool table2;
    uint8_t access2, share2;
    bool opens;
  };
  // Each open must be allowed by the sharing of the other. In the third row the first file writes
  // but shares reading, and the second only reads and shares everything, so both fit; in the
  // fourth the second wants to write and is refused. Tables differ in that two readers fit
  // together even with share 0.
  const Case cases[] = {
      {false, 2, 0, false, 0, 1, false},  // exclusive
      {false, 0, 2, false, 0, 2, true},   // readers sharing reading
      {false, 2, 2, false, 0, 1, true},   // a reader beside a writer that shares reading
      {false, 2, 2, false, 2, 2, false},  // two writers sharing reading only
      {false, 0, 2, false, 2, 1, false},  // a writer beside a reader that shares reading only
      {false, 2, 1, false, 2, 1, true},   // writers sharing everything
      {true, 2, 0, true, 2, 0, false},    // tables opened for writing
      {true, 0, 0, true, 0, 0, true},     // tables opened for reading
      {true, 0, 0, false, 2, 1, false},   // a writer beside a table being read
  };
  MakeFile("s.dat", BlockImage(4096, 0, 0));
  for (const Case& c : cases) {
    auto first = TkrBaseFile::CreateForPath(folder_.File("s.dat"), c.table1, nullptr);
    auto second = TkrBaseFile::CreateForPath(folder_.File("s.dat"), c.table2, nullptr);
    first->Open(c.access1, c.share1, false, false);
    try {
      second->Open(c.access2, c.share2, false, false);
      EXPECT_TRUE(c.opens) << int(c.access1) << int(c.share1) << " / " << int(c.access2)
                           << int(c.share2);
      second->Close();
    } catch (const EkrBaseWin32FileException& e) {
      EXPECT_FALSE(c.opens) << int(c.access1) << int(c.share1) << " / " << int(c.access2)
                            << int(c.share2);
      EXPECT_EQ(e.ErrorCode(), krErrCannotAccessFile);
      EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_SHARING_VIOLATION));
      // The file object keeps the system error of its failed open. It is not open, yet Close may
      // be called on it and does not throw.
      EXPECT_EQ(Win32(second).OpenError, os::ERROR_SHARING_VIOLATION);
      EXPECT_FALSE(second->IsOpen());
      second->Close();
    }
    first->Close();
  }
}

TEST_F(FileTest, FailedOpenIsReportedUntilClosed) {
  auto f = NewFile("missing.dat", true);
  std::vector<uint8_t> buffer(4096);
  try {
    f->Open(2, 0, false, false);
    FAIL() << "opened a missing file";
  } catch (const EkrBaseWin32FileException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrCannotAccessFile);
    EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_FILE_NOT_FOUND));
    EXPECT_NE(
        e.Message().find("INTERNAL: File could not be opened [" + f->FileName + ", error 2, "),
        std::string::npos);
  }
  // While the failed open is remembered, reads and Reopen repeat the access error instead of
  // calling the file invalid, so the caller still learns the real cause.
  EXPECT_EQ(CodeOf([&] { f->ReadExactAt(4096, buffer.data(), 0); }), krErrCannotAccessFile);
  EXPECT_EQ(CodeOf([&] { Win32(f).Reopen(); }), krErrCannotAccessFile);
  // Close forgets the failed open. The same read then gives krErrBaseFileInvalid, the code of a
  // file that was never opened.
  f->Close();
  EXPECT_EQ(Win32(f).OpenError, 0u);
  EXPECT_EQ(CodeOf([&] { f->ReadExactAt(4096, buffer.data(), 0); }), krErrBaseFileInvalid);
}

TEST_F(FileTest, ReadOnlyFileOpensForReading) {
  MakeFile("ro.dat", BlockImage(4096, 0, 9));
  ASSERT_TRUE(os::SetFileAttributes(folder_.File("ro.dat"), os::FILE_ATTRIBUTE_READONLY));
  auto f = NewFile("RO.DAT");  // also found under another case
  // Asks for writing, which the attribute forbids. Open falls back to reading and succeeds, and
  // the caller can tell only from AccessMode.
  f->Open(2, 0, false, false);
  EXPECT_EQ(f->AccessMode, 0);
  // Open replaces the name it was given with the spelling found in the folder.
  EXPECT_EQ(f->FileName, folder_.File("ro.dat"));
  std::vector<uint8_t> back(4096);
  f->ReadExactAt(4096, back.data(), 0);
  EXPECT_EQ(back, BlockImage(4096, 0, 9));
  // The fallback shows only here: the open went through, and the first write is what fails.
  EXPECT_EQ(CodeOf([&] { f->WriteExactAt(4096, back.data(), 0); }), krErrWriteFailure);
  f->Close();
}

// ---- Plain I/O -----------------------------------------------------------------------------

TEST_F(FileTest, ShortReadsAndClosedFilesGiveEngineCodes) {
  MakeFile("short.dat", std::vector<uint8_t>(100, 7));
  auto f = NewFile("short.dat");
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(CodeOf([&] { f->GetSize(); }), krErrBaseFileInvalid);
  EXPECT_EQ(CodeOf([&] { f->ReadAt(10, buffer.data(), 0); }), krErrBaseFileInvalid);
  EXPECT_EQ(CodeOf([&] { f->WriteExactAt(10, buffer.data(), 0); }), krErrBaseFileInvalid);
  // The queue is empty, but the call is still refused because the file is closed.
  EXPECT_EQ(CodeOf([&] { f->WriteDirtyBlocks(true, nullptr); }), krErrBaseFileInvalid);

  f->Open(0, 1, false, false);
  // ReadAt accepts a short read and returns the count, 100 of the 4096 bytes asked for;
  // ReadExactAt turns the same situation into an error.
  EXPECT_EQ(f->ReadAt(4096, buffer.data(), 0), 100u);
  try {
    f->ReadExactAt(4096, buffer.data(), 0);
    FAIL() << "short read accepted";
  } catch (const EkrBaseWin32FileException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrReadFailure);
    EXPECT_NE(e.Message().find("INTERNAL: Could not read exact number of bytes from file [" +
                               f->FileName + ", 4096 bytes]"),
              std::string::npos);
  }
  // Unpositioned reads follow the file position. The reads above ran to the end of the file, yet
  // 50 bytes are still found here, so positioned reads do not leave the position there. At most 50
  // bytes then remain, too few for the 60 asked for next.
  EXPECT_EQ(f->Read(50, buffer.data()), 50u);
  EXPECT_EQ(CodeOf([&] { f->ReadExact(60, buffer.data()); }), krErrReadFailure);
  f->Close();
}

TEST_F(FileTest, TableFileRefusesUnpositionedAccess) {
  MakeFile("t.dat", std::vector<uint8_t>(8192, 1));
  auto f = NewFile("t.dat", true);
  f->Open(2, 0, false, false);
  std::vector<uint8_t> buffer(16);
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  };
  // These calls depend on a current file position or on the plain size query, which table files do
  // not offer. Each fails with the engine's read or write code together with system error 50.
  const Case cases[] = {
      {"GetSize", [&] { f->GetSize(); }, krErrReadFailure},
      {"Read", [&] { f->Read(16, buffer.data()); }, krErrReadFailure},
      {"ReadExact", [&] { f->ReadExact(16, buffer.data()); }, krErrReadFailure},
      {"WriteExact", [&] { f->WriteExact(16, buffer.data()); }, krErrWriteFailure},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " accepted";
    } catch (const EkrDualWin32FileException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.what;
      EXPECT_EQ(e.OSError(), 50) << c.what;
    }
  }
  // The direct size query is the one a table answers: 8192 bytes make two blocks of 4096. The
  // plain class in turn answers it with an assertion.
  EXPECT_EQ(f->GetSizeDirect(), 8192u);
  EXPECT_EQ(f->PhysicalBlockCount(), 2u);
  f->Close();

  auto plain = NewFile("t.dat");
  plain->Open(0, 1, false, false);
  EXPECT_THROW(plain->GetSizeDirect(), rtl::EAssertionFailed);
  plain->Close();
}

TEST_F(FileTest, InMemoryFileHasNoOperatingSystemFile) {
  auto f = NewFile("mem.dat");
  // Set before Open, which has to know by then that it must not create anything on disk.
  f->Flags = krFileFlagInMemory;
  f->Open(2, 0, false, true);
  EXPECT_TRUE(f->IsOpen());
  // Growth and write-out must go through without an operating system file behind them; the empty
  // folder at the end shows that none was made.
  f->EnsureSize();
  f->WriteDirtyBlocks(true, nullptr);
  f->Close();
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(folder_.EntryCount(), 0);
}

// ---- Growth and block write-out ----------------------------------------------------------------

TEST_F(FileTest, EnsureSizeGrowsByThePolicy) {
  // currentBlocks is the size before the call, queued the numbers of the dirty blocks and blocks
  // the size expected afterwards.
  struct Case {
    uint32_t initial, grow, currentBlocks;
    std::vector<uint32_t> queued;
    uint64_t blocks;
  };
  // A queued block n needs n + 1 blocks. Block 20 needs 21, which a step of 16 rounds up to 32 and
  // a step of 1 leaves at 21; block 31 needs exactly 32. With an initial size of 100 an empty file
  // gets 101 blocks, with no rounding to 16.
  const Case cases[] = {
      {1, 16, 10, {20}, 32},  // the smallest multiple of 16 above 20
      {1, 16, 10, {31}, 32},     {1, 1, 10, {20}, 21},
      {1, 16, 10, {5, 9}, 10},    // existing blocks only: no growth
      {100, 16, 0, {1, 2}, 101},  // the initial size covers the blocks
      {1, 1, 0, {1}, 4},          // at least blocks 0 to 3
  };
  for (const Case& c : cases) {
    auto f = NewFile("grow.dat");
    f->Open(2, 0, false, true);
    // An empty file is left alone, since currentBlocks - 1 would wrap around to the largest
    // uint32_t. Otherwise one write to the last block sets the size: for 10 blocks it goes to
    // offset 9 * 4096.
    if (c.currentBlocks) {
      std::vector<uint8_t> zero(4096);
      f->WriteExactAt(4096, zero.data(), uint64_t{c.currentBlocks - 1} * 4096);
    }
    f->InitialBlocks = c.initial;
    f->GrowBlocks = c.grow;
    // The file's queue holds plain pointers to the blocks. Owning each through a unique_ptr keeps
    // its address fixed while the vector grows.
    std::vector<std::unique_ptr<TFakeBlock>> blocks;
    for (uint32_t n : c.queued) {
      blocks.push_back(std::make_unique<TFakeBlock>(n, BlockImage(4096, n, 0)));
      f->AddDirtyBlock(blocks.back().get());
      EXPECT_TRUE(blocks.back()->dirty);
    }
    f->EnsureSize();
    EXPECT_EQ(f->GetSize(), c.blocks * 4096) << "grow " << c.grow << " queued " << c.queued[0];
    // These blocks are never written, and Close asserts when the queue still holds some.
    f->DiscardDirtyBlocks();
    f->Close();
  }
}

TEST_F(FileTest, EnsureSizeWritesNewBlocksFirstAndTheHeaderLast) {
  auto f = NewFile("order.dat");
  f->Open(2, 0, false, true);
  std::vector<uint8_t> zero(4096);
  // Makes blocks 0 to 9 existing ones, so of the numbers queued below only 11 and 12 are new.
  f->WriteExactAt(4096, zero.data(), 9 * 4096);
  std::vector<std::unique_ptr<TFakeBlock>> blocks;
  for (uint32_t n : {0u, 5u, 2u, 12u, 1u, 11u, 3u}) {
    blocks.push_back(std::make_unique<TFakeBlock>(n, BlockImage(4096, n, 0)));
    f->AddDirtyBlock(blocks.back().get());
  }
  f->EnsureSize();
  std::vector<uint32_t> order;
  for (IkrFileBlock* b : Win32(f).DirtyBlocks) order.push_back(b->FileBlockNumber());
  // The order is in three groups, each ascending: the blocks past the old end, then the existing
  // ones from 3 up, then 0 to 2. The highest number, 12, also gives the new size of 13 blocks.
  EXPECT_EQ(order, (std::vector<uint32_t>{11, 12, 3, 5, 0, 1, 2}));
  EXPECT_EQ(f->GetSize(), 13u * 4096);
  f->WriteDirtyBlocks(true, nullptr);
  f->Close();
}

TEST_F(FileTest, WriteDirtyBlocksPutsEveryImageInItsPlace) {
  auto f = NewFile("w.dat", true);
  // Set before Open, so the file works with blocks of 8192 bytes from the start and block 3 lies
  // at offset 24576.
  f->BlockSizeCode = 1;
  f->Open(2, 0, true, true);
  TFakeBlock b3(3, BlockImage(8192, 3, 30)), b1(1, BlockImage(8192, 1, 10));
  f->AddDirtyBlock(&b3);
  f->AddDirtyBlock(&b1);
  f->EnsureSize();
  f->WriteDirtyBlocks(true, nullptr);
  EXPECT_TRUE(Win32(f).DirtyBlocks.empty());
  EXPECT_FALSE(b3.dirty);
  EXPECT_FALSE(b1.dirty);
  EXPECT_EQ(b3.writes + b1.writes, 2);
  EXPECT_EQ(krFlushThread()->QueueLength(), 0);  // flushed at once, not queued
  std::vector<uint8_t> back(8192);
  f->ReadExactAt(8192, back.data(), 3 * 8192);
  EXPECT_EQ(back, b3.data);
  // A separate block of zeros, so the bytes compared below can only come from the load.
  TFakeBlock load(1, std::vector<uint8_t>(8192));
  f->LoadCacheBlock(&load);
  EXPECT_EQ(load.data, b1.data);
  EXPECT_EQ(load.loads, 1);
  f->Close();
}

// Neighbouring blocks go out together (a run longer than one write's 256 blocks in two),
// a gap or a step back starts a new write; every image lands in its place.
TEST_F(FileTest, NeighbouringBlocksAreWrittenTogetherInTheirPlaces) {
  auto f = NewFile("runs.dat");
  f->Open(2, 0, false, true);
  std::vector<uint32_t> numbers;
  for (uint32_t n = 1; n <= 300; ++n) numbers.push_back(n);
  // 310 leaves a gap after 300, 305 steps back and 306 follows on from it, so these three take two
  // further writes after the run of 300, which itself splits into 256 and 44.
  for (const uint32_t n : {310u, 305u, 306u}) numbers.push_back(n);
  std::vector<std::unique_ptr<TFakeBlock>> blocks;
  for (const uint32_t n : numbers) {
    // The seed is cut to a byte, so blocks 1 and 257 share a pattern; the number at offset 4 still
    // tells them apart.
    blocks.push_back(std::make_unique<TFakeBlock>(n, BlockImage(4096, n, static_cast<uint8_t>(n))));
    f->AddDirtyBlock(blocks.back().get());
  }
  // EnsureSize is left out on purpose of the setup here, so the blocks are queued in just the
  // order given above.
  f->WriteDirtyBlocks(true, nullptr);
  EXPECT_TRUE(Win32(f).DirtyBlocks.empty());
  std::vector<uint8_t> back(4096);
  for (const auto& b : blocks) {
    EXPECT_FALSE(b->dirty);
    f->ReadExactAt(4096, back.data(), uint64_t{b->FileBlockNumber()} * 4096);
    EXPECT_EQ(back, b->data) << "block " << b->FileBlockNumber();
  }
  f->Close();
}

TEST_F(FileTest, FailedWriteKeepsTheRemainingBlocksQueued) {
  auto f = NewFile("fail.dat");
  f->Open(2, 0, false, true);
  auto header = TestHeader(4096, 0, krEngineVersion);
  // With a header factory attached, write-out compares the number inside each image with the
  // number the block is queued under.
  f->HeaderFactory = rtl::MakeOwned<TkrBaseFileHeaderAccessFactory>(0, *f, header.data());
  // Queued as block 2 while its image says 7, which makes it the one to fail, between two good
  // blocks.
  TFakeBlock b1(1, BlockImage(4096, 1, 1)), b2(2, BlockImage(4096, 7, 2)),
      b3(3, BlockImage(4096, 3, 3));
  for (TFakeBlock* b : {&b1, &b2, &b3}) f->AddDirtyBlock(b);
  try {
    f->WriteDirtyBlocks(true, nullptr);
    FAIL() << "a block with the wrong number was written";
  } catch (const EkrFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), 8962);
    EXPECT_NE(e.Message().find("Block 2 is identified as block 7 in the block header in file \"" +
                               f->FileName + "\""),
              std::string::npos);
  }
  EXPECT_FALSE(b1.dirty);
  // A block leaves the queue only once it is written. The failing one stays at the front with
  // those behind it, so nothing is lost and the caller can decide what to do with them.
  EXPECT_EQ(Win32(f).DirtyBlocks, (std::vector<IkrFileBlock*>{&b2, &b3}));
  // The assertion comes before the file is closed, so the queue can still be discarded and Close
  // called again.
  EXPECT_THROW(f->Close(), rtl::EAssertionFailed);  // blocks still queued
  f->DiscardDirtyBlocks();
  EXPECT_TRUE(b2.discarded && b3.discarded && !b1.discarded);
  EXPECT_TRUE(Win32(f).DirtyBlocks.empty());
  f->Close();
}

// Turns each call into a line of text, so one comparison checks the calls, their order and their
// arguments. Byte 8 is the first pattern byte after the block number and tells which image was
// handed over.
class TRecordingReplicaLog : public IkrReplicaLog {
 public:
  void BeginFile(TkrBaseFile& file) override {
    calls.push_back("begin " + std::to_string(file.BlockSizeCode));
  }
  void WriteBlock(TkrBaseFile&, uint32_t n, const uint8_t* image, uint32_t size) override {
    calls.push_back("block " + std::to_string(n) + " " + std::to_string(size) + " " +
                    std::to_string(image[8]));
  }
  void EndFile(TkrBaseFile&) override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

TEST_F(FileTest, ReplicationLogSeesTheWrittenImagesOfFlaggedFiles) {
  auto f = NewFile("r.dat", true);
  f->Open(2, 0, false, true);
  TRecordingReplicaLog log;
  TFakeBlock b1(1, BlockImage(4096, 1, 1)), b2(2, BlockImage(4096, 2, 2));
  f->AddDirtyBlock(&b1);
  // A log is passed, but the file does not carry the replicate flag, so the log hears nothing.
  f->WriteDirtyBlocks(true, &log);
  EXPECT_TRUE(log.calls.empty());

  f->Flags = krFileFlagReplicate;
  f->EncryptionEngine = rtl::MakeOwned<TXorEngine>("x", nullptr, nullptr, true, 0);
  f->AddDirtyBlock(&b1);
  f->AddDirtyBlock(&b2);
  f->WriteDirtyBlocks(true, &log);
  // The log gets the bytes as they go to disk, that is encrypted. Byte 8 of b1 is 1 + 8 * 13 =
  // 105, and 105 ^ 0x5A is 51, so its line reads block 1 4096 51; b2 gives 48.
  EXPECT_EQ(log.calls, (std::vector<std::string>{
                           "begin 0", "block 1 4096 " + std::to_string(b1.data[8] ^ 0x5A),
                           "block 2 4096 " + std::to_string(b2.data[8] ^ 0x5A), "end"}));
  f->Close();
}

TEST_F(FileTest, EveryBlockButTheHeaderIsEncrypted) {
  auto f = NewFile("e.dat", true);
  f->Open(2, 0, false, true);
  f->EncryptionEngine = rtl::MakeOwned<TXorEngine>("x", nullptr, nullptr, true, 0);
  TFakeBlock b0(0, BlockImage(4096, 0, 5)), b1(1, BlockImage(4096, 1, 6));
  f->AddDirtyBlock(&b0);
  f->AddDirtyBlock(&b1);
  f->WriteDirtyBlocks(true, nullptr);

  std::vector<uint8_t> raw(4096);
  f->ReadExactAt(4096, raw.data(), 0);
  // Block 0 has to stay readable without a key, because the name of the encryption engine is
  // itself read from the header.
  EXPECT_EQ(raw, b0.data);
  f->ReadExactAt(4096, raw.data(), 4096);
  // ReadExactAt does not decrypt. Byte 100 is 6 + 1300 cut to a byte, 0x1A, and stands in the file
  // as 0x40.
  EXPECT_EQ(raw[100], b1.data[100] ^ 0x5A);
  f->ReadBlockData(4096, raw.data(), 4096);
  EXPECT_EQ(raw, b1.data);

  auto plain = BlockImage(4096, 2, 7);
  // A direct block write encrypts as the queue does, and leaves the caller's buffer plain for the
  // comparison below.
  f->WriteBlockData(4096, plain.data(), 2 * 4096);
  f->ReadExactAt(4096, raw.data(), 2 * 4096);
  EXPECT_EQ(raw[9], plain[9] ^ 0x5A);
  f->Close();
}

// A null block reports one that could not be read. Returning nonzero stops the scan and becomes
// the result of ScanBlocks. Note the order: ScanBlocks takes the context first and the data last,
// while the callback gets the data first.
int32_t CollectBlock(void* data, void* context, uint32_t n, const uint8_t* block) {
  auto& seen = *static_cast<std::vector<std::string>*>(data);
  seen.push_back(std::to_string(n) + (block ? "" : " failed"));
  return n == *static_cast<uint32_t*>(context) ? 1 : 0;
}

TEST_F(FileTest, ScanBlocksHandsEveryBlockToTheCallback) {
  auto f = NewFile("scan.dat", true);
  f->Open(2, 0, false, true);
  f->EncryptionEngine = rtl::MakeOwned<TXorEngine>("x", nullptr, nullptr, true, 0);
  for (uint32_t n = 0; n < 4; ++n) {
    auto image = BlockImage(4096, n, 0);
    // WriteBlockData stores the 0xFF as 0xA5, which decrypts to 0xFF again and makes the engine
    // throw. The scan must report this block as failed and still go on to block 3.
    image[0] = n == 2 ? 0xFF : 0;  // block 2 fails to decrypt
    f->WriteBlockData(4096, image.data(), uint64_t{n} * 4096);
  }
  std::vector<uint8_t> tail(100);
  f->WriteExactAt(100, tail.data(), 4 * 4096);  // a partial block is not scanned

  std::vector<std::string> seen;
  // No block has this number, so the first scan runs to the end.
  uint32_t stopAt = 99;
  EXPECT_EQ(f->ScanBlocks(&stopAt, &CollectBlock, &seen), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2 failed", "3"}));
  seen.clear();
  stopAt = 1;
  EXPECT_EQ(f->ScanBlocks(&stopAt, &CollectBlock, &seen), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(f->ScanBlocks(nullptr, nullptr, nullptr), 0);
  f->Close();
}

// ---- Header ---------------------------------------------------------------------------------

TEST_F(FileTest, OpenHeaderReadsTheFormatAndRefusesBadFiles) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  auto foreign = TestHeader(4096, 0, krEngineVersion);
  std::memcpy(foreign.data(), "ABCD", 4);
  // Code 0 means success. A block is 4096 bytes shifted left by the size code, so code 2 promises
  // 16384 bytes and a file of 4096 is too short for its first block. Version 20000 is older than
  // the engine's and accepted, while 20900 is newer and refused.
  const Case cases[] = {
      {"plain", TestHeader(4096, 0, krEngineVersion), 0},
      {"8k blocks", TestHeader(8192, 1, 20000), 0},
      {"newer version", TestHeader(4096, 0, 20900), 15415},
      {"foreign signature", foreign, 9992},
      {"bad block size", TestHeader(4096, 9, krEngineVersion), 9992},
      {"short file", std::vector<uint8_t>(100, 0), 9217},
      {"short first block", TestHeader(4096, 2, krEngineVersion), 9217},
      {"unknown encryption", TestHeader(4096, 0, krEngineVersion, "Nope"), 15503},
  };
  for (const Case& c : cases) {
    MakeFile("h.dat", c.bytes);
    auto f = NewFile("h.dat", true);
    f->Open(0, 0, false, false);
    EXPECT_EQ(CodeOf([&] { f->OpenHeader(nullptr); }), c.code) << c.what;
    // A refused header must not leave a factory behind, since its presence is what marks the
    // format as known.
    EXPECT_EQ(f->HeaderFactory != nullptr, c.code == 0) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(f->HeaderFormatSignature, kTestSignature);
      // The largest file size divided by the block size, held to what fits in 32 bits, as block
      // numbers are uint32_t.
      const uint64_t blocks = krMaxFileSizeForPath(f->FileName) >> f->BlockShift();
      EXPECT_EQ(f->MaxBlockCount, blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks);
      EXPECT_GT(f->MaxBlockCount, 0u);
    }
    f->Close();
  }
}

TEST_F(FileTest, OpenHeaderMessagesNameTheFile) {
  MakeFile("new.dat", TestHeader(4096, 0, 20900));
  auto f = NewFile("new.dat", true);
  f->Open(0, 0, false, false);
  try {
    f->OpenHeader(nullptr);
    FAIL();
  } catch (const EkrBaseFileException& e) {
    EXPECT_NE(e.Message().find("Table \"" + f->FileName +
                               "\" was created with version 2.0900 of KarviDB, which is newer "
                               "than this server's version (2.0803)."),
              std::string::npos)
        << e.Message();
  }
  f->Close();

  // Both steps are needed to empty the list: the test's own format was added by the fixture, the
  // others at start-up. With no format left the error is 15414 and not the 9992 of an unknown
  // signature.
  krUnregisterHeaderAccessFactory(TTestHeaderFactory::StaticClassInfo());
  krseHeaderAccess_Finalize();  // the formats that start-up registered
  f->Open(0, 0, false, false);
  EXPECT_EQ(CodeOf([&] { f->OpenHeader(nullptr); }), 15414);  // no formats at all
  f->Close();
  // Puts back what was taken out above, for the rest of this test and for the tests after it;
  // TearDown also expects to find the test format registered.
  krseHeaderAccess_Initialize();
  krRegisterHeaderAccessFactory(TTestHeaderFactory::StaticClassInfo(), kTestSignature);
  // A signature belongs to one class only, so registering a second class under it throws.
  EXPECT_THROW(krRegisterHeaderAccessFactory(TkrBaseFileHeaderAccessFactory::StaticClassInfo(),
                                             kTestSignature),
               rtl::EStringListError);

  auto foreign = TestHeader(4096, 0, krEngineVersion);
  std::memcpy(foreign.data(), "tst!", 4);  // signatures compare exactly
  MakeFile("f.dat", foreign);
  auto g = NewFile("f.dat", true);
  g->Open(0, 0, false, false);
  try {
    g->OpenHeader(nullptr);
    FAIL();
  } catch (const EkrFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), 9992);
    EXPECT_NE(e.Message().find("\"" + g->FileName +
                               "\" is not a KarviDB formatted file, or its file header is corrupt"),
              std::string::npos);
  }
  g->Close();
}

TEST_F(FileTest, OpenHeaderCreatesTheEncryptionEngineFromTheKeyArea) {
  krRegisterEncryptionEngine(TXorEngine::StaticClassInfo(), "TestXor", krEncryptionLevelServer);
  MakeFile("enc.dat", TestHeader(4096, 0, krEngineVersion, "TestXor"));
  auto f = NewFile("enc.dat", true);
  f->Open(0, 0, false, false);
  EXPECT_EQ(CodeOf([&] { f->OpenHeader(nullptr); }), 15503);  // registered for the server only
  // The level is compared when OpenHeader runs, so raising it and calling again on the same open
  // file is enough. Before that, an engine out of reach gives the same error as an unknown name.
  f->EncryptionLevel = krEncryptionLevelServer;
  f->OpenHeader(nullptr);
  auto* engine = dynamic_cast<TXorEngine*>(f->EncryptionEngine.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->keyByte, 0xA7);
  // The engine is made from a key area that is already in the file, so it must not be told that
  // the file is new.
  EXPECT_FALSE(engine->newFile);
  f->Close();
  krUnregisterEncryptionEngine(TXorEngine::StaticClassInfo());
}

// ---- Reopen ---------------------------------------------------------------------------------

TEST_F(FileTest, ReopenKeepsTheFileUsableOrLeavesItClosed) {
  // A process-wide setting, lowered to 1 for the reopens in this test and set to 25 at the end.
  gkrReopenPause = 1;
  for (bool isTable : {false, true}) {
    auto f = NewFile(isTable ? "t.dat" : "j.dat", isTable);
    f->Open(2, 0, false, true);
    const auto image = BlockImage(4096, 0, 3);
    f->WriteExactAt(4096, image.data(), 0);
    Win32(f).Reopen();
    std::vector<uint8_t> back(4096);
    f->ReadExactAt(4096, back.data(), 0);
    EXPECT_EQ(back, image);
    // The file was open for writing before, so Reopen has to bring back write access too and not
    // only reading.
    f->WriteExactAt(4096, image.data(), 4096);

    ASSERT_TRUE(os::SetFileAttributes(f->FileName, os::FILE_ATTRIBUTE_READONLY));
    try {
      // The attribute set just before takes effect at the next open. Reopen does not fall back to
      // reading as Open does but fails with access denied, so a writer never goes on with a handle
      // that cannot write.
      Win32(f).Reopen();
      ADD_FAILURE() << "reopened a read-only file for writing";
    } catch (const EkrBaseWin32FileException& e) {
      EXPECT_EQ(e.ErrorCode(), krErrCannotAccessFile);
      EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(f->IsOpen());
    // A table file has a handle of its own for reading, and a failed Reopen must not leave that
    // one open.
    if (isTable) {
      EXPECT_EQ(dynamic_cast<TkrDualWin32File&>(*f).ReadHandle, os::INVALID_HANDLE_VALUE);
    }
    // The failed Reopen is remembered like a failed Open, so the read gives the access error until
    // Close.
    EXPECT_EQ(CodeOf([&] { f->ReadExactAt(4096, back.data(), 0); }), krErrCannotAccessFile);
    f->Close();
    ASSERT_TRUE(os::SetFileAttributes(f->FileName, 0));
  }
  gkrReopenPause = 25;
}

// ---- Loads read ahead ---------------------------------------------------------------------

// A block as the cache loads it, over a buffer of other bytes.
std::vector<uint8_t> LoadBlock(TkrBaseFile& f, uint32_t number) {
  // The filler makes bytes that a load leaves out visible. A load that fails throws out of this
  // helper, which the refusal check at the end of the test below relies on.
  TFakeBlock block(number, std::vector<uint8_t>(f.BlockSize(), 0xEE));
  f.LoadCacheBlock(&block);
  EXPECT_EQ(block.loads, 1);
  return block.data;
}

// In a read-ahead scope a walk's loads come from runs of blocks read together, and each
// must still give the block as the file holds it at the load: for two files walked at once
// and two stretches of one file, after a write into a run, past the committed blocks, decrypted,
// and with a block the file holds only part of refused as a load of it alone refuses it.
TEST_F(FileTest, LoadsReadAheadGiveTheBytesTheFileHolds) {
  for (bool isTable : {false, true}) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(isTable ? "table" : "plain") + (encrypted ? " encrypted" : ""));
      constexpr uint32_t kBlocks = 24;
      std::vector<rtl::Owned<TkrBaseFile>> files;
      std::vector<std::vector<std::vector<uint8_t>>> images(2);
      for (int i = 0; i < 2; ++i) {
        files.push_back(NewFile("ahead" + std::to_string(i) + ".dat", isTable));
        TkrBaseFile& f = *files.back();
        f.Open(2, 0, false, true);
        for (uint32_t n = 0; n < kBlocks; ++n) {
          // The images are stored raw, and with encryption on they count as the encrypted form. No
          // first byte may then be 0xA5, which fails to decrypt: the first file's seeds reach only
          // 69, and the second's step from 164 to 167, past 165.
          images[i].push_back(BlockImage(4096, n, static_cast<uint8_t>(n * 3 + i * 101)));
          f.WriteExactAt(4096, images[i][n].data(), uint64_t{n} * 4096);
        }
        // A tail of part of a block after the last whole one.
        f.WriteExactAt(100, images[i][1].data(), uint64_t{kBlocks} * 4096);
        // Four of the 24 whole blocks lie past this count. The walk below crosses from 19 to 20
        // and must get the right bytes on both sides.
        f.CommittedBlockCount = 20;
        if (encrypted)
          f.EncryptionEngine = rtl::MakeOwned<TXorEngine>("x", nullptr, nullptr, true, 0);
      }
      auto expected = [&](int i, uint32_t n) {
        std::vector<uint8_t> image = images[i][n];
        // Block 0 is never encrypted, so its stored bytes are also the expected ones.
        if (encrypted && n != 0)
          for (uint8_t& b : image) b ^= 0x5A;
        return image;
      };
      // Reading ahead lasts as long as this object. It is made inside the loop, so each
      // combination of file class and encryption starts with a scope of its own.
      TkrReadAheadScope scope;
      auto walk = [&](std::initializer_list<uint32_t> numbers) {
        for (uint32_t n : numbers)
          for (int i = 0; i < 2; ++i) {
            // The same number is loaded from both files in turn, so a run read for one file must
            // not be served to the other.
            SCOPED_TRACE("file " + std::to_string(i) + " block " + std::to_string(n));
            EXPECT_EQ(LoadBlock(*files[i], n), expected(i, n));
          }
      };
      walk({0, 1, 2, 3});
      // Written after its run was read: the load sees the new bytes.
      images[0][5] = BlockImage(4096, 5, 77);
      files[0]->WriteExactAt(4096, images[0][5].data(), 5 * 4096);
      // Mixes steps of one with gaps and ends with a jump back to 2, so both loads inside a run
      // and loads that miss it are covered.
      walk({4, 5, 6, 9, 12, 15, 19, 20, 21, 23, 2});
      // Two stretches of one file in turn, as records and their BLOBs.
      for (uint32_t n = 1; n < 8; ++n)
        for (uint32_t number : {n, n + 11}) {
          // The pairs are 1 and 12, 2 and 13, up to 7 and 18: each stretch is in sequence although
          // the loads alternate between them.
          SCOPED_TRACE("stretches, block " + std::to_string(number));
          EXPECT_EQ(LoadBlock(*files[0], number), expected(0, number));
        }
      // The part of a block: refused, as a load of it alone is.
      for (auto& f : files) f->CommittedBlockCount = kBlocks + 2;
      // The count is now 26, which takes in block 24, although the file holds only 100 bytes of
      // it. The whole blocks just before it must still load.
      walk({22, 23});
      for (auto& f : files) EXPECT_EQ(CodeOf([&] { LoadBlock(*f, kBlocks); }), krErrReadFailure);
      for (auto& f : files) f->Close();
    }
  }
}

}  // namespace
