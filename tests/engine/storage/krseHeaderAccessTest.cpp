/*
 * Checks the header block of table files and what is reached through it: named sections,
 * free-block lists, child headers and the key area. A helper class creates or opens a file on a
 * block cache and hands out header accesses, and the tests change blocks inside transactions and
 * compare raw bytes at fixed offsets. Accesses and block guards are released before the
 * transaction commits. Tests of stored state then read the file directly or reopen it through a
 * second buffer manager. Damaged headers are made by patching closed files, and the older format
 * starts from a header built by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/krseHeaderAccess.h"
#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;
using krtest::GetDWord;
using krtest::NewTransaction;
using krtest::PutDWord;
using THeader = rtl::Owned<TkrBaseFileHeaderAccess>;

// The operands are widened to int for the shift, so the result is narrowed back to 16 bits. Stored
// FC 0F reads as 4092.
uint16_t GetWord(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::unique_ptr<rtl::TStringList> Passwords(std::initializer_list<const char*> texts) {
  auto list = std::make_unique<rtl::TStringList>();
  for (const char* t : texts) list->Add(t);
  return list;
}

// A table file of the "KR!2" format on a block cache, created or opened, with its main
// block access.
class TTable {
 public:
  // When creating, the block size code and engine names are set before the header is written,
  // because the header records them. When opening, those arguments are not used and the values
  // come from the file. Errors pass out of the constructor, which is what the tests for refused
  // passwords and damaged headers catch.
  TTable(TkrBufferManager& bm, const std::string& path, bool create, uint8_t blockSizeCode = 0,
         std::string encryption = {}, const rtl::TStringList* passwords = nullptr)
      : bm_(bm) {
    File = TkrBaseFile::CreateForPath(path, true, &bm);
    File->Open(2, 0, false, create);
    if (create) {
      File->BlockSizeCode = blockSizeCode;
      File->EncryptionEngineName = encryption;
      File->StreamEngineName = "je3aSpwneng";
      auto t = NewTransaction(bm);
      File->SetHeaderFormatSignature(t.get(), passwords, krHeaderSignature2x);
      // Kept because the new header carries this number in bytes 8 to 15, and the layout test
      // needs it to build the expected image.
      CreateTransactionNumber = t->TransactionNumber;
      t->Commit();
    } else {
      // The guard lets go of the header block at the end of this branch. Reading the block is what
      // checks the header and the password and fills the file's fields.
      TkrBlockGuard header;
      header.Data = bm.AccessHeaderBlock(*File, nullptr, passwords, false, header.Releaser);
    }
    // Owner 0 without a parent stands for the main header. SubAccess passes this object as the
    // parent, so it must exist first.
    Main = std::make_unique<TkrBlockAccess>(File.get(), 0, "T", nullptr);
  }
  // The order matters: the block access points to the file, and the cached blocks belong to it, so
  // both go before the file is closed. Some tests close the file themselves, hence the check.
  ~TTable() {
    Main.reset();
    if (File) {
      bm_.ReleaseFileBlocks(*File);
      if (File->IsOpen()) File->Close();
    }
  }

  // A sub-engine's access with its own child header.
  std::unique_ptr<TkrBlockAccess> SubAccess(int32_t owner) {
    return std::make_unique<TkrBlockAccess>(File.get(), owner, "T", Main.get());
  }
  THeader Header(TkrBaseTransaction* t, bool forWrite, TkrBlockAccess* access = nullptr) {
    return THeader((access ? access : Main.get())->HeaderAccess(t, forWrite));
  }
  // A copy of the block as the transaction sees it.
  std::vector<uint8_t> Block(TkrBaseTransaction* t, uint32_t n) {
    // The bytes are copied while the guard holds the block, so the result stays valid after later
    // changes. A null transaction shows the committed state.
    TkrBlockGuard b;
    b.Data = bm_.AccessBlockEx(*File, t, n, false, b.Releaser);
    return std::vector<uint8_t>(b.Data, b.Data + File->BlockSize());
  }
  // Allocates a block for the owner and answers its number.
  uint32_t Allocate(TkrBaseTransaction* t, int32_t owner = 1) {
    // The header is held for writing during the allocation, since the free list and the block
    // count are in it. The guard is declared later and so releases the new block before the
    // header.
    THeader h = Header(t, true);
    TkrBlockGuard b;
    b.Data = h->AllocateBlock(t, owner, b.Releaser);
    return GetDWord(b.Data + 4);
  }
  void Free(TkrBaseTransaction* t, uint32_t n, int32_t owner = 1) {
    THeader h = Header(t, true);
    TkrBlockGuard b;
    // The block is read for writing with its expected owner, so freeing a block that belongs to
    // another owner fails before the free list is touched.
    b.Data = Main->ReadBlock(t, n, owner, true, b.Releaser);
    h->FreeBlock(t, b.Data);
  }

  rtl::Owned<TkrBaseFile> File;
  std::unique_ptr<TkrBlockAccess> Main;
  uint64_t CreateTransactionNumber = 0;

 private:
  // A reference, so the buffer manager has to be declared before the table and outlive it.
  TkrBufferManager& bm_;
};

class HeaderAccessTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "t.kr2") { return folder_.File(name); }

  // Patches bytes of a closed file.
  void Patch(const std::string& path, uint64_t at, std::initializer_list<uint8_t> bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    for (uint8_t b : bytes) f.put(static_cast<char>(b));
  }

  // Declared before the buffer manager because the manager is constructed with this folder's path;
  // members are initialised in order of declaration.
  krtest::TTempFolder folder_;
  TkrBufferManager bm_{folder_.Path()};
};

// ---- The new header --------------------------------------------------------------------

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, NewHeaderLayout) {
  TTable table(bm_, Path(), true);
  auto image = table.Block(nullptr, 0);

  std::vector<uint8_t> expected(4096);
  // Numbers are stored lowest byte first, so 0xFC, 0x0F is 4092, the 4096-byte block less the
  // 4-byte owner ID at its end. The array covers bytes 0 to 40.
  const uint8_t head[] = {
      'K',  'R',  '!',  '2',               // signature
      0,    0,    0,    0,                 // block number
      0,    0,    0,    0,    0, 0, 0, 0,  // transaction number (below)
      0,    0,    0,    0,                 // block size code, key area, 0
      0xFC, 0x0F, 0,    0,                 // usable bytes 4092
      0xFF, 0xFF, 0xFF, 0xFF,              // no free-block map
      0,    0,    0,    0,                 // no cached free blocks
      1,    0,    0,    0,                 // blocks in use
      0x43, 0x51, 0,    0,                 // version 20803
      0,                                   // no encryption engine
  };
  std::memcpy(expected.data(), head, sizeof head);
  for (int i = 0; i < 8; ++i)
    expected[8 + i] = static_cast<uint8_t>(table.CreateTransactionNumber >> (8 * i));
  // The name is preceded by its length, 11. The escape ends before the "j", which is no
  // hexadecimal digit. The copy takes 12 bytes and so leaves out the terminating zero.
  const char stream[] = "\x0bje3aSpwneng";
  std::memcpy(expected.data() + 72, stream, 12);
  expected[256] = 0xFB;  // section limit 4091 = usable - 0 - 1
  expected[257] = 0x0F;
  // Comparing the whole block also proves that the gaps, the empty section directory and the owner
  // ID at the end are zero.
  EXPECT_EQ(image, expected);
  EXPECT_EQ(table.File->UsableBytes, 4092u);
  EXPECT_EQ(table.File->CommittedBlockCount, 1u);
  EXPECT_EQ(table.File->EngineVersion, krEngineVersion);

  // The same as the file holds it after the commit.
  table.File->Close();
  // Opened without a buffer manager, so the bytes come from the file and not from the cache.
  auto raw = TkrBaseFile::CreateForPath(Path(), false, nullptr);
  raw->Open(0, 1, false, false);
  std::vector<uint8_t> disk(4096);
  raw->ReadExactAt(4096, disk.data(), 0);
  raw->Close();
  EXPECT_EQ(disk, expected);
}

// Pins docs/formats/table-file-header.md and docs/formats/encryption.md.
TEST_F(HeaderAccessTest, EncryptedHeaderKeepsItsKeyAreaBelowTheSections) {
  const auto passwords = Passwords({"pw"});
  TTable table(bm_, Path(), true, 1, "je3aSpwneng", passwords.get());
  auto image = table.Block(nullptr, 0);
  EXPECT_EQ(image[16], 1);
  EXPECT_EQ(image[17], 48);
  // Code 1 gives 8192-byte blocks. The encryption trailer takes 16 bytes and the owner ID 4,
  // leaving 8172.
  EXPECT_EQ(GetDWord(&image[20]), 8192u - 16 - 4);
  EXPECT_EQ(image[40], 11);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[41]), 11), "je3aSpwneng");
  EXPECT_EQ(GetWord(&image[256]), 8172 - 48 - 1);
  uint8_t* keyArea = table.File->HeaderFactory->KeyArea(image.data());
  // Section data ends just below the limit, 8172 - 48 - 1 = 8123, and the key area starts there.
  // Its 48 bytes run to 8170, under the owner ID at 8172.
  EXPECT_EQ(keyArea, image.data() + 8123);
  EXPECT_NE(GetDWord(keyArea + 40) | GetDWord(keyArea + 44), 0u);  // a check value is there

  // A block written through the cache is enciphered on disk and reads back.
  auto t = NewTransaction(bm_);
  uint32_t n = 0;
  {
    // The inner scope releases the block and the header before the commit below.
    THeader h = table.Header(t.get(), true);
    TkrBlockGuard b;
    b.Data = h->AllocateBlock(t.get(), 3, b.Releaser);
    n = GetDWord(b.Data + 4);
    std::memcpy(b.Data + 16, "plain text", 10);
  }
  t->Commit();
  table.File->Close();
  {
    auto raw = TkrBaseFile::CreateForPath(Path(), false, nullptr);
    raw->Open(0, 1, false, false);
    std::vector<uint8_t> disk(8192);
    // The block number is widened before the multiplication so that the file offset is computed in
    // 64 bits.
    raw->ReadExactAt(8192, disk.data(), uint64_t{n} * 8192);
    raw->Close();
    EXPECT_NE(std::memcmp(disk.data() + 16, "plain text", 10), 0);
  }
  bm_.ReleaseFileBlocks(*table.File);

  // The second manager must load the file from disk, so reading the text back proves that the key
  // area can be opened and the block deciphered.
  TkrBufferManager other(folder_.Path());
  EXPECT_EQ(CodeOf([&] { TTable(other, Path(), false); }), 10015);
  TTable reopened(other, Path(), false, 0, {}, passwords.get());
  auto block = reopened.Block(nullptr, n);
  EXPECT_EQ(std::memcmp(block.data() + 16, "plain text", 10), 0);
  EXPECT_EQ(reopened.File->HeaderFactory->BlockOwnerID(block.data()), 3);
}

// ---- Reading an existing header --------------------------------------------------------

TEST_F(HeaderAccessTest, AnExistingHeaderIsReadAndEveryFieldChecked) {
  { TTable table(bm_, Path("good.kr2"), true, 2); }
  {
    TkrBufferManager other(folder_.Path());
    TTable reopened(other, Path("good.kr2"), false);
    EXPECT_EQ(reopened.File->HeaderFormatSignature, krHeaderSignature2x);
    EXPECT_EQ(reopened.File->BlockSizeCode, 2);
    // Code 2 means 16384-byte blocks. Without encryption just the 4-byte owner ID is taken off.
    EXPECT_EQ(reopened.File->UsableBytes, 16384u - 4);
    EXPECT_EQ(reopened.File->CommittedBlockCount, 1u);
    EXPECT_EQ(reopened.File->StreamEngineName, "je3aSpwneng");
    EXPECT_EQ(reopened.File->EncryptionEngineName, "");
    EXPECT_EQ(reopened.File->EngineVersion, krEngineVersion);
  }

  struct Case {
    uint64_t at;
    std::vector<uint8_t> bytes;
    int32_t code;  // of opening the file and looking a section up (8712: all is sound)
  };
  // Each row changes one place in a fresh 4096-byte file; the first changes nothing and serves as
  // the control. For example, FB 0F at 20 claims 4091 usable bytes where 4092 is right, and the
  // last row puts a section at 4092 although the limit is 4091.
  const Case cases[] = {
      {0, {}, 8712},
      {16, {5}, 9992},                    // block size code
      {0, {'K', 'R', '!', '3'}, 9992},    // no such format
      {20, {0xFB, 0x0F, 0, 0}, 8961},     // usable bytes
      {17, {48}, 8961},                   // a key area without an encryption engine
      {40, {32}, 8961},                   // name longer than 31 characters
      {72, {200}, 8961},                  //
      {32, {0, 0, 0, 0}, 8961},           // no block in use, not even the header
      {36, {0x44, 0x51, 0, 0}, 15415},    // version 2.0804
      {0, {'K', 'R', '!', '1'}, 8961},    // "KR!1" has no block trailer: usable is wrong
      {256, {0xFF, 0xFF}, 8961},          // section limit beyond the block
      {256, {0x00, 0x01}, 8961},          // ... or into the directory
      {258, {200}, 8961},                 // an entry that runs into the section data
      {258, {1, 'A', 0x00, 0x01}, 8961},  // a section inside the directory
      {258, {1, 'A', 0xFC, 0x0F}, 8961},  // a section above the limit
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case has its own file, so blocks of an earlier case that bm_ may still hold cannot
    // stand in for the patched ones.
    const std::string path = Path("case" + std::to_string(i++) + ".kr2");
    { TTable table(bm_, path, true); }
    if (!c.bytes.empty()) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(c.at));
      f.write(reinterpret_cast<const char*>(c.bytes.data()),
              static_cast<std::streamsize>(c.bytes.size()));
    }
    TkrBufferManager other(folder_.Path());
    // Opening and lookup share one lambda because either may raise the expected code. Section "X"
    // does not exist and is not to be created, so an intact header ends in 8712.
    EXPECT_EQ(CodeOf([&] {
                TTable table(other, path, false);
                table.Header(nullptr, false)->HeaderSection("X", 4, false, false);
              }),
              c.code)
        << "patch at " << c.at;
  }
}

// ---- Sections ----------------------------------------------------------------------------

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, NamedSections) {
  TTable table(bm_, Path(), true);
  auto t = NewTransaction(bm_);
  THeader h = table.Header(t.get(), true);
  // Section data grows downwards from the limit: 4091 - 8 = 4083, then 4083 - 4 = 4079.
  EXPECT_EQ(h->HeaderSection("Stream", 8, true, false), 4083);
  EXPECT_EQ(h->HeaderSection("AutoInc", 4, true, false), 4079);
  // An entry is a length byte, the name and a two-byte offset, F3 0F being 4083. The entries take
  // 9 and 10 bytes from 258 on, so the zero that ends the directory is at 277.
  const uint8_t directory[] = {6,   'S', 't', 'r', 'e', 'a', 'm', 0xF3, 0x0F, 7,
                               'A', 'u', 't', 'o', 'I', 'n', 'c', 0xEF, 0x0F, 0};
  EXPECT_EQ(std::memcmp(h->Header + 258, directory, sizeof directory), 0);
  EXPECT_EQ(GetWord(h->Header + 256), 4091);  // the top of the section data stays

  EXPECT_EQ(h->HeaderSection("STREAM", 8, false, false), 4083);
  // With both flags set, an existing section is returned. The same call with the last flag false
  // fails with 10009 below.
  EXPECT_EQ(h->HeaderSection("autoinc", 4, true, true), 4079);
  // The caller's size must agree with the stored one, 8 bytes here, even though the name is found.
  EXPECT_EQ(CodeOf([&] { h->HeaderSection("stream", 4, false, false); }), 8961);
  EXPECT_EQ(CodeOf([&] { h->HeaderSection("Record", 4, false, false); }), 8712);
  EXPECT_EQ(CodeOf([&] { h->HeaderSection("autoinc", 4, true, false); }), 10009);

  // Room: from the directory's end (277) to the lowest section (4079). The entry, its end
  // marker and the data must fit.
  try {
    // Asks for 3796 bytes, one too many. The entry would fill 277 to 282 and the end marker 283,
    // but the data would start at 4079 - 3796 = 283 as well.
    h->HeaderSection("Big", 4079 - 277 - 3 - 3, true, false);
    FAIL();
  } catch (const Ekr2xFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), 9473);
    EXPECT_EQ(e.ErrorString(), "File header is full");
  }
  // With 3795 bytes the data starts at 284, directly behind the end marker at 283.
  EXPECT_EQ(h->HeaderSection("Big", 4079 - 277 - 3 - 4, true, false), 284);
  EXPECT_EQ(h->Header[283], 0);  // the directory still ends
  // A section without data still needs four bytes for its entry, and the directory has no room
  // left.
  EXPECT_EQ(CodeOf([&] { h->HeaderSection("X", 0, true, false); }), 9473);
  h.reset();
  t->Commit();

  THeader r = table.Header(nullptr, false);
  EXPECT_EQ(r->HeaderSection("big", 3795, false, false), 284);
  // Creating a section changes the header, so it is refused on an access opened for reading.
  EXPECT_EQ(CodeOf([&] { r->HeaderSection("New", 4, true, false); }), 9218);
}

// ---- Allocating and freeing --------------------------------------------------------------

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, FreedBlocksGoThroughTheCacheAndTheMapBlocks) {
  TTable table(bm_, Path(), true);
  auto t = NewTransaction(bm_);
  // Nothing has been freed yet, so the numbers come from the end of the file, starting after the
  // header block.
  for (uint32_t n = 1; n <= 40; ++n) ASSERT_EQ(table.Allocate(t.get(), 7), n);
  auto b = table.Block(t.get(), 3);
  EXPECT_EQ(GetDWord(&b[4]), 3u);
  EXPECT_EQ(GetDWord(&b[4092]), 7u);
  EXPECT_EQ(table.File->TransactionBlockCount, 41u);

  auto header = [&] { return table.Block(t.get(), 0); };
  // Copies the header afresh on each call, since every allocation or release may change it. The
  // count is at 28 and the numbers follow from 104.
  auto cache = [&] {
    const auto h = header();
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < GetDWord(&h[28]); ++i) numbers.push_back(GetDWord(&h[104 + 4 * i]));
    return numbers;
  };

  for (uint32_t n = 1; n <= 20; ++n) table.Free(t.get(), n, 7);
  EXPECT_EQ(cache().size(), 20u);
  EXPECT_EQ(table.Block(t.get(), 1), std::vector<uint8_t>(4096));  // a freed block reads empty

  // The 21st: the cache keeps 5, the freed block becomes a map block of the other 15.
  table.Free(t.get(), 21, 7);
  EXPECT_EQ(cache(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(GetDWord(&header()[24]), 21u);
  auto map = table.Block(t.get(), 21);
  EXPECT_EQ(std::memcmp(map.data(), "FBMH", 4), 0);
  EXPECT_EQ(GetDWord(&map[4]), 21u);
  EXPECT_EQ(GetDWord(&map[16]), 0xFFFFFFFFu);
  // The list begins at 28 and ends before the owner ID, which gives (4092 - 28) / 4 = 1016 places.
  EXPECT_EQ(GetDWord(&map[20]), (4092u - 28) / 4);
  EXPECT_EQ(GetDWord(&map[24]), 15u);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(GetDWord(&map[28 + 4 * i]), 20 - i);
  EXPECT_EQ(GetDWord(&map[4092]), 2147483647u);

  // A full cache spills into the map block while it has room.
  for (uint32_t n = 22; n <= 36; ++n) table.Free(t.get(), n, 7);
  table.Free(t.get(), 37, 7);
  EXPECT_EQ(cache(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 37}));
  EXPECT_EQ(GetDWord(&table.Block(t.get(), 21)[24]), 30u);

  // Allocation takes the cache's last numbers; an empty cache takes up to 15 from the end
  // of the map's list; a map block that runs empty is the block allocated.
  for (uint32_t n : {37, 5, 4, 3, 2, 1}) EXPECT_EQ(table.Allocate(t.get()), n);
  // 15 numbers come from the end of the map's list, the last of them is taken.
  EXPECT_EQ(table.Allocate(t.get()), 36u);
  EXPECT_EQ(cache().size(), 14u);
  // The move reverses the order again: 22 was last in the map and is now first in the cache, and
  // 36 came last and was handed out.
  EXPECT_EQ(cache().front(), 22u);
  {
    // Leave 3 numbers in the map.
    TkrBlockGuard m;
    m.Data = table.Main->ReadBlock(t.get(), 21, 2147483647, true, m.Releaser);
    // Shortening the count from 15 to 3 leaves just 20, 19 and 18 in the list, which brings the
    // map close to empty without further allocations.
    PutDWord(m.Data + 24, 3);
  }
  // Uses up the 14 cached numbers, 35 down to 22, so that the next allocation has to go to the
  // map.
  for (int i = 0; i < 14; ++i) table.Allocate(t.get());
  EXPECT_EQ(table.Allocate(t.get()), 21u);  // takes the 3 numbers and then the map itself
  EXPECT_EQ(cache(), (std::vector<uint32_t>{18, 19, 20}));
  EXPECT_EQ(GetDWord(&header()[24]), 0xFFFFFFFFu);
  for (uint32_t n : {20, 19, 18, 41}) EXPECT_EQ(table.Allocate(t.get()), n);

  // Blocks 0 to 41 exist now, exactly 42, so the next allocation would have to grow the file
  // beyond the limit.
  table.File->MaxBlockCount = 42;
  try {
    table.Allocate(t.get());
    FAIL();
  } catch (const Ekr2xFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), 9479);
  }
  // Undoes the whole sequence: the stored count of blocks in use and the file's own counter both
  // return to 1, the header alone.
  t->Rollback();
  EXPECT_EQ(GetDWord(&table.Block(nullptr, 0)[32]), 1u);
  EXPECT_EQ(table.File->TransactionBlockCount, 1u);
}

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, BlockChecks) {
  TTable table(bm_, Path(), true);
  auto& factory = dynamic_cast<Tkr2xFileHeaderAccessFactory&>(*table.File->HeaderFactory);
  const std::string file = table.File->FileName;
  struct Case {
    const char* signature;
    uint32_t number;  // in the block
    uint32_t asked;
    int32_t owner;
    std::string message;  // empty: passes
  };
  // The two highest owner IDs are reserved, 2147483647 for the free-block map and 2147483646 for
  // child header overflow, and each demands its own signature. Block 0 must carry the signature of
  // the file's format.
  const Case cases[] = {
      {"KRDH", 5, 5, 3, ""},
      {"KRDH", 6, 5, 3,
       "Block 5 is identified as block 6 in the block header in file \"" + file + "\""},
      {"FBMH", 5, 5, 2147483647, ""},
      {"KRDH", 5, 5, 2147483647,
       "Block 5 in file \"" + file +
           "\" has the BlockOwnerID of the free block map but has a signature of \"KRDH\""},
      {"CHOF", 5, 5, 2147483646, ""},
      {"FBMH", 5, 5, 2147483646,
       "Block 5 in file \"" + file +
           "\" has the BlockOwnerID of a child header overflow block but has a signature of "
           "\"FBMH\""},
      {"KRDH", 5, 5, -1,
       "Expected BlockOwnerID smaller or equal to 2147483645 but found -1 in file \"" + file +
           "\" for block 5. The header signature is \"KRDH\""},
      {"KR!2", 0, 0, 0, ""},
      {"KR!1", 0, 0, 0, "Block 0 has not the correct signature"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(4096);
    std::memcpy(block.data(), c.signature, 4);
    PutDWord(&block[4], c.number);
    PutDWord(&block[4092], static_cast<uint32_t>(c.owner));
    // Stays empty when the check passes, so one comparison covers both the accepted and the
    // refused rows.
    std::string message;
    try {
      factory.VerifyBlock(block.data(), c.asked);
    } catch (const EkrFileHeaderAccessException& e) {
      EXPECT_EQ(e.ErrorCode(), 8962);
      message = e.ErrorString();
    }
    EXPECT_EQ(message, c.message);
  }

  std::vector<uint8_t> block(4096);
  PutDWord(&block[4], 5);
  PutDWord(&block[4092], 12);
  // With this value the block's owner 12 is beyond the IDs given out, and VerifyBlock refuses it.
  // BlockOwnerID and VerifyBlockOwner do not apply that limit, as the next calls show.
  table.File->NextItemID = 11;
  EXPECT_EQ(CodeOf([&] { factory.VerifyBlock(block.data(), 5); }), 8962);
  EXPECT_EQ(factory.BlockOwnerID(block.data()), 12);
  factory.VerifyBlockOwner(block.data(), 5, 12);
  // Owner 0 asks for no particular owner, so 12 is accepted; asking for 4 below fails.
  factory.VerifyBlockOwner(block.data(), 5, 0);
  try {
    factory.VerifyBlockOwner(block.data(), 5, 4);
    FAIL();
  } catch (const Ekr2xFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorString(),
              "Expected BlockOwnerID 4 but found 12 in file \"" + file + "\" for block 5");
  }
  PutDWord(&block[4], 0);  // a block never numbered passes when no owner is asked for
  factory.VerifyBlockOwner(block.data(), 5, 0);
  // Asking for an owner makes the block number count: the owner matches, but the block says 0
  // where 5 was asked.
  EXPECT_EQ(CodeOf([&] { factory.VerifyBlockOwner(block.data(), 5, 12); }), 8962);
}

TEST_F(HeaderAccessTest, ABlockLoadedWithAForeignOwnerSignatureIsRefused) {
  {
    TTable table(bm_, Path(), true);
    auto t = NewTransaction(bm_);
    EXPECT_EQ(table.Allocate(t.get(), 3), 1u);
    t->Commit();
  }
  const uint8_t freeMapOwner[] = {0xFF, 0xFF, 0xFF, 0x7F};
  {
    std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
    // Block 1 starts at 4096, and its owner ID is its last four bytes, at 4092. The bytes written
    // there read as 2147483647, the owner of the free-block map, which the block's signature does
    // not match.
    f.seekp(4096 + 4092);
    f.write(reinterpret_cast<const char*>(freeMapOwner), 4);
  }
  TkrBufferManager other(folder_.Path());
  TTable table(other, Path(), false);
  TkrBlockReleaser releaser;
  // Loading checks the block even though owner 0 asks for none. After the failure the releaser is
  // empty, so the caller holds nothing it would have to give back.
  EXPECT_EQ(CodeOf([&] { table.Main->ReadBlock(nullptr, 1, 0, false, releaser); }), 8962);
  EXPECT_FALSE(releaser.Assigned());
}

// ---- Child headers -----------------------------------------------------------------------

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, ChildHeadersAreFoundThroughTheSectionAndItsOverflowBlocks) {
  std::vector<int32_t> owners(600);
  for (size_t i = 0; i < owners.size(); ++i) owners[i] = static_cast<int32_t>(i + 1);
  // Child headers are made in mixed order, so the sorted lists found later must come from
  // insertion at the right place. The fixed seed makes the order repeatable.
  std::shuffle(owners.begin(), owners.end(), std::mt19937(20803));
  std::vector<uint32_t> childOf(owners.size() + 1);
  {
    TTable table(bm_, Path(), true);
    auto t = NewTransaction(bm_);
    for (int32_t owner : owners) {
      auto access = table.SubAccess(owner);
      // The first access for writing creates the child header and sets HeaderBlock, which is why
      // the number is read after this line.
      THeader h = table.Header(t.get(), true, access.get());
      childOf[static_cast<size_t>(owner)] = access->HeaderBlock;
      EXPECT_EQ(std::memcmp(h->Header, "KR!2", 4), 0);
      EXPECT_EQ(GetDWord(h->Header + 4), access->HeaderBlock);
      EXPECT_EQ(GetDWord(h->Header + 4092), static_cast<uint32_t>(owner));
      EXPECT_EQ(GetWord(h->Header + 256), 4091);
      // A child header has its own directory and its own limit, so its first 4-byte section starts
      // at 4091 - 4 = 4087 whatever the main header contains.
      const uint16_t at = h->HeaderSection("Data", 4, true, false);
      EXPECT_EQ(at, 4087);
      PutDWord(h->Header + at, static_cast<uint32_t>(owner) * 3);
    }
    t->Commit();

    // The section holds the 31 smallest owners; the overflow blocks the others in order.
    THeader main = table.Header(nullptr, false);
    // The 253 bytes hold 31 pairs of 8 bytes with the owner first, the number of the first
    // overflow block at 248 and the count of pairs at 252.
    const uint8_t* section = main->Header + main->HeaderSection("SubHeaders", 253, false, false);
    ASSERT_EQ(section[252], 31);
    std::vector<int32_t> inOrder;
    for (uint32_t i = 0; i < 31; ++i)
      inOrder.push_back(static_cast<int32_t>(GetDWord(section + 8 * i)));
    int overflowBlocks = 0;
    // The chain ends with 0, which cannot be an overflow block because block 0 is the main header.
    // An overflow block has its successor at 16, its capacity at 20, its count at 22 and its pairs
    // from 24.
    for (uint32_t next = GetDWord(section + 248); next != 0; ++overflowBlocks) {
      auto block = table.Block(nullptr, next);
      EXPECT_EQ(std::memcmp(block.data(), "CHOF", 4), 0);
      EXPECT_EQ(GetWord(&block[20]), (4092 - 24) / 8);
      EXPECT_EQ(GetDWord(&block[4092]), 2147483646u);
      for (uint32_t i = 0; i < GetWord(&block[22]); ++i)
        inOrder.push_back(static_cast<int32_t>(GetDWord(&block[24 + 8 * i])));
      next = GetDWord(&block[16]);
    }
    // The section takes 31 of the 600 owners. The remaining 569 exceed the (4092 - 24) / 8 = 508
    // pairs of one block but fit in two.
    EXPECT_EQ(overflowBlocks, 2);
    std::vector<int32_t> sorted(owners);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(inOrder, sorted);
  }

  // Found again, without a transaction, after the file was opened anew.
  TkrBufferManager other(folder_.Path());
  TTable table(other, Path(), false);
  // The owners lie at the edges: 31 is the last in the section and 32 the first outside it, while
  // 539 = 31 + 508 is as far as one full overflow block could reach.
  for (int32_t owner : {1, 31, 32, 300, 539, 540, 600}) {
    auto access = table.SubAccess(owner);
    THeader h = table.Header(nullptr, false, access.get());
    EXPECT_EQ(access->HeaderBlock, childOf[static_cast<size_t>(owner)]);
    EXPECT_EQ(GetDWord(h->Header + h->HeaderSection("Data", 4, false, false)),
              static_cast<uint32_t>(owner) * 3);
  }
  auto unknown = table.SubAccess(601);
  // A child header is created on an access for writing; on a reading access an unknown owner is an
  // error.
  EXPECT_EQ(CodeOf([&] { table.Header(nullptr, false, unknown.get()); }), 8961);
}

TEST_F(HeaderAccessTest, AChildHeaderTakenAwayByARollbackIsMadeAgain) {
  TTable table(bm_, Path(), true);
  auto access = table.SubAccess(5);
  auto t1 = NewTransaction(bm_);
  table.Header(t1.get(), true, access.get());
  EXPECT_EQ(access->HeaderBlock, 1u);
  // Takes back block 1, but the access object outlives the transaction and may still remember that
  // number.
  t1->Rollback();

  auto t2 = NewTransaction(bm_);
  EXPECT_EQ(table.Allocate(t2.get(), 9), 1u);  // block 1 now belongs to another engine
  // The remembered number cannot be trusted, since block 1 now has owner 9. The access must make a
  // new header in block 2, and the last check shows that block 1 was not overwritten.
  THeader h = table.Header(t2.get(), true, access.get());
  EXPECT_EQ(access->HeaderBlock, 2u);
  EXPECT_EQ(GetDWord(h->Header + 4092), 5u);
  h.reset();
  t2->Commit();
  EXPECT_EQ(GetDWord(&table.Block(nullptr, 1)[4092]), 9u);
}

// ---- Passwords -----------------------------------------------------------------------------

TEST_F(HeaderAccessTest, ChangingThePasswordRewritesOnlyTheKeyArea) {
  const auto first = Passwords({"first"});
  uint32_t n = 0;
  {
    TTable table(bm_, Path(), true, 0, "je3aSpwneng", first.get());
    auto t = NewTransaction(bm_);
    {
      THeader h = table.Header(t.get(), true);
      TkrBlockGuard b;
      b.Data = h->AllocateBlock(t.get(), 1, b.Releaser);
      n = GetDWord(b.Data + 4);
      std::memcpy(b.Data + 16, "kept", 4);
    }
    t->Commit();
    auto t2 = NewTransaction(bm_);
    auto sub = table.SubAccess(1);
    // The temporary access is released at the end of the statement, before the commit. The child
    // header has no key area of its own, so the change must reach the main header.
    table.Header(t2.get(), true, sub.get())->ChangePassword("second");  // through the main one
    t2->Commit();
  }
  TkrBufferManager other(folder_.Path());
  EXPECT_EQ(CodeOf([&] { TTable(other, Path(), false, 0, {}, first.get()); }), 10015);
  const auto second = Passwords({"second"});
  TTable table(other, Path(), false, 0, {}, second.get());
  // The block was written before the change and not since, so reading it shows that the data key
  // stayed the same.
  EXPECT_EQ(std::memcmp(table.Block(nullptr, n).data() + 16, "kept", 4), 0);

  TTable plain(other, Path("plain.kr2"), true);
  auto t = NewTransaction(other);
  // A file without an encryption engine has no key area to rewrite, so the change is refused.
  EXPECT_EQ(CodeOf([&] { plain.Header(t.get(), true)->ChangePassword("x"); }), 12289);
  t->Rollback();
}

// ---- "KR!1" ------------------------------------------------------------------------------

// Pins docs/formats/table-file-header.md.
TEST_F(HeaderAccessTest, VersionOneFilesAreReadAndChangedButNeverCreated) {
  {
    std::vector<uint8_t> header(4096);
    std::memcpy(header.data(), "KR!1", 4);
    // This format has no owner ID at the end of a block, so all 4096 bytes count as usable.
    PutDWord(&header[20], 4096);
    PutDWord(&header[24], 0xFFFFFFFF);
    PutDWord(&header[32], 1);
    PutDWord(&header[36], 20000);
    std::memcpy(&header[72], "\x0bje3aSpwneng", 12);
    // The stream closes at the end of this scope, which puts the header on disk before the table
    // opens the file.
    std::ofstream f(Path("v1.kr1"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), 4096);
  }
  TTable table(bm_, Path("v1.kr1"), false);
  EXPECT_EQ(table.File->HeaderFormatSignature, krHeaderSignature1x);
  EXPECT_EQ(table.File->UsableBytes, 4096u);
  EXPECT_EQ(table.File->EngineVersion, 20000);

  auto t = NewTransaction(bm_);
  {
    THeader h = table.Header(t.get(), true);
    // Sections have fixed places here and need not be created: "Stream" is found at once with the
    // create flag off. "Indices" fills the rest of the block, 1536 + 2560 = 4096.
    EXPECT_EQ(h->HeaderSection("autoinc", 4, true, false), 768);
    EXPECT_EQ(h->HeaderSection("Stream", 8, false, false), 512);
    EXPECT_EQ(h->HeaderSection("Indices", 2560, false, false), 1536);
    EXPECT_EQ(CodeOf([&] { h->HeaderSection("Record", 257, false, false); }), 8961);
    try {
      // With fixed places there is no directory that could take a new name.
      h->HeaderSection("Custom", 4, true, false);
      FAIL();
    } catch (const Ekr1xFileHeaderAccessException& e) {
      EXPECT_EQ(e.ErrorCode(), 12289);
      EXPECT_EQ(e.ErrorString(), "Custom HeaderSections are not supported in a v1 header");
    }
    EXPECT_EQ(CodeOf([&] { h->ChangePassword("x"); }), 12289);
  }
  EXPECT_EQ(table.Allocate(t.get()), 1u);
  EXPECT_EQ(table.Allocate(t.get()), 2u);
  // Freed blocks form a chain instead of a map. After 1 and then 2 are freed, the header points to
  // 2, block 2 points to 1 at offset 16, and block 1 ends the chain with 0xFFFFFFFF.
  table.Free(t.get(), 1, 0);
  table.Free(t.get(), 2, 0);
  auto header = table.Block(t.get(), 0);
  EXPECT_EQ(GetDWord(&header[24]), 2u);
  EXPECT_EQ(GetDWord(&header[28]), 2u);
  auto freed = table.Block(t.get(), 2);
  EXPECT_EQ(std::memcmp(freed.data(), "DEAD", 4), 0);
  EXPECT_EQ(GetDWord(&freed[16]), 1u);
  EXPECT_EQ(GetDWord(&table.Block(t.get(), 1)[16]), 0xFFFFFFFFu);
  // The chain gives back the last freed block first. Once it is empty, block 3 comes from the end
  // of the file.
  for (uint32_t n : {2, 1, 3}) EXPECT_EQ(table.Allocate(t.get()), n);
  EXPECT_EQ(GetDWord(&table.Block(t.get(), 0)[28]), 0u);
  t->Commit();
  EXPECT_EQ(CodeOf([&] { table.Header(nullptr, false)->HeaderSection("Blob", 4, true, false); }),
            9218);

  // Never created.
  auto file = TkrBaseFile::CreateForPath(Path("new.kr1"), true, &bm_);
  file->Open(2, 0, false, true);
  auto t2 = NewTransaction(bm_);
  try {
    file->SetHeaderFormatSignature(t2.get(), nullptr, krHeaderSignature1x);
    FAIL();
  } catch (const Ekr1xFileHeaderAccessException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_EQ(e.ErrorString(), "Can't create new files with v1 header");
  }
  t2->Rollback();
  // No TTable owns this file, so the test drops its cached blocks and closes it itself, in the
  // same order as ~TTable.
  bm_.ReleaseFileBlocks(*file);
  file->Close();
  auto d = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>());
  d->SetHeaderFormatSignature("KR!1");
  // A dictionary naming the old format passes validation, as it must for existing files; the
  // refusal comes from the separate check for creation below.
  TkrBaseFileHeaderAccessFactory::ValidateDictionary(*d, 0);
  EXPECT_EQ(CodeOf([&] { Tkr1xFileHeaderAccessFactory::CheckCreate(*d, true); }), 12289);
}

}  // namespace
