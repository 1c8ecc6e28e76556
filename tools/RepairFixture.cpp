/*
 * Builds a database folder through the embedded server engine, with contents that follow from the
 * record number alone, so a reader can recompute the expected values later. A field table is
 * turned into a dictionary, the dictionary into a created and opened table, and one reused record
 * buffer is then cleared, filled field by field and inserted. Field numbers are positions in the
 * field table, so its order and the order of filling must agree. Tables live in inner scopes,
 * which closes their cursors before the database and session are freed.
 */
#include "tools/RepairFixture.h"

#include <filesystem>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"

namespace krtools {

using namespace kr;

namespace {

// One row of a table layout, passed on to AddField. units is the length for text and byte arrays
// (30 for "Name", 16 for "Raw"), the digits for BCD, and 0 where the type alone fixes the size.
struct TFixtureField {
  const char* name;
  TkrFieldType type;
  int32_t units;
  int32_t decimals;
};

// The fields of "Everything"; the order is the record's.
constexpr TFixtureField kEverything[] = {
    {"ID", krtInt32, 0, 0},         {"Flag", krtBoolean, 0, 0},
    {"Letter", krtChar, 1, 0},      {"WideLetter", krtWideChar, 1, 0},
    {"Small", krtByte, 0, 0},       {"Word", krtWord16, 0, 0},
    {"LongWord", krtWord32, 0, 0},  {"Tiny", krtInt8, 0, 0},
    {"Short", krtInt16, 0, 0},      {"Large", krtInt64, 0, 0},
    {"Counter", krtAutoInc, 0, 0},  {"Ratio", krtSingle, 0, 0},
    {"Measure", krtDouble, 0, 0},   {"Exact", krtExtended, 0, 0},
    {"Price", krtCurrency, 0, 0},   {"Day", krtDate, 0, 0},
    {"Clock", krtTime, 0, 0},       {"Stamp", krtDateTime, 0, 0},
    {"Span", krtInterval, 0, 0},    {"Data", krtBlob, 0, 0},
    {"Notes", krtBlobMemo, 0, 0},   {"Picture", krtBlobGraphic, 0, 0},
    {"Raw", krtByteArray, 16, 0},   {"Name", krtShortString, 30, 0},
    {"Code", krtNullString, 20, 0}, {"Title", krtWideString, 20, 0},
    {"Revision", krtRecRev, 0, 0},  {"Key", krtGuid, 0, 0},
    {"Amount", krtBCD, 10, 2},      {"WideNotes", krtBlobWideMemo, 0, 0},
    {"Precise", krtFmtBCD, 20, 4},
};

constexpr int32_t kFieldCount = static_cast<int32_t>(std::size(kEverything));
// Date-times are day number times this, plus the milliseconds within the day, held in a double.
constexpr double kMsPerDay = 86400000.0;
// 2000-01-01 as the engine stores dates: days since 0001-01-01, that day being 1.
constexpr int32_t kDay2000 = 730120;

// Engine calls report failure by a result code; passing each one through here turns a failure into
// the engine's exception.
void Check(int32_t code) {
  krCheck(code);
}

// Builds the dictionary for a field list and hands its ownership to the caller. withIndex governs
// "I_ID" only: a field called "Name" gets "ByName" regardless, so "$Settings" has that index
// though it passes false.
rtl::Owned<TkrServerDataDict> Dictionary(const TFixtureField* fieldList, int32_t count,
                                         bool withIndex) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  int32_t id = -1, name = -1;
  bool blobs = false, autoInc = false;
  for (int32_t i = 0; i < count; ++i) {
    const TFixtureField& s = fieldList[i];
    fields->AddField(s.name, "", s.type, s.units, s.decimals, std::string_view(s.name) == "ID");
    if (std::string_view(s.name) == "ID") id = i;
    if (std::string_view(s.name) == "Name") name = i;
    blobs |= s.type == krtBlob || s.type == krtBlobMemo || s.type == krtBlobGraphic ||
             s.type == krtBlobWideMemo;
    autoInc |= s.type == krtAutoInc;
  }
  dictionary->AddRecordDescriptor();
  // The BLOB and auto-increment descriptors are added only if the loop met a field type that needs
  // them.
  if (blobs) dictionary->AddBlobDescriptor();
  if (autoInc) dictionary->AddAutoIncDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  if (withIndex && id >= 0)
    static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("I_ID", 0, 0, "")->KeyDescriptor())
        ->AddKeyField(id);
  // Names repeat after 1000 records, so this index has to accept duplicates, unlike "I_ID".
  if (name >= 0)
    static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
        ->AddKeyField(name, TkrTextKeyFieldDescriptor::StaticClassInfo());
  return dictionary;
}

// A newly created table, its open cursor and one record buffer. For each record call Clear, then
// the Put methods, then Insert.
class TTable {
 public:
  TTable(TkrAbstractDatabase* database, const std::string& name, TkrDataDictionary* dictionary,
         bool reserved) {
    Check(database->TableCreate(true, name, "", dictionary, 0, reserved));
    Check(database->TableOpen(cursor_, name, "", 2, 0, 0, reserved));
    // The layout comes from the opened cursor, and the buffer is sized from it.
    fields_ = cursor_->GetFieldsDescriptor();
    record_.resize(static_cast<size_t>(fields_->GetRecordLength()));
  }
  ~TTable() {
    if (cursor_) cursor_->Free();
  }
  // The destructor frees the cursor, so a copy would free it a second time.
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  // Without this, fields that are not put would keep the previous record's values instead of being
  // Null.
  void Clear() { fields_->InitRecord(record_.data()); }
  // SetFieldData is given no length, so T must have exactly the field's stored size.
  template <class T>
  void Put(int32_t field, T value) {
    uint8_t bytes[sizeof(T)];
    rtl::PutValue<T>(bytes, value);
    fields_->SetFieldData(field, record_.data(), bytes);
  }
  void PutBytes(int32_t field, const uint8_t* bytes) {
    fields_->SetFieldData(field, record_.data(), bytes);
  }
  // The content goes to the engine first; the record holds only the 64-bit BLOB number, so this
  // must precede Insert.
  void PutBlob(int32_t field, const std::string& content) {
    int64_t blobNr = 0;
    Check(cursor_->BlobCreate(field, blobNr));
    Check(cursor_->BlobWrite(field, 0, blobNr, static_cast<uint32_t>(content.size()),
                             content.data()));
    Put<int64_t>(field, blobNr);
  }
  void Insert() { Check(cursor_->RecordInsert(0, record_.data())); }

 private:
  TkrAbstractCursor* cursor_ = nullptr;
  TkrFieldsDescriptor* fields_ = nullptr;
  std::vector<uint8_t> record_;
};

// Stores a length byte followed by the text, zero padded and cut at size, which must not exceed
// 255. "Name 7" with size 30 gives 31 bytes: 6, the six characters, then 24 zeros.
void ShortString(TTable& t, int32_t field, const std::string& text, size_t size) {
  std::vector<uint8_t> bytes(size + 1, 0);
  bytes[0] = static_cast<uint8_t>(std::min(text.size(), size));
  std::copy_n(text.begin(), bytes[0], bytes.begin() + 1);
  t.PutBytes(field, bytes.data());
}

// f steps through the fields in the order of kEverything, so each field must advance it, even one
// that is left unset. A field added to the table needs its step at the same place here.
void FillEverything(TTable& t, int32_t id) {
  t.Clear();
  int32_t f = 0;
  t.Put<int32_t>(f++, id);
  t.Put<uint8_t>(f++, id % 2 ? 1 : 0);
  t.Put<uint8_t>(f++, static_cast<uint8_t>('A' + id % 26));
  t.Put<uint16_t>(f++, static_cast<uint16_t>(0x391 + id % 24));  // a Greek capital
  t.Put<uint8_t>(f++, static_cast<uint8_t>(id));
  t.Put<uint16_t>(f++, static_cast<uint16_t>(id * 7));
  // Unsigned arithmetic wraps modulo 2^32; record 1 already gets 2654435761, beyond the signed
  // range.
  t.Put<uint32_t>(f++, static_cast<uint32_t>(id) * 2654435761u);
  t.Put<int8_t>(f++, static_cast<int8_t>(id % 256 - 128));
  t.Put<int16_t>(f++, static_cast<int16_t>(-id));
  // Negative up to record 1099 and positive from 1100, so both signs occur in a large enough
  // table.
  t.Put<int64_t>(f++, int64_t{id} * 1000000007LL - (int64_t{1} << 40));
  ++f;  // Counter: the engine's
  t.Put<float>(f++, static_cast<float>(id) / 8.0f);
  t.Put<double>(f++, id / 3.0);
  uint8_t extended[rtl::ExtendedBytes];
  rtl::PutExtended(extended, static_cast<long double>(id) / 7.0L);
  t.PutBytes(f++, extended);
  t.Put<int64_t>(f++, int64_t{id} * 12345);  // Currency: scaled by 10000
  t.Put<int32_t>(f++, kDay2000 + id % 3650);
  // Milliseconds since midnight: record 1 is 1001, just over one second. The product is 64-bit
  // because it exceeds 32 bits for large ids.
  t.Put<int32_t>(f++, static_cast<int32_t>((int64_t{id} * 1001) % 86400000));
  t.Put<double>(f++, (kDay2000 + id % 3650) * kMsPerDay + (id % 86400) * 1000.0);
  // Also milliseconds: whole days plus twelve hours, so record 1 spans a day and a half.
  t.Put<double>(f++, (id % 100) * kMsPerDay + 43200000.0);
  const bool blobs = id % 10 == 0;
  // Numbered outside the condition so that the later fields keep their places in records without
  // BLOBs.
  const int32_t data = f++, notes = f++, picture = f++;
  if (blobs) {
    t.PutBlob(data, FixtureBlob(id));
    t.PutBlob(notes, FixtureMemo(id));
    t.PutBlob(picture, FixtureBlob(id + 1));
  }
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(id + i * 17);
  t.PutBytes(f++, raw);
  ShortString(t, f++, FixtureName(id), 30);
  const std::string code = "C" + std::to_string(id);
  // Twenty characters and a terminating zero; "C" with the longest 32-bit number takes eleven.
  std::vector<uint8_t> text(21, 0);
  std::copy(code.begin(), code.end(), text.begin());
  t.PutBytes(f++, text.data());
  const std::u16string title = u"Titel \u00e9 " + std::u16string(1, char16_t(u'0' + id % 10));
  // Twenty UTF-16 units and a terminator, two bytes each; the title fills nine units.
  std::vector<uint8_t> wide(42, 0);
  for (size_t i = 0; i < title.size(); ++i) rtl::PutU16(wide.data() + 2 * i, title[i]);
  t.PutBytes(f++, wide.data());
  ++f;  // Revision: the engine's
  uint8_t guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(id * 31 + i);
  t.PutBytes(f++, guid);
  t.Put<int64_t>(f++, int64_t{id} * 10000 + 2500);  // BCD 10.2: 12.25 and so on
  const int32_t wideNotes = f++;
  if (blobs) {
    std::string utf16;
    // Widening by a zero byte gives little-endian UTF-16 only because the memo text is pure ASCII.
    for (char c : FixtureMemo(id)) utf16 += {c, '\0'};
    t.PutBlob(wideNotes, utf16);
  }
  // Precise (packed BCD) stays Null.
}

}  // namespace

std::vector<std::string> EverythingFieldNames() {
  std::vector<std::string> names;
  for (const TFixtureField& s : kEverything) names.push_back(s.name);
  return names;
}

// The length varies with id and the bytes step by 13, which passes through all 256 values before
// repeating. Record 10 has 110 bytes, starting 10, 23, 36.
std::string FixtureBlob(int32_t id) {
  if (id % 10 != 0) return {};
  std::string s(static_cast<size_t>(100 + id % 5000), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((id + i * 13) & 0xFF);
  return s;
}

std::string FixtureMemo(int32_t id) {
  if (id % 10 != 0) return {};
  return "Memo of record " + std::to_string(id) + "\r\nsecond line";
}

std::string FixtureName(int32_t id) {
  return "Name " + std::to_string(id % 1000);
}

// The session and database are raw pointers that must be freed by hand, on success and on failure
// alike, database first.
void MakeRepairFixture(const std::string& folder, int32_t records) {
  std::filesystem::create_directories(os::ToOsPath(folder));
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine->SetTableExtension("kr1");
  engine->SetMaxRAM(64);
  engine->SetActive(true);
  TkrAbstractSession* session = nullptr;
  Check(engine->SessionOpen(session, "fixture", "", "MakeRepairFixture", 0));
  TkrAbstractDatabase* database = nullptr;
  try {
    Check(session->DatabaseOpen(database, "Path", folder, nullptr, 2, 0, 0));
    constexpr int32_t kCommitEvery = 1000;
    // Calls insert with the numbers 1 to count, committing every 1000: 2500 records take three
    // transactions, the last with 500. A count of 0 starts none and leaves the table empty.
    auto inBatches = [&](int32_t count, auto&& insert) {
      for (int32_t done = 0; done < count;) {
        Check(database->TransactionStart(false, false));
        const int32_t end = std::min(count, done + kCommitEvery);
        for (; done < end; ++done) insert(done + 1);
        Check(database->TransactionCommit());
      }
    };
    {
      // Declared before the table so that it outlives it.
      auto dictionary = Dictionary(kEverything, kFieldCount, true);
      TTable t(database, kEverythingTable, dictionary.get(), false);
      inBatches(records, [&](int32_t id) {
        FillEverything(t, id);
        t.Insert();
      });
    }
    {
      constexpr TFixtureField plain[] = {{"ID", krtInt32, 0, 0}, {"Name", krtShortString, 30, 0}};
      auto dictionary = Dictionary(plain, 2, true);
      TTable t(database, kPlainTable, dictionary.get(), false);
      inBatches(records, [&](int32_t id) {
        t.Clear();
        t.Put<int32_t>(0, id);
        ShortString(t, 1, FixtureName(id), 30);
        t.Insert();
      });
    }
    {
      constexpr TFixtureField noId[] = {{"Number", krtInt64, 0, 0}, {"Notes", krtBlobMemo, 0, 0}};
      auto dictionary = Dictionary(noId, 2, false);
      TTable t(database, kNoIdTable, dictionary.get(), false);
      // The added one gives this table a record even when records is below ten.
      inBatches(records / 10 + 1, [&](int32_t id) {
        t.Clear();
        // The shift puts every number above the 32-bit range; record 1 holds 8589934592.
        t.Put<int64_t>(0, int64_t{id} << 33);
        if (id % 10 == 0) t.PutBlob(1, FixtureMemo(id));
        t.Insert();
      });
    }
    {
      constexpr TFixtureField setting[] = {{"Name", krtShortString, 30, 0}};
      auto dictionary = Dictionary(setting, 1, false);
      TTable t(database, kEngineTable, dictionary.get(), true);
      t.Clear();
      ShortString(t, 0, "Version 8", 30);
      t.Insert();
    }
  } catch (...) {
    // Unwinding has already closed any open table here. The database is still null if opening it
    // was what failed.
    if (database) database->Free();
    session->Free();
    throw;
  }
  database->Free();
  session->Free();
  engine->SetActive(false);
}

}  // namespace krtools
