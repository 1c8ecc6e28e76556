/*
 * Pins down the stream format of a field mapper descriptor and how the reader reacts to bad input.
 * Write and Read wrap the two directions over a memory stream, so the tests can compare exact
 * bytes, send a descriptor through both, or feed hand-built bytes. The stream holds the class
 * name, source name, target name, action name, a version number and the ApplyDefault flag, in that
 * order. Any change to that order or to the tags breaks StreamBytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;

// The inner block destroys the writer before the stream is looked at, so the bytes are taken only
// once it has finished with the stream.
std::string Write(const TkrFieldMapperDescriptor& d) {
  TkrMemoryStream stream;
  {
    TkrWriter writer(stream);
    d.WriteToWriter(writer);
  }
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

rtl::Owned<TkrFieldMapperDescriptor> Read(std::string_view bytes) {
  TkrMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so it must go back to the start before the reader
  // begins.
  stream.SetPosition(0);
  TkrReader reader(stream);
  return rtl::Owned<TkrFieldMapperDescriptor>(TkrFieldMapperDescriptor::ReadFromReader(reader));
}

// A tag byte 07, the length 0x18 (24) and the 24 characters of the class name.
const std::string kIdent = std::string("\x07\x18") + "TkrFieldMapperDescriptor";

TEST(FieldMapperDescriptor, StreamBytes) {
  rtl::Owned<TkrFieldMapperDescriptor> d(
      rtl::Create<TkrFieldMapperDescriptor>("Src", "Target", dlaNull));
  EXPECT_FALSE(d->ApplyDefault());
  d->SetApplyDefault(true);
  // Strings are tag 06, a length byte and the characters; the version is 02 01, and the last byte
  // is 09 for True or 08 for False. The action name is a separate literal because its d is a hex
  // digit and would be drawn into the escape \x07.
  const std::string expected =
      kIdent + "\x06\x03Src" + "\x06\x06Target" + "\x06\x07" + "dlaNull" + "\x02\x01" + "\x09";
  EXPECT_EQ(Write(*d), expected);

  // No source: an empty string; best fit; ApplyDefault False.
  rtl::Owned<TkrFieldMapperDescriptor> noSource(
      rtl::Create<TkrFieldMapperDescriptor>("", "T", dlaBestFit));
  // The length 2 is passed explicitly, since the zero length byte would otherwise end the literal
  // after the tag.
  EXPECT_EQ(Write(*noSource), kIdent + std::string("\x06\x00", 2) + "\x06\x01T" + "\x06\x0A" +
                                  "dlaBestFit" + "\x02\x01" + "\x08");
}

TEST(FieldMapperDescriptor, RoundTrip) {
  for (TkrDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
    for (bool applyDefault : {false, true}) {
      rtl::Owned<TkrFieldMapperDescriptor> d(
          rtl::Create<TkrFieldMapperDescriptor>(applyDefault ? "" : "Source", "Target", action));
      d->SetApplyDefault(applyDefault);
      rtl::Owned<TkrFieldMapperDescriptor> back = Read(Write(*d));
      EXPECT_EQ(back->ClassName(), "TkrFieldMapperDescriptor");
      EXPECT_EQ(back->SourceName(), d->SourceName());
      EXPECT_EQ(back->TargetName(), "Target");
      EXPECT_EQ(back->DataLossAction(), action);
      EXPECT_EQ(back->ApplyDefault(), applyDefault);
    }
  }
}

TEST(FieldMapperDescriptor, DamagedStreams) {
  const std::string names =
      "\x06\x01S\x06\x01T\x06\x07"
      "dlaFail";
  // The descriptor read is dropped; only the exception's code, class and message matter.
  auto failure = [](std::string_view bytes) { return FailureOf([&] { Read(bytes); }); };

  // The version comes after the names, so the names have to be well formed for this case to reach
  // the version check.
  const auto version2 = failure(kIdent + names + "\x02\x02\x08");
  EXPECT_EQ(version2.code, 15498);
  EXPECT_EQ(version2.className, "EkrFieldMapperDescriptorException");

  const auto unknown = failure(std::string("\x07\x07TkrNope") + names + "\x02\x01\x08");
  EXPECT_EQ(unknown.code, 15499);
  EXPECT_NE(unknown.message.find("FieldMapperDescriptor class is not supported: TkrNope"),
            std::string::npos);

  // A value of the wrong kind, a Boolean of another code, a stream cut short.
  EXPECT_EQ(failure(kIdent + "\x02\x05" + names).code, 15498);
  // In place of the flag stands the integer 1, tag 02, which is not accepted as a Boolean.
  EXPECT_EQ(failure(kIdent + names + "\x02\x01\x02\x01").code, 15498);
  // The string announces 5 characters but the stream ends after one.
  EXPECT_EQ(failure(kIdent + "\x06\x05S").code, 15498);
}

TEST(FieldMapperDescriptor, UnknownActionNameActsAsFail) {
  // An unknown action name does not raise an error. The descriptor gets a value that equals
  // neither dlaFail nor dlaNull, so code must not rely on comparing with dlaFail to detect failing
  // behaviour.
  rtl::Owned<TkrFieldMapperDescriptor> d =
      Read(kIdent + "\x06\x01S\x06\x01T\x06\x08" + "dlaMaybe" + "\x02\x01\x08");
  EXPECT_NE(d->DataLossAction(), dlaFail);
  EXPECT_NE(d->DataLossAction(), dlaNull);
  EXPECT_FALSE(krIsBestFit(d.get()));
  // Written back as what it does.
  EXPECT_NE(Write(*d).find("dlaFail"), std::string::npos);
}

}  // namespace
