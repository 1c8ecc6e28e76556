// INI files: the private-profile calls and the runtime's TIniFile over them.
//
// A file holds sections ("[Name]") of key lines ("Key=Value"). Section and key names
// compare without regard to ASCII case and without their surrounding blanks; a section
// that appears twice is one section (its first occurrence takes new keys). Reading a value
// removes its surrounding blanks and one pair of matching quotes ("..." or '...'). Lines
// beginning with ";" are comments; lines without "=" are kept but are no keys. The text is
// 8-bit as the file holds it; lines end with CR LF when written.
//
// Every write reads the file, changes its lines and replaces the file as a whole (a new
// file in the same folder, synced, then renamed over the old one), so a crash leaves the
// old or the new content, never a mix. The file is created when missing; its folder is
// not (ERROR_PATH_NOT_FOUND). A file without write permission is refused
// (ERROR_ACCESS_DENIED). Calls within one process are serialised.
//
// Where the Windows calls took null pointers for "delete" and "list", separate calls stand
// here: DeletePrivateProfileKey, DeletePrivateProfileSection,
// GetPrivateProfileSectionNames, GetPrivateProfileKeys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace os {

// ---- Private-profile calls --------------------------------------------------------------

// The value of the key, or def (with its trailing blanks removed) when the file, the
// section or the key is missing.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view def, std::string_view fileName);
// The names of the sections / of the keys of one section, in file order, each once.
std::vector<std::string> GetPrivateProfileSectionNames(std::string_view fileName);
std::vector<std::string> GetPrivateProfileKeys(std::string_view section, std::string_view fileName);
// The "Key=Value" lines of a section, values read as GetPrivateProfileString reads them.
std::vector<std::string> GetPrivateProfileSection(std::string_view section,
                                                  std::string_view fileName);

// Sets a key's value: an existing key line keeps its place and spelling; a new key goes
// after the last line of its section; a new section goes at the end of the file. A section
// name with "]", a key that is empty, holds "=" or begins with "[" or ";", and any text
// with a line break are refused (ERROR_INVALID_PARAMETER): they would change the file's
// structure.
bool WritePrivateProfileString(std::string_view section, std::string_view key,
                               std::string_view value, std::string_view fileName);
// Removes every line of the key from the section. A missing file, section or key is no
// failure; the file is rewritten only when something was removed.
bool DeletePrivateProfileKey(std::string_view section, std::string_view key,
                             std::string_view fileName);
// Removes the section with all its lines (every occurrence). Missing is no failure.
bool DeletePrivateProfileSection(std::string_view section, std::string_view fileName);

// ---- TIniFile ---------------------------------------------------------------------------

// "Unable to write to %s" (the file name).
class EIniFileException : public rtl::Exception {
  RTL_CLASS(EIniFileException, rtl::Exception)
 public:
  using Exception::Exception;
  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<rtl::Exception> Clone() const override {
    return std::make_unique<EIniFileException>(*this);
  }
};

class TCustomIniFile : public rtl::TObject {
  RTL_CLASS(TCustomIniFile, rtl::TObject)
 public:
  explicit TCustomIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
  const std::string& FileName() const { return fileName_; }

  virtual std::string ReadString(std::string_view section, std::string_view ident,
                                 std::string_view def) = 0;
  virtual void WriteString(std::string_view section, std::string_view ident,
                           std::string_view value) = 0;
  // The value read as a whole number ("0x" introduces hexadecimal); def when it is not one.
  virtual int32_t ReadInteger(std::string_view section, std::string_view ident, int32_t def);
  virtual void WriteInteger(std::string_view section, std::string_view ident, int32_t value);
  // ReadInteger with def as 1 or 0; True for any number but 0.
  virtual bool ReadBool(std::string_view section, std::string_view ident, bool def);
  // "1" or "0".
  virtual void WriteBool(std::string_view section, std::string_view ident, bool value);

  // The key names of a section / the section names / the "Key=Value" lines of a section;
  // the list is cleared first.
  virtual void ReadSection(std::string_view section, rtl::TStringList& strings) = 0;
  virtual void ReadSections(rtl::TStringList& strings) = 0;
  virtual void ReadSectionValues(std::string_view section, rtl::TStringList& strings) = 0;
  virtual void EraseSection(std::string_view section) = 0;
  virtual void DeleteKey(std::string_view section, std::string_view ident) = 0;
  virtual void UpdateFile() = 0;

  // A section exists when it holds a key.
  bool SectionExists(std::string_view section);
  virtual bool ValueExists(std::string_view section, std::string_view ident);

 private:
  std::string fileName_;
};

// Every call goes to the file through the private-profile calls.
class TIniFile : public TCustomIniFile {
  RTL_CLASS(TIniFile, TCustomIniFile)
 public:
  using TCustomIniFile::TCustomIniFile;

  std::string ReadString(std::string_view section, std::string_view ident,
                         std::string_view def) override;
  // EIniFileException when the file cannot be written.
  void WriteString(std::string_view section, std::string_view ident,
                   std::string_view value) override;
  void ReadSection(std::string_view section, rtl::TStringList& strings) override;
  void ReadSections(rtl::TStringList& strings) override;
  void ReadSectionValues(std::string_view section, rtl::TStringList& strings) override;
  // EIniFileException when the file cannot be written.
  void EraseSection(std::string_view section) override;
  // A failure is ignored.
  void DeleteKey(std::string_view section, std::string_view ident) override;
  // Every change is already in the file.
  void UpdateFile() override {}
};

}  // namespace os
