/*
 * Exercises the data dictionary from building and validating it to comparing, copying and
 * streaming it. Each test starts from NewDictionary, shapes the result through its nested
 * descriptors, and checks either the state that follows or the exception that FailureOf picks up
 * from a lambda. The streaming tests turn a dictionary into a byte string with StreamBytes while
 * it is writable and use that as the reference for what it writes once read-only. No state is
 * shared between tests, but the steps inside one test build on each other and must keep their
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllStreams.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

TEST(DataDictionary, NewDictionaryDefaults) {
  auto d = NewDictionary();
  EXPECT_EQ(d->Version(), 3);
  EXPECT_EQ(d->HeaderFormatSignature(), "KR!2");
  EXPECT_EQ(d->EncryptionEngineName(), "");
  ASSERT_EQ(d->FilesDescriptor()->FileCount(), 1);
  ASSERT_NE(d->StreamDescriptor(), nullptr);
  EXPECT_EQ(d->StreamDescriptor()->StreamEngineName(), "je3aSpwneng");
  ASSERT_NE(d->RecordDescriptor(), nullptr);
  EXPECT_EQ(d->RecordDescriptor()->RecordEngineName(), "je3aSpwneng");
  ASSERT_EQ(d->IndicesDescriptor()->IndexCount(), 1);
  TkrIndexDescriptor* sequential = d->IndicesDescriptor()->Index(0);
  EXPECT_EQ(sequential->Name(), "Sequential Access Index");
  EXPECT_EQ(sequential->Description(), "Sequential Access Index");
  EXPECT_EQ(sequential->KeyDescriptor()->ClassName(), "TkrRefKeyDescriptor");
  EXPECT_EQ(d->IndicesDescriptor()->DefaultIndex(), 0);
  EXPECT_EQ(d->BlobDescriptor(), nullptr);
  EXPECT_EQ(d->AutoIncDescriptor(), nullptr);

  // Validation is run before a field exists to get the minimum-field error, then again after
  // AddField to show that this one field was all that a new dictionary lacked.
  const auto failure = FailureOf([&] { d->Validate(false); });
  EXPECT_EQ(failure.code, 10003);
  EXPECT_EQ(failure.message, "FieldsDescriptor requires a minimum of one field");
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->Validate(false);

  d->RemoveStreamDescriptor();
  EXPECT_EQ(FailureOf([&] { d->Validate(false); }).message, "A stream descriptor is required");
  // The stream descriptor goes back before the record descriptor is removed, so that the next
  // error can only be about the record.
  d->AddStreamDescriptor();
  d->RemoveRecordDescriptor();
  EXPECT_EQ(FailureOf([&] { d->Validate(false); }).message, "A record descriptor is required");

  d->ClearAll();
  // ClearAll has to drop the added field and also bring back the removed record descriptor, since
  // the result is compared with a fresh dictionary.
  EXPECT_TRUE(d->IsEqual(NewDictionary().get()));
}

TEST(DataDictionary, NestedTablesAndPaths) {
  auto d = NewDictionary();
  d->SetTableName("Main");
  TkrNestedTableDescriptor* orders = d->TablesDescriptor()->AddTable("Orders");
  TkrNestedTableDescriptor* lines = orders->TablesDescriptor()->AddTable("Lines");
  TkrNestedTableDescriptor* notes = orders->TablesDescriptor()->AddTable("Notes");
  std::string name;
  lines->GetFullName(name);
  EXPECT_EQ(name, "Main:Orders:Lines");

  // Paths start at the table they are called on: an empty path gives that table, a single dot
  // stays there, two dots go to the parent, and names match without regard to case.
  EXPECT_EQ(d->ResolveTablePath(""), d.get());
  EXPECT_EQ(d->ResolveTablePath("Orders:Lines"), lines);
  EXPECT_EQ(d->ResolveTablePath(".:orders"), orders);
  EXPECT_EQ(lines->ResolveTablePath("..:Notes"), notes);
  // From Lines the first step up reaches Orders, the second reaches the dictionary itself, and the
  // name then leads down to Orders again.
  EXPECT_EQ(lines->ResolveTablePath("..:..:Orders"), orders);
  // The root has no parent, so stepping up from it raises the same code as a name that is not
  // found.
  EXPECT_EQ(FailureOf([&] { d->ResolveTablePath(".."); }).code, 10024);
  EXPECT_EQ(FailureOf([&] { d->ResolveTablePath("Orders:Missing"); }).code, 10024);

  const auto dup = FailureOf([&] { orders->TablesDescriptor()->AddTable("LINES"); });
  EXPECT_EQ(dup.code, 10009);
  EXPECT_EQ(dup.message, "Duplicated table name: LINES");
  // The colon separates the parts of a path, so a table name containing one could not be resolved
  // and is refused.
  EXPECT_EQ(FailureOf([&] { d->TablesDescriptor()->AddTable("a:b"); }).code, 10039);
  EXPECT_EQ(FailureOf([&] { d->TablesDescriptor()->GetTable("None"); }).code, 10024);

  const auto custom = FailureOf([&] {
    d->CustomDescsDescriptor()->AddCustomDescriptor("Extra");
    d->CustomDescsDescriptor()->AddCustomDescriptor("EXTRA");
  });
  EXPECT_EQ(custom.message, "Duplicated custom descriptor name: EXTRA");
  // An index past the end is ignored without an exception. Removing index 0 then leaves a count of
  // zero, which also shows that the refused duplicate was not kept.
  d->CustomDescsDescriptor()->RemoveCustomDescriptor(5);
  d->CustomDescsDescriptor()->RemoveCustomDescriptor(0);
  EXPECT_EQ(d->CustomDescsDescriptor()->CustomCount(), 0);
}

TEST(DataDictionary, AssignStructureCopiesOnlyTheShape) {
  auto source = NewDictionary();
  source->AddLocaleDescriptor()->SetCodePageOverride(1250);
  TkrFieldDescriptor* name =
      source->FieldsDescriptor()->AddField("Name", "the name", krtShortString, 20, 0, true);
  name->AddDefaultValue();
  name->AddLocaleDescriptor()->SetLocale(0x0407);
  source->FieldsDescriptor()->AddField("Count", "", krtInt32, 0, 0, false);
  source->TablesDescriptor()->AddTable("Lines")->FieldsDescriptor()->AddField("Qty", "", krtInt16,
                                                                              0, 0, true);
  source->AddAutoIncDescriptor();

  auto copy = NewDictionary();
  // Descriptions and locale settings come across, while required flags, default values, indices
  // and the auto-increment descriptor do not. The copy even loses the sequential index that it had
  // as a new dictionary.
  copy->AssignStructure(source.get());
  TkrFieldsDescriptor* fields = copy->FieldsDescriptor();
  ASSERT_EQ(fields->FieldCount(), 2);
  EXPECT_EQ(fields->Field(0)->fdDescription(), "the name");
  EXPECT_FALSE(fields->Field(0)->fdRequired());
  EXPECT_EQ(fields->Field(0)->fdDefaultValue(), nullptr);
  ASSERT_NE(fields->Field(0)->OwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(fields->Field(0)->OwnLocaleDescriptor()->Locale(), 0x0407);
  EXPECT_EQ(copy->OwnLocaleDescriptor()->CodePageOverride(), 1250);
  EXPECT_EQ(copy->IndicesDescriptor(), nullptr);
  EXPECT_EQ(copy->AutoIncDescriptor(), nullptr);
  EXPECT_EQ(copy->GetBookmarkSize(7), 24);
  auto* record = dynamic_cast<TkrHeapRecordDescriptor*>(copy->RecordDescriptor());
  ASSERT_NE(record, nullptr);
  // The record engine is not taken from the source, which still has the one from NewDictionary.
  // The copy gets Variable with Smart compression, and so does the engine name of its nested
  // table, on which the test never called AddRecordDescriptor.
  EXPECT_EQ(record->RecordEngineName(), "Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->CompressionEngineName(), "Smart");
  TkrNestedTableDescriptor* lines = copy->TablesDescriptor()->GetTable("lines");
  EXPECT_FALSE(lines->FieldsDescriptor()->Field(0)->fdRequired());
  EXPECT_EQ(lines->RecordDescriptor()->RecordEngineName(), "Variable");
  copy->Validate(false);
}

TEST(DataDictionary, CanAccept) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->IndicesDescriptor()->Index(0)->SetConstraintName("PK");
  // The index is created without a parent and stays outside the dictionary, so the Owned holder
  // keeps it while CanAccept only judges it.
  rtl::Owned<TkrIndexDescriptor> index(TkrIndexDescriptor::CreateNumbered(0, nullptr, 0, "ByA"));
  static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  EXPECT_TRUE(d->CanAccept(index.get()));
  // Constraint names clash regardless of case, so pk collides with the PK set on index 0.
  index->SetConstraintName("pk");
  EXPECT_FALSE(d->CanAccept(index.get()));
  index->SetConstraintName("");
  // The dictionary has one field, number 0, so a key on field 1 points past the end. The name
  // clash is undone first so that this is the only reason left for refusal.
  static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(1);
  EXPECT_FALSE(d->CanAccept(index.get()));
}

TEST(DataDictionary, ComparisonIgnoresBookkeeping) {
  auto a = NewDictionary();
  auto b = NewDictionary();
  a->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  b->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  b->SetTableName("Other");
  b->SetHeaderFormatSignature("KR!1");
  // Moves the ID counter of b ahead of a's; equality must not notice, but the copy made below must
  // carry it over.
  b->NextID();
  EXPECT_TRUE(a->IsEqual(b.get()));
  b->SetEncryptionEngineName("X");
  EXPECT_FALSE(a->IsEqual(b.get()));
  // Engine names are compared without regard to case, so x matches X. The description changed next
  // does count.
  a->SetEncryptionEngineName("x");
  EXPECT_TRUE(a->IsEqual(b.get()));
  a->FieldsDescriptor()->Field(0)->SetDescription("d");
  EXPECT_FALSE(a->IsEqual(b.get()));

  // A copy takes the IDs, counter, version and signature of its source.
  auto copy = NewDictionary();
  copy->Assign(b.get());
  EXPECT_TRUE(copy->IsEqual(b.get()));
  // IsEqual ignores the counter, signature and table name, so each has to be checked by itself.
  EXPECT_EQ(copy->CurrentID(), b->CurrentID());
  EXPECT_EQ(copy->HeaderFormatSignature(), "KR!1");
  EXPECT_EQ(copy->TableName(), "Other");
  EXPECT_EQ(copy->FieldsDescriptor()->Field(0)->ID(), b->FieldsDescriptor()->Field(0)->ID());
}

TEST(DataDictionary, NestingBeyondTheLimitIsRefusedOnReading) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  TkrBaseTableDescriptor* table = d.get();
  // Counting starts at 1 because the root is the first level. With a limit of 4, for example,
  // three tables would be added, giving exactly the deepest nesting that still loads.
  for (int32_t level = 1; level < krMaxTableNesting; ++level) {
    table = table->TablesDescriptor()->AddTable("T");
    table->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
    table->AddRecordDescriptor();
  }
  auto back = NewDictionary();
  dicttest::Load(*back, dicttest::Save(*d, krEngineVersion));
  EXPECT_TRUE(back->IsEqual(d.get()));
  // Adding one table too many succeeds in memory, as this call is outside FailureOf; the refusal
  // comes from the save and load below.
  table->TablesDescriptor()->AddTable("T");
  const auto failure =
      FailureOf([&] { dicttest::Load(*back, dicttest::Save(*d, krEngineVersion)); });
  EXPECT_EQ(failure.code, 15498);
  EXPECT_EQ(failure.className, "EkrTablesDescriptorException");
}

// The stream bytes of a dictionary for a reader version.
std::string StreamBytes(const TkrDataDictionary& d, int32_t version = krEngineVersion) {
  TkrMemoryStream stream;
  d.SaveToStream(stream, version);
  // The bytes are copied out because the stream's memory goes away on return. The explicit size
  // keeps zero bytes, which would otherwise end the string.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// A read-only dictionary writes the bytes it wrote while writable, for each reader version,
// every time; a change made after it became writable again shows in its next bytes, and a
// new dictionary never gets the bytes of one freed before it (often at the same address with
// the same number of items: only the field's name differs).
TEST(DataDictionary, ReadOnlyStreamBytesFollowEveryChange) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  const std::string first = StreamBytes(*d);
  const std::string legacy = StreamBytes(*d, 10000);
  // The two versions must differ, or the loop below could not tell whether one had been given the
  // bytes of the other.
  ASSERT_NE(first, legacy);
  d->MakeReadOnly();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(StreamBytes(*d), first);
    EXPECT_EQ(StreamBytes(*d, 10000), legacy);
  }
  // A change that adds no item (the item counter stays as it was), then one that does.
  d->MakeWritable();
  d->SetEncryptionEngineName("Other");
  const std::string renamed = StreamBytes(*d);
  // Proves that the change reaches the bytes, so that a stale result would show in the comparison
  // after MakeReadOnly.
  ASSERT_NE(renamed, first);
  d->MakeReadOnly();
  EXPECT_EQ(StreamBytes(*d), renamed);
  d->MakeWritable();
  d->FieldsDescriptor()->AddField("B", "", krtDouble, 0, 0, false);
  const std::string second = StreamBytes(*d);
  ASSERT_NE(second, renamed);
  d->MakeReadOnly();
  EXPECT_EQ(StreamBytes(*d), second);
  EXPECT_EQ(StreamBytes(*d), second);
  // Clear is called while the dictionary is still read-only, and the next field is added without a
  // MakeWritable in between.
  d->Clear(false);
  d->FieldsDescriptor()->AddField("C", "", krtInt16, 0, 0, false);
  const std::string cleared = StreamBytes(*d);
  d->MakeReadOnly();
  EXPECT_EQ(StreamBytes(*d), cleared);

  for (int i = 0; i < 20; ++i) {
    auto e = NewDictionary();
    // Names such as F0 and F1 have the same length, so bytes left from an earlier pass would
    // differ in content but not in size.
    e->FieldsDescriptor()->AddField("F" + std::to_string(i), "", krtInt32, 0, 0, false);
    const std::string bytes = StreamBytes(*e);
    e->MakeReadOnly();
    EXPECT_EQ(StreamBytes(*e), bytes) << i;
    EXPECT_EQ(StreamBytes(*e), bytes) << i;
  }
}

// Readers on several threads write one read-only dictionary at once (the server's shared
// root dictionaries), for two reader versions: every copy is whole.
TEST(DataDictionary, ConcurrentReadersWriteWholeStreamBytes) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->FieldsDescriptor()->AddField("B", "", krtNullString, 20, 0, false);
  const std::string current = StreamBytes(*d);
  const std::string legacy = StreamBytes(*d, 10000);
  d->MakeReadOnly();
  // One counter per thread, sized before the threads start, so each thread writes only its own
  // element and no lock is needed.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread switches version on every pass, and neighbours are out of step: at i = 0
        // threads 0 and 2 ask for the old version while 1 and 3 ask for the current one.
        const bool old = (i + t) % 2 == 0;
        if (StreamBytes(*d, old ? 10000 : krEngineVersion) != (old ? legacy : current)) ++wrong[t];
      }
    });
  // The threads use locals by reference, so they must end before the counters are read and before
  // those locals go away.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
