/*
 * Pins the byte layout in which a data dictionary is saved and what loading accepts. Expected
 * streams are put together by hand with a byte builder and compared with what Save produces for a
 * reader of a given version; the same bytes are then loaded back. Two layouts exist: the current
 * one, with an ID in each item header, and the legacy one for old readers and for dictionaries of
 * version 1 or 2. Other tests alter good streams and check that a failed load raises an engine
 * error and leaves a default dictionary. A dictionary with many kinds of descriptor serves for the
 * round trip and the damage tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::Bytes;
using dicttest::FailureOf;
using dicttest::Load;
using dicttest::NewDictionary;
using dicttest::Save;

// The smallest dictionary with content. The expected streams below depend on exactly these items
// created in this order, because the IDs follow from it.
rtl::Owned<TkrDataDictionary> OneFieldDictionary() {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("ID", "", krtInt32, 0, 0, false);
  return d;
}

// The stream of a new dictionary with one Int32 field "ID", for a new reader. Item IDs:
// fields 1, custom descriptors 2, tables 3, files 4, stream 5, record 6, main file 7,
// indices 8, sequential index 9 and its key 10, field 11.
std::string GoldenVersion3() {
  Bytes b;
  // The dictionary version follows the identifier as a number, then comes the signature of the
  // header format as raw bytes.
  b.Ident("KarviDB").Int(3).Raw("KR!2").Str("");
  // An optional part starts with its name and a flag. Only after true do the class name and the
  // content follow; a part that is absent ends with the flag.
  b.Ident("StreamDescriptor").Bool(true).Str("TkrBaseStreamDescriptor");
  b.Header(5).Int(1).Str("je3aSpwneng");
  b.Ident("FilesDescriptor").Bool(true).Str("TkrFilesDescriptor");
  // Header takes the ID of the item. The numbers here and below must match the creation order
  // listed above.
  b.Header(4).Int(1).Int(1);
  b.Str("TkrFileDescriptor").Str("");
  // 4096 is the block size of the main file.
  b.Header(7).Int(1).Str("Data/DataDict File").Int(4096).Int(4).Int(1);
  // The table part of the dictionary.
  b.Header(0).Int(1);
  b.Ident("LocaleDescriptor").Int(1).Bool(false);
  b.Ident("RecordDescriptor").Bool(true).Str("TkrBaseRecordDescriptor");
  b.Header(6).Int(2).Str("je3aSpwneng").Int(0);
  b.Ident("BlobDescriptor").Bool(false);
  b.Ident("FieldsDescriptor").Bool(true).Str("TkrFieldsDescriptor");
  b.Header(1).Int(2).Int(1);
  // The field was added with 0 units, but 10 is stored: the value for an Int32 comes from its type
  // and not from the caller.
  b.Str("TkrFieldDescriptor").Str("ID").Str("").Str("krtInt32").Int(10).Int(0).Bool(false);
  // Part version 3, offset 0 in the record and a length of 4 bytes. The length is written although
  // the type implies it, and a reader checks one against the other.
  b.Header(11).Int(3).Int(0).Int(4).Bool(false).Bool(false);
  b.Int(1).Bool(false);  // locale part
  b.Bool(false);         // field validations
  // Length of the field data, then the offset of the null bitmap. With one 4-byte field the bitmap
  // starts right behind it, so both are 4.
  b.Int(4).Int(4).Bool(false);
  b.Ident("IndicesDescriptor").Bool(true).Str("TkrMainIndicesDescriptor");
  b.Header(8).Int(1).Str("je3aSpwneng").Int(1);
  b.Str("TkrIndexDescriptor").Str("TkrRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  b.Header(9).Int(1).Str("je3aSpwneng").Str("Sequential Access Index").Bool(false);
  // The key of the sequential index is an item of its own, with ID 10, one after its index.
  b.Header(10).Ident("BKD").Int(1).Bool(false).Int(1);
  b.Int(1).Int(0);  // default index
  b.Ident("AutoIncDescriptor").Bool(false);
  b.Ident("CustomDescsDescriptor").Bool(true).Str("TkrCustomDescsDescriptor");
  b.Header(2).Int(1).Int(0);
  b.Ident("TablesDescriptor").Bool(true).Str("TkrTablesDescriptor");
  b.Header(3).Int(1).Int(0);
  // The counter is stored too, so that a loaded dictionary goes on numbering after 11. The opening
  // identifier is repeated as the end mark.
  b.Ident("CurrentID").Int(11).Ident("KarviDB");
  return b.str();
}

// The same dictionary for a reader below 2.0000: the legacy layout, version 2.
std::string GoldenLegacy() {
  Bytes b;
  b.Ident("KarviDB").Int(2).Raw("KR!2").Str("");
  b.Str("je3aSpwneng").Str("je3aSpwneng").Str("je3aSpwneng");
  b.Ident("RecordDescriptor").Bool(true).Str("TkrBaseRecordDescriptor");
  // Old headers take no ID, so a dictionary read from this layout gives its items new ones.
  b.OldHeader().Int(1).Str("je3aSpwneng");
  b.Ident("BlobDescriptor").Bool(false);
  // The number of files, then class name, extension and kind for each; the first file has kind 0.
  b.Ident("FileDescriptor").Int(1).Str("TkrFileDescriptor").Str("").Int(0);
  b.OldHeader().Int(1).Str("Data/DataDict File").Int(4096).Int(4).Int(1);
  b.Ident("FieldDescriptor").Int(1);
  b.Str("TkrFieldDescriptor").Str("ID").Str("").Str("krtInt32").Int(10).Int(0).Bool(false);
  // Part version 1 stops after offset, length and two flags; the locale and validation parts of
  // the newer layout have no place here.
  b.OldHeader().Int(1).Int(0).Int(4).Bool(false).Bool(false);
  b.Ident("IndexDescriptor").Int(1);
  b.Str("TkrIndexDescriptor").Str("TkrRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  b.OldHeader().Int(1).Str("je3aSpwneng").Str("Sequential Access Index").Bool(false);
  b.OldHeader().Int(1);
  b.Int(0);  // default index
  // As in the current layout, these are the data length and the offset of the null bitmap, but
  // they follow the indexes instead of the fields.
  b.Int(4).Int(4);
  b.Ident("CustomDescriptor").Int(0);
  b.Ident("KarviDB");
  return b.str();
}

// Pins docs/formats/dictionary-stream.md.
TEST(DictionaryStream, GoldenBytesOfBothLayouts) {
  auto d = OneFieldDictionary();
  EXPECT_EQ(Save(*d, krEngineVersion), GoldenVersion3());
  // The second argument is the version of the reader; 19000 stands for 1.9000 and so selects the
  // legacy layout for the same dictionary.
  EXPECT_EQ(Save(*d, 19000), GoldenLegacy());
}

TEST(DictionaryStream, GoldenStreamsReadBack) {
  auto original = OneFieldDictionary();

  auto current = NewDictionary();
  // The table name is handed in by the caller and is not taken from the stream.
  Load(*current, GoldenVersion3(), "Orders");
  EXPECT_TRUE(current->IsEqual(original.get()));
  EXPECT_EQ(current->Version(), 3);
  EXPECT_EQ(current->CurrentID(), 11);
  EXPECT_EQ(current->TableName(), "Orders");
  EXPECT_EQ(current->FieldsDescriptor()->Field(0)->ID(), 11);
  EXPECT_EQ(current->IndicesDescriptor()->Index(0)->KeyDescriptor()->ID(), 10);
  // Saving what was loaded has to give the same bytes, which also proves that the item IDs
  // survived.
  EXPECT_EQ(Save(*current, krEngineVersion), GoldenVersion3());

  auto legacy = NewDictionary();
  Load(*legacy, GoldenLegacy());
  EXPECT_EQ(legacy->Version(), 2);
  ASSERT_EQ(legacy->FieldsDescriptor()->FieldCount(), 1);
  EXPECT_EQ(legacy->FieldsDescriptor()->Field(0)->fdType(), krtInt32);
  EXPECT_EQ(legacy->FieldsDescriptor()->GetNullMapOffset(), 4);
  // The legacy reader adds the engines the layout names: auto-inc and BLOB included.
  ASSERT_NE(legacy->AutoIncDescriptor(), nullptr);
  ASSERT_NE(legacy->BlobDescriptor(), nullptr);
  EXPECT_EQ(legacy->IndicesDescriptor()->IndexCount(), 1);
  // Only the beginning is compared. The reader added a BLOB descriptor that the golden stream
  // marks as absent, so the later parts need not match.
  EXPECT_EQ(Save(*legacy, 19000).substr(0, 60), GoldenLegacy().substr(0, 60));
  // A version-2 dictionary keeps the legacy layout for a new reader, with new item parts.
  const std::string forNew = Save(*legacy, krEngineVersion);
  const std::string recordPrefix =
      Bytes().Ident("RecordDescriptor").Bool(true).Str("TkrBaseRecordDescriptor").str();
  const size_t at = forNew.find(recordPrefix);
  ASSERT_NE(at, std::string::npos);
  // The two bytes right behind the class name begin the newer kind of item header, although the
  // layout around it is the legacy one.
  EXPECT_EQ(forNew.substr(at + recordPrefix.size(), 2), std::string("\x02\x03", 2));
  // Seven letters with two bytes before them make 9, and the number takes 2, so the first 11 bytes
  // show that the version written is still 2.
  EXPECT_EQ(forNew.substr(0, 11), Bytes().Ident("KarviDB").Int(2).str());
}

// Gives the table an auto-increment of the advanced class; the cast is valid because that class is
// requested explicitly.
TkrAdvAutoIncDescriptor* AdvancedAutoInc(TkrDataDictionary& d) {
  return static_cast<TkrAdvAutoIncDescriptor*>(
      d.AddAutoIncDescriptor(TkrAdvAutoIncDescriptor::StaticClassInfo()));
}

TEST(DictionaryStream, LegacyLayoutRefusesWhatItCannotHold) {
  struct Case {
    const char* what;
    void (*build)(TkrDataDictionary&);
    int32_t code;
    const char* message;
  };
  // Field types that the old layout does not know and a table locale give 15498. Settings for
  // which an otherwise known item has no room give 12039.
  const Case cases[] = {
      {"Guid field",
       [](TkrDataDictionary& d) { d.FieldsDescriptor()->AddField("G", "", krtGuid, 0, 0, false); },
       15498, "Higher dictionary version required"},
      {"BCD field",
       [](TkrDataDictionary& d) { d.FieldsDescriptor()->AddField("B", "", krtBCD, 10, 2, false); },
       15498, "Higher dictionary version required"},
      {"FmtBCD field",
       [](TkrDataDictionary& d) {
         d.FieldsDescriptor()->AddField("F", "", krtFmtBCD, 10, 2, false);
       },
       15498, "Higher dictionary version required"},
      {"table locale", [](TkrDataDictionary& d) { d.AddLocaleDescriptor(); }, 15498,
       "Higher dictionary version required"},
      {"field validations",
       [](TkrDataDictionary& d) { d.FieldsDescriptor()->Field(0)->AddValidations(); }, 12039,
       "Server is incompatible version."},
      {"field locale",
       [](TkrDataDictionary& d) { d.FieldsDescriptor()->Field(0)->AddLocaleDescriptor(); }, 12039,
       "Server is incompatible version."},
      {"constraint name",
       [](TkrDataDictionary& d) { d.IndicesDescriptor()->Index(0)->SetConstraintName("PK"); },
       12039, "Server is incompatible version."},
      {"nested table", [](TkrDataDictionary& d) { d.TablesDescriptor()->AddTable("Lines"); }, 12039,
       "Server is incompatible version."},
      {"record validations", [](TkrDataDictionary& d) { d.FieldsDescriptor()->AddValidations(); },
       12039, "Server is incompatible version."},
      {"auto-increment start", [](TkrDataDictionary& d) { AdvancedAutoInc(d)->SetStartValue(100); },
       12039, "Server is incompatible version."},
      {"auto-increment step", [](TkrDataDictionary& d) { AdvancedAutoInc(d)->SetIncrement(2); },
       12039, "Server is incompatible version."},
      {"auto-increment in another file",
       [](TkrDataDictionary& d) {
         // File 0 is the main file, so the added one is number 1. It has to exist before the
         // descriptor refers to it.
         d.FilesDescriptor()->AddFile("inc", 0, "");
         d.AddAutoIncDescriptor()->SetFileNumber(1);
       },
       12039, "Server is incompatible version."},
      {"records in another file",
       [](TkrDataDictionary& d) {
         d.FilesDescriptor()->AddFile("dat", 0, "");
         d.RecordDescriptor()->SetFileNumber(1);
       },
       12039, "Server is incompatible version."},
      {"record compression",
       [](TkrDataDictionary& d) {
         // Compression belongs to the heap record descriptor, so the record descriptor is first
         // replaced by one of that class.
         static_cast<TkrHeapRecordDescriptor*>(
             d.AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()))
             ->AddRecordCompression();
       },
       12039, "Server is incompatible version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dictionary for each case, so that one unsupported setting cannot hide behind another.
    auto d = OneFieldDictionary();
    c.build(*d);
    const auto failure = FailureOf([&] { Save(*d, 19000); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    // The same dictionary can still be saved for a current reader: code 0 means that nothing was
    // raised. The refusal therefore comes from the layout and not from the dictionary.
    EXPECT_EQ(FailureOf([&] { Save(*d, krEngineVersion); }).code, 0);
  }
}

// What the legacy layout can hold is still written: an advanced auto-increment with the
// default start and step, a BLOB file, and a version-2 dictionary for a new reader.
TEST(DictionaryStream, LegacyLayoutKeepsWhatItCanHold) {
  auto d = OneFieldDictionary();
  // The advanced class alone is no obstacle. Only a start or step other than the default is
  // refused, as the cases of the previous test show.
  AdvancedAutoInc(*d);
  d->FilesDescriptor()->AddFile("blb", 0, "");
  d->AddBlobDescriptor()->SetFileNumber(1);
  auto back = NewDictionary();
  Load(*back, Save(*d, 19000));
  // The BLOB file number survives, unlike a different file for records or auto-increment, which
  // the legacy layout refuses.
  EXPECT_EQ(back->BlobDescriptor()->FileNumber(), 1);
  EXPECT_EQ(back->AutoIncDescriptor()->FileNumber(), 0);

  // The layout, not the reader, decides for a dictionary that still has version 2.
  auto legacy = NewDictionary();
  Load(*legacy, GoldenLegacy());
  legacy->TablesDescriptor()->AddTable("Lines");
  // Even the current reader version does not help: the dictionary stays at version 2 after
  // loading, so the legacy layout is used, and it has no room for a nested table.
  EXPECT_EQ(FailureOf([&] { Save(*legacy, krEngineVersion); }).code, 12039);
}

// Every ID of a dictionary's tree, in tree order.
void CollectIDs(const TkrDictionaryItem& item, std::vector<int32_t>& ids) {
  ids.push_back(item.ID());
  // Goes through the children at any depth, so items such as the key below an index are included.
  for (const TkrDictionaryItem* child : item.Children()) CollectIDs(*child, ids);
}

// The storage engines own their blocks by item ID: a stream that gives two items one ID,
// or an item a negative one, is a damaged dictionary.
TEST(DictionaryStream, ItemIDsAreUniqueAndNotNegative) {
  const std::string good = GoldenVersion3();
  // The stream with another ID in the header of the field (ID 11).
  auto withFieldID = [&](int32_t id) {
    std::string s = good;
    const std::string header = Bytes().Header(11).str();
    // The header alone could be too weak a search text, so the field's part version 3, offset 0
    // and length 4 are added to find the right place. Only the header is then replaced.
    const size_t at = s.find(header + Bytes().Int(3).Int(0).Int(4).str());
    EXPECT_NE(at, std::string::npos);
    s.replace(at, header.size(), Bytes().Header(id).str());
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // 10 belongs to the key of the sequential index and 0 to the dictionary itself. The remaining
  // case breaks the rule that an ID is not negative.
  const Case cases[] = {
      {"field with the key's ID", withFieldID(10), "Duplicated item ID: 10"},
      {"field with the dictionary's ID", withFieldID(0), "Duplicated item ID: 0"},
      {"negative ID", withFieldID(-3), "Invalid item ID: -3"},
  };
  auto fresh = NewDictionary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewDictionary();
    const auto failure = FailureOf([&] { Load(*d, c.bytes); });
    EXPECT_EQ(failure.code, 15498);
    EXPECT_EQ(failure.message, c.message);
    // After the failure no half-loaded field may remain: the dictionary equals a new one.
    EXPECT_TRUE(d->IsEqual(fresh.get()));
  }

  // A version-2 dictionary written for a new reader carries item IDs in the legacy layout;
  // the engines its reader adds (stream, auto-increment) take IDs of their own.
  auto legacy = NewDictionary();
  Load(*legacy, GoldenLegacy());
  const std::string bytes = Save(*legacy, krEngineVersion);
  for (int i = 0; i < 3; ++i) {
    auto d = NewDictionary();
    // Uses up 0, 7 or 14 numbers before loading, so that the numbers given to the reader's own
    // additions could meet those in the stream at different places.
    for (int k = 0; k < i * 7; ++k) d->NextID();
    Load(*d, bytes);
    std::vector<int32_t> ids;
    CollectIDs(*d, ids);
    std::sort(ids.begin(), ids.end());
    // After sorting, equal IDs stand next to each other, so finding no equal neighbours means that
    // there are no duplicates.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << i;
    // The counter must not be behind the largest ID, or the next item created would get a number
    // already in use.
    EXPECT_GE(d->CurrentID(), ids.back());
    // IDs from the stream are kept as they are; only the items that the reader adds may take new
    // ones.
    EXPECT_EQ(d->FieldsDescriptor()->Field(0)->ID(), legacy->FieldsDescriptor()->Field(0)->ID());
  }
}

TEST(DictionaryStream, DuplicatesModeOneNeedsAReaderOf20400) {
  auto d = OneFieldDictionary();
  // The third argument is the duplicates mode, here 1.
  TkrIndexDescriptor* index = d->IndicesDescriptor()->AddIndex("ByID", 0, 1, "");
  static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(0);
  // A reader of 20300 gets an error and not an index with a different meaning.
  EXPECT_EQ(FailureOf([&] { Save(*d, 20300); }).code, 12039);
  const std::string bytes = Save(*d, 20400);
  // For mode 1 the index part has version 2 and ends with the mode as a number. The sequential
  // index in the golden stream has version 1 and ends with a Boolean in that place.
  const std::string part =
      Bytes().Header(index->ID()).Int(2).Str("je3aSpwneng").Str("").Int(1).str();
  EXPECT_NE(bytes.find(part), std::string::npos);
  auto back = NewDictionary();
  Load(*back, bytes);
  EXPECT_EQ(back->IndicesDescriptor()->Index(1)->Duplicates(), 1);
}

TEST(DictionaryStream, RefusedStreamsLeaveTheDefaults) {
  const std::string good = GoldenVersion3();
  // Changes the first match only. The inner check makes a case fail visibly if its search text no
  // longer occurs in the golden stream, instead of testing an unchanged stream.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos);
    s.replace(at, from.size(), to);
    return s;
  };
  const std::string streamClass = Bytes().Str("TkrBaseStreamDescriptor").str();
  const std::string fieldClass = Bytes().Str("TkrFieldDescriptor").str();
  const std::string filesPresent = Bytes().Ident("FilesDescriptor").Bool(true).str();
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
    const char* message;
    const char* exceptionClass;
  };
  // Each case spoils one spot of a good stream. A wrong identifier, version or length gives 15498,
  // an unknown class name 15499, and the exception class tells which descriptor noticed it. The
  // case without a closing identifier cuts 9 bytes, the encoded length of KarviDB.
  const Case cases[] = {
      {"first identifier", replace("\x07\x07KarviDB", "\x07\x07KarviDX"), 15498,
       "Incompatible stream", "EkrDataDictionaryException"},
      {"version 0",
       replace(Bytes().Ident("KarviDB").Int(3).str(), Bytes().Ident("KarviDB").Int(0).str()), 15498,
       "Incompatible stream", "EkrDataDictionaryException"},
      {"version 4",
       replace(Bytes().Ident("KarviDB").Int(3).str(), Bytes().Ident("KarviDB").Int(4).str()), 15498,
       "Incompatible stream", "EkrDataDictionaryException"},
      {"unregistered stream class",
       replace(streamClass, Bytes().Str("TkrBaseStreamDescriptoX").str()), 15499,
       "StreamDescriptor class is not supported: TkrBaseStreamDescriptoX",
       "EkrDataDictionaryException"},
      {"unregistered field class", replace(fieldClass, Bytes().Str("TkrFieldDescriptoX").str()),
       15499, "FieldDescriptor class is not supported: TkrFieldDescriptoX",
       "EkrFieldsDescriptorException"},
      {"files descriptor absent",
       replace(filesPresent, Bytes().Ident("FilesDescriptor").Bool(false).str()), 15498,
       "Incompatible stream", "EkrDataDictionaryException"},
      {"closing identifier missing", good.substr(0, good.size() - 9), 15498, "Incompatible stream",
       "EkrDataDictionaryException"},
      {"empty stream", "", 15498, "Incompatible stream", "EkrDataDictionaryException"},
      // The field's stored length (4) is not what its type takes: the record layer would
      // read 8 bytes of a 4-byte field, or lay out records the table does not hold.
      {"field type wider than its stored length",
       replace(Bytes().Str("krtInt32").str(), Bytes().Str("krtInt64").str()), 15498,
       "Incompatible stream", "EkrFieldDescriptorException"},
      {"field type narrower than its stored length",
       replace(Bytes().Str("krtInt32").str(), Bytes().Str("krtInt16").str()), 15498,
       "Incompatible stream", "EkrFieldDescriptorException"},
  };
  auto fresh = NewDictionary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OneFieldDictionary();
    // The target starts with a field and an engine name. That it equals a new dictionary
    // afterwards shows that a failed load discards the old content as well and does not restore
    // it.
    d->SetEncryptionEngineName("Blowfish");
    const auto failure = FailureOf([&] { Load(*d, c.bytes); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.className, c.exceptionClass);
    EXPECT_TRUE(d->IsEqual(fresh.get()));
    EXPECT_EQ(d->TableName(), "");
  }
}

// A version-1 stream: fields Boolean, Int16 and Int32 (ending at byte 7), an unaligned
// null bitmap, the old header signature.
std::string VersionOneStream() {
  Bytes b;
  b.Ident("KarviDB").Int(1).Raw("KR!1").Str("");
  b.Str("je3aSpwneng").Str("je3aSpwneng").Str("je3aSpwneng");
  b.Ident("RecordDescriptor").Bool(false);
  b.Ident("BlobDescriptor").Bool(false);
  b.Ident("FileDescriptor").Int(2);
  b.Str("TkrFileDescriptor").Str("").Int(0);
  b.OldHeader().Int(1).Str("main").Int(8192).Int(4).Int(1);
  // A file of kind 2 becomes the BLOB file. This stream has no BLOB descriptor, and the reader
  // creates one that points to file 1.
  b.Str("TkrFileDescriptor").Str("blb").Int(2);
  b.OldHeader().Int(1).Str("blobs").Int(4096).Int(8).Int(2);
  b.Ident("FieldDescriptor").Int(3);
  b.Str("TkrFieldDescriptor").Str("A").Str("").Str("krtBoolean").Int(0).Int(0).Bool(false);
  b.OldHeader().Int(1).Int(0).Int(1).Bool(false).Bool(false);
  // The type name is in capitals on purpose: type names are matched without regard to case.
  b.Str("TkrFieldDescriptor").Str("B").Str("").Str("KRTINT16").Int(5).Int(0).Bool(true);
  // Offset 1 and length 2, so the next field starts at 3 without padding and ends at 3 + 4 = 7.
  b.OldHeader().Int(1).Int(1).Int(2).Bool(false).Bool(false);
  b.Str("TkrFieldDescriptor").Str("C").Str("").Str("krtInt32").Int(10).Int(0).Bool(false);
  b.OldHeader().Int(1).Int(3).Int(4).Bool(true);  // a constant default value
  // The value is stored as the raw field bytes, lowest first: 2A is 42. The explicit length 4 is
  // needed because the text contains zero bytes.
  b.Str("TkrConstDefaultValueDescriptor").OldHeader().Int(1).Raw(std::string("\x2A\0\0\0", 4));
  b.Bool(false);
  // No indexes at all, and -1 as the default index.
  b.Ident("IndexDescriptor").Int(0).Int(-1);
  b.Int(7);  // no bitmap offset in version 1
  b.Ident("CustomDescriptor").Int(0);
  b.Ident("KarviDB");
  return b.str();
}

TEST(DictionaryStream, VersionOneStreamAndItsUpgrade) {
  auto d = NewDictionary();
  Load(*d, VersionOneStream());
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  EXPECT_EQ(d->Version(), 1);
  EXPECT_EQ(d->HeaderFormatSignature(), "KR!1");
  EXPECT_EQ(fields->DataLength(), 7);
  // The stream gives only the data length, so the bitmap begins directly after the data, at the
  // odd offset 7.
  EXPECT_EQ(fields->GetNullMapOffset(), 7);
  EXPECT_EQ(fields->GetRecordLength(), 12);
  // With no index in the stream there is no indices descriptor either, not even the sequential
  // index of a new dictionary, so callers must expect null here.
  EXPECT_EQ(d->IndicesDescriptor(), nullptr);
  EXPECT_EQ(d->FilesDescriptor()->File(0)->GetBlockSizeBytes(), 8192);
  EXPECT_EQ(d->BlobDescriptor()->FileNumber(), 1);
  EXPECT_EQ(d->GetBookmarkSize(5), 24);
  rtl::Variant v;
  static_cast<TkrConstDefaultValueDescriptor*>(fields->Field(2)->fdDefaultValue())
      ->GetDefaultValue(v);
  EXPECT_EQ(rtl::VarToStr(v), "42");
  // Validation leaves a version-1 dictionary as it is; the upgrade aligns the bitmap.
  d->Validate(false);
  EXPECT_EQ(d->Version(), 1);
  EXPECT_EQ(fields->GetNullMapOffset(), 7);
  d->Validate(true);
  EXPECT_EQ(d->Version(), 3);
  EXPECT_EQ(d->HeaderFormatSignature(), "KR!2");
  EXPECT_EQ(fields->GetNullMapOffset(), 8);
  // Moving the bitmap from 7 to 8 does not change the record length, which was 12 before.
  EXPECT_EQ(fields->GetRecordLength(), 12);
}

TEST(DictionaryStream, LegacyFileKindsAreChecked) {
  const std::string good = VersionOneStream();
  // The file name is part of the search text, so that the kind of the second file is changed and
  // not another number 2.
  const std::string kindTwo = Bytes().Str("blb").Int(2).str();
  struct Case {
    const char* what;
    std::string from, to;
    int32_t code;
  };
  // The fields end at byte 7, so a stored data length of 9 contradicts them. The identifier behind
  // the 7 keeps the search from hitting another 7.
  const Case cases[] = {
      {"kind 0 for a later file", kindTwo, Bytes().Str("blb").Int(0).str(), 15498},
      {"kind 3", kindTwo, Bytes().Str("blb").Int(3).str(), 15498},
      {"bad block size", Bytes().Int(8192).str(), Bytes().Int(10000).str(), 10004},
      {"unknown field type", Bytes().Str("krtBoolean").str(), Bytes().Str("krtBoolea_").str(),
       15498},
      {"data length off", Bytes().Int(7).Ident("CustomDescriptor").str(),
       Bytes().Int(9).Ident("CustomDescriptor").str(), 15498},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    const size_t at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.from.size(), c.to);
    auto d = NewDictionary();
    EXPECT_EQ(FailureOf([&] { Load(*d, bytes); }).code, c.code);
  }
}

TEST(DictionaryStream, AssignKeepsTheTargetItemId) {
  auto d = OneFieldDictionary();
  d->FieldsDescriptor()->AddField("Name", "", krtShortString, 30, 0, true);
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d->IndicesDescriptor()->AddIndex("ByName", 0, 2, "")->KeyDescriptor());
  // Both key fields refer to field 1, so they differ only in what is set on the source below.
  TkrKeyFieldDescriptor* source = key->AddKeyField(1);
  TkrKeyFieldDescriptor* target = key->AddKeyField(1);
  source->SetDescription("by name");
  source->SetAscending(false);
  source->SetCharsInKey(5);
  source->SetNullBehaviour(nbFilterNull);
  source->GetExtraStrings().Add("x=1");
  const int32_t targetId = target->ID();
  // Copies the settings but not the identity: the target keeps the ID that it received on
  // creation.
  target->Assign(source);
  EXPECT_EQ(target->ID(), targetId);
  EXPECT_NE(source->ID(), targetId);
  // The two IDs differ and the items still count as equal, so equality is about content.
  EXPECT_TRUE(target->IsEqual(source));
  // Assigning again does not pile up the extra strings.
  target->Assign(source);
  ASSERT_NE(target->ExtraStrings(), nullptr);
  EXPECT_EQ(target->ExtraStrings()->Count(), 1);
  // Another class: the persistent assign refuses.
  try {
    target->Assign(key);
    // Reached only if the assignment was accepted. The refusal comes as a conversion error and is
    // therefore caught by its own type, outside the engine's exceptions.
    FAIL();
  } catch (const rtl::EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TkrCompKeyDescriptor to a TkrKeyFieldDescriptor");
  }
}

TEST(DictionaryStream, LegacyExtendedTextKeyFieldWithoutLocale) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("Name", "", krtShortString, 20, 0, false);
  d->FieldsDescriptor()->AddField("Code", "", krtInt32, 0, 0, false);
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d->IndicesDescriptor()->AddIndex("ByName", 0, 2, "")->KeyDescriptor());
  // The extended class is requested, and the cast to the text key field gives access to the option
  // for upper and lower case.
  auto* text = static_cast<TkrTextKeyFieldDescriptor*>(
      key->AddKeyField(0, TkrExtTextKeyFieldDescriptor::StaticClassInfo()));
  text->SetIgnoreCase(true);
  // A second key field is needed as a marker: if the reader took one byte too many or too few for
  // the locale part, this field could not be read.
  key->AddKeyField(1);
  const std::string bytes = Save(*d, 19000);
  // Locale 0 and five False values, then the next key field follows.
  const std::string part = Bytes()
                               .Int(1)
                               .Bool(true)
                               .Int(1)
                               .Int(0)
                               .Bool(false)
                               .Bool(false)
                               .Bool(false)
                               .Bool(false)
                               .Bool(false)
                               .Str("TkrKeyFieldDescriptor")
                               .Int(1)
                               .str();
  EXPECT_NE(bytes.find(part), std::string::npos);
  auto back = NewDictionary();
  Load(*back, bytes);
  auto* backKey =
      static_cast<TkrCompKeyDescriptor*>(back->IndicesDescriptor()->Index(1)->KeyDescriptor());
  ASSERT_EQ(backKey->GetKeyFieldCount(), 2);
  EXPECT_EQ(backKey->GetKeyField(0)->ClassName(), "TkrExtTextKeyFieldDescriptor");
  // Locale 0 in the stream means no locale, so the reader must not create a descriptor for it.
  EXPECT_EQ(backKey->GetKeyField(0)->OwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(static_cast<TkrTextKeyFieldDescriptor*>(backKey->GetKeyField(0))->IgnoreCase());
  EXPECT_EQ(backKey->GetKeyField(1)->FieldNumber(), 1);

  // With a locale of its own the legacy part carries the id and the options.
  TkrLocaleDescriptor* locale = text->AddLocaleDescriptor();
  locale->SetLocale(0x0407);
  locale->SetCompareFlags(TkrLocaleDescriptor::NORM_IGNORESYMBOLS);
  auto withLocale = NewDictionary();
  // Saved again after the change, because the earlier bytes still describe the key field without a
  // locale.
  Load(*withLocale, Save(*d, 19000));
  const TkrLocaleDescriptor* backLocale =
      static_cast<TkrCompKeyDescriptor*>(withLocale->IndicesDescriptor()->Index(1)->KeyDescriptor())
          ->GetKeyField(0)
          ->OwnLocaleDescriptor();
  ASSERT_NE(backLocale, nullptr);
  EXPECT_EQ(backLocale->Locale(), 0x0407);
  EXPECT_EQ(backLocale->GetCompareFlags(), TkrLocaleDescriptor::NORM_IGNORESYMBOLS);
  // An override code page has no place in the legacy part.
  locale->SetCodePageOverride(1252);
  // Refused and not silently dropped, since the reader would otherwise store and compare text in
  // another code page.
  EXPECT_EQ(FailureOf([&] { Save(*d, 19000); }).code, 12039);
}

// A dictionary with every kind of descriptor.
rtl::Owned<TkrDataDictionary> RichDictionary() {
  // Used by the round trip and damage tests, so a new kind of descriptor or setting should be
  // added here to be covered by both. Field numbers are 0 ID, 1 Name, 2 Title, 3 Memo, 4 Key, 5
  // Amount, 6 When and 7 Hidden; later calls use these numbers.
  auto d = NewDictionary();
  d->SetEncryptionEngineName("Blowfish");
  d->AddLocaleDescriptor()->SetLocale(0x0409);
  TkrFilesDescriptor* files = d->FilesDescriptor();
  // Becomes file 1, which the BLOB descriptor and the second added index refer to below.
  TkrFileDescriptor* blobFile = files->AddFile("blb", 2, "BLOB file");
  blobFile->SetInitialBlocks(16);
  blobFile->SetGrowBlocks(8);
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("ID", "key", krtAutoInc, 0, 0, true);
  TkrFieldDescriptor* name = fields->AddField("Name", "", krtShortString, 20, 0, true);
  // The field gets its own locale, different from the table's, so both levels appear in the
  // stream.
  name->AddLocaleDescriptor()->SetCodePageOverride(1250);
  static_cast<TkrConstDefaultValueDescriptor*>(name->AddDefaultValue())
      ->SetDefaultValue(rtl::Variant("abc"));
  TkrFieldDescriptor* title = fields->AddField("Title", "", krtWideString, 40, 0, false);
  TkrFieldValidationsDescriptor* checks = title->AddValidations();
  auto* minMax = static_cast<TkrMinMaxValidationDescriptor*>(
      checks->AddValidation("Range", TkrMinMaxValidationDescriptor::StaticClassInfo()));
  // 82 bytes are 41 units of two bytes, one more than the 40 characters of Title.
  minMax->SetMin(rtl::TBytes(82, 0x41));
  minMax->AddKeyField(TkrTextKeyFieldDescriptor::StaticClassInfo());
  checks->AddValidation("Fixed", TkrNoChangeValidationDescriptor::StaticClassInfo())
      ->SetAppliedBy(krApplyServer | krApplyClient);
  fields->AddField("Memo", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Key", "", krtGuid, 0, 0, false)
      ->AddDefaultValue(TkrAutoGuidDefaultValueDescriptor::StaticClassInfo());
  TkrFieldDescriptor* amount = fields->AddField("Amount", "", krtFmtBCD, 12, 2, false);
  amount->AddDefaultValue(TkrEmptyDefaultValueDescriptor::StaticClassInfo())->SetUseOnModify(true);
  fields->AddField("When", "", krtDateTime, 0, 0, false)
      ->AddDefaultValue(TkrCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
  fields->AddField("Hidden", "", krtInt32, 0, 0, false)->SetHidden(true);
  auto* sql = static_cast<TkrSqlCheckValidationDescriptor*>(fields->AddValidations()->AddValidation(
      "Positive", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
  // Contains a character outside ASCII, so the round trip would notice if the expression were
  // stored as narrow text.
  sql->SetExpression(u"Amount > 0 AND Title <> '\u00e9'");
  sql->SetErrorMessage("Amount must be positive");

  // Replaces the plain record descriptor that a new dictionary has; the heap and compression
  // settings exist only on this class.
  auto* record = static_cast<TkrHeapRecordDescriptor*>(
      d->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
  record->SetRecordEngineName("Variable");
  record->AddHeapDescriptor()->AddBlockHeapDescriptor()->SetBlockHeapEngineName("Blocks");
  record->AddRecordCompression();
  auto* blob = static_cast<TkrHeapBlobDescriptor*>(d->AddBlobDescriptor());
  blob->SetFileNumber(1);
  blob->AddHeapDescriptor();
  auto* autoInc = static_cast<TkrAdvAutoIncDescriptor*>(
      d->AddAutoIncDescriptor(TkrAdvAutoIncDescriptor::StaticClassInfo()));
  autoInc->SetStartValue(100);
  autoInc->SetIncrement(5);

  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  // Uses duplicates mode 1, so the stream also holds the index part that was introduced for it.
  // The index gets number 1, behind the sequential one.
  TkrIndexDescriptor* byName = indices->AddIndex("ByName", 0, 1, "by name");
  byName->SetConstraintName("PK_Name");
  byName->GetExtraStrings().Add("Hint=1");
  auto* key = static_cast<TkrCompKeyDescriptor*>(byName->KeyDescriptor());
  auto* text = static_cast<TkrTextKeyFieldDescriptor*>(
      key->AddKeyField(1, TkrTextKeyFieldDescriptor::StaticClassInfo()));
  text->SetIgnoreCase(true);
  text->SetCharsInKey(10);
  text->SetNullBehaviour(nbBottom);
  TkrKeyFieldDescriptor* ext = key->AddKeyField(2, TkrExtTextKeyFieldDescriptor::StaticClassInfo());
  // The locale belongs to the key field itself, so it takes the place of the one inherited from
  // Title.
  ext->AddLocaleDescriptor()->SetCompareFlags(TkrLocaleDescriptor::NORM_IGNOREWIDTH);
  ext->SetAscending(false);
  TkrIndexDescriptor* byId =
      indices->AddIndex("ByID", 1, 0, "", TkrNoNullCompKeyDescriptor::StaticClassInfo());
  static_cast<TkrCompKeyDescriptor*>(byId->KeyDescriptor())->AddKeyField(1);
  // Points to ByName instead of the sequential index, so the stored default index is not 0.
  indices->SetDefaultIndex(1);

  d->CustomDescsDescriptor()->AddCustomDescriptor("Extra")->SetConstraintName("C_Extra");
  // A nested table has its own fields, record descriptor and locale, so the table part of the
  // layout is written a second time inside the first.
  TkrNestedTableDescriptor* lines = d->TablesDescriptor()->AddTable("Lines");
  lines->FieldsDescriptor()->AddField("Qty", "", krtInt16, 0, 0, true);
  lines->AddRecordDescriptor();
  lines->AddLocaleDescriptor()->SetLocale(0x040C);
  return d;
}

TEST(DictionaryStream, EveryDescriptorRoundTrips) {
  auto d = RichDictionary();
  d->Validate(false);
  const std::string bytes = Save(*d, krEngineVersion);
  auto back = NewDictionary();
  Load(*back, bytes);
  EXPECT_TRUE(back->IsEqual(d.get()));
  // Asked in both directions, so that a comparison that overlooks something on one side would
  // show.
  EXPECT_TRUE(d->IsEqual(back.get()));
  // Equal bytes are a stronger check than IsEqual, which does not look at item IDs.
  EXPECT_EQ(Save(*back, krEngineVersion), bytes);
  // The names are registered again during loading, and the lookup still ignores case. Index 1 is
  // ByName.
  EXPECT_EQ(back->FindConstraint("pk_name"), back->IndicesDescriptor()->Index(1));
  EXPECT_EQ(back->CurrentID(), d->CurrentID());

  // A copy through Assign is equal too; one change makes them differ.
  auto copy = NewDictionary();
  copy->Assign(d.get());
  EXPECT_TRUE(copy->IsEqual(d.get()));
  // Only the step changes, from 5 to 6. It lies in the advanced class, so the comparison has to
  // reach the fields of derived descriptors.
  static_cast<TkrAdvAutoIncDescriptor*>(copy->AutoIncDescriptor())->SetIncrement(6);
  EXPECT_FALSE(copy->IsEqual(d.get()));
}

// Every cut and many single-byte changes of a valid stream: loading either succeeds or
// raises an engine error, and a failed load leaves the defaults.
TEST(DictionaryStream, DamagedStreamsGiveOnlyEngineErrors) {
  auto rich = RichDictionary();
  const std::string bytes = Save(*rich, krEngineVersion);
  auto fresh = NewDictionary();
  // Loads into a new dictionary each time, so one damaged stream cannot affect the next.
  auto attempt = [&](const std::string& damaged) {
    auto d = NewDictionary();
    try {
      Load(*d, damaged);
    } catch (const EkrBaseException&) {
      // Nothing was loaded, so there are no fields to read and the attempt ends here.
      EXPECT_TRUE(d->IsEqual(fresh.get()));
      return;
    } catch (const std::exception& e) {
      // Records the failure without ending the test, so the remaining damaged streams are still
      // tried.
      ADD_FAILURE() << "not an engine error: " << e.what();
      return;
    }
    // What loads, the record layer reads: every field of a zeroed record gives a value or
    // an engine error.
    const TkrFieldsDescriptor& fields = *d->FieldsDescriptor();
    // The extra byte keeps the buffer from being empty when a damaged stream loads with a record
    // length of 0.
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()) + 1, 0);
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
      try {
        rtl::Variant value;
        // A damaged offset or length that loading let through would show here as a wrong read, so
        // the buffer is no larger than the dictionary claims, apart from that one byte.
        fields.Field(i)->GetValueAsVariant(record.data() + fields.Field(i)->fdOffset(), value);
      } catch (const EkrBaseException&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reading field " << i << ": " << e.what();
      }
    }
  };
  // From the empty stream up to all bytes but the last; the complete stream is not among them.
  for (size_t n = 0; n < bytes.size(); ++n) attempt(bytes.substr(0, n));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each position gets one of the three, by turns: all bits flipped, only the lowest or only the
    // highest. Lengths and numbers thus change by a little in some places and by a lot in others.
    static constexpr uint8_t kMasks[] = {0xFF, 0x01, 0x80};
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ kMasks[i % 3]);
    attempt(damaged);
  }
  // Byte-array bounds and default values announced longer than the stream holds.
  const std::string legacy = Save(*OneFieldDictionary(), 19000);
  // Stops before the last byte, so that at least one byte follows the code written here.
  for (size_t i = 0; i + 1 < legacy.size(); ++i) {
    std::string damaged = legacy;
    damaged[i] = '\x04';  // a 32-bit integer code over whatever follows
    attempt(damaged);
  }
}

}  // namespace
