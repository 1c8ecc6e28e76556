/*
 * Loads a delimited text file into memory and gives access to it one record at a time.
 * LoadFromFile has ReadLines read the file in blocks; KeepLine cuts each finished line into fields
 * with SplitLine and drops blank lines, and the kept lines then become column names and records,
 * cleaned by CleanValue. Values are read and set on the record at recNo_, which First, Next,
 * AddRecord and DeleteRecord move. Delimiter, line end, quoting and the header flag must be set
 * before loading, because lines are cut while the file is being read.
 */
#include "app/Utility/lxDelimitedFiles.h"

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

// Control characters are the bytes below blank and DEL; every other byte is a printable
// character of the code page (accented letters included).
bool IsControl(char c) {
  // Where char is signed, accented letters are negative and would count as below 32 without this
  // cast.
  const auto b = static_cast<uint8_t>(c);
  return b < 32 || b == 127;
}

// The runtime's texts for the file errors it names; others by number.
[[noreturn]] void RaiseInOutError(uint32_t code) {
  std::string msg;
  switch (code) {
    case os::ERROR_FILE_NOT_FOUND:
      msg = "File not found";
      break;
    case os::ERROR_PATH_NOT_FOUND:
    case os::ERROR_INVALID_NAME:
      msg = "Invalid filename";
      break;
    case os::ERROR_TOO_MANY_OPEN_FILES:
      msg = "Too many open files";
      break;
    case os::ERROR_ACCESS_DENIED:
      msg = "File access denied";
      break;
    default:
      msg = rtl::Format("I/O error %d", {code});
      break;
  }
  throw rtl::EInOutError(msg, code);
}

// Owns one open handle; copying is deleted so that the handle is closed exactly once.
class FileCloser {
 public:
  explicit FileCloser(os::HANDLE h) : h_(h) {}
  ~FileCloser() { os::CloseHandle(h_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  os::HANDLE h_;
};

// Clears Loading however LoadFromFile ends.
class LoadingScope {
 public:
  explicit LoadingScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~LoadingScope() { flag_ = false; }
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

TlxDelimitedFile::TlxDelimitedFile(bool hasHeader, char delimiter, bool quoted)
    : hasHeader_(hasHeader), delimiter_(delimiter), quoted_(quoted) {}

TlxDelimitedFile::~TlxDelimitedFile() = default;

void TlxDelimitedFile::AddFieldName(std::string_view name) {
  const std::string n = rtl::UpperCase(rtl::Trim(name));
  if (FieldIndex(n) >= 0) throw rtl::Exception("Field : " + n + " already exists");
  fieldNames_.Add(n);
}

int TlxDelimitedFile::FieldIndex(std::string_view name) const {
  const std::string n = rtl::UpperCase(rtl::Trim(name));
  // Names taken from a header line keep their case, so the stored name is upper-cased here too. Of
  // two equal names the first wins.
  for (int i = 0; i < fieldNames_.Count(); ++i)
    if (rtl::UpperCase(fieldNames_[i]) == n) return i;
  return -1;
}

void TlxDelimitedFile::SetKeyField(std::string_view name) {
  // The name is resolved to an index at once, so the column must already exist; an unknown name
  // stores -1.
  keyField_ = FieldIndex(name);
}

TlxDelimitedFile::TRecord* TlxDelimitedFile::Current() {
  if (recNo_ < 0 || recNo_ >= RecordCount()) return nullptr;
  return records_[static_cast<size_t>(recNo_)].get();
}

std::string TlxDelimitedFile::Value(int index) {
  const TRecord* rec = Current();
  if (!rec || index < 0 || static_cast<size_t>(index) >= rec->values.size()) return std::string();
  return rec->values[static_cast<size_t>(index)];
}

std::string TlxDelimitedFile::ValueByName(std::string_view name) {
  // An unknown name becomes index -1, for which Value answers an empty string.
  return CleanValue(Value(FieldIndex(name)));
}

void TlxDelimitedFile::SetValue(int index, std::string_view value) {
  TRecord* rec = Current();
  if (!rec || index < 0) return;
  // Grows this record only. Setting column 4 of a record with two fields leaves its columns 2 and
  // 3 empty.
  if (static_cast<size_t>(index) >= rec->values.size())
    rec->values.resize(static_cast<size_t>(index) + 1);
  rec->values[static_cast<size_t>(index)] = value;
}

void TlxDelimitedFile::First() {
  recNo_ = records_.empty() ? -1 : 0;
}

void TlxDelimitedFile::AddRecord() {
  records_.push_back(std::make_unique<TRecord>());
  recNo_ = RecordCount() - 1;
  loading_ = true;
}

void TlxDelimitedFile::DeleteRecord(int index) {
  if (index < 0 || index >= RecordCount())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  records_.erase(records_.begin() + index);
  // Keeps a delete-then-Next loop from skipping a record: deleting current record 2 sets recNo_ to
  // 1, and Next then reaches the former record 3, now at 2. Deleting a current record 0 gives -1,
  // from which Next reaches 0.
  if (recNo_ >= index) --recNo_;
}

void TlxDelimitedFile::Clear() {
  records_.clear();
  fieldNames_.Clear();
  recNo_ = -1;
}

std::vector<std::string> TlxDelimitedFile::SplitLine(std::string_view line) const {
  std::vector<std::string> fields;
  std::string field;
  bool inQuotes = false;
  for (char c : line) {
    // Quotes stay in the field, since CleanValue removes them later. With Quoted and a comma,
    // a,"b,c",d is cut into a, "b,c" and d. The delimiter is tested before the control-character
    // filter, so a tab can be one.
    if (c == '"') {
      field += c;
      if (quoted_) inQuotes = !inQuotes;
    } else if (c == delimiter_ && !inQuotes) {
      fields.push_back(std::move(field));
      field.clear();
    } else if (static_cast<uint8_t>(c) >= 32) {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

std::string TlxDelimitedFile::CleanValue(std::string_view value) const {
  std::string v(value);
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  // The size test stops a lone quote from counting as both ends. With Quoted, "say ""hi""" loses
  // its outer quotes and then becomes say "hi".
  if (quoted_ && v.size() >= 2 && isQuote(v.front()) && isQuote(v.back())) {
    v = v.substr(1, v.size() - 2);
    v = rtl::StringReplace(v, "\"\"", "\"", rtl::rfReplaceAll);
    v = rtl::StringReplace(v, "''", "'", rtl::rfReplaceAll);
  }
  size_t b = 0, e = v.size();
  while (b < e && IsControl(v[b])) ++b;
  while (e > b && IsControl(v[e - 1])) --e;
  return rtl::Trim(std::string_view(v).substr(b, e - b));
}

void TlxDelimitedFile::KeepLine(std::string& line,
                                std::vector<std::vector<std::string>>& lines) const {
  // In a CR LF file with the default line end, the LF arrives at the start of the next line.
  // SplitLine drops it, so a final LF makes no record.
  std::vector<std::string> fields = SplitLine(line);
  line.clear();
  for (const std::string& f : fields) {
    if (!rtl::Trim(f).empty()) {
      lines.push_back(std::move(fields));
      return;
    }
  }
}

void TlxDelimitedFile::ReadLines(os::HANDLE file, std::vector<std::vector<std::string>>& lines) {
  std::vector<char> buffer(static_cast<size_t>(kReadBlockSize));
  // Lives across blocks, so a line cut by a block border is joined again.
  std::string line;
  for (int64_t block = 0;; ++block) {
    // Reports the end of the block about to be read, so the last number can exceed the file size:
    // a file of 300000 bytes reports 262144 and then 524288.
    if (OnProgress && block * kReadBlockSize < fileSize_)
      OnProgress(this, (block + 1) * kReadBlockSize);
    uint32_t n = 0;
    if (!os::ReadFile(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &n))
      RaiseInOutError(os::GetLastError());
    if (n == 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<size_t>(i)];
      if (c == lineEnd_)
        KeepLine(line, lines);
      else
        line += c;
    }
  }
  // The last line may lack a line end.
  if (!line.empty()) KeepLine(line, lines);
}

void TlxDelimitedFile::LoadFromFile(const std::string& fileName) {
  LoadingScope loading(loading_);
  Clear();
  if (!os::FileExists(fileName)) {
    First();
    return;
  }
  std::vector<std::vector<std::string>> lines;
  {
    const os::HANDLE file =
        os::CreateFile(fileName, os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                       os::OPEN_EXISTING, 0);
    if (file == os::INVALID_HANDLE_VALUE) RaiseInOutError(os::GetLastError());
    // Created only after the handle has been checked, and scoped so that the file is closed before
    // the records are built.
    FileCloser closer(file);
    int64_t size = 0;
    // The error number is fetched before the exception unwinds, as closing the handle could change
    // it.
    if (!os::GetFileSizeEx(file, size)) RaiseInOutError(os::GetLastError());
    fileSize_ = size;
    status_ = "Reading File";
    ReadLines(file, lines);
  }

  status_ = "Loading Data";
  size_t start = 0;
  // The header is the first line that was kept, so blank lines above it do not matter.
  if (hasHeader_ && !lines.empty()) {
    for (const std::string& f : lines[0]) fieldNames_.Add(CleanValue(f));
    start = 1;
  }
  // A step of zero would make the remainder below divide by zero.
  const int64_t step = progressStep_ > 0 ? progressStep_ : 1;
  for (size_t n = start; n < lines.size(); ++n) {
    if (OnProgress && static_cast<int64_t>(n) % step == 0)
      OnProgress(this, static_cast<int64_t>(n));
    std::vector<std::string>& fields = lines[n];
    AddRecord();
    // Every field gets a column name. The number is one below the new column's index, so an
    // unnamed fourth column becomes "?2".
    while (static_cast<size_t>(fieldNames_.Count()) < fields.size())
      fieldNames_.Add("?" + rtl::IntToStr(fieldNames_.Count() - 1));
    // A record holds its own fields only: a column it lacks reads as empty, so one wide line
    // costs its own size and not that width in every record.
    for (std::string& field : fields) field = CleanValue(field);
    records_.back()->values = std::move(fields);
  }
  First();
}

}  // namespace qx
