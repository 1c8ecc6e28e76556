// A delimited text file read into memory as records with named columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Handles.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qx {

class TlxDelimitedFile;

// Progress reports: the object that asked for them, the file and a number (bytes covered
// while reading, the line number while building records).
struct TlxProgressEvent {
  void* self = nullptr;
  void (*fn)(void* self, TlxDelimitedFile* file, int64_t number) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(TlxDelimitedFile* file, int64_t number) const {
    if (fn) fn(self, file, number);
  }
};

// Lines end at LineEnd (carriage return by default); fields are separated by Delimiter.
// Characters below blank never reach a value. Memory follows the file: each record holds the
// fields of its own line. With Quoted, double quotes protect
// delimiters and the quotes around a value are removed. Line ends always end a record,
// inside quotes too.
class TlxDelimitedFile : public rtl::TObject {
  RTL_CLASS(TlxDelimitedFile, rtl::TObject)
 public:
  static constexpr int64_t kReadBlockSize = 262144;

  TlxDelimitedFile(bool hasHeader, char delimiter, bool quoted);
  TlxDelimitedFile(const TlxDelimitedFile&) = delete;
  TlxDelimitedFile& operator=(const TlxDelimitedFile&) = delete;
  ~TlxDelimitedFile() override;

  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string_view v) { fileName_ = v; }
  bool HasHeader() const { return hasHeader_; }
  void SetHasHeader(bool v) { hasHeader_ = v; }
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char v) { delimiter_ = v; }
  char LineEnd() const { return lineEnd_; }
  void SetLineEnd(char v) { lineEnd_ = v; }
  bool Quoted() const { return quoted_; }
  void SetQuoted(bool v) { quoted_ = v; }
  int32_t RecNo() const { return recNo_; }
  bool Loading() const { return loading_; }
  rtl::TStringList& FieldNames() { return fieldNames_; }
  const rtl::TStringList& FieldNames() const { return fieldNames_; }
  int32_t KeyField() const { return keyField_; }
  int64_t FileSize() const { return fileSize_; }
  int32_t ProgressStep() const { return progressStep_; }
  // A step below 1 reports every line.
  void SetProgressStep(int32_t v) { progressStep_ = v; }
  const std::string& Status() const { return status_; }
  TlxProgressEvent OnProgress;

  // Appends the name trimmed and upper-cased; an existing column of that name raises
  // Exception "Field : NAME already exists".
  void AddFieldName(std::string_view name);
  // The column whose upper-cased name equals name trimmed and upper-cased; -1 when none.
  int FieldIndex(std::string_view name) const;
  void SetKeyField(std::string_view name);

  // The value of a column of the current record; empty when the column or the record does
  // not exist, and for a column beyond the record's own fields.
  std::string Value(int index);
  // Value of the named column, cleaned (CleanValue).
  std::string ValueByName(std::string_view name);
  // Sets a column of the current record; ignored without one.
  void SetValue(int index, std::string_view value);

  int RecordCount() const { return static_cast<int>(records_.size()); }
  // RecNo 0 when there are records, else -1.
  void First();
  void Next() { ++recNo_; }
  bool Eof() const { return recNo_ < 0 || recNo_ >= RecordCount(); }
  // Appends an empty record and makes it current.
  void AddRecord();
  // Index errors raise EListError "List index out of bounds (%d)". The current record
  // moves back by one when it was the deleted one or lay beyond it.
  void DeleteRecord(int index);
  // Deletes every record and every column name.
  void Clear();

  // Replaces the content with the file's records. A missing file (or a folder) leaves the
  // object empty; a file that cannot be opened or read raises EInOutError.
  void LoadFromFile(const std::string& fileName);

  // The fields of one line as the loader splits them: a trailing empty field is dropped.
  std::vector<std::string> SplitLine(std::string_view line) const;
  // With Quoted, removes enclosing quotes (double or single) and makes doubled quotes
  // single; then strips control characters (below blank, and DEL) from both ends and trims.
  // Printable characters outside ASCII stay.
  std::string CleanValue(std::string_view value) const;

 private:
  struct TRecord {
    int32_t tag = -1;
    std::vector<std::string> values;
  };
  TRecord* Current();
  void ReadLines(os::HANDLE file, std::vector<std::vector<std::string>>& lines);
  void KeepLine(std::string& line, std::vector<std::vector<std::string>>& lines) const;

  std::string fileName_;
  bool hasHeader_;
  char delimiter_;
  char lineEnd_ = 13;
  int32_t recNo_ = -1;
  bool loading_ = false;
  bool quoted_;
  std::vector<std::unique_ptr<TRecord>> records_;
  rtl::TStringList fieldNames_;
  int32_t keyField_ = -1;
  int64_t fileSize_ = 0;
  int32_t progressStep_ = 1;
  std::string status_;
};

}  // namespace qx
