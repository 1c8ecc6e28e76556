// The full-text cursor engines as a table cursor drives them: a table whose dictionary has
// a full-text index (five field extractors, a separator and a lower-case filter, a bit-array
// token index with per-field, all-fields and segment-summary entries and a reverse index,
// and a token index in a main index), written through a real table cursor. After inserts,
// batch inserts, modifies and deletes the stored entries must equal those computed here
// from the records alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/server/krseFulltextEngineCursor.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerTable.h"
#include "engine/storage/krseFulltextEngineTable.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

// Fields of a document.
constexpr int32_t kDocId = 0;  // Int32, unique index "ByID"
// Upper 13 bits of a location select the segment and the lower 19 bits the bit within it;
// ExpectedBits does that split.
constexpr int32_t kLoc = 1;    // Word32, the location ("ByLoc", equal keys only when null)
constexpr int32_t kTitle = 2;  // ShortString 40
constexpr int32_t kBody = 3;   // BlobMemo
constexpr int32_t kNote = 4;   // WideString 30
constexpr int32_t kNum = 5;    // Int32: no text
constexpr int32_t kCat = 6;    // NullString 20
constexpr int32_t kWide = 7;   // BlobWideMemo
// The extractors in hub order, and so the token fields.
constexpr int32_t kExtracted[] = {kTitle, kBody, kNote, kNum, kCat, kWide};

// One layout of the test table. DocumentsDictionary builds the table from it, while the model and
// the key decoders read the same values, so a switch added here has to be followed on both sides.
struct TSetup {
  // Counted in UTF-16 units. It goes into the bit-array index and the main-index key alike, and
  // DecodeBitKey and StoredMain work out their byte offsets from it.
  int32_t tokenSizeLimit = 8;
  bool perField = true;
  bool perLocation = true;
  bool perSegment = true;
  bool reverse = true;
  bool mainIndex = true;
  // The main-index token index reads through an upper-case filter of its own.
  bool mainUpper = false;
  // The Cat extractor splits at commas with a filter of its own.
  bool catCommas = false;
  int32_t splitDistance = 1;
  uint16_t titleCodePage = 0;
  // The separator filter (wide character: a blank) and the filter after it.
  TkrBaseTokenFilterDescriptorClass splitFilter =
      TkrWideCharSeparatorTokenFilterDescriptor::StaticClassInfo();
  // The model in Words knows just blanks and lower case, so a test that changes this filter or the
  // one before it has to compare with listed tokens, not with ExpectedBits or ExpectedMain.
  TkrBaseTokenFilterDescriptorClass caseFilter =
      TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo();
};

// Builds the dictionary bottom up: fields, main indices, then the full-text index, which refers to
// fields and main indices by number. The fields are added in the order of the constants kDocId to
// kWide, which must stay equal to their positions.
rtl::Owned<TkrServerDataDict> DocumentsDictionary(const TSetup& setup) {
  auto d = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Loc", "", krtWord32, 0, 0, false);
  TkrFieldDescriptor* title = fields->AddField("Title", "", krtShortString, 40, 0, false);
  fields->AddField("Body", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Note", "", krtWideString, 30, 0, false);
  fields->AddField("Num", "", krtInt32, 0, 0, false);
  fields->AddField("Cat", "", krtNullString, 20, 0, false);
  fields->AddField("Wide", "", krtBlobWideMemo, 0, 0, false);
  // With 0 the field gets no locale descriptor, and its bytes are then expected to be widened one
  // to one.
  if (setup.titleCodePage) title->AddLocaleDescriptor()->SetCodePageOverride(setup.titleCodePage);
  d->AddRecordDescriptor();
  d->AddBlobDescriptor();
  TkrMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kDocId);
  TkrIndexDescriptor* byLoc = indices->AddIndex("ByLoc", 0, 1, "");
  static_cast<TkrCompKeyDescriptor*>(byLoc->KeyDescriptor())->AddKeyField(kLoc);
  // Stays null without a main index; the token index that feeds it is then left out further down
  // as well.
  TkrIndexDescriptor* tokens = nullptr;
  if (setup.mainIndex) {
    tokens =
        indices->AddIndex("Tokens", 0, 2, "", TkrMainIndexTokenKeyDescriptor::StaticClassInfo());
    auto* key = static_cast<TkrMainIndexTokenKeyDescriptor*>(tokens->KeyDescriptor());
    key->SetTokenSizeLimit(setup.tokenSizeLimit);
    // Adds the four location bytes that StoredMain reads from the end of the key.
    key->SetWithLocation(true);
  }

  auto* ft = static_cast<TkrFulltextDescriptor*>(d->CustomDescsDescriptor()->AddCustomDescriptor(
      krFulltextDescriptorName, TkrFulltextDescriptor::StaticClassInfo()));
  // The number of "ByLoc" ties the full-text index to the location field, so this index has to
  // exist before.
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, byLoc->Number());
  const char* names[] = {"Title", "Body", "Note", "Num", "Cat", "Wide"};
  // The position in this loop, not the field number, becomes the token's field in the stored keys:
  // Title is 0, Body 1, Note 2, Num 3, Cat 4 and Wide 5.
  for (size_t i = 0; i < std::size(kExtracted); ++i)
    static_cast<TkrFieldTokenExtractorDescriptor*>(index->TokenExtractorHub()->Add(names[i]))
        ->SetFieldNumber(kExtracted[i]);
  // Extractor 4 is Cat by its position in kExtracted. Its filter sits on the extractor alone, so
  // commas in the other fields do not split.
  if (setup.catCommas)
    static_cast<TkrWideCharSeparatorTokenFilterDescriptor*>(
        index->TokenExtractorHub()->GetExtractor(4)->TokenFilterHub()->Add("Commas"))
        ->SetSplitChar(u',');
  // The order of the two filters is the order in which they are added: the text is split first,
  // and the case filter then sees single words.
  static_cast<TkrBaseSeparatorTokenFilterDescriptor*>(
      index->TokenFilterHub()->Add("Split", setup.splitFilter))
      ->SetSplitDistance(setup.splitDistance);
  index->TokenFilterHub()->Add("Case", setup.caseFilter);
  auto* words = static_cast<TkrBitArrayTokenIndexDescriptor*>(index->TokenIndices()->Add("Words"));
  words->SetTokenSizeLimit(setup.tokenSizeLimit);
  words->SetIndexPerField(setup.perField);
  words->SetIndexPerLocation(setup.perLocation);
  words->SetIndexPerSegment(setup.perSegment);
  TkrTokenIndicesDescriptor* tokenIndices = ft->AddIndicesDescriptor();
  const auto keyClass = TkrBitArrayTokenKeyDescriptor::StaticClassInfo();
  // TokenIndex finds the bit-array indices by these exact names, so StoredBits depends on them.
  tokenIndices->AddIndex("Default$Words", 0, 0, "", keyClass);
  if (setup.reverse) tokenIndices->AddIndex("Default$Words$Reverse", 0, 0, "", keyClass);
  if (tokens) {
    auto* main = static_cast<TkrMainIndexTokenIndexDescriptor*>(
        index->TokenIndices()->Add("Main", TkrMainIndexTokenIndexDescriptor::StaticClassInfo()));
    // The token index is linked to its main index by number; its own filter, if there is one,
    // changes the text for this index and leaves the bit arrays alone.
    main->SetMainIndex(tokens->Number());
    if (setup.mainUpper)
      main->TokenFilterHub()->Add(
          "Upper", TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
  }
  d->CheckValid();
  return d;
}

// A document as the tests write it.
struct TDoc {
  // Empty texts and a num of 0 are not written by Image and count as null. A document with hasLoc
  // and no given loc sits at location 0, which is a real place: segment 0, bit 0.
  int32_t id = 0;
  bool hasLoc = true;
  uint32_t loc = 0;
  std::string title{};
  std::string body{};
  std::u16string note{};
  int32_t num = 0;
  std::string cat{};
  std::u16string wide{};
};

// The stored bytes of the two BLOB fields: the memo as it is, the wide memo as UTF-16LE.
std::string BlobBytes(const TDoc& doc, int32_t field) {
  // A field other than kBody is taken to be the wide memo.
  if (field == kBody) return doc.body;
  std::string bytes;
  for (const char16_t c : doc.wide) {
    // Low byte first: U+0416 gives the bytes 16 04.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}
// The order fixes the meaning of the two-element BLOB arrays: element 0 is the body, element 1 the
// wide memo. NewBlobs, Image and Modify rely on it.
constexpr int32_t kBlobFields[] = {kBody, kWide};

// (segment, token, field) -> bits.
using TBitKey = std::tuple<uint16_t, std::u16string, int16_t>;
using TBitIndex = std::map<TBitKey, std::set<uint32_t>>;
// (token, location, ID)
using TMainEntries = std::multiset<std::tuple<std::u16string, uint32_t, int32_t>>;

// The step through uint8_t keeps a byte above 7F from being sign-extended: C0 becomes U+00C0, not
// U+FFC0.
std::u16string Widen(const std::string& s) {
  std::u16string w;
  for (const char c : s) w.push_back(static_cast<uint8_t>(c));
  return w;
}

// The tokens of one text as the pipeline must give them: split at blanks, lower case,
// cut to the limit (the test texts are ASCII).
std::set<std::u16string> Words(const std::u16string& text, int32_t limit) {
  // A set, because a word repeated in one text sets the same bit and makes no second entry.
  std::set<std::u16string> words;
  std::u16string word;
  auto flush = [&] {
    // Leading, doubled and trailing blanks reach this point with no letters collected and must not
    // give an empty token.
    if (word.empty()) return;
    for (char16_t& c : word)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    // The cut comes last, so two long words can fall together: with a limit of 8, "overthelazydog"
    // and "overthelazycat" both become "overthel".
    words.insert(word.substr(0, static_cast<size_t>(limit)));
    word.clear();
  };
  for (const char16_t c : text) {
    if (c == u' ')
      flush();
    else
      word.push_back(c);
  }
  // The last word has no blank behind it and would be lost without this call.
  flush();
  return words;
}

// The words of each extractor of a document.
std::vector<std::set<std::u16string>> DocWords(const TDoc& doc, int32_t limit) {
  // One set per extractor, in the order of kExtracted. The empty set in fourth place stands for
  // Num, which gives no text; leaving it out would shift the field numbers of Cat and Wide.
  return {Words(Widen(doc.title), limit), Words(Widen(doc.body), limit), Words(doc.note, limit), {},
          Words(Widen(doc.cat), limit),   Words(doc.wide, limit)};
}

// Computes the bit arrays from the documents alone: each word of a record with a location sets
// that location's bit under its segment, and the summaries are derived from the result afterwards.
TBitIndex ExpectedBits(const std::map<int32_t, TDoc>& docs, const TSetup& setup) {
  TBitIndex bits;
  for (const auto& [id, doc] : docs) {
    if (!doc.hasLoc) continue;
    // Location 524297 is 524288 + 9, so segment 1 and bit 9; 1048575 is the last bit, 524287, of
    // the same segment. The largest segment is 8191, so no real one meets the 0xFFFF of the
    // summaries.
    const auto segment = static_cast<uint16_t>(doc.loc >> 19);
    const uint32_t bit = doc.loc & 0x7FFFF;
    const auto perField = DocWords(doc, setup.tokenSizeLimit);
    for (size_t f = 0; f < perField.size(); ++f)
      for (const std::u16string& w : perField[f]) {
        if (setup.perField) bits[{segment, w, static_cast<int16_t>(f)}].insert(bit);
        // Field -1 marks the entry over all fields. Without per-field entries the key holds no
        // field, and DecodeBitKey answers 0 for it, so the model uses 0 too.
        if (setup.perLocation) bits[{segment, w, setup.perField ? -1 : 0}].insert(bit);
      }
  }
  if (setup.perSegment) {
    // Collected in a map of its own: 0xFFFF sorts behind the real segments, so summaries put
    // straight into bits would be reached by this same loop and be summarised again.
    TBitIndex summary;
    for (const auto& [key, set] : bits)
      summary[{0xFFFF, std::get<1>(key), std::get<2>(key)}].insert(std::get<0>(key));
    bits.insert(summary.begin(), summary.end());
  }
  return bits;
}

// The main index holds one entry per record and distinct word, whatever the number of fields the
// word occurs in, so the words of the fields are merged first. The multiset would show an entry
// stored twice.
TMainEntries ExpectedMain(const std::map<int32_t, TDoc>& docs, const TSetup& setup) {
  TMainEntries entries;
  for (const auto& [id, doc] : docs) {
    std::set<std::u16string> all;
    for (const auto& words : DocWords(doc, setup.tokenSizeLimit))
      all.insert(words.begin(), words.end());
    // A copy of each word, since the elements of a set cannot be changed in place.
    for (std::u16string w : all) {
      if (setup.mainUpper)
        for (char16_t& c : w)
          if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      // Unlike the bit arrays, this index also takes records without a location, with 0 in its
      // place; the ID tells such entries apart.
      entries.insert({w, doc.hasLoc ? doc.loc : 0, id});
    }
  }
  return entries;
}

class FulltextCursorTest : public CursorTest {
 protected:
  // A new table of the layout (each call its own), with its cursor on "ByID".
  void Build(const TSetup& s) {
    // The setup is taken over before anything else, because the dictionary and later the key
    // decoders read it.
    setup = s;
    docs.clear();
    // The cursor of the previous call is closed here. A test that wants to keep it open sets the
    // member to null first and frees it itself.
    if (cursor) cursor->Free();
    cursor = nullptr;
    // The counter gives each call a new name, so a test can build several tables in one database.
    tableName = "Docs" + std::to_string(++tables);
    rtl::Owned<TkrServerDataDict> dictionary = DocumentsDictionary(setup);
    ASSERT_EQ(db->TableCreate(false, tableName, "", dictionary.get(), 0, false), 0)
        << LastErrorText();
    TkrAbstractCursor* made = nullptr;
    ASSERT_EQ(db->TableOpen(made, tableName, "", 2, 1, 0, false), 0) << LastErrorText();
    cursor = static_cast<TkrServerTableCursor*>(made);
    // Current looks documents up by ID through the active index, so Modify and Delete depend on
    // this switch.
    ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0) << LastErrorText();
    table = cursor->Table();
    fulltext = dynamic_cast<TkrFulltextTableEngine*>(table->FulltextEngine.get());
    ASSERT_NE(fulltext, nullptr);
  }

  // blobs: the BLOB numbers of kBody and kWide (0: null).
  std::vector<uint8_t> Image(const TDoc& doc, std::array<int64_t, 2> blobs) {
    // Builds a record image for both inserts and modifies. Fields the document leaves empty are
    // not set and stay as NewRecord made them, which the tests count as null.
    std::vector<uint8_t> record = NewRecord(cursor);
    const TkrFieldsDescriptor& fields = Fields(cursor);
    fields.SetFieldData(kDocId, record.data(), &doc.id);
    if (doc.hasLoc) fields.SetFieldData(kLoc, record.data(), &doc.loc);
    if (!doc.title.empty()) {
      // A short string is stored with its length in the first byte: 1 + 40 bytes. The title must
      // not be longer than 40 characters.
      uint8_t text[41] = {static_cast<uint8_t>(doc.title.size())};
      std::memcpy(text + 1, doc.title.data(), doc.title.size());
      fields.SetFieldData(kTitle, record.data(), text);
    }
    for (size_t i = 0; i < blobs.size(); ++i)
      if (blobs[i] != 0) fields.SetFieldData(kBlobFields[i], record.data(), &blobs[i]);
    if (!doc.note.empty()) {
      // Room for 30 units and a closing zero, 2 * 31 = 62 bytes; the zero fill supplies the
      // terminator. PutU16 writes the units at two-byte steps.
      std::vector<uint8_t> wide(62, 0);
      for (size_t i = 0; i < doc.note.size(); ++i) rtl::PutU16(wide.data() + 2 * i, doc.note[i]);
      fields.SetFieldData(kNote, record.data(), wide.data());
    }
    if (doc.num != 0) fields.SetFieldData(kNum, record.data(), &doc.num);
    if (!doc.cat.empty()) {
      // 20 characters and the closing zero that the initialiser has put there.
      char text[21] = {};
      std::memcpy(text, doc.cat.data(), doc.cat.size());
      fields.SetFieldData(kCat, record.data(), text);
    }
    return record;
  }
  int64_t NewBlob(int32_t field, const std::string& bytes) {
    // An empty text is a null field, so no BLOB is created and 0 is answered, which Image skips.
    if (bytes.empty()) return 0;
    int64_t blobNr = 0;
    EXPECT_EQ(cursor->BlobCreate(field, blobNr), 0) << LastErrorText();
    EXPECT_EQ(
        cursor->BlobWrite(field, 0, blobNr, static_cast<uint32_t>(bytes.size()), bytes.data()), 0)
        << LastErrorText();
    return blobNr;
  }
  std::array<int64_t, 2> NewBlobs(const TDoc& doc) {
    // The elements of a braced list are evaluated from left to right, so the body's BLOB is made
    // before the wide memo's.
    return {NewBlob(kBody, BlobBytes(doc, kBody)), NewBlob(kWide, BlobBytes(doc, kWide))};
  }

  // The BLOBs come first because the record carries their numbers. The model takes the document
  // only when the insert succeeds, so after a refused write docs still describes what the table
  // should hold.
  int32_t Insert(const TDoc& doc) {
    std::vector<uint8_t> record = Image(doc, NewBlobs(doc));
    const int32_t rc = cursor->RecordInsert(0, record.data());
    if (rc == 0) docs[doc.id] = doc;
    return rc;
  }
  // Positions on the document and reads its record.
  std::vector<uint8_t> Current(int32_t id) {
    // Only the ID is filled in, as the search key for "ByID". The call also moves the cursor,
    // which is why Modify and Delete go through it before they write.
    std::vector<uint8_t> key = NewRecord(cursor);
    Fields(cursor).SetFieldData(kDocId, key.data(), &id);
    std::vector<uint8_t> record = NewRecord(cursor);
    EXPECT_EQ(cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true), 0)
        << "ID " << id << ": " << LastErrorText();
    return record;
  }
  // A changed BLOB is rewritten in place (the record keeps its BLOB) or replaced by a new
  // one.
  int32_t Modify(const TDoc& doc, bool blobsInPlace) {
    // Brings the cursor to the record and yields the BLOB numbers it holds now; both are needed
    // below.
    std::vector<uint8_t> stored = Current(doc.id);
    std::array<int64_t, 2> blobs{};
    for (size_t i = 0; i < blobs.size(); ++i) {
      const int32_t field = kBlobFields[i];
      int64_t& blobNr = blobs[i];
      bool isNull = false;
      Fields(cursor).GetFieldData(field, stored.data(), isNull, &blobNr);
      // A null field is brought to the number 0 that the rest of the function and Image use for no
      // BLOB.
      if (isNull) blobNr = 0;
      const std::string bytes = BlobBytes(doc, field);
      // Compares with the model's old document, so docs may change only at the end. An unchanged
      // BLOB keeps its number and is not written at all.
      if (BlobBytes(docs[doc.id], field) == bytes) continue;
      // A rewrite in place needs an old BLOB and a new text. From null there is nothing to
      // rewrite, and an emptied text has to turn the field to null, so both take the other branch.
      if (blobsInPlace && blobNr != 0 && !bytes.empty()) {
        // Cut to nothing first, because writing a shorter text from position 0 would leave the
        // tail of the longer one.
        EXPECT_EQ(cursor->BlobTruncate(field, 0, blobNr), 0) << LastErrorText();
        EXPECT_EQ(
            cursor->BlobWrite(field, 0, blobNr, static_cast<uint32_t>(bytes.size()), bytes.data()),
            0)
            << LastErrorText();
      } else {
        // As a client replaces a BLOB: the old one is deleted, a new one made.
        if (blobNr != 0) {
          EXPECT_EQ(cursor->BlobDelete(field, blobNr), 0) << LastErrorText();
        }
        // For an empty text this is 0, and the new record image then has a null field.
        blobNr = NewBlob(field, bytes);
      }
    }
    std::vector<uint8_t> record = Image(doc, blobs);
    const int32_t rc = cursor->RecordModify(record.data(), true);
    if (rc == 0) docs[doc.id] = doc;
    return rc;
  }
  int32_t Delete(int32_t id) {
    // The record read is not needed; the call is there to place the cursor on what RecordDelete
    // removes.
    Current(id);
    const int32_t rc = cursor->RecordDelete(nullptr);
    if (rc == 0) docs.erase(id);
    return rc;
  }

  // ---- What the indices hold ----

  TkrBaseIndexEngine* TokenIndex(const std::string& name) const {
    // Searches by name and answers null when the layout has no such index, so callers ask for
    // "Default$Words$Reverse" only if the setup has it.
    TkrBaseIndicesEngine* indices = fulltext->TokenIndicesEngine();
    for (int32_t i = 0; i < indices->NumberOfIndices(); ++i)
      if (indices->IndexEngine(i)->IndexName == name) return indices->IndexEngine(i);
    return nullptr;
  }
  template <class F>
  static void Walk(TkrBaseIndexEngine* index, F&& f) {
    // Visits the entries in key order and hands f the raw key with its reference. SetToBegin
    // places the path ahead of the first key, so MoveNext comes before each read and an empty
    // index calls f not once. The callbacks decode the key at once and keep no pointer to it.
    rtl::Owned<TkrBaseIndexPath> path(index->CreateIndexPath());
    path->SetToBegin();
    while (index->MoveNext(nullptr, path.get(), nullptr))
      f(static_cast<const uint8_t*>(path->Key), path->RefNr);
  }
  // Key layout: segment in bytes 0 and 1, number of units in 2 and 3, then the token in a fixed
  // area of limit units, then the field if the layout has one. With a limit of 8 the field is at 4
  // + 16 = 20, however short the token is.
  TBitKey DecodeBitKey(const uint8_t* key, bool reverse) const {
    const int32_t limit = setup.tokenSizeLimit;
    std::u16string token;
    for (uint16_t i = 0; i < rtl::GetU16(key + 2); ++i)
      token.push_back(static_cast<char16_t>(rtl::GetU16(key + 4 + 2 * i)));
    // The reverse index stores the token backwards; turning it round makes its keys comparable
    // with those of the forward index.
    if (reverse) std::reverse(token.begin(), token.end());
    const auto field = setup.perField ? static_cast<int16_t>(rtl::GetU16(key + 4 + 2 * limit))
                                      : static_cast<int16_t>(0);
    return {rtl::GetU16(key), token, field};
  }
  // Reads a bit array: four bytes with the count of set bits, then the bits, lowest first in each
  // byte. Bit 3 of byte 5 is (5 - 4) * 8 + 3 = 11.
  std::set<uint32_t> Bits(TkrBlobNr blobNr) const {
    std::set<uint32_t> bits;
    TkrBaseBlobEngine* blobs = fulltext->BlobEngine();
    uint32_t length = 0;
    EXPECT_EQ(blobs->BlobGetLength(nullptr, length, blobNr, {}), 0);
    rtl::TMemoryStream stream;
    EXPECT_EQ(blobs->BlobRead(nullptr, 0, blobNr, length, {}, stream), 0);
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    // Too short to hold the count. The value answered is above any bit a location or segment can
    // have, so the comparison with the model fails.
    if (stream.Size() < 4) return {0xFFFFFFFF};
    for (int64_t i = 4; i < stream.Size(); ++i)
      for (int b = 0; b < 8; ++b)
        if (bytes[i] & (1 << b)) bits.insert(static_cast<uint32_t>((i - 4) * 8 + b));
    // The stored count is kept apart from the bits, so it is checked for each array that is read.
    EXPECT_EQ(rtl::GetU32(bytes), bits.size()) << "count of BLOB " << blobNr;
    return bits;
  }
  // The bit arrays through the forward index; the reverse index must hold the same keys
  // with the same BLOBs.
  TBitIndex StoredBits(std::map<TBitKey, TkrBlobNr>* blobsOut = nullptr) const {
    // Collects the keys with their BLOB numbers first and reads the arrays afterwards, so that the
    // two indices can be compared by BLOB number without reading an array twice.
    TBitIndex bits;
    std::map<TBitKey, TkrBlobNr> blobs;
    Walk(TokenIndex("Default$Words"), [&](const uint8_t* key, int64_t ref) {
      blobs[DecodeBitKey(key, false)] = static_cast<TkrBlobNr>(ref);
    });
    for (const auto& [key, blobNr] : blobs) bits[key] = Bits(blobNr);
    if (setup.reverse) {
      std::map<TBitKey, TkrBlobNr> reverse;
      Walk(TokenIndex("Default$Words$Reverse"), [&](const uint8_t* key, int64_t ref) {
        reverse[DecodeBitKey(key, true)] = static_cast<TkrBlobNr>(ref);
      });
      EXPECT_EQ(reverse, blobs);
    }
    // For tests that need the number of one bit array, or check that a write kept the same ones.
    if (blobsOut) *blobsOut = blobs;
    return bits;
  }
  TMainEntries StoredMain() const {
    TMainEntries entries;
    TkrBaseIndexEngine* tokens = nullptr;
    for (int32_t i = 0; i < table->IndicesEngine->NumberOfIndices(); ++i)
      if (table->IndicesEngine->IndexEngine(i)->IndexName == "Tokens")
        tokens = table->IndicesEngine->IndexEngine(i);
    // Key layout: two bytes for the number of units, the token area, four bytes of location. With
    // a limit of 8 that makes 22 bytes, with the location at 18.
    const int32_t keyLength = 2 * setup.tokenSizeLimit + 2 + 4;
    std::vector<uint8_t> record = NewRecord(cursor);
    Walk(tokens, [&](const uint8_t* key, int64_t ref) {
      std::u16string token;
      for (uint16_t i = 0; i < rtl::GetU16(key); ++i)
        token.push_back(static_cast<char16_t>(rtl::GetU16(key + 2 + 2 * i)));
      // The reference of an entry leads to its record. Reading the ID there shows that the entry
      // belongs to the right document, not merely that the word is present.
      table->RecordEngine->RecordGet(nullptr, record.data(), static_cast<TkrRefNr>(ref));
      int32_t id = 0;
      bool isNull = false;
      Fields(cursor).GetFieldData(kDocId, record.data(), isNull, &id);
      entries.insert({token, rtl::GetU32(key + keyLength - 4), id});
    });
    return entries;
  }
  void ExpectIndicesMatch(const std::string& when) {
    EXPECT_EQ(StoredBits(), ExpectedBits(docs, setup)) << when;
    // Without a main index there is no "Tokens" index for StoredMain to walk.
    if (setup.mainIndex) {
      EXPECT_EQ(StoredMain(), ExpectedMain(docs, setup)) << when;
    }
  }

  // The tokens the pipeline gives for a document (the new-record side of the tree).
  std::vector<std::tuple<std::u16string, int32_t, int32_t>> Tokens(const TDoc& doc) {
    // Runs the extractors and filters of the cursor by hand, without inserting a record, and
    // answers text, distance and field of each token.
    auto* engine = dynamic_cast<TkrFulltextCursorEngine*>(cursor->FulltextEngine());
    EXPECT_NE(engine, nullptr);
    TkrFulltextIndexCursorEngine* index = engine->IndexEngine(0);
    std::vector<uint8_t> record = Image(doc, NewBlobs(doc));
    // The record must be set before the Reset below, since the filters draw their text from these
    // extractors.
    index->NewExtractors()->SetRecord(record.data(), false, 0);
    std::vector<std::tuple<std::u16string, int32_t, int32_t>> tokens;
    TkrBaseTokenSourceCursorEngine* source = index->NewFilters();
    source->Reset();
    TkrTokenRef token;
    // The end of the text is an empty token reference.
    for (source->NextToken(token); token; source->NextToken(token))
      tokens.emplace_back(std::u16string(token->GetText().begin(), token->GetText().end()),
                          token->GetDistance(), token->GetField());
    // The extractors were given a pointer into the local record, so it is taken back before that
    // buffer goes away.
    index->NewExtractors()->SetRecord(nullptr, false, 0);
    return tokens;
  }

  TSetup setup;
  std::string tableName;
  int tables = 0;
  TkrServerTableCursor* cursor = nullptr;
  TkrServerBaseTable* table = nullptr;
  TkrFulltextTableEngine* fulltext = nullptr;
  // What the current table should hold, by ID. Insert, Modify and Delete keep it in step, and the
  // expected entries are computed from it.
  std::map<int32_t, TDoc> docs;
};

// ---- The indices against the brute-force model -----------------------------------------

class FulltextBruteForceTest : public FulltextCursorTest,
                               public ::testing::WithParamInterface<TSetup> {};

// Runs random inserts, modifies and deletes on the table and on docs side by side and compares the
// stored entries with the model at intervals, for each layout of the suite.
TEST_P(FulltextBruteForceTest, IndicesEqualTheTokensOfTheRecordsAfterEveryWrite) {
  Build(GetParam());
  // A fixed seed, and plain remainders in place of a library distribution, whose results may
  // differ between standard libraries: a failing step can be repeated.
  std::mt19937 random(20261212);
  // Chosen for words that fall together: letter case that the filter removes, and two long words
  // that are equal when cut to 5 or 8 units but differ at a limit of 20.
  const std::vector<std::string> vocabulary = {"red",
                                               "fox",
                                               "Red",
                                               "FOX",
                                               "quick",
                                               "brown",
                                               "jumps",
                                               "dog",
                                               "a",
                                               "overthelazydog",
                                               "overthelazycat",
                                               "Over",
                                               "x"};
  // Locations in several segments, next to segment edges.
  const std::vector<uint32_t> places = {0,      1,       7,       524287,  524288,
                                        524289, 1048575, 1048576, 3000000, 0xFFFFFFFF};
  // A number from 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto text = [&](size_t maxWords) {
    std::string t;
    const size_t n = pick(maxWords + 1);
    for (size_t i = 0; i < n; ++i) {
      if (pick(3) == 0) t += " ";  // leading or doubled blanks
      t += vocabulary[pick(vocabulary.size())];
      if (i + 1 < n) t += " ";
    }
    // At most 40 characters, the size of the title field. The cut may split a word, which does no
    // harm because the model works from the same cut text.
    return t.substr(0, 40);
  };
  // The locations in use, since "ByLoc" takes equal keys only when they are null.
  std::set<uint32_t> usedPlaces;
  // About one document in six gets no location. The others draw until a free place turns up; half
  // of the draws come from the short list of edges, the other half from two million values, so the
  // loop ends even when the list is used up.
  auto place = [&](TDoc& doc) {
    doc.hasLoc = pick(6) != 0;
    if (!doc.hasLoc) return;
    for (;;) {
      const uint32_t p =
          pick(2) ? places[pick(places.size())] : static_cast<uint32_t>(random() % 2000000);
      if (usedPlaces.insert(p).second) {
        doc.loc = p;
        return;
      }
    }
  };
  auto release = [&](const TDoc& doc) {
    if (doc.hasLoc) usedPlaces.erase(doc.loc);
  };
  auto fill = [&](TDoc& doc) {
    // The texts are cut to the size of the field they go to, so what the model sees is exactly
    // what is stored.
    doc.title = text(4);
    doc.body = text(8);
    doc.note = Widen(text(3).substr(0, 30));
    doc.num = static_cast<int32_t>(pick(100));
    doc.cat = text(2).substr(0, 20);
    doc.wide = pick(3) ? Widen(text(5)) : u"";
  };

  int32_t nextId = 1;
  for (int i = 0; i < 30; ++i) {
    TDoc doc;
    doc.id = nextId++;
    place(doc);
    fill(doc);
    ASSERT_EQ(Insert(doc), 0) << LastErrorText();
  }
  ExpectIndicesMatch("after the inserts");

  // A batch insert, BLOBs included.
  {
    TkrMemoryStream stream;
    std::vector<TDoc> added;
    for (int i = 0; i < 10; ++i) {
      TDoc doc;
      doc.id = nextId++;
      place(doc);
      fill(doc);
      // The image has no BLOB numbers, because the BLOBs do not exist yet; their bytes travel
      // beside the record in the stream.
      std::vector<uint8_t> image = Image(doc, {});
      std::vector<TkrBatchAppendBlob> blobs;
      // Named variables, because the entries of blobs point into these strings until the record is
      // appended.
      const std::string body = BlobBytes(doc, kBody);
      const std::string wide = BlobBytes(doc, kWide);
      if (!body.empty()) blobs.push_back({kBody, body.data(), body.size()});
      if (!wide.empty()) blobs.push_back({kWide, wide.data(), wide.size()});
      krBatchAppendEntry(stream, Fields(cursor), image.data(), blobs);
      added.push_back(doc);
    }
    ASSERT_EQ(cursor->RecordInsertBatch(stream), 0) << LastErrorText();
    // The batch is one call, so the model takes its ten documents together, after it has
    // succeeded.
    for (const TDoc& doc : added) docs[doc.id] = doc;
  }
  ExpectIndicesMatch("after the batch insert");

  for (int step = 1; step <= 90; ++step) {
    auto it = docs.begin();
    std::advance(it, pick(docs.size()));
    // A copy: Modify compares the new texts with the old document, which must still be unchanged
    // in docs.
    TDoc doc = it->second;
    switch (pick(6)) {
      case 0:  // the text changes
        fill(doc);
        ASSERT_EQ(Modify(doc, pick(2) == 0), 0) << LastErrorText();
        break;
      case 1:  // one field's words change, or only their case
        doc.title = pick(2) ? text(4) : std::string(doc.title.rbegin(), doc.title.rend());
        // Upper case leaves the words of this field the same after the filters, while the title
        // beside it may change.
        std::transform(doc.cat.begin(), doc.cat.end(), doc.cat.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
        ASSERT_EQ(Modify(doc, true), 0) << LastErrorText();
        break;
      case 2:  // the location moves (maybe to null), the text stays
        // The old place is given back before a new one is drawn, so it can also be drawn again.
        release(doc);
        place(doc);
        ASSERT_EQ(Modify(doc, true), 0) << LastErrorText();
        break;
      case 3:  // nothing changes
        ASSERT_EQ(Modify(doc, true), 0) << LastErrorText();
        break;
      case 4:
        release(doc);
        ASSERT_EQ(Delete(doc.id), 0) << LastErrorText();
        break;
      default: {
        TDoc added;
        added.id = nextId++;
        place(added);
        fill(added);
        ASSERT_EQ(Insert(added), 0) << LastErrorText();
      }
    }
    // Comparing reads every bit array, so it is done at each fifteenth step, six times in all.
    if (step % 15 == 0) ExpectIndicesMatch("after step " + std::to_string(step));
  }
  // Every record gone: nothing may stay behind.
  while (!docs.empty()) ASSERT_EQ(Delete(docs.begin()->first), 0) << LastErrorText();
  // Empty means the summaries are gone too, not only the entries of the records.
  EXPECT_TRUE(StoredBits().empty());
  if (setup.mainIndex) {
    EXPECT_TRUE(StoredMain().empty());
  }
}

// The names go by position and have to follow the order of the layouts below; a further layout
// needs a further name here.
std::string LayoutName(const ::testing::TestParamInfo<TSetup>& info) {
  static const char* const names[] = {"Everything", "AllFieldsOnly", "PerFieldOnly"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FulltextBruteForceTest,
    ::testing::Values(TSetup{},
                      // All-fields entries only, no reverse index, no summaries.
                      TSetup{.tokenSizeLimit = 5,
                             .perField = false,
                             .perSegment = false,
                             .reverse = false,
                             .mainIndex = false},
                      // Per-field entries only.
                      TSetup{.tokenSizeLimit = 20, .perLocation = false, .mainUpper = true}),
    LayoutName);

// ---- Tokens of the pipeline --------------------------------------------------------------

TEST_F(FulltextCursorTest, TokensOfThePipeline) {
  using TTokens = std::vector<std::tuple<std::u16string, int32_t, int32_t>>;
  // Each of these setups differs from the default in one filter or option, so a case that fails
  // points to that one.
  const TSetup blank5{.splitDistance = 5};
  const TSetup categories{.splitFilter =
                              TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo()};
  const TSetup upper{.caseFilter =
                         TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo()};
  const TSetup decompose{.caseFilter =
                             TkrDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo()};
  const TSetup commas{.catCommas = true};
  struct Case {
    const char* what;
    TSetup setup;
    TDoc doc;
    TTokens tokens;
  };
  // Expected tokens are text, distance and field. The distance is that of the separation ahead of
  // the token, and a run of separators counts once: "  red fox" with distance 5 gives 5 for both
  // words, and a first word with nothing before it has 0.
  const Case cases[] = {
      {"two words, one blank", {}, {.title = "red fox"}, {{u"red", 0, 0}, {u"fox", 1, 0}}},
      {"no separator: the token passes unchanged", {}, {.title = "Fox"}, {{u"fox", 0, 0}}},
      {"leading separators with separator distance 5",
       blank5,
       {.title = "  red fox"},
       {{u"red", 5, 0}, {u"fox", 5, 0}}},
      {"only separators", {}, {.title = "   "}, {}},
      {"a field per extractor; the integer field gives nothing",
       {},
       {.title = "a", .body = "b c", .note = u"D", .num = 7, .cat = "e", .wide = u"\u0416 f"},
       {{u"a", 0, 0},
        {u"b", 0, 1},
        {u"c", 1, 1},
        {u"d", 0, 2},
        {u"e", 0, 4},
        {u"\u0436", 0, 5},
        {u"f", 1, 5}}},
      {"null and empty fields give nothing", {}, {.num = 5}, {}},
      {"separator categories: blanks and punctuation",
       categories,
       {.title = "red,fox (quick) dog-cat"},
       {{u"red", 0, 0}, {u"fox", 1, 0}, {u"quick", 1, 0}, {u"dog-cat", 1, 0}}},
      {"upper case", upper, {.title = "Red fox"}, {{u"RED", 0, 0}, {u"FOX", 1, 0}}},
      {"decomposed", decompose, {.note = u"caf\u00E9"}, {{u"cafe\u0301", 0, 2}}},
      {"an extractor's own filter before the index's",
       commas,
       {.title = "a,b", .cat = "Red,Fox x"},
       {{u"a,b", 0, 0}, {u"red", 0, 4}, {u"fox", 1, 4}, {u"x", 1, 4}}},
  };
  // Filters belong to the dictionary, so each case needs a table of its own.
  for (const Case& c : cases) {
    Build(c.setup);
    EXPECT_EQ(Tokens(c.doc), c.tokens) << c.what;
  }
}

// ---- Edge cases on the stored entries ----------------------------------------------------

TEST_F(FulltextCursorTest, WritesThatChangeNoTokenChangeNoEntry) {
  Build({});
  ASSERT_EQ(Insert({.id = 1, .loc = 3, .title = "Red fox", .body = "quick brown"}), 0);
  ASSERT_EQ(Insert({.id = 2, .loc = 4, .title = "red"}), 0);
  std::map<TBitKey, TkrBlobNr> before;
  // The BLOB numbers are kept with the bits for the comparison below.
  const TBitIndex bitsBefore = StoredBits(&before);
  const TMainEntries mainBefore = StoredMain();
  struct Case {
    const char* what;
    TDoc doc;
  };
  const Case cases[] = {
      {"the same record", {.id = 1, .loc = 3, .title = "Red fox", .body = "quick brown"}},
      {"a word in other letter case",
       {.id = 1, .loc = 3, .title = "RED Fox", .body = "quick brown"}},
      {"words in another order and repeated",
       {.id = 1, .loc = 3, .title = "fox red red", .body = "brown  quick"}},
      {"a non-text field",
       {.id = 1, .loc = 3, .title = "red fox", .body = "quick brown", .num = 9}},
  };
  // The cases build on each other, as each modifies the record the last one left, but all are held
  // against the state before the first.
  for (const Case& c : cases) {
    ASSERT_EQ(Modify(c.doc, true), 0) << c.what << ": " << LastErrorText();
    std::map<TBitKey, TkrBlobNr> after;
    EXPECT_EQ(StoredBits(&after), bitsBefore) << c.what;
    // Bits alone would also match if a key had been removed and added again with a new array; the
    // BLOB numbers show that as well.
    EXPECT_EQ(after, before) << c.what << ": the same bit arrays";
    EXPECT_EQ(StoredMain(), mainBefore) << c.what;
  }
}

TEST_F(FulltextCursorTest, LongTokensAreCutBeforeTheyAreCompared) {
  Build({});  // 8 units a token
  ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "overthelazydog overthelazycat"}), 0);
  const TBitIndex bits = StoredBits();
  // Segment 0, the cut word, field 0 for the title; the set holds bit 1 for location 1.
  EXPECT_EQ(bits.at({0, u"overthel", 0}), std::set<uint32_t>{1});
  EXPECT_EQ(bits.count({0, u"overthelazydog", 0}), 0u);
  // One token, so one entry of the record in the main index.
  EXPECT_EQ(StoredMain(), (TMainEntries{{u"overthel", 1, 1}}));
}

// A key never ends in a high surrogate: a word that does (a lone one, or one cut there) is
// the same token as the word without it, not a second one with the same key.
TEST_F(FulltextCursorTest, AWordEndingInAHighSurrogateIsTheWordWithoutIt) {
  // The word without the surrogate stands last in each text, so the expected token can be taken
  // from there. In the third case the surrogate is the eighth and last unit that the limit allows.
  struct Case {
    const char* what;
    std::u16string note;
  };
  const Case cases[] = {
      {"a lone high surrogate", u"ab\xD800 ab"},
      {"two of them", u"ab\xD800\xD800 ab\xD800 ab"},
      {"at the limit", u"abcdefg\xD800 abcdefg"},
  };
  for (const Case& c : cases) {
    Build({});  // 8 units a token
    ASSERT_EQ(Insert({.id = 1, .loc = 1, .note = c.note}), 0) << c.what << ": " << LastErrorText();
    const std::u16string word = c.note.substr(c.note.rfind(u' ') + 1);
    // Four keys for the single word: the note's field 2 and all fields, each in segment 0 with bit
    // 1, and again in the summaries, where the bit is the segment number 0.
    EXPECT_EQ(StoredBits(), (TBitIndex{{{0, word, 2}, {1}},
                                       {{0, word, -1}, {1}},
                                       {{0xFFFF, word, 2}, {0}},
                                       {{0xFFFF, word, -1}, {0}}}))
        << c.what;
    EXPECT_EQ(StoredMain(), (TMainEntries{{word, 1, 1}})) << c.what;
    // The delete takes the tokens from the record again, so it has to arrive at the same single
    // word to find its keys.
    ASSERT_EQ(Delete(1), 0) << c.what << ": " << LastErrorText();
    EXPECT_TRUE(StoredBits().empty()) << c.what;
  }
}

TEST_F(FulltextCursorTest, NullLocationsAndTheLastRecordOfASegment) {
  Build({});
  ASSERT_EQ(Insert({.id = 1, .hasLoc = false, .title = "fox"}), 0);
  // No bit-array entry for a record without location; the main index takes it at 0.
  EXPECT_TRUE(StoredBits().empty());
  EXPECT_EQ(StoredMain(), (TMainEntries{{u"fox", 0, 1}}));

  ASSERT_EQ(Insert({.id = 2, .loc = 524288 + 9, .title = "fox"}), 0);  // segment 1, bit 9
  ASSERT_EQ(Insert({.id = 3, .loc = 10, .title = "fox"}), 0);          // segment 0
  std::map<TBitKey, TkrBlobNr> blobs;
  TBitIndex bits = StoredBits(&blobs);
  // The summary has a bit for each segment that holds the word, here 0 and 1.
  EXPECT_EQ(bits.at({0xFFFF, u"fox", 0}), (std::set<uint32_t>{0, 1}));
  // Noted before the delete, after which no key leads to this array any more.
  const TkrBlobNr segmentOne = blobs.at({1, u"fox", 0});
  ASSERT_EQ(Delete(2), 0) << LastErrorText();
  bits = StoredBits();
  EXPECT_EQ(bits.count({1, u"fox", 0}), 0u);
  EXPECT_EQ(bits.count({1, u"fox", -1}), 0u);
  // Only the bit of segment 1 goes from the summary, because record 3 still has the word in
  // segment 0.
  EXPECT_EQ(bits.at({0xFFFF, u"fox", 0}), std::set<uint32_t>{0});
  // The segment's bit array went with its keys.
  uint32_t length = 0;
  // A missing BLOB may be reported by a code or by an exception; krCheck brings a returned code to
  // RaisedCode as well.
  EXPECT_NE(RaisedCode([&] {
              krCheck(fulltext->BlobEngine()->BlobGetLength(nullptr, length, segmentOne, {}));
            }),
            0);
  EXPECT_EQ(bits, ExpectedBits(docs, setup));
}

TEST_F(FulltextCursorTest, TextConvertedWithTheFieldsCodePage) {
  struct Case {
    uint16_t codePage;
    std::string title;
    std::u16string token;
  };
  // Bytes $C0 $C1: Cyrillic A and BE in code page 1251, A grave and A acute widened one to one.
  const Case cases[] = {{1251, "\xC0\xC1", u"\u0430\u0431"}, {0, "\xC0\xC1", u"\u00E0\u00E1"}};
  for (const Case& c : cases) {
    TSetup s;
    s.titleCodePage = c.codePage;
    Build(s);
    // The case filter runs after the conversion, so the expected letters are the small ones.
    EXPECT_EQ(Tokens({.title = c.title}),
              (std::vector<std::tuple<std::u16string, int32_t, int32_t>>{{c.token, 0, 0}}))
        << c.codePage;
  }
}

TEST_F(FulltextCursorTest, AnUnreadableBlobFailsTheWrite) {
  Build({});
  ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "red"}), 0);
  const TBitIndex before = StoredBits();
  // A body that names a BLOB the table does not have.
  TDoc doc{.id = 2, .loc = 2, .title = "fox"};
  // The image is built directly, without the Insert helper, to be able to name a BLOB number that
  // was never created; docs is not touched.
  std::vector<uint8_t> record = Image(doc, {987654, 0});
  const int32_t rc = cursor->RecordInsert(0, record.data());
  EXPECT_NE(rc, 0);
  // The failed insert must leave neither a record nor entries, even though the title could be
  // read.
  EXPECT_EQ(Count(cursor), 1u);
  EXPECT_EQ(StoredBits(), before);
  // The same for a modify: the record keeps its text and its entries.
  std::vector<uint8_t> stored = Current(1);
  const int64_t missing = 987654;
  // Current has placed the cursor on record 1; its image is changed in the one field and sent back
  // as the modify.
  Fields(cursor).SetFieldData(kBody, stored.data(), &missing);
  EXPECT_NE(cursor->RecordModify(stored.data(), true), 0);
  EXPECT_EQ(StoredBits(), before);
}

// A temporary table's cursor writes BLOBs straight through: it keeps no content of a BLOB
// before the write apart from the stored one, which is what the old record's tokens come
// from.
TEST_F(FulltextCursorTest, ATemporaryTableWritesBlobsStraightThrough) {
  // Build is not used here, so the setup, the table and the full-text engine are set by hand; the
  // helpers read them.
  setup = {};
  rtl::Owned<TkrServerDataDict> dictionary = DocumentsDictionary(setup);
  {
    // The temporary cursor is created directly and not through a database call, so the session's
    // lock is taken here. The block ends it before the ordinary cursor calls follow.
    TkrSimpleLockGuard inside(*session->ActivityLock());
    cursor = TkrServerTableCursor::CreateTemporary(static_cast<TkrServerDatabase*>(db),
                                                   dictionary.get(), 0);
  }
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(cursor->SwitchToIndex("ByID", -1, false), 0) << LastErrorText();
  table = cursor->Table();
  fulltext = dynamic_cast<TkrFulltextTableEngine*>(table->FulltextEngine.get());
  ASSERT_NE(fulltext, nullptr);
  ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "a", .body = "red fox"}), 0) << LastErrorText();
  ASSERT_EQ(Insert({.id = 2, .loc = 2, .body = "quick red dog"}), 0) << LastErrorText();
  ExpectIndicesMatch("after the inserts");
  // The body stays the same while the location moves, so its words have to be taken from bit 2 and
  // set at bit 5, with the old words read from the stored BLOB.
  ASSERT_EQ(Modify({.id = 2, .loc = 5, .title = "b", .body = "quick red dog"}, true), 0)
      << LastErrorText();
  ExpectIndicesMatch("after moving a record");
  ASSERT_EQ(Delete(1), 0) << LastErrorText();
  ExpectIndicesMatch("after the delete");
}

TEST_F(FulltextCursorTest, EntriesOutOfStepFailTheWrite) {
  Build({});
  ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "red"}), 0) << LastErrorText();
  std::map<TBitKey, TkrBlobNr> blobs;
  StoredBits(&blobs);
  // The transaction lets the rollback undo both the key removed by hand and whatever the failed
  // delete has done.
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  // The per-field key of "red" goes behind the engines' back.
  TkrBaseIndexEngine* forward = TokenIndex("Default$Words");
  auto* keys = static_cast<TkrBitArrayTokenKeyEngine*>(forward->KeyEngine.get());
  std::vector<uint8_t> key(keys->KeyByteCount());
  // The key area is initialised before the token is built into it, as the whole key of fixed
  // length is compared.
  keys->KeyInit(key.data());
  keys->BuildTokenKey(0, u"red", 0, key.data());
  // The entry is named by its key together with its reference, here the number of the bit array.
  ASSERT_TRUE(forward->DeleteKey(cursor->Transaction(), key.data(),
                                 static_cast<int64_t>(blobs.at({0, u"red", 0})), nullptr));
  EXPECT_EQ(Delete(1), krErrKeyViolation);
  EXPECT_EQ(LastErrorText(), "Key violation.");
  ASSERT_EQ(db->TransactionRollback(), 0) << LastErrorText();
  // Delete failed, so docs still holds record 1, and the rollback must bring all of its entries
  // back.
  ExpectIndicesMatch("after the rollback");
}

// An insert or modify inside a user transaction whose full-text update fails after it wrote
// some entries: the record and its keys come back, the entries cannot, so the transaction
// may only be rolled back (a commit would keep entries of a record that is not there).
TEST_F(FulltextCursorTest, AFulltextFailureInAUserTransactionLeavesOnlyARollback) {
  struct Case {
    const char* what;
    bool modify;
  };
  for (const Case c : {Case{"insert", false}, Case{"modify", true}}) {
    SCOPED_TRACE(c.what);
    Build({});
    ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "red"}), 0) << LastErrorText();
    ASSERT_EQ(Insert({.id = 2, .loc = 2, .title = "fox"}), 0) << LastErrorText();
    std::map<TBitKey, TkrBlobNr> blobs;
    StoredBits(&blobs);
    ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
    // A bit set behind the engines' back: the write adds "blue" first, then fails on it.
    auto* words = static_cast<TkrBitArrayTokenIndexTableEngine*>(
        fulltext->FulltextIndex(0)->TokenIndexHub()->TokenIndex(0));
    // The insert uses a free location, the modify keeps that of record 1.
    const uint32_t location = c.modify ? 1 : 3;
    // A word that is new to the record, so that the write has to set its bit. For the modify "red"
    // would not do, as record 1 already has it.
    const std::u16string taken = c.modify ? u"fox" : u"red";
    // Sets the bit in the all-fields array of that word, the key with field -1.
    words->StorageHandler()->SetBit(cursor->Transaction(), location, blobs.at({0, taken, -1}));
    const TDoc doc{.id = c.modify ? 1 : 3, .loc = location, .title = "blue fox red"};
    EXPECT_EQ(c.modify ? Modify(doc, true) : Insert(doc), krErrKeyViolation);
    // The failed write has marked the transaction, so the commit is refused and the rollback is
    // the one way out.
    EXPECT_EQ(db->TransactionCommit(), krErrCorruptTransaction);
    ASSERT_EQ(db->TransactionRollback(), 0) << LastErrorText();
    ExpectIndicesMatch("after the rollback");
  }
}

TEST_F(FulltextCursorTest, RecordsCopiedIntoATableAreIndexedThere) {
  Build({});
  ASSERT_EQ(Insert({.id = 1, .loc = 1, .title = "red fox", .body = "quick", .wide = u"dog"}), 0)
      << LastErrorText();
  ASSERT_EQ(Insert({.id = 2, .hasLoc = false, .body = "red"}), 0) << LastErrorText();
  ASSERT_EQ(Insert({.id = 3, .loc = 600000, .cat = "fox"}), 0) << LastErrorText();
  // Build clears docs, so the expected content is saved first and put back once the records have
  // been copied.
  const std::map<int32_t, TDoc> copied = docs;
  TkrServerTableCursor* source = cursor;
  cursor = nullptr;  // kept open as the copy's source
  Build({});
  ASSERT_EQ(source->RecordsCopy(cursor, 1, 0), 0) << LastErrorText();
  docs = copied;
  ExpectIndicesMatch("in the copy");
  // Build no longer knew this cursor, so it is closed here.
  source->Free();
}

TEST_F(FulltextCursorTest, AMissingCursorEngineClassFailsTheOpen) {
  Build({});
  // The table itself stays, and the opens below go by its name.
  cursor->Free();
  cursor = nullptr;
  struct Case {
    const TkrRegisterableEngineClassInfo* cls;
    const char* message;
  };
  const Case cases[] = {
      {TkrFulltextIndexCursorEngine::StaticClassInfo(),
       "Unknown FulltextIndex engine: \"TkrFulltextIndexCursorEngine\""},
      {TkrFieldTokenExtractorCursorEngine::StaticClassInfo(),
       "Unknown TokenExtractor engine: \"TkrFieldTokenExtractorCursorEngine\""},
      {TkrLowercaseLocaleMappingTokenFilterCursorEngine::StaticClassInfo(),
       "Unknown TokenFilter engine: \"TkrLowercaseLocaleMappingTokenFilterCursorEngine\""},
      {TkrBitArrayTokenIndexCursorEngine::StaticClassInfo(),
       "Unknown TokenIndex engine: \"TkrBitArrayTokenIndexCursorEngine\""},
  };
  for (const Case& c : cases) {
    // Taking one class out of the registry makes the open fail at the level of that engine: index,
    // extractor, filter or token index.
    c.cls->UnregisterEngine();
    TkrAbstractCursor* made = nullptr;
    EXPECT_EQ(db->TableOpen(made, tableName, "", 2, 1, 0, false), krErrUnknownEngine);
    EXPECT_NE(LastErrorText().find(c.message), std::string::npos) << LastErrorText();
    // Registered again before the next case, which would otherwise stop at this class, as would
    // later opens of such a table.
    c.cls->RegisterEngine();
  }
  // With all four classes back the same open succeeds, so the failures came from the missing
  // classes alone.
  TkrAbstractCursor* made = nullptr;
  EXPECT_EQ(db->TableOpen(made, tableName, "", 2, 1, 0, false), 0) << LastErrorText();
}

}  // namespace
}  // namespace krtest
