/*
 * Checks the descriptors that say where and how a table is stored: files, BLOBs, auto-increment
 * values and record heaps. The tests build dictionaries in memory and compare defaults, refused
 * settings and the parts that validation adds by itself. Files are addressed by their number in
 * the files descriptor, so other descriptors depend on a file staying in place while they use it.
 */
#include <gtest/gtest.h>

#include "engine/dictionary/krsdDataDictionary.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

TEST(StorageDescriptors, Files) {
  auto d = NewDictionary();
  TkrFilesDescriptor* files = d->FilesDescriptor();
  TkrFileDescriptor* main = files->File(0);
  EXPECT_EQ(main->Extension(), "");
  EXPECT_EQ(main->Description(), "Data/DataDict File");
  EXPECT_EQ(main->GetBlockSizeBytes(), 4096);
  EXPECT_EQ(main->GetDictionaryBlockSize(), 4096);
  EXPECT_EQ(main->InitialBlocks(), 4u);
  EXPECT_EQ(main->GrowBlocks(), 1u);

  // Only file 0 has an empty extension. A later file without one is refused, and so is a first
  // file with one, as shown after Clear below.
  const auto second = FailureOf([&] { files->AddFile("", 0, ""); });
  EXPECT_EQ(second.code, 10042);
  EXPECT_EQ(second.message, "Invalid file extension: \"\"");
  files->AddFile("Blb", 0, "");
  // Extensions are compared without regard to case, while the message quotes the spelling that was
  // passed in.
  const auto dup = FailureOf([&] { files->AddFile("bLB", 0, ""); });
  EXPECT_EQ(dup.code, 10009);
  EXPECT_EQ(dup.message, "Duplicated file extension: \"bLB\"");
  EXPECT_EQ(files->FileIndexByExtension("BLB"), 1);
  EXPECT_EQ(files->File(1)->Number(), 1);

  files->Clear(false);
  EXPECT_EQ(FailureOf([&] { files->AddFile("x", 0, ""); }).code, 10042);
  EXPECT_EQ(FailureOf([&] { files->CheckValid(); }).message,
            "FilesDescriptor requires a minimum of one file");

  main = files->AddFile("", 0, "");
  main->SetBlockSizeBytes(8192);
  // BlockSize holds a code, not bytes: 8192 bytes are stored as 1. The refused 10000 must leave
  // that code as it was.
  EXPECT_EQ(main->BlockSize(), 1);
  const auto bad = FailureOf([&] { main->SetBlockSizeBytes(10000); });
  EXPECT_EQ(bad.code, 10004);
  EXPECT_EQ(bad.message, "10000 is not a valid BlockSize");
  EXPECT_EQ(bad.className, "EkrFileDescriptorException");
  EXPECT_EQ(main->BlockSize(), 1);
}

TEST(StorageDescriptors, FileNumbersAndTheirUsers) {
  auto d = NewDictionary();
  d->FilesDescriptor()->AddFile("blb", 0, "");
  TkrBaseBlobDescriptor* blob = d->AddBlobDescriptor();
  blob->SetFileNumber(1);
  // Files 0 and 1 exist, so 2 is the first invalid number.
  const auto bad = FailureOf([&] { d->RecordDescriptor()->SetFileNumber(2); });
  EXPECT_EQ(bad.code, 9999);
  EXPECT_EQ(bad.message, "Invalid file number: 2");
  const auto inUse = FailureOf([&] { d->FilesDescriptor()->Clear(true); });
  EXPECT_EQ(inUse.code, 15502);
  // Files are released from the last one: file 1 belongs to the BLOB descriptor.
  EXPECT_EQ(inUse.message, "Cannot remove file 1 because it is still referenced by a blob engine");
  // File 1 is tried first and refused, so file 0 is never reached and both remain.
  EXPECT_EQ(d->FilesDescriptor()->FileCount(), 2);

  auto* autoInc = static_cast<TkrAdvAutoIncDescriptor*>(
      d->AddAutoIncDescriptor(TkrAdvAutoIncDescriptor::StaticClassInfo()));
  EXPECT_EQ(autoInc->StartValue(), 1);
  EXPECT_EQ(autoInc->Increment(), 1);
  EXPECT_EQ(autoInc->SectionName(), "AutoInc");
  EXPECT_EQ(blob->SectionName(), "Blob");
}

TEST(StorageDescriptors, HeapDescriptorsAreCompletedByValidation) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  auto* record = static_cast<TkrHeapRecordDescriptor*>(
      d->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  // The record descriptor starts without a heap; Validate adds both the heap and the block heap
  // below it.
  EXPECT_EQ(record->HeapDescriptor(), nullptr);
  d->Validate(false);
  ASSERT_NE(record->HeapDescriptor(), nullptr);
  ASSERT_NE(record->HeapDescriptor()->BlockHeapDescriptor(), nullptr);
  EXPECT_EQ(record->HeapDescriptor()->BlockHeapDescriptor()->BlockHeapEngineName(), "je3aSpwneng");
  // Compression is optional, so validation does not add it. It exists only once
  // AddRecordCompression is called, which also picks its default engine.
  EXPECT_EQ(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->AddRecordCompression()->CompressionEngineName(), "Smart");
}

}  // namespace
