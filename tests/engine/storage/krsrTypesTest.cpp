/*
 * Pins down the exception classes of the storage engine and the reset of a lock failure reason.
 * The first test compares each class's direct parent by name and then raises one to see that a
 * handler for an ancestor receives the full type; the second fills a reason and clears it.
 */
#include "engine/storage/krsrTypes.h"

#include <gtest/gtest.h>

#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/krseHeaderAccess.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krseTemporaryStorageChunked.h"
#include "engine/storage/krsrFileHandling.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "engine/storage/krsrSubEngineBase.h"

namespace {

using namespace kr;

// Class names are shown in messages and looked up by name: each with its exact parent.
TEST(ServerExceptionsTest, ClassesAndParents) {
  // Each row names the direct parent only, so a class slipped in between two others fails here
  // even though InheritsFrom would still hold. The encryption exceptions hang directly below
  // EkrBaseException, so a handler for EkrServerException does not catch them.
  const std::pair<const rtl::TClassInfo*, const char*> family[] = {
      {EkrServerException::StaticClassInfo(), "EkrBaseException"},
      {EkrServerOSException::StaticClassInfo(), "EkrServerException"},
      {EkrFileManagementException::StaticClassInfo(), "EkrServerOSException"},
      {EkrBaseFileException::StaticClassInfo(), "EkrServerOSException"},
      {EkrBaseWin32FileException::StaticClassInfo(), "EkrBaseFileException"},
      {EkrDualWin32FileException::StaticClassInfo(), "EkrBaseWin32FileException"},
      {EkrBaseJournalEngineException::StaticClassInfo(), "EkrServerException"},
      {Ekr1xJournalEngineException::StaticClassInfo(), "EkrBaseJournalEngineException"},
      {EkrFileHeaderAccessException::StaticClassInfo(), "EkrServerException"},
      {Ekr1xFileHeaderAccessException::StaticClassInfo(), "EkrFileHeaderAccessException"},
      {Ekr2xFileHeaderAccessException::StaticClassInfo(), "EkrFileHeaderAccessException"},
      {EkrBaseSubEngineException::StaticClassInfo(), "EkrServerException"},
      {EkrBaseTempStorageException::StaticClassInfo(), "EkrServerException"},
      {EkrChunkedTempStorageException::StaticClassInfo(), "EkrBaseTempStorageException"},
      {EkrBaseEncryptionEngineException::StaticClassInfo(), "EkrBaseException"},
      {EkrBlowfishRC4EncryptionEngineException::StaticClassInfo(),
       "EkrBaseEncryptionEngineException"},
  };
  for (const auto& [cls, parent] : family) {
    // An assertion, because the next line dereferences the parent.
    ASSERT_NE(cls->ClassParent(), nullptr) << cls->ClassName();
    EXPECT_EQ(cls->ClassParent()->ClassName(), parent) << cls->ClassName();
    EXPECT_TRUE(cls->InheritsFrom(EkrBaseException::StaticClassInfo()));
  }
  // Raised by value, caught by its ancestors with the dynamic type intact.
  try {
    // Raise has to throw the most derived type; throwing through a base reference would slice the
    // object, and the handler would see the base's class name.
    EkrDualWin32FileException(9217).Raise();
  } catch (const EkrBaseFileException& e) {
    EXPECT_EQ(e.ClassName(), "EkrDualWin32FileException");
    EXPECT_EQ(e.ErrorCode(), 9217);
  }
}

TEST(ServerExceptionsTest, LockFailureReasonClearsLinesAndSession) {
  TkrLockFailureReason reason;
  reason.Add("Record locked by session 4");
  // The flag is separate from the lines, so clearing the lines alone would let it leak into the
  // next conflict's explanation.
  reason.SameSession = true;
  reason.Clear();
  EXPECT_EQ(reason.Count(), 0);
  EXPECT_FALSE(reason.SameSession);
}

}  // namespace
