/*
 * Rebuilds filter and mapper descriptors from bytes and checks both what comes back and how bad
 * input is refused. A filter stream holds a length-prefixed class name followed by the body, and
 * the name selects a registered class that reads the rest. Tests using the probe classes therefore
 * register them before reading and unregister them at the end. ReadFilter reports failures as
 * returned codes, whereas the mapper and dictionary checks catch exceptions through FailureOf.
 * Mapper trees are built in memory, cloned, and read from handmade bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFilterDescriptorBase.h"
#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

// A filter whose body is one byte; a body of $FF refuses to be read.
class TkrProbeFilterDescriptor : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrProbeFilterDescriptor, TkrBaseFilterDescriptor)
 public:
  explicit TkrProbeFilterDescriptor(uint8_t value) : value(value) {}
  explicit TkrProbeFilterDescriptor(rtl::TStream& stream) {
    // A missing body byte and the value 0xFF both end in the throw, which StreamForm sees as code
    // 12289 from CreateFromStream.
    if (stream.Read(&value, 1) != 1 || value == 0xFF)
      throw EkrBaseFilterDescriptorException(krErrInvalidParameter);
  }
  // The class name must come first, because the reader needs it to choose the class whose
  // constructor then takes the body byte.
  int32_t WriteToStream(rtl::TStream& stream) const override {
    WriteClassName(stream);
    stream.WriteBuffer(&value, 1);
    return 0;
  }
  uint8_t value = 0;
};

// Ties the registration to a scope, so the class is also unregistered when an ASSERT leaves the
// test early.
struct RegisteredProbe {
  // Registered without the ending "Descriptor", which the reader adds.
  RegisteredProbe() {
    TkrProbeFilterDescriptor::StaticClassInfo()->RegisterDescriptor("TkrProbeFilterDescriptor");
  }
  ~RegisteredProbe() { TkrProbeFilterDescriptor::StaticClassInfo()->UnregisterDescriptor(); }
};

// Writes the bytes, rewinds so that reading starts at the first of them, and hands the result to
// the caller's owner. The pointer starts as null and reset always runs, so a failed read also
// drops the filter left by an earlier call.
int32_t ReadFilter(std::string_view bytes, rtl::Owned<TkrBaseFilterDescriptor>& out) {
  TkrMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  TkrBaseFilterDescriptor* descriptor = nullptr;
  const int32_t code = TkrBaseFilterDescriptor::CreateFromStream(stream, descriptor);
  out.reset(descriptor);
  return code;
}

// Pins docs/formats/dictionary-stream.md.
TEST(FilterDescriptors, StreamForm) {
  RegisteredProbe registered;
  rtl::Owned<TkrBaseFilterDescriptor> filter;
  // The name without its ending finds the class registered with it.
  const std::string shortName = std::string("\x0ETkrProbeFilter") + "\x2A";
  // The prefix 0x0E is 14, the length of "TkrProbeFilter"; the byte after the name, 0x2A, is the
  // body.
  ASSERT_EQ(ReadFilter(shortName, filter), 0);
  EXPECT_EQ(static_cast<TkrProbeFilterDescriptor*>(filter.get())->value, 0x2A);

  EXPECT_EQ(ReadFilter("", filter), 9986);
  // The prefix promises five characters but two follow. The literal is split because "ab" would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(ReadFilter("\x05"
                       "ab",
                       filter),
            9986);
  EXPECT_EQ(ReadFilter("\x20TkrProbeFilter", filter), 9986);
  // Here the name is complete but no class answers to it, which gives a different code from a name
  // cut short.
  EXPECT_EQ(ReadFilter("\x03"
                       "Xyz",
                       filter),
            12289);
  EXPECT_EQ(ReadFilter(std::string("\x0ETkrProbeFilter") + "\xFF", filter), 12289);
  // The first read filled the owner, so null here shows that the refused reads left no descriptor
  // behind.
  EXPECT_EQ(filter.get(), nullptr);
  // The base neither reads nor writes a body.
  TkrMemoryStream stream;
  EXPECT_EQ(FailureOf([&] { TkrBaseFilterDescriptor base(stream); }).code, 12289);
}

TEST(FilterDescriptors, KeyFilterTravelsInTheDictionary) {
  RegisteredProbe registered;
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  TkrIndexDescriptor* index = d->IndicesDescriptor()->AddIndex("ByA", 0, 2, "");
  static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  index->KeyDescriptor()->SetFilter(rtl::Create<TkrProbeFilterDescriptor>(uint8_t{7}));

  const std::string bytes = dicttest::Save(*d, krEngineVersion);
  // The integer 26 is the size of the filter data after it: one length byte, 24 name characters
  // (0x18) and one body byte holding 7.
  const std::string part = dicttest::Bytes()
                               .Ident("BKD")
                               .Int(1)
                               .Bool(true)
                               .Int(26)
                               .Raw("\x18TkrProbeFilterDescriptor\x07")
                               .str();
  EXPECT_NE(bytes.find(part), std::string::npos);
  auto back = NewDictionary();
  dicttest::Load(*back, bytes);
  // Index 0 already exists in a new dictionary, so "ByA" is number 1. The dynamic_cast gives null
  // for a missing filter as well as for one of another class.
  auto* filter = dynamic_cast<TkrProbeFilterDescriptor*>(
      back->IndicesDescriptor()->Index(1)->KeyDescriptor()->Filter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->value, 7);
  // The same dictionary was saved above with krEngineVersion; with 19000 as the version the save
  // is refused.
  EXPECT_EQ(FailureOf([&] { dicttest::Save(*d, 19000); }).code, 12039);
}

// ---- Mappers ----

class TkrProbeRecordMapperDescriptor : public TkrBaseRecordMapperDescriptor {
  KR_REGISTERABLE_CLASS(TkrProbeRecordMapperDescriptor, TkrBaseRecordMapperDescriptor)
};

TEST(MapperDescriptors, TableMapperClone) {
  TkrProbeRecordMapperDescriptor::StaticClassInfo()->RegisterDescriptor();
  rtl::Owned<TkrBaseTableMapperDescriptor> top(rtl::Create<TkrBaseTableMapperDescriptor>());
  EXPECT_EQ(top->Name(), ".");
  EXPECT_EQ(top->TargetName(), ".");
  top->AddRecordMapper(TkrProbeRecordMapperDescriptor::StaticClassInfo());
  TkrBaseTableMapperDescriptor* orders = top->AddTableMapper("Orders");
  orders->SetTargetName("Orders2");
  top->AddTableMapper("Lines")->AddTableMapper("Notes");
  // Table names are compared without regard to case, while the message keeps the caller's
  // spelling.
  EXPECT_EQ(FailureOf([&] { top->AddTableMapper("ORDERS"); }).message,
            "Duplicated table name: ORDERS");

  rtl::Owned<TkrBaseTableMapperDescriptor> copy(top->Clone());
  ASSERT_NE(copy->RecordMapper(), nullptr);
  EXPECT_EQ(copy->RecordMapper()->ClassName(), "TkrProbeRecordMapperDescriptor");
  ASSERT_EQ(copy->TableCount(), 2);
  EXPECT_EQ(copy->TableMapper(0)->Name(), "Orders");
  EXPECT_EQ(copy->TableMapper(0)->TargetName(), "Orders2");
  // Parents must point into the copy. A link to the original tree would dangle once that tree is
  // destroyed.
  EXPECT_EQ(copy->TableMapper(0)->Parent(), copy.get());
  ASSERT_EQ(copy->TableMapper(1)->TableCount(), 1);
  EXPECT_EQ(copy->TableMapper(1)->TableMapper(0)->Parent(), copy->TableMapper(1));
  EXPECT_EQ(copy->TableMapperIndexByName("lines"), 1);

  // Reading refuses unknown classes and other versions.
  auto readBack = [](const std::string& bytes) {
    TkrMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TkrReader reader(stream);
    // The owner frees the mapper when the lambda ends, so a read that unexpectedly succeeds does
    // not leak.
    rtl::Owned<TkrBaseTableMapperDescriptor> read(
        TkrBaseTableMapperDescriptor::ReadFromReader(reader));
  };
  const auto unknown =
      FailureOf([&] { readBack(dicttest::Bytes().Ident("TkrNoMapper").Int(1).str()); });
  EXPECT_EQ(unknown.code, 15499);
  EXPECT_EQ(unknown.message, "TableMapperDescriptor class is not supported: TkrNoMapper");
  const auto version = FailureOf(
      [&] { readBack(dicttest::Bytes().Ident("TkrBaseTableMapperDescriptor").Int(2).str()); });
  EXPECT_EQ(version.code, 15498);
  EXPECT_EQ(version.className, "EkrBaseTableMapperDescriptorException");
  // Version 1 is accepted but the bytes end right after it, and the cut stream gives the same code
  // as a wrong version.
  const auto cut = FailureOf(
      [&] { readBack(dicttest::Bytes().Ident("TkrBaseTableMapperDescriptor").Int(1).str()); });
  EXPECT_EQ(cut.code, 15498);
  TkrProbeRecordMapperDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

TEST(MapperDescriptors, NestingBeyondTheLimitIsRefusedOnReading) {
  rtl::Owned<TkrBaseTableMapperDescriptor> top(rtl::Create<TkrBaseTableMapperDescriptor>());
  TkrBaseTableMapperDescriptor* mapper = top.get();
  // The top mapper counts as the first level, so the loop adds one mapper fewer than the limit.
  // With a limit of 4 it would add three, making a tree exactly four deep.
  for (int32_t level = 1; level < krMaxTableMapperNesting; ++level)
    mapper = mapper->AddTableMapper("T");
  // A tree exactly at the limit must still clone; an exception here would fail the test.
  rtl::Owned<TkrBaseTableMapperDescriptor>(top->Clone());
  // Adding the level beyond the limit succeeds, and the refusal comes when the tree is cloned.
  mapper->AddTableMapper("T");
  EXPECT_EQ(FailureOf([&] { rtl::Owned<TkrBaseTableMapperDescriptor>(top->Clone()); }).code, 15498);
}

}  // namespace
