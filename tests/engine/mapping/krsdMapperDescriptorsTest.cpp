/*
 * Checks how record and table mapper descriptors are built, matched by name and streamed. Expected
 * streams are put together by hand as byte strings, so a test can compare a written descriptor
 * with them, read them back through the base class and write the result again. Tests of bad input
 * change such a byte string and look at the exception raised. Each test makes its own descriptors
 * and dictionaries, so they share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/mapping/krsdRecordMapperDescriptor.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::Bytes;
using dicttest::FailureOf;
using dicttest::NewDictionary;

// The inner block ends the writer's life before the stream's memory and size are read. The result
// is a copy, since the stream's memory goes away with the stream on return.
template <class D>
std::string Write(const D& d) {
  TkrMemoryStream stream;
  {
    TkrWriter writer(stream);
    d.WriteToWriter(writer, krEngineVersion);
  }
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Rewinds after filling the stream, because writing leaves the position at the end and the reader
// would find nothing there. The caller names only the base class; the class name at the head of
// the bytes decides which descriptor is created, and the returned handle owns it.
template <class Base>
rtl::Owned<Base> Read(std::string_view bytes) {
  TkrMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  TkrReader reader(stream);
  return rtl::Owned<Base>(Base::ReadFromReader(reader));
}

// A field mapper descriptor in its stream form.
Bytes& FieldMapper(Bytes& b, std::string_view source, std::string_view target,
                   std::string_view action, bool applyDefault) {
  // The action travels as its identifier text, such as "dlaNull", not as a number, so renaming an
  // action would change the stream.
  return b.Ident("TkrFieldMapperDescriptor")
      .Str(source)
      .Str(target)
      .Str(action)
      .Int(1)
      .Bool(applyDefault);
}

// Field mappers are kept sorted by target name without regard to letter case, not in the order
// added. Zeta, alpha, Beta come back as alpha, Beta, Zeta; a plain byte comparison would put alpha
// last.
TEST(RecordMapperDescriptor, FieldMappersByTargetName) {
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  EXPECT_TRUE(d->DefaultsForUnmapped());
  EXPECT_EQ(d->FieldMapperCount(), 0);
  d->AddFieldMapper("x", "Zeta", dlaNull);
  d->AddFieldMapper("y", "alpha", dlaBestFit);
  TkrFieldMapperDescriptor* m = d->AddFieldMapper("", "Beta", dlaFail);
  EXPECT_EQ(m->ClassName(), "TkrFieldMapperDescriptor");
  ASSERT_EQ(d->FieldMapperCount(), 3);
  EXPECT_EQ(d->FieldMapper(0)->TargetName(), "alpha");
  EXPECT_EQ(d->FieldMapper(1), m);
  EXPECT_EQ(d->FieldMapper(2)->TargetName(), "Zeta");
  // A target mapped twice, in any letter case.
  try {
    // ZETA collides with the Zeta already present. The refused add must leave the list as it was,
    // hence the count of 3 checked afterwards.
    d->AddFieldMapper("z", "ZETA", dlaFail);
    FAIL() << "no exception";
  } catch (const rtl::EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  EXPECT_EQ(d->FieldMapperCount(), 3);
}

TEST(RecordMapperDescriptor, MapFieldsByName) {
  auto source = NewDictionary();
  auto target = NewDictionary();
  for (const char* name : {"Name", "Age", "Extra"})
    source->FieldsDescriptor()->AddField(name, "", krtInt32, 0, 0, false);
  for (const char* name : {"NAME", "City", "age"})
    target->FieldsDescriptor()->AddField(name, "", krtShortString, 10, 0, false);
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  // Names pair up in any letter case and each side keeps its own spelling. Extra and City have no
  // partner and get no mapper. The differing field types do not hinder the pairing, and the result
  // is again in target order: age, then NAME.
  d->MapFieldsByName(source->FieldsDescriptor(), target->FieldsDescriptor(), dlaBestFit);
  ASSERT_EQ(d->FieldMapperCount(), 2);
  EXPECT_EQ(d->FieldMapper(0)->SourceName(), "Age");
  EXPECT_EQ(d->FieldMapper(0)->TargetName(), "age");
  EXPECT_EQ(d->FieldMapper(1)->SourceName(), "Name");
  EXPECT_EQ(d->FieldMapper(1)->TargetName(), "NAME");
  EXPECT_EQ(d->FieldMapper(1)->DataLossAction(), dlaBestFit);
}

TEST(RecordMapperDescriptor, StreamBytes) {
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  d->AddFieldMapper("S", "T", dlaNull)->SetApplyDefault(true);
  d->AddFieldMapper("", "A", dlaFail);
  // A new descriptor starts with true here, so false shows that the flag is really written and
  // read back.
  d->SetDefaultsForUnmapped(false);
  Bytes expected;
  expected.Ident("TkrRecordMapperDescriptor").Int(1).ListBegin();
  // A comes first although it was added second, because the stream follows the sorted order.
  FieldMapper(expected, "", "A", "dlaFail", false);
  FieldMapper(expected, "S", "T", "dlaNull", true);
  expected.ListEnd().Bool(false);
  EXPECT_EQ(Write(*d), expected.str());

  rtl::Owned<TkrBaseRecordMapperDescriptor> back =
      Read<TkrBaseRecordMapperDescriptor>(expected.str());
  auto* read = dynamic_cast<TkrRecordMapperDescriptor*>(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->DefaultsForUnmapped());
  ASSERT_EQ(read->FieldMapperCount(), 2);
  EXPECT_EQ(read->FieldMapper(1)->SourceName(), "S");
  EXPECT_TRUE(read->FieldMapper(1)->ApplyDefault());
  EXPECT_EQ(Write(*read), expected.str());
}

// A version other than 1 and a stream that ends too early both surface as 15498. A repeated target
// is different: the list's own exception comes through unchanged, even though T and t differ in
// case.
TEST(RecordMapperDescriptor, DamagedStreams) {
  Bytes version2;
  version2.Ident("TkrRecordMapperDescriptor").Int(2).ListBegin().ListEnd().Bool(true);
  const auto failure = FailureOf([&] { Read<TkrBaseRecordMapperDescriptor>(version2.str()); });
  EXPECT_EQ(failure.code, 15498);
  EXPECT_EQ(failure.className, "EkrRecordMapperDescriptorException");
  // The same target twice.
  Bytes twice;
  twice.Ident("TkrRecordMapperDescriptor").Int(1).ListBegin();
  FieldMapper(twice, "a", "T", "dlaFail", false);
  FieldMapper(twice, "b", "t", "dlaFail", false);
  twice.ListEnd().Bool(true);
  EXPECT_THROW(Read<TkrBaseRecordMapperDescriptor>(twice.str()), rtl::EStringListError);
  // Cut off inside the list.
  Bytes cut;
  cut.Ident("TkrRecordMapperDescriptor").Int(1).ListBegin();
  EXPECT_EQ(FailureOf([&] { Read<TkrBaseRecordMapperDescriptor>(cut.str()); }).code, 15498);
}

// Mapping by name descends into nested tables by the same rule as for fields: Lines meets LINES,
// while Notes and Other stay unmapped. The action given at the top reaches the nested field
// mappers too.
TEST(TableMapperDescriptor, MapByNameWithNestedTables) {
  auto source = NewDictionary();
  auto target = NewDictionary();
  source->FieldsDescriptor()->AddField("Id", "", krtInt32, 0, 0, false);
  target->FieldsDescriptor()->AddField("ID", "", krtInt64, 0, 0, false);
  TkrNestedTableDescriptor* sourceLines = source->TablesDescriptor()->AddTable("Lines");
  source->TablesDescriptor()->AddTable("Notes");
  TkrNestedTableDescriptor* targetLines = target->TablesDescriptor()->AddTable("LINES");
  target->TablesDescriptor()->AddTable("Other");
  sourceLines->FieldsDescriptor()->AddField("Qty", "", krtInt16, 0, 0, false);
  targetLines->FieldsDescriptor()->AddField("qty", "", krtInt32, 0, 0, false);

  rtl::Owned<TkrTableMapperDescriptor> d(rtl::Create<TkrTableMapperDescriptor>());
  d->MapByName(source.get(), target.get(), dlaNull);
  auto* records = dynamic_cast<TkrRecordMapperDescriptor*>(d->RecordMapper());
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->FieldMapperCount(), 1);
  EXPECT_EQ(records->FieldMapper(0)->TargetName(), "ID");
  ASSERT_EQ(d->TableCount(), 1);
  auto* nested = dynamic_cast<TkrTableMapperDescriptor*>(d->TableMapper(0));
  ASSERT_NE(nested, nullptr);
  // The nested mapper takes the source table's spelling, not the target's LINES.
  EXPECT_EQ(nested->Name(), "Lines");
  EXPECT_EQ(nested->Parent(), d.get());
  auto* nestedRecords = dynamic_cast<TkrRecordMapperDescriptor*>(nested->RecordMapper());
  ASSERT_NE(nestedRecords, nullptr);
  EXPECT_EQ(nestedRecords->FieldMapper(0)->SourceName(), "Qty");
  EXPECT_EQ(nestedRecords->FieldMapper(0)->DataLossAction(), dlaNull);
}

TEST(TableMapperDescriptor, StreamBytes) {
  rtl::Owned<TkrTableMapperDescriptor> d(rtl::Create<TkrTableMapperDescriptor>());
  auto* records = static_cast<TkrRecordMapperDescriptor*>(
      d->AddRecordMapper(TkrRecordMapperDescriptor::StaticClassInfo()));
  records->AddFieldMapper("S", "T", dlaBestFit);
  // The child gets no record mapper, so the stream shows both forms: true followed by a record
  // mapper for the outer one, and a bare false for the child.
  d->AddTableMapper("Child", TkrTableMapperDescriptor::StaticClassInfo());
  Bytes expected;
  expected.Ident("TkrTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(true);
  expected.Ident("TkrRecordMapperDescriptor").Int(1).ListBegin();
  FieldMapper(expected, "S", "T", "dlaBestFit", false);
  expected.ListEnd().Bool(true);
  expected.Int(1);  // one nested mapper
  // The child is complete, with its own zero count of nested mappers and its own closing version,
  // before the outer descriptor's closing version follows.
  expected.Ident("TkrTableMapperDescriptor").Int(1).Str("Child").Str(".").Bool(false).Int(0).Int(1);
  expected.Int(1);  // this class's own version
  EXPECT_EQ(Write(*d), expected.str());

  rtl::Owned<TkrBaseTableMapperDescriptor> back =
      Read<TkrBaseTableMapperDescriptor>(expected.str());
  EXPECT_EQ(back->ClassName(), "TkrTableMapperDescriptor");
  ASSERT_EQ(back->TableCount(), 1);
  EXPECT_EQ(back->TableMapper(0)->Name(), "Child");
  EXPECT_EQ(back->TableMapper(0)->Parent(), back.get());
  EXPECT_EQ(Write(*back), expected.str());

  std::string wrongVersion = expected.str();
  // The stream ends with the outer descriptor's own version, so changing the last byte spoils that
  // number alone and all before it still reads normally.
  wrongVersion.back() = '\x02';
  const auto failure = FailureOf([&] { Read<TkrBaseTableMapperDescriptor>(wrongVersion); });
  EXPECT_EQ(failure.code, 15498);
  EXPECT_EQ(failure.className, "EkrTableMapperDescriptorException");
}

}  // namespace
