/*
 * Checks the full-text descriptors of a data dictionary: how they choose and follow the indices
 * and fields they refer to, what a check fills in, and how they are streamed. Table gives the
 * common four-field table and AddFulltext hangs an empty descriptor on it, below which full-text
 * indices hold hubs of token extractors, token filters and token indices. References are plain
 * numbers, so their holders must be told when an index or field moves. Checking a dictionary also
 * copies settings into key descriptors and adds missing parts, so it matters whether a stream is
 * written before or after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::Bytes;
using dicttest::FailureOf;
using dicttest::Load;
using dicttest::NewDictionary;
using dicttest::Save;

// Fields ID (AutoInc), Title (WideString 50), Body (WideString 200), Num (Word32); indices
// 0 the sequential index, 1 "ByID" unique over ID (the default), 2 "ByTitle" over Title.
rtl::Owned<TkrDataDictionary> Table() {
  // Fields and indices are numbered in the order added and the tests use these numbers directly,
  // so a new entry belongs at the end. The sequential index takes 0, so ByID becomes 1.
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("ID", "", krtAutoInc, 0, 0, true);
  fields->AddField("Title", "", krtWideString, 50, 0, false);
  fields->AddField("Body", "", krtWideString, 200, 0, false);
  fields->AddField("Num", "", krtWord32, 0, 0, true);
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(0);
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByTitle", 0, 2, "")->KeyDescriptor())
      ->AddKeyField(1);
  indices->SetDefaultIndex(1);
  return d;
}

// dups is 0 for a unique index, 1 to allow duplicates with nulls only and 2 to allow all
// duplicates. The returned key descriptor belongs to the dictionary.
TkrCompKeyDescriptor* AddCompIndex(TkrDataDictionary& d, std::string_view name, uint8_t dups,
                                   std::initializer_list<int32_t> fields) {
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d.IndicesDescriptor()->AddIndex(name, 0, dups, "")->KeyDescriptor());
  for (int32_t f : fields) key->AddKeyField(f);
  return key;
}

// The descriptor goes in under the name that krFulltextDescriptorOf looks up, and the dictionary
// owns it.
TkrFulltextDescriptor* AddFulltext(TkrDataDictionary& d) {
  return static_cast<TkrFulltextDescriptor*>(d.CustomDescsDescriptor()->AddCustomDescriptor(
      krFulltextDescriptorName, TkrFulltextDescriptor::StaticClassInfo()));
}

// The indices accepted here have a single key field, of type AutoInc or Word32, and allow no
// duplicates apart from nulls. The sequential index 0 does not qualify.
TEST(FulltextDescriptors, LocationIndexChoiceAndValidity) {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  // Without a location index: the default index, a unique AutoInc index.
  EXPECT_EQ(ft->AddFulltextIndex("")->LocationIndex(), 1);
  EXPECT_EQ(ft->FulltextIndex(0)->Name(), "Default");
  EXPECT_EQ(ft->FulltextIndex(0)->GetLocationIndex()->Name(), "ByID");

  AddCompIndex(*d, "ByNum", 1, {3});       // 3: Word32, duplicates with nulls only: valid
  AddCompIndex(*d, "ByNumDups", 2, {3});   // 4: all duplicates allowed
  AddCompIndex(*d, "ByIDNum", 0, {0, 3});  // 5: two key fields
  AddCompIndex(*d, "ByBody", 0, {2});      // 6: a text field
  TkrFulltextIndexDescriptor* index = ft->FulltextIndex(0);
  // One entry for each index number from 0 to 7. There is no index 7, and asking about it gives
  // false rather than an error.
  const bool valid[] = {false, true, false, true, false, false, false, false};
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(index->IsValidLocationIndex(i), valid[i]) << i;

  // A default index that cannot serve: the first valid index.
  d->IndicesDescriptor()->SetDefaultIndex(2);
  // The default is now ByTitle, a text key with duplicates, so the search falls back to index 1.
  EXPECT_EQ(ft->AddFulltextIndex("Second")->LocationIndex(), 1);
  EXPECT_EQ(ft->AddFulltextIndex("Third", nullptr, 3)->LocationIndex(), 3);

  // An index named outright is not replaced by a fitting one: number 4 allows duplicates and is
  // refused, and the count below shows that no half-made entry stays behind.
  const auto bad = FailureOf([&] { ft->AddFulltextIndex("Fourth", nullptr, 4); });
  EXPECT_EQ(bad.code, krErrInvalidDescriptor);
  EXPECT_EQ(bad.message, "Invalid location index (4)");
  EXPECT_EQ(bad.className, "EkrFulltextIndexDescriptorException");
  EXPECT_EQ(ft->FulltextIndexCount(), 3);

  // A table without any valid index.
  auto plain = NewDictionary();
  TkrFulltextDescriptor* none = AddFulltext(*plain);
  EXPECT_EQ(FailureOf([&] { none->AddFulltextIndex(""); }).message, "Invalid location index (-1)");
}

TEST(FulltextDescriptors, NamesInIndicesAndHubs) {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("");
  // Names are compared without regard to case, so this meets the Default made from the empty name
  // above. The next call fails for another reason, the comma in the name.
  EXPECT_EQ(FailureOf([&] { ft->AddFulltextIndex("default"); }).code, krErrNameNotUnique);
  EXPECT_EQ(FailureOf([&] { ft->AddFulltextIndex("a,b"); }).code, krErrInvalidName);

  // An empty name is "Default" for filters and token indices, an error for extractors.
  EXPECT_EQ(FailureOf([&] { index->TokenExtractorHub()->Add(""); }).code, krErrInvalidName);
  index->TokenFilterHub()->Add("");
  EXPECT_EQ(index->TokenFilterHub()->GetFilterName(0), "Default");
  EXPECT_EQ(FailureOf([&] { index->TokenFilterHub()->Add("DEFAULT"); }).code, krErrNameNotUnique);
  index->TokenIndices()->Add("");
  EXPECT_EQ(index->TokenIndices()->GetTokenIndexName(0), "Default");

  // Default classes of the hubs.
  EXPECT_EQ(index->TokenExtractorHub()->Add("Body")->ClassName(),
            "TkrFieldTokenExtractorDescriptor");
  EXPECT_EQ(index->TokenFilterHub()->GetFilter(0)->ClassName(),
            "TkrWideCharSeparatorTokenFilterDescriptor");
  EXPECT_EQ(index->TokenIndices()->GetTokenIndex(0)->ClassName(),
            "TkrBitArrayTokenIndexDescriptor");
  // The refused DEFAULT left nothing behind: the hub holds one filter, number 0, so 1 is already
  // out of range.
  EXPECT_EQ(FailureOf([&] { index->TokenFilterHub()->GetFilter(1); }).code,
            krErrInvalidDescriptorNumber);
}

TEST(FulltextDescriptors, RemovingAFilterRenumbersTheRest) {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  TkrTokenFilterHubDescriptor* hub = ft->AddFulltextIndex("")->TokenFilterHub();
  for (const char* name : {"A", "B", "C", "D", "E"}) hub->Add(name);
  // Takes out C, so D moves from 3 to 2 and E from 4 to 3. Each item keeps its own number, which
  // must change along with its place.
  hub->Remove(2);
  ASSERT_EQ(hub->GetFilterCount(), 4);
  EXPECT_EQ(hub->GetFilterName(2), "D");
  EXPECT_EQ(hub->GetFilter(2)->Number(), 2);
  EXPECT_EQ(hub->GetFilter(3)->Number(), 3);
  hub->Remove(7);  // out of range: nothing
  EXPECT_EQ(hub->GetFilterCount(), 4);

  // The stored numbers follow, and a stream that disagrees with the position is refused.
  d->Validate(false);
  const std::string bytes = Save(*d, krEngineVersion);
  auto back = NewDictionary();
  Load(*back, bytes);
  EXPECT_TRUE(back->IsEqual(d.get()));
  TkrTokenFilterHubDescriptor* backHub =
      krFulltextDescriptorOf(back.get())->FulltextIndex(0)->TokenFilterHub();
  EXPECT_EQ(backHub->GetFilter(3)->Number(), 3);

  // Filter 3 is written alone and then read into filter 2 of the other dictionary. The stored 3
  // does not match the place 2, and accepting it would leave two items with one number.
  TkrMemoryStream stream;
  {
    // The writer buffers, so it goes out of scope before the stream is rewound and read.
    TkrWriter writer(stream);
    hub->GetFilter(3)->WriteToWriter(writer, krEngineVersion);
  }
  stream.SetPosition(0);
  TkrReader reader(stream);
  EXPECT_EQ(FailureOf([&] { TkrDictionaryItem::ReadChild(backHub->GetFilter(2), reader); }).code,
            krErrIncompatibleStream);
}

TEST(FulltextDescriptors, ReferencesFollowRenumbering) {
  auto d = Table();
  AddCompIndex(*d, "ByNum", 0, {3});  // 3
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  // The full-text index locates by ByNum, index 3, and the token index Main below refers to the
  // same one, so both must stay in step.
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 3);
  auto* extractor =
      static_cast<TkrFieldTokenExtractorDescriptor*>(index->TokenExtractorHub()->Add("Body"));
  extractor->SetFieldNumber(2);
  auto* mainToken = static_cast<TkrMainIndexTokenIndexDescriptor*>(
      index->TokenIndices()->Add("Main", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()));
  auto* unset = static_cast<TkrMainIndexTokenIndexDescriptor*>(
      index->TokenIndices()->Add("Unset", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()));
  mainToken->SetMainIndex(3);
  // The five notifications only report moves and leave the indices themselves in place. The last
  // two arguments are the old and the new number, with -1 for an index that is new. They carry the
  // reference from 3 to 4, 5, 4, 1 and back to 3, where ByNum really stands, ready for the removal
  // below.
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();

  // An index inserted at or before the location index, or moved there from after it.
  indices->IndexNumberNotify(false, -1, 1);
  EXPECT_EQ(index->LocationIndex(), 4);
  indices->IndexNumberNotify(false, 5, 0);
  EXPECT_EQ(index->LocationIndex(), 5);
  indices->IndexNumberNotify(false, 1, 7);  // moved from before to after it
  EXPECT_EQ(index->LocationIndex(), 4);
  indices->IndexNumberNotify(false, 4, 1);  // the location index itself moves
  EXPECT_EQ(index->LocationIndex(), 1);
  indices->IndexNumberNotify(false, 1, 3);
  EXPECT_EQ(index->LocationIndex(), 3);
  EXPECT_EQ(mainToken->MainIndex(), 3);

  // Removing an index in front decrements; the referenced one cannot go.
  indices->RemoveIndex(2);
  // ByTitle was index 2, so both references drop from 3 to 2 and still mean ByNum.
  EXPECT_EQ(index->LocationIndex(), 2);
  EXPECT_EQ(mainToken->MainIndex(), 2);
  EXPECT_EQ(index->GetLocationIndex()->Name(), "ByNum");
  // The removal is refused before anything changes: three indices remain, the sequential one, ByID
  // and ByNum.
  const auto refused = FailureOf([&] { indices->RemoveIndexByName("ByNum"); });
  EXPECT_EQ(refused.code, krErrObjectInUse);
  EXPECT_EQ(refused.message,
            "Cannot remove index ByNum because it is still referenced by a fulltext index");
  EXPECT_EQ(indices->IndexCount(), 3);

  // An unset main index stays unset when indices are added.
  indices->AddIndex("Extra", 0, 2, "");
  // -1 means no index; counting it up with the others would turn it into 0, a reference to the
  // sequential index.
  EXPECT_EQ(unset->MainIndex(), -1);

  // The field extractor follows the fields the same way.
  d->FieldsDescriptor()->DeleteField(1);
  // Title was field 1, so Body moves from 2 to 1 and the extractor with it.
  EXPECT_EQ(extractor->FieldNumber(), 1);
  EXPECT_EQ(extractor->GetField()->fdName(), "Body");
  EXPECT_EQ(FailureOf([&] { d->FieldsDescriptor()->DeleteField(1); }).message,
            "Cannot remove field Body because it is still referenced by an index");
  // The setter accepts 7 without complaint; CheckValid is what finds that the table has no such
  // field.
  extractor->SetFieldNumber(7);
  const auto invalid = FailureOf([&] { extractor->CheckValid(); });
  EXPECT_EQ(invalid.code, krErrInvalidDescriptorNumber);
  EXPECT_EQ(invalid.message, "Invalid field number: 7");
  EXPECT_EQ(invalid.className, "EkrFieldTokenExtractorDescriptorException");
}

TEST(FulltextDescriptors, BitArrayTokenIndices) {
  auto d = Table();
  auto* locale = d->AddLocaleDescriptor();
  locale->SetLocale(1033);
  locale->SetCompareFlags(TkrLocaleDescriptor::NORM_IGNORENONSPACE);
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  auto* words = static_cast<TkrBitArrayTokenIndexDescriptor*>(
      ft->AddFulltextIndex("")->TokenIndices()->Add("Words"));
  // The forward and reverse indices are found by name, built from the full-text index, the token
  // index and an optional suffix with $ between. Until an index of that name exists,
  // GetForwardIndex returns null.
  EXPECT_EQ(words->IndexName(""), "Default$Words");
  EXPECT_EQ(words->IndexName("Reverse"), "Default$Words$Reverse");
  EXPECT_EQ(words->GetForwardIndex(), nullptr);

  TkrTokenIndicesDescriptor* tokens = ft->AddIndicesDescriptor();
  EXPECT_EQ(tokens->SectionName(), "Fulltext$Indices");
  const auto keyClass = TkrBitArrayTokenKeyDescriptor::StaticClassInfo();
  TkrIndexDescriptor* forward = tokens->AddIndex("Default$Words", 0, 0, "", keyClass);
  TkrIndexDescriptor* reverse = tokens->AddIndex("Default$Words$Reverse", 0, 0, "", keyClass);
  EXPECT_EQ(words->GetForwardIndex(), forward);
  EXPECT_EQ(words->GetReverseIndex(), reverse);

  // Set on the token index alone; the two keys get these values when the dictionary is checked.
  words->SetTokenSizeLimit(30);
  words->SetIndexPerField(true);
  EXPECT_EQ(ft->BlobDescriptor(), nullptr);
  d->CheckValid();
  for (TkrIndexDescriptor* index : {forward, reverse}) {
    const auto* key = static_cast<TkrBitArrayTokenKeyDescriptor*>(index->KeyDescriptor());
    EXPECT_EQ(key->TokenSizeLimit(), 30);
    EXPECT_TRUE(key->IndexPerField());
    EXPECT_EQ(key->Reverse(), index == reverse);
    EXPECT_EQ(key->Locale(), 1033);
    EXPECT_EQ(key->CompareFlags(), TkrLocaleDescriptor::NORM_IGNORENONSPACE);
    EXPECT_EQ(key->GetKeyLength(), 2 * 30 + 4 + 2);
  }
  // The default storage handler came, and with it the full-text BLOB.
  ASSERT_NE(words->BitArrayStorageHandler(), nullptr);
  EXPECT_EQ(words->BitArrayStorageHandler()->ClassName(),
            "TkrSimpleBitArrayStorageHandlerDescriptor");
  ASSERT_NE(ft->BlobDescriptor(), nullptr);
  EXPECT_EQ(ft->BlobDescriptor()->ClassName(), "TkrHeapBlobDescriptor");
  EXPECT_EQ(ft->BlobDescriptor()->SectionName(), "Fulltext$Blob");
  // Related descriptors inside the full-text descriptor are its own.
  EXPECT_EQ(words->Related<TkrBaseBlobDescriptor>(), ft->BlobDescriptor());
  EXPECT_EQ(words->Related<TkrTokenIndicesDescriptor>(), tokens);
  EXPECT_EQ(words->Related<TkrMainIndicesDescriptor>(), d->IndicesDescriptor());

  // A read-only dictionary keeps its token indices (and frees them with itself).
  auto frozen = NewDictionary();
  // Works on a copy, because d itself has to stay open to the changes made further down.
  frozen->Assign(d.get());
  frozen->MakeReadOnly();
  TkrFulltextDescriptor* frozenFt = krFulltextDescriptorOf(frozen.get());
  // The refusal must come before the token index starts to take its two index descriptors along,
  // which is why the count is still 2.
  EXPECT_EQ(FailureOf([&] { frozenFt->FulltextIndex(0)->TokenIndices()->Remove(0); }).code,
            krErrReadOnlyDictionary);
  EXPECT_EQ(frozenFt->IndicesDescriptor()->IndexCount(), 2);
  // Freeing the whole dictionary has to work although it is read-only and a single removal is
  // refused.
  frozen.reset();

  // A token index over a key of another class.
  tokens->RemoveIndex(reverse->Number());
  tokens->AddIndex("Default$Words$Reverse", 0, 0, "");
  EXPECT_EQ(FailureOf([&] { words->CheckValid(); }).code, krErrInvalidDescriptor);

  // Belongs to no token index, so it must survive the removal below.
  tokens->AddIndex("Other", 0, 0, "", keyClass);
  // Freeing the token index takes both index descriptors with it.
  ft->FulltextIndex(0)->TokenIndices()->Remove(0);
  ASSERT_EQ(tokens->IndexCount(), 1);
  EXPECT_EQ(tokens->Index(0)->Name(), "Other");
}

TEST(FulltextDescriptors, MainIndexTokenIndices) {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  auto* token =
      static_cast<TkrMainIndexTokenIndexDescriptor*>(ft->AddFulltextIndex("")->TokenIndices()->Add(
          "Main", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()));
  EXPECT_TRUE(token->IgnoreCase());
  // Nothing is set yet, so the check fails on the missing index. Index 2, ByTitle, exists but has
  // an ordinary key, which is a different error.
  EXPECT_EQ(FailureOf([&] { token->CheckValid(); }).code, krErrIndexDoesNotExist);
  token->SetMainIndex(2);
  const auto wrongKey = FailureOf([&] { token->CheckValid(); });
  EXPECT_EQ(wrongKey.code, krErrInvalidDescriptor);
  EXPECT_EQ(wrongKey.message, "Index must use a TkrMainIndexTokenIndexKeyDescriptor");

  auto* key = static_cast<TkrMainIndexTokenKeyDescriptor*>(
      d->IndicesDescriptor()
          ->AddIndex("Tokens", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo())
          ->KeyDescriptor());
  EXPECT_EQ(key->GetKeyLength(), 42);
  key->SetWithLocation(true);
  EXPECT_EQ(key->GetKeyLength(), 46);
  EXPECT_FALSE(key->KeyCanBeNull());
  // An arbitrary value, there to show that the check writes over it.
  key->SetLocale(77);
  token->SetMainIndex(3);
  token->CheckValid();
  // The table has no locale: locale 0, and ignore case from the token index.
  EXPECT_EQ(key->Locale(), 0);
  EXPECT_EQ(key->CompareFlags(), 1u);
  // The option lives on the token index and reaches the key through the next check.
  token->SetIgnoreCase(false);
  token->CheckValid();
  EXPECT_EQ(key->CompareFlags(), 0u);

  EXPECT_EQ(FailureOf([&] { key->SetTokenSizeLimit(0); }).code, krErrInvalidParameter);
}

// Pins docs/formats/dictionary-stream.md.
// The stream of a small full-text descriptor, built value by value.
TEST(FulltextDescriptors, GoldenBytes) {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("");
  auto* body =
      static_cast<TkrFieldTokenExtractorDescriptor*>(index->TokenExtractorHub()->Add("Body"));
  body->SetFieldNumber(2);
  auto* split =
      static_cast<TkrWideCharSeparatorTokenFilterDescriptor*>(body->TokenFilterHub()->Add(""));
  split->SetSplitChar(u',');
  auto* categories =
      static_cast<TkrCategorySeparatorTokenFilterDescriptor*>(index->TokenFilterHub()->Add(
          "Punct", TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo()));
  auto* lower = static_cast<TkrBaseTokenFilterDescriptor*>(index->TokenFilterHub()->Add(
      "Lower", TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo()));
  auto* words = static_cast<TkrBitArrayTokenIndexDescriptor*>(index->TokenIndices()->Add("Words"));
  TkrTokenIndicesDescriptor* tokens = ft->AddIndicesDescriptor();
  TkrIndexDescriptor* forward =
      tokens->AddIndex("Default$Words", 0, 0, "", TkrBitArrayTokenKeyDescriptor::StaticClassInfo());

  // Header and the levels every numbered item writes: full-text item, index item, number.
  auto numbered = [](Bytes& b, const TkrNumberedFulltextIndexDictionaryItem* item) {
    b.Header(item->ID()).Int(1).Int(1).Int(1).Int(item->Number());
  };
  // An empty filter hub: numbered, token source, filter, hub with no items.
  auto emptyFilters = [&](Bytes& b, const TkrTokenFilterHubDescriptor* hub) {
    numbered(b, hub);
    b.Int(1).Int(1).Int(1).ListBegin().ListEnd();
  };

  // The IDs in the expected bytes are read from the objects, so the test fixes the layout and not
  // the IDs.
  Bytes b;
  // Within the index come extractors, filters and token indices in that order. After the list of
  // indices follow the BLOB and the index descriptors, each behind a flag that says whether it is
  // there.
  b.Header(ft->ID()).Int(1).ListBegin();
  b.Str("TkrFulltextIndexDescriptor").Str("Default").Int(1);
  b.Header(index->ID()).Int(1).Int(1);
  // Extractors: the hub is an extractor itself, with its own (empty) filter hub.
  numbered(b, index->TokenExtractorHub());
  b.Int(1).Int(1);
  emptyFilters(b, index->TokenExtractorHub()->TokenFilterHub());
  b.Int(1).ListBegin();
  b.Str("Body").Str("TkrFieldTokenExtractorDescriptor");
  numbered(b, body);
  b.Int(1).Int(1);
  numbered(b, body->TokenFilterHub());
  b.Int(1).Int(1).Int(1).ListBegin();
  // An item in a hub is stored as name, class name and body; the class name lets the reader create
  // the right descriptor before reading the body.
  b.Str("Default").Str("TkrWideCharSeparatorTokenFilterDescriptor");
  numbered(b, split);
  b.Int(1).Int(1).Int(1).Int(1).Int(1).Int(',');
  b.ListEnd();
  b.Int(1).Int(2);  // field number
  b.ListEnd();
  // Filters.
  numbered(b, index->TokenFilterHub());
  b.Int(1).Int(1).Int(1).ListBegin();
  b.Str("Punct").Str("TkrCategorySeparatorTokenFilterDescriptor");
  numbered(b, categories);
  // Categories 9..11, 21..25, 44, 45 and 53.
  b.Int(1).Int(1).Int(1).Int(1).Int(1).Raw(std::string("\x00\x0E\xE0\x03\x00\x30\x20", 7));
  b.Str("Lower").Str("TkrLowercaseLocaleMappingTokenFilterDescriptor");
  numbered(b, lower);
  b.Int(1).Int(1).Int(1);
  b.ListEnd();
  // Token indices.
  numbered(b, index->TokenIndices());
  b.Int(1);
  emptyFilters(b, index->TokenIndices()->TokenFilterHub());
  b.Int(1).ListBegin();
  b.Str("Words").Str("TkrBitArrayTokenIndexDescriptor");
  numbered(b, words);
  b.Int(1);
  emptyFilters(b, words->TokenFilterHub());
  b.Int(1).Int(20).Bool(false).Bool(true).Bool(false);
  b.ListEnd();
  b.ListEnd();
  b.Bool(false);  // no BLOB
  b.Bool(true).Str("TkrTokenIndicesDescriptor");
  b.Header(tokens->ID()).Int(1).Str("je3aSpwneng").Int(1);
  b.Str("TkrIndexDescriptor").Str("TkrBitArrayTokenKeyDescriptor").Str("Default$Words").Int(0);
  b.Header(forward->ID()).Int(1).Str("je3aSpwneng").Str("").Bool(false);
  b.Header(forward->KeyDescriptor()->ID()).Ident("BKD").Int(1).Bool(false);
  b.Int(1).Int(20).Bool(false).Bool(false).Int(0).Int(0);

  TkrMemoryStream stream;
  {
    TkrWriter writer(stream);
    // Written before Validate, which would add a storage handler and the BLOB, while the expected
    // bytes have the flag for the BLOB off.
    ft->WriteToWriter(writer, krEngineVersion);
  }
  EXPECT_EQ(
      std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())),
      b.str());

  // The dictionary reads it back equal (the check on loading adds the storage handler and
  // the BLOB the original gets from its own check), and the descriptor is found by name.
  d->Validate(false);
  auto back = NewDictionary();
  Load(*back, Save(*d, krEngineVersion));
  EXPECT_TRUE(back->IsEqual(d.get()));
  EXPECT_TRUE(d->IsEqual(back.get()));
  TkrFulltextDescriptor* backFt = krFulltextDescriptorOf(back.get());
  ASSERT_NE(backFt, nullptr);
  // Filter 0 is Punct, whose class differs from the hub's default, so getting it back shows that
  // the class name was read and used.
  EXPECT_EQ(backFt->FulltextIndex(0)->TokenFilterHub()->GetFilter(0)->ClassType(),
            TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
  EXPECT_EQ(static_cast<TkrBitArrayTokenIndexDescriptor*>(
                backFt->FulltextIndex(0)->TokenIndices()->GetTokenIndex(0))
                ->GetForwardIndex()
                ->Name(),
            "Default$Words");

  // A change anywhere makes the two differ.
  split->SetSplitChar(u';');
  EXPECT_FALSE(back->IsEqual(d.get()));
}

TEST(FulltextDescriptors, LocationInMainIndexTokenKeysNeedsNewTargets) {
  auto d = Table();
  auto* key = static_cast<TkrMainIndexTokenKeyDescriptor*>(
      d->IndicesDescriptor()
          ->AddIndex("Tokens", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo())
          ->KeyDescriptor());
  key->SetTokenSizeLimit(10);
  key->SetLocale(1031);
  key->SetCompareFlags(5);
  // Writes the key alone for the given target version. The stream is read while the writer still
  // exists, so the buffer has to be flushed by hand.
  auto write = [&](int32_t target) {
    TkrMemoryStream stream;
    TkrWriter writer(stream);
    key->WriteToWriter(writer, target);
    writer.FlushBuffer();
    return std::string(static_cast<const char*>(stream.Memory()),
                       static_cast<size_t>(stream.Size()));
  };
  const std::string header = Bytes().Header(key->ID()).Ident("BKD").Int(1).Bool(false).str();
  // Without a location: version 1 for any target.
  EXPECT_EQ(write(20600), header + Bytes().Int(1).Int(10).Int(1031).Int(5).str());
  key->SetWithLocation(true);
  // An older target has no place for the location, so writing fails instead of dropping it: 20600
  // and 20699 are refused, and 20700 gets version 2 with the flag at the end.
  EXPECT_EQ(FailureOf([&] { write(20600); }).code, krErrIncompatibleVersion);
  EXPECT_EQ(FailureOf([&] { Save(*d, 20699); }).code, krErrIncompatibleVersion);
  EXPECT_EQ(write(20700), header + Bytes().Int(2).Int(10).Int(1031).Int(5).Bool(true).str());

  // Version 1 reads back without a location.
  TkrMemoryStream stream;
  // The same layout without the closing flag. The limit 12 differs from the 10 in the key, so a
  // read that did nothing would show.
  const std::string v1 = header + Bytes().Int(1).Int(12).Int(0).Int(0).str();
  stream.WriteBuffer(v1.data(), static_cast<int64_t>(v1.size()));
  stream.SetPosition(0);
  TkrReader reader(stream);
  // The key still has its location switched on, so reading version 1 must actively switch it off.
  TkrDictionaryItem::ReadChild(key, reader);
  EXPECT_FALSE(key->WithLocation());
  EXPECT_EQ(key->TokenSizeLimit(), 12);
}

// A dictionary that holds every full-text class.
rtl::Owned<TkrDataDictionary> RichFulltextTable() {
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("Main");
  TkrTokenExtractorHubDescriptor* extractors = index->TokenExtractorHub();
  static_cast<TkrFieldTokenExtractorDescriptor*>(extractors->Add("Title"))->SetFieldNumber(1);
  // A hub is an extractor itself and so can sit inside another hub, here with a field extractor of
  // its own.
  auto* nested = static_cast<TkrTokenExtractorHubDescriptor*>(
      extractors->Add("Nested", TkrTokenExtractorHubDescriptor::StaticClassInfo()));
  static_cast<TkrFieldTokenExtractorDescriptor*>(nested->Add("Body"))->SetFieldNumber(2);
  // These end up as filters 0 to 8: Space, Cat, the four mappings and folds of the loop, Map, Fold
  // and Sub. The copy added in EveryClassRoundTrips is therefore number 9.
  TkrTokenFilterHubDescriptor* filters = index->TokenFilterHub();
  static_cast<TkrBaseSeparatorTokenFilterDescriptor*>(filters->Add("Space"))->SetSplitDistance(3);
  filters->Add("Cat", TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
  // name + 3 skips the leading Tkr, which gives each filter a distinct name taken from its class.
  for (auto cls : {TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
                   TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
                   TkrPreComposeFoldStringTokenFilterDescriptor::StaticClassInfo(),
                   TkrDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo()})
    filters->Add(cls->name + 3, cls);
  static_cast<TkrCustomLocaleMappingTokenFilterDescriptor*>(
      filters->Add("Map", TkrCustomLocaleMappingTokenFilterDescriptor::StaticClassInfo()))
      ->SetFlags(0x300);
  static_cast<TkrCustomFoldStringTokenFilterDescriptor*>(
      filters->Add("Fold", TkrCustomFoldStringTokenFilterDescriptor::StaticClassInfo()))
      ->SetFlags(0x60);
  filters->Add("Sub", TkrTokenFilterHubDescriptor::StaticClassInfo());
  TkrTokenIndexHubDescriptor* tokenIndices = index->TokenIndices();
  tokenIndices->Add("Words");
  auto* main = static_cast<TkrMainIndexTokenIndexDescriptor*>(
      tokenIndices->Add("ByMain", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()));
  auto* mainKey = static_cast<TkrMainIndexTokenKeyDescriptor*>(
      d->IndicesDescriptor()
          ->AddIndex("Tokens", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo())
          ->KeyDescriptor());
  mainKey->SetWithLocation(true);
  main->SetMainIndex(3);
  TkrTokenIndicesDescriptor* tokens = ft->AddIndicesDescriptor();
  // The names must be exactly what IndexName gives for Words in the full-text index Main, or the
  // token index would not find them.
  tokens->AddIndex("Main$Words", 0, 0, "", TkrBitArrayTokenKeyDescriptor::StaticClassInfo());
  tokens->AddIndex("Main$Words$Reverse", 0, 0, "",
                   TkrBitArrayTokenKeyDescriptor::StaticClassInfo());
  // Fills in the storage handler, the BLOB and the key settings now, so that the dictionary
  // already has what the check on loading gives to a copy that is compared with it.
  d->CheckValid();
  return d;
}

TEST(FulltextDescriptors, EveryClassRoundTrips) {
  auto d = RichFulltextTable();
  const std::string bytes = Save(*d, krEngineVersion);
  auto back = NewDictionary();
  Load(*back, bytes);
  // The storage handler is not streamed: the check on loading brings it back.
  EXPECT_TRUE(back->IsEqual(d.get()));
  EXPECT_TRUE(d->IsEqual(back.get()));

  // Copies through Assign, also of an item into one at another position of its hub.
  auto copy = NewDictionary();
  copy->Assign(d.get());
  copy->CheckValid();
  EXPECT_TRUE(copy->IsEqual(d.get()));
  TkrTokenFilterHubDescriptor* filters =
      krFulltextDescriptorOf(copy.get())->FulltextIndex(0)->TokenFilterHub();
  TkrBaseTokenFilterDescriptor* space = filters->GetFilter(0);
  // Assign copies the split distance but must leave the target's own number at 9; taking over 0
  // from the source would break the numbering of the hub.
  filters->Add("Space2")->Assign(space);
  EXPECT_EQ(
      static_cast<TkrBaseSeparatorTokenFilterDescriptor*>(filters->GetFilter(9))->SplitDistance(),
      3);
  EXPECT_EQ(filters->GetFilter(9)->Number(), 9);
}

// Every cut and many single-byte changes: reading either succeeds or raises an engine error.
TEST(FulltextDescriptors, DamagedStreamsGiveOnlyEngineErrors) {
  auto rich = RichFulltextTable();
  const std::string bytes = Save(*rich, krEngineVersion);
  // An untouched dictionary for comparison: a failed load must leave its target equal to this,
  // with nothing half read in it.
  auto fresh = NewDictionary();
  auto attempt = [&](const std::string& damaged) {
    auto d = NewDictionary();
    try {
      Load(*d, damaged);
    } catch (const EkrBaseException&) {
      EXPECT_TRUE(d->IsEqual(fresh.get()));
    } catch (const std::exception& e) {
      // Another exception, such as one from the standard library, means that damaged input got
      // past the engine's own checks.
      ADD_FAILURE() << "not an engine error: " << e.what();
    }
  };
  for (size_t n = 0; n < bytes.size(); ++n) attempt(bytes.substr(0, n));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte is changed once, with the masks in turn: all bits, the lowest, the highest. A byte
    // of 5 would become 250, 4 or 133.
    static constexpr uint8_t kMasks[] = {0xFF, 0x01, 0x80};
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ kMasks[i % 3]);
    attempt(damaged);
  }
}

// Reads one stream into a fresh full-text descriptor of the test table.
dicttest::Failure ReadFulltext(const std::string& bytes) {
  // The table around the descriptor is the usual one, so the outcome depends on the bytes. A code
  // of 0 in the result means that reading succeeded.
  auto d = Table();
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  return FailureOf([&] {
    TkrMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TkrReader reader(stream);
    TkrDictionaryItem::ReadChild(ft, reader);
  });
}

TEST(FulltextDescriptors, ReaderRefusals) {
  auto numbered = [](Bytes& b, int32_t number) { b.Header(0).Int(1).Int(1).Int(1).Int(number); };
  // A full-text index with the given filter-hub body.
  auto stream = [&](int32_t version, const std::string& filterHub) {
    Bytes b;
    b.Header(0).Int(version).ListBegin();
    b.Str("TkrFulltextIndexDescriptor").Str("Default").Int(1);
    b.Header(0).Int(1).Int(1);
    numbered(b, 0);
    b.Int(1).Int(1);
    numbered(b, 0);
    b.Int(1).Int(1).Int(1).ListBegin().ListEnd();
    b.Int(1).ListBegin().ListEnd();
    // The filter hub sits between the empty extractor hub and the empty token index hub, in the
    // order the writer uses.
    b.Raw(filterHub);
    numbered(b, 0);
    b.Int(1);
    numbered(b, 0);
    b.Int(1).Int(1).Int(1).ListBegin().ListEnd();
    b.Int(1).ListBegin().ListEnd();
    b.ListEnd().Bool(false).Bool(false);
    return b.str();
  };
  // A hub with a single filter named A at place 0; number and splitChar let a test put in a value
  // that does not fit.
  auto filterHub = [&](std::string_view itemClass, int32_t number, int32_t splitChar) {
    Bytes b;
    numbered(b, 0);
    b.Int(1).Int(1).Int(1).ListBegin();
    b.Str("A").Str(itemClass);
    numbered(b, number);
    b.Int(1).Int(1).Int(1).Int(1).Int(1).Int(splitChar);
    b.ListEnd();
    return b.str();
  };
  const std::string good = filterHub("TkrWideCharSeparatorTokenFilterDescriptor", 0, 32);
  // The unchanged stream must load, or the refusals below would prove nothing.
  EXPECT_EQ(ReadFulltext(stream(1, good)).code, 0);

  EXPECT_EQ(ReadFulltext(stream(2, good)).code, krErrIncompatibleStream);
  EXPECT_EQ(
      ReadFulltext(stream(1, filterHub("TkrWideCharSeparatorTokenFilterDescriptor", 1, 32))).code,
      krErrIncompatibleStream);
  // 0x10000 is one above the largest 16-bit character, so it cannot be stored without loss.
  EXPECT_EQ(
      ReadFulltext(stream(1, filterHub("TkrWideCharSeparatorTokenFilterDescriptor", 0, 0x10000)))
          .code,
      krErrIncompatibleStream);
  // A class of another family is not found in this one.
  const auto foreign =
      ReadFulltext(stream(1, filterHub("TkrFieldTokenExtractorDescriptor", 0, 32)));
  EXPECT_EQ(foreign.code, krErrUnsupportedClass);
  EXPECT_EQ(foreign.message,
            "TokenFilterDescriptor class is not supported: TkrFieldTokenExtractorDescriptor");
  EXPECT_EQ(ReadFulltext(stream(1, filterHub("TkrBaseTokenFilterDescriptor", 0, 32))).code,
            krErrUnsupportedClass);
  // The token indices must be token indices.
  std::string mainIndices = stream(1, good);
  // Cuts off the last flag, one byte, and writes it again as true with a class name after it. The
  // class is refused before its body would be read, so no body is needed.
  mainIndices.resize(mainIndices.size() - 1);
  mainIndices += Bytes().Bool(true).Str("TkrMainIndicesDescriptor").str();
  EXPECT_EQ(ReadFulltext(mainIndices).message,
            "IndicesDescriptor class is not supported: TkrMainIndicesDescriptor");

  // Filter hubs nested deeper than any index needs.
  std::string deep;
  // Each round opens a hub, names the next hub as its one item and leaves the list open. After the
  // innermost, empty hub the last loop closes the 40 lists, so the nesting is complete and the
  // depth is what gets refused.
  for (int i = 0; i < 40; ++i) {
    Bytes b;
    numbered(b, 0);
    b.Int(1).Int(1).Int(1).ListBegin().Str("H").Str("TkrTokenFilterHubDescriptor");
    deep += b.str();
  }
  {
    Bytes b;
    numbered(b, 0);
    b.Int(1).Int(1).Int(1).ListBegin().ListEnd();
    deep += b.str();
  }
  for (int i = 0; i < 40; ++i) deep += Bytes().ListEnd().str();
  EXPECT_EQ(ReadFulltext(stream(1, deep)).code, krErrIncompatibleStream);
}

TEST(FulltextDescriptors, FindingTheDescriptorAndItsFamilies) {
  auto d = Table();
  EXPECT_EQ(krFulltextDescriptorOf(d.get()), nullptr);
  TkrFulltextDescriptor* ft = AddFulltext(*d);
  EXPECT_EQ(krFulltextDescriptorOf(d.get()), ft);

  auto other = Table();
  // A descriptor of this name but not of the full-text class: the lookup throws instead of
  // returning null, so it can be told from a missing one.
  other->CustomDescsDescriptor()->AddCustomDescriptor("FULLTEXT");
  EXPECT_THROW(krFulltextDescriptorOf(other.get()), rtl::EInvalidCast);

  // Each family finds only its own classes.
  const auto* filters = TkrBaseTokenFilterDescriptor::StaticClassInfo();
  EXPECT_NE(filters->FindDescriptorClass("TkrCustomFoldStringTokenFilterDescriptor"), nullptr);
  EXPECT_EQ(filters->FindDescriptorClass("TkrFieldTokenExtractorDescriptor"), nullptr);
  EXPECT_NE(TkrBaseKeyDescriptor::StaticClassInfo()->FindDescriptorClass(
                "TkrMainIndexTokenKeyDescriptor"),
            nullptr);
  EXPECT_NE(
      TkrBaseCustomDescriptor::StaticClassInfo()->FindDescriptorClass("TkrFulltextDescriptor"),
      nullptr);
  EXPECT_NE(
      TkrBaseIndicesDescriptor::StaticClassInfo()->FindDescriptorClass("TkrTokenIndicesDescriptor"),
      nullptr);

  // Mapping and fold flags.
  TkrTokenFilterHubDescriptor* hub = ft->AddFulltextIndex("")->TokenFilterHub();
  struct Case {
    const TkrBaseTokenFilterDescriptor::MetaClass* cls;
    uint32_t flags;
  };
  const Case cases[] = {
      {TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(), 256},
      {TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(), 512},
      {TkrPreComposeFoldStringTokenFilterDescriptor::StaticClassInfo(), 32},
      {TkrDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo(), 64},
  };
  for (const Case& c : cases) {
    TkrBaseTokenFilterDescriptor* f = hub->Add(c.cls->name + 3, c.cls);
    // Each class in the list is either a locale mapping or a fold, so one of the two casts gives a
    // pointer. A new entry must be one of these kinds too, since the check below uses fold
    // whenever map is null.
    const auto* map = dynamic_cast<TkrBaseLocaleMappingTokenFilterDescriptor*>(f);
    const auto* fold = dynamic_cast<TkrBaseFoldStringTokenFilterDescriptor*>(f);
    EXPECT_EQ(map ? map->MapFlags() : fold->FoldFlags(), c.flags) << c.cls->name;
  }
  // The category separator's default set: the separators, punctuation and spaces.
  const TkrCharacterCategories categories =
      TkrCategorySeparatorTokenFilterDescriptor::DefaultSplitCategories();
  EXPECT_TRUE(categories.Contains(TkrCharacterCategory::ccPunctuationFinalQuote));
  // The dash is punctuation too but not in the default set, so a hyphenated word is not split
  // there.
  EXPECT_FALSE(categories.Contains(TkrCharacterCategory::ccPunctuationDash));
  EXPECT_FALSE(categories.Contains(TkrCharacterCategory::ccLetterLowercase));
}

}  // namespace
