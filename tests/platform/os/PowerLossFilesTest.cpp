/*
 * Runs the file layer's Windows-style calls on a fresh temporary folder while a TPowerLossFiles
 * records them, then checks the events recorded or the folder images computed from them. The
 * observer takes whatever the folder holds at its construction as synced, so a test that needs
 * starting files writes them first. Seed 0 gives exactly the synced state and seed 1 everything
 * recorded, so those images are compared whole. Images of other seeds are random subsets, and the
 * tests check only properties that hold for each of them.
 */
#include "tests/platform/os/PowerLossFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "platform/os/Files.h"
#include "platform/os/Paths.h"

namespace {

using namespace os;
using ostest::TDiskEvent;
using ostest::TDiskOp;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;

constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE;

class PowerLossFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a mutable string, and dir_ takes
    // it only after the call succeeded.
    std::string pattern = GetTempPath() + "powerloss-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(std::string_view name) const { return PathJoin(dir_, name); }
  static std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  static std::vector<uint8_t> Filled(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  static void Write(HANDLE h, const std::vector<uint8_t>& bytes, uint64_t at) {
    ASSERT_TRUE(WriteFileAt(h, bytes.data(), static_cast<uint32_t>(bytes.size()), at, nullptr));
  }

  std::string dir_;
};

TEST_F(PowerLossFilesTest, EveryChangeAndSyncReachesTheObserver) {
  TPowerLossFiles disk(dir_);
  HANDLE h = CreateFile(Path("a"), kRW, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Write(h, Bytes("0123456789"), 0);
  ASSERT_TRUE(SetFileSize(h, 4096));
  ASSERT_TRUE(FlushFileBuffers(h));
  // Zeroing counts as a write: the list below expects a Write of 100 bytes at offset 0.
  ASSERT_TRUE(ZeroFileRange(h, 0, 100));
  ASSERT_TRUE(CloseHandle(h));
  // Names match without regard to case, so this opens "a"; the observer must hear a Truncate to 0
  // under the name "a", not a Create.
  h = CreateFile(Path("A"), kRW, 0, CREATE_ALWAYS, 0);  // the same file, emptied
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Write(h, Bytes("xyz"), 0);
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_TRUE(CopyFile(Path("a"), Path("b"), true));
  ASSERT_TRUE(MoveFile(Path("b"), Path("c")));
  ASSERT_TRUE(DeleteFile(Path("c")));
  ASSERT_TRUE(SyncDirectory(dir_));
  // Write-through is expected to sync twice without being asked: the folder right after the
  // creation, and the data right after the write.
  h = CreateFile(Path("w"), kRW, 0, CREATE_NEW, FILE_FLAG_WRITE_THROUGH);
  Write(h, Bytes("w"), 0);
  ASSERT_TRUE(CloseHandle(h));
  h = CreateFile(Path("d"), kRW, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_TRUE(CloseHandle(h));
  // Outside the folder: not heard.
  const std::string outside = GetTempPath() + "powerloss-outside";
  h = CreateFile(outside, kRW, 0, CREATE_ALWAYS, 0);
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_TRUE(DeleteFile(outside));

  struct TExpected {
    TDiskOp op;
    const char* name;
    uint64_t offset;
    uint64_t size;
  };
  // The order matters as much as the content. A Rename carries the old name, and a FolderSync
  // carries none. The two DataSyncs come from the flush of "a" and the write to "w", the two
  // FolderSyncs from SyncDirectory and the creation of "w".
  const TExpected expected[] = {
      {TDiskOp::Create, "a", 0, 0},      {TDiskOp::Write, "a", 0, 10},
      {TDiskOp::Truncate, "a", 0, 4096}, {TDiskOp::DataSync, "a", 0, 0},
      {TDiskOp::Write, "a", 0, 100},     {TDiskOp::Truncate, "a", 0, 0},
      {TDiskOp::Write, "a", 0, 3},       {TDiskOp::Create, "b", 0, 0},
      {TDiskOp::Write, "b", 0, 3},       {TDiskOp::Rename, "b", 0, 0},
      {TDiskOp::Delete, "c", 0, 0},      {TDiskOp::FolderSync, "", 0, 0},
      {TDiskOp::Create, "w", 0, 0},      {TDiskOp::FolderSync, "", 0, 0},
      {TDiskOp::Write, "w", 0, 1},       {TDiskOp::DataSync, "w", 0, 0},
      {TDiskOp::Create, "d", 0, 0},      {TDiskOp::Delete, "d", 0, 0},
  };
  const std::vector<TDiskEvent> events = disk.Events();
  // Fatal on purpose: the loop indexes expected by the number of events.
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].op, expected[i].op);
    EXPECT_EQ(events[i].name, expected[i].name);
    EXPECT_EQ(events[i].offset, expected[i].offset);
    EXPECT_EQ(events[i].size, expected[i].size);
  }
  EXPECT_EQ(disk.Count(TDiskOp::DataSync), 2u);
  EXPECT_EQ(disk.Count(TDiskOp::FolderSync), 2u);
}

TEST_F(PowerLossFilesTest, OnlySyncedChangesSurviveForCertain) {
  TPowerLossFiles::WriteFolder(dir_, {{"old", Bytes("old")}, {"gone", Bytes("gone")}});
  TPowerLossFiles disk(dir_);
  HANDLE h = CreateFile(Path("old"), kRW, 0, OPEN_EXISTING, 0);
  // One byte longer than "old", so a surviving write changes the size as well as the bytes.
  Write(h, Bytes("OLD!"), 0);  // not synced
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_TRUE(DeleteFile(Path("gone")));  // the folder not synced
  h = CreateFile(Path("new"), kRW, 0, CREATE_NEW, 0);
  Write(h, Bytes("new"), 0);
  ASSERT_TRUE(FlushFileBuffers(h));  // its data synced, its name not
  ASSERT_TRUE(CloseHandle(h));

  // With seed 0 "new" is missing although its data was synced, because its name was not; "gone" is
  // still there for the same reason.
  const TFolderImage before = {{"old", Bytes("old")}, {"gone", Bytes("gone")}};
  const TFolderImage after = {{"old", Bytes("OLD!")}, {"new", Bytes("new")}};
  EXPECT_EQ(disk.AfterPowerLoss(0), before);
  EXPECT_EQ(disk.AfterPowerLoss(1), after);
  std::set<TFolderImage> seen;
  // The deletion and the creation each survive or not, and the write to "old" ends in one of three
  // ways: "old", "OLD!", or "old" grown by a zero byte when it is torn and its only sector is
  // lost. That makes 12 possible images. More than two distinct ones prove that something between
  // the extremes was drawn.
  for (uint32_t seed = 2; seed < 40; ++seed) {
    const TFolderImage image = disk.AfterPowerLoss(seed);
    EXPECT_EQ(image, disk.AfterPowerLoss(seed)) << "the same seed, the same disk";
    // When the name survives, the content must be whole, since the flush left no write of this
    // file pending.
    if (image.count("new")) {
      EXPECT_EQ(image.at("new"), Bytes("new"));
    }
    seen.insert(image);
  }
  EXPECT_GT(seen.size(), 2u);

  ASSERT_TRUE(SyncDirectory(dir_));
  // Pending writes belong to the file, not to the handle, so flushing through a new handle also
  // makes the earlier "OLD!" durable.
  h = CreateFile(Path("old"), kRW, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(disk.AfterPowerLoss(0), after);

  TPowerLossFiles::WriteFolder(dir_, disk.AfterPowerLoss(0));
  EXPECT_EQ(TPowerLossFiles::ReadFolder(dir_), after);
}

TEST_F(PowerLossFilesTest, UnsyncedWritesAreLostWholeOrTornAtSectors) {
  constexpr uint32_t kSectors = 8;
  TPowerLossFiles::WriteFolder(dir_, {{"t", Filled(kSectors * 512, 'A')}});
  TPowerLossFiles disk(dir_);
  HANDLE h = CreateFile(Path("t"), kRW, 0, OPEN_EXISTING, 0);
  Write(h, Filled(kSectors * 512, 'B'), 0);
  // Starts at byte 4096, where the synced content ends. The file therefore stays at 4096 bytes if
  // this write is lost and has 5120 if it is whole or torn.
  Write(h, Filled(2 * 512, 'C'), kSectors * 512);  // grows the file
  ASSERT_TRUE(CloseHandle(h));
  bool mixed = false;
  bool grownWithAHole = false;
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<uint8_t> t = disk.AfterPowerLoss(seed).at("t");
    ASSERT_TRUE(t.size() == kSectors * 512 || t.size() == (kSectors + 2) * 512);
    std::set<uint8_t> kinds;
    for (size_t s = 0; s < t.size() / 512; ++s) {
      const std::vector<uint8_t> sector(t.begin() + s * 512, t.begin() + (s + 1) * 512);
      const uint8_t first = sector[0];
      // Both writes begin and end on sector boundaries, so no sector may mix old and new bytes.
      EXPECT_EQ(sector, Filled(512, first)) << "sector " << s;
      if (s < kSectors) {
        EXPECT_TRUE(first == 'A' || first == 'B');
        kinds.insert(first);
      } else {
        // A sector lost from a torn write past the old end reads as zeros, because the file grows
        // to the write's end anyway.
        EXPECT_TRUE(first == 'C' || first == 0);
        grownWithAHole |= first == 0;
      }
    }
    // Both letters among the first 8 sectors can only come from a torn first write; a lost or
    // whole one leaves a single letter.
    mixed |= kinds.size() == 2;
  }
  EXPECT_TRUE(mixed);
  EXPECT_TRUE(grownWithAHole);
}

TEST_F(PowerLossFilesTest, ACutStopsTheRecording) {
  TPowerLossFiles disk(dir_);
  // The creation and the write use up the count, so the flush and the folder sync below are
  // neither recorded nor make anything durable. Seed 0 then finds an empty folder, and seed 1
  // finds the file.
  disk.CutAfter(2);
  HANDLE h = CreateFile(Path("a"), kRW, 0, CREATE_NEW, 0);
  Write(h, Bytes("a"), 0);
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_TRUE(SyncDirectory(dir_));
  EXPECT_EQ(disk.Events().size(), 2u);
  EXPECT_EQ(disk.AfterPowerLoss(0), TFolderImage{});
  EXPECT_EQ(disk.AfterPowerLoss(1), (TFolderImage{{"a", Bytes("a")}}));
}

TEST_F(PowerLossFilesTest, AWriteThroughMoveMakesBothNamesDurable) {
  // Within one folder and from one folder into another: each folder the move changes is
  // synced, and once, so that a power loss just after it finds the file under its new name
  // in its new folder and under no other.
  const std::string other = Path("other");
  ASSERT_TRUE(CreateDirectory(other));
  using TNames = std::set<std::string>;
  auto names = [](const TFolderImage& image) {
    TNames result;
    for (const auto& entry : image) result.insert(entry.first);
    return result;
  };
  struct TCase {
    const char* from;
    std::string to;
    size_t folderSyncs;
    TNames here;
    TNames there;
  };
  // The first move stays in dir_ and needs one folder sync; the second changes both folders and
  // needs two.
  const TCase cases[] = {
      {"a", Path("a2"), 1, {"a2", "b"}, {}},
      {"b", PathJoin(other, "b"), 2, {"a"}, {"b"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.to);
    // Only regular files are replaced, so the subfolder "other" inside dir_ stays, and it does not
    // show up in dir_'s image either.
    TPowerLossFiles::WriteFolder(dir_, {{"a", Bytes("a")}, {"b", Bytes("b")}});
    TPowerLossFiles::WriteFolder(other, {});
    TPowerLossFiles disk(std::vector<std::string>{dir_, other});
    ASSERT_TRUE(MoveFileEx(Path(c.from), c.to, MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(disk.Count(TDiskOp::FolderSync), c.folderSyncs);
    // Seed 0 keeps synced names only, so a sync made before the rename would leave the old name
    // here. The second argument is the folder's place in the list given to the observer: 0 for
    // dir_, 1 for other.
    EXPECT_EQ(names(disk.AfterPowerLoss(0, 0)), c.here);
    EXPECT_EQ(names(disk.AfterPowerLoss(0, 1)), c.there);
  }
}

}  // namespace
