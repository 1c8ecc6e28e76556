// Standard controls: labels, push buttons and multi-line text.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/ui/Controls.h"

namespace vcl {

enum TTextLayout : uint8_t { tlTop, tlCenter, tlBottom };

class TLabel : public TControl {
  RTL_CLASS(TLabel, TControl)
 public:
  explicit TLabel(rtl::TComponent* owner);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);
  TTextLayout Layout() const { return layout_; }
  void SetLayout(TTextLayout value);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool value);
  // With AutoSize (the default) the label takes the size its text needs: the width and
  // height of one line, or with WordWrap the height of the text wrapped at the width.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);

  void SetBounds(int left, int top, int width, int height) override;

 protected:
  void CaptionChanged() override;
  void ParentFontChanged() override;

 private:
  void AdjustSize();
  TAlignment alignment_ = taLeftJustify;
  TTextLayout layout_ = tlTop;
  bool wordWrap_ = false;
  bool autoSize_ = true;
  bool transparent_ = false;
  bool adjusting_ = false;
};

class TButton : public TWinControl {
  RTL_CLASS(TButton, TWinControl)
 public:
  explicit TButton(rtl::TComponent* owner);

  // Clicking sets the form's modal result to this (when not mrNone), then fires OnClick.
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int value) { modalResult_ = value; }
  // The default button takes Enter, the cancel button Escape, anywhere on its form.
  bool Default() const { return default_; }
  void SetDefault(bool value);
  bool Cancel() const { return cancel_; }
  void SetCancel(bool value) { cancel_ = value; }

  void Click() override;

 private:
  int modalResult_ = 0;
  bool default_ = false;
  bool cancel_ = false;
};

enum TScrollStyle : uint8_t { ssNone, ssHorizontal, ssVertical, ssBoth };

class TCustomMemo;

// The lines of a memo, kept by the memo and shown by its window. A user's edit in the
// window reaches them at once.
class TMemoLines {
 public:
  explicit TMemoLines(TCustomMemo& memo) : memo_(memo) {}
  int Count() const { return list_.Count(); }
  const std::string& Strings(int index) const { return list_.Strings(index); }
  const std::string& operator[](int index) const { return list_.Strings(index); }
  void SetStrings(int index, std::string s);
  int Add(std::string s);
  void Insert(int index, std::string s);
  void Delete(int index);
  void Clear();
  // The lines joined by CR LF, each line followed by one.
  std::string Text() const { return list_.Text(); }
  void SetText(std::string_view text);
  void Assign(const rtl::TStringList& source);
  void AddStrings(const rtl::TStringList& source);
  // EFCreateError when the file cannot be made.
  void SaveToFile(const std::string& fileName) const { list_.SaveToFile(fileName); }
  void LoadFromFile(const std::string& fileName);
  // Between the two the window is told once, at the end.
  void BeginUpdate() { ++updating_; }
  void EndUpdate();

 private:
  friend class TCustomMemo;
  void Changed();
  TCustomMemo& memo_;
  rtl::TStringList list_;
  int updating_ = 0;
};

class TCustomMemo : public TWinControl {
  RTL_CLASS(TCustomMemo, TWinControl)
 public:
  explicit TCustomMemo(rtl::TComponent* owner);

  TMemoLines& Lines() { return lines_; }
  const TMemoLines& Lines() const { return lines_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle value);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool value);
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);

 private:
  friend class TMemoLines;
  friend struct TQtAccess;
  // Shows the lines in the window.
  void LinesChanged();
  // The user edited the window's text.
  void WindowTextEdited();
  TMemoLines lines_;
  bool readOnly_ = false;
  TScrollStyle scrollBars_ = ssNone;
  bool wordWrap_ = true;
  TAlignment alignment_ = taLeftJustify;
  bool updatingWindow_ = false;
};

class TMemo : public TCustomMemo {
  RTL_CLASS(TMemo, TCustomMemo)
 public:
  using TCustomMemo::TCustomMemo;
};

}  // namespace vcl
