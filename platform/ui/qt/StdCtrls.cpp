/*
 * Puts labels, buttons and memos on the screen with QLabel, QPushButton and QTextEdit. A peer made
 * in the constructor wraps the widget; setters store a value in the control and pass it on when a
 * widget exists. Memo text flows both ways: a change to TMemoLines rewrites the editor through
 * LinesChanged, and typing comes back through textChanged, MemoEdited and WindowTextEdited. The
 * updatingWindow_ flag keeps the first path from setting off the second.
 */
#include "platform/ui/StdCtrls.h"

#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "platform/ui/Forms.h"
#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

class TLabelPeer : public TWidgetPeer {
 public:
  explicit TLabelPeer(TControl* c) : TWidgetPeer(c, new QxWidget<QLabel>(c)) {
    // Without this QLabel guesses the format, and a caption that looks like HTML would be rendered
    // as markup.
    Label()->setTextFormat(Qt::PlainText);
  }
  QLabel* Label() const { return static_cast<QLabel*>(widget.data()); }
  // CR LF, CR and LF all break the line.
  void SetText(const QString& text) override {
    if (!widget) return;
    QString t = text;
    // The pair has to be replaced first: were CR handled before it, "a\r\nb" would become "a\n\nb"
    // and show an empty line.
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QChar('\r'), QChar('\n'));
    Label()->setText(t);
  }
  QString Text() const override { return widget ? Label()->text() : QString(); }
};

class TButtonPeer : public TWidgetPeer {
 public:
  explicit TButtonPeer(TButton* b) : TWidgetPeer(b, new QxWidget<QPushButton>(b)) {
    // A click does nothing once the button is being destroyed, and Guard keeps an exception from
    // Click out of Qt's signal code.
    QObject::connect(Button(), &QPushButton::clicked, [b] {
      if (!TQtAccess::Destroying(b)) Guard(b, [b] { b->Click(); });
    });
  }
  QPushButton* Button() const { return static_cast<QPushButton*>(widget.data()); }
  void SetText(const QString& text) override {
    if (widget) Button()->setText(text);
  }
  QString Text() const override { return widget ? Button()->text() : QString(); }
};

class TMemoPeer : public TWidgetPeer {
 public:
  explicit TMemoPeer(TCustomMemo* m) : TWidgetPeer(m, new QxWidget<QTextEdit>(m)) {
    Edit()->setAcceptRichText(false);
    // The signal also fires when the program sets the text, not just on typing; WindowTextEdited
    // tells the two apart by updatingWindow_.
    QObject::connect(Edit(), &QTextEdit::textChanged, [m] {
      if (!TQtAccess::Destroying(m)) Guard(m, [m] { TQtAccess::MemoEdited(m); });
    });
  }
  QTextEdit* Edit() const { return static_cast<QTextEdit*>(widget.data()); }
  // The editor's content comes from the memo's lines through LinesChanged, so a caption must not
  // overwrite it.
  void SetText(const QString&) override {}
  QString Text() const override { return widget ? Edit()->toPlainText() : QString(); }
};

Qt::Alignment ToQtAlignment(TAlignment a) {
  switch (a) {
    case taRightJustify:
      return Qt::AlignRight;
    case taCenter:
      return Qt::AlignHCenter;
    default:
      return Qt::AlignLeft;
  }
}

}  // namespace

// ---- TLabel -------------------------------------------------------------------------------

TLabel::TLabel(rtl::TComponent* owner) : TControl(owner) {
  // No peer exists yet, so automatic sizing is skipped and 65 by 13 is stored as given.
  SetBounds(0, 0, 65, 13);
  SetPeer(new TLabelPeer(this));
  SetAlignment(taLeftJustify);
}

// Qt takes both directions in one value, so this merges the horizontal alignment with the stored
// layout. SetLayout calls it again for the same reason.
void TLabel::SetAlignment(TAlignment value) {
  alignment_ = value;
  const Qt::Alignment v = layout_ == tlCenter   ? Qt::AlignVCenter
                          : layout_ == tlBottom ? Qt::AlignBottom
                                                : Qt::AlignTop;
  if (Peer() && Peer()->widget)
    static_cast<QLabel*>(Peer()->widget.data())->setAlignment(ToQtAlignment(value) | v);
}

void TLabel::SetLayout(TTextLayout value) {
  layout_ = value;
  SetAlignment(alignment_);
}

void TLabel::SetWordWrap(bool value) {
  wordWrap_ = value;
  if (Peer() && Peer()->widget) static_cast<QLabel*>(Peer()->widget.data())->setWordWrap(value);
  AdjustSize();
}

void TLabel::SetAutoSize(bool value) {
  autoSize_ = value;
  AdjustSize();
}

void TLabel::SetTransparent(bool value) {
  transparent_ = value;
  // Transparency is achieved by taking the parent's colour. Turning it off leaves that colour
  // setting as it is.
  if (value) SetParentColor(true);
}

void TLabel::CaptionChanged() {
  TControl::CaptionChanged();
  AdjustSize();
}

void TLabel::ParentFontChanged() {
  AdjustSize();
}

void TLabel::SetBounds(int left, int top, int width, int height) {
  // With automatic sizing the requested size gives way to what the text needs: the height alone
  // when wrapping, both width and height otherwise. The position is kept as asked.
  if (autoSize_ && !adjusting_ && Peer() && Peer()->widget) {
    auto* label = static_cast<QLabel*>(Peer()->widget.data());
    if (wordWrap_) {
      height = label->heightForWidth(std::max(width, 1));
      // heightForWidth answers -1 when the label's height does not depend on its width; the size
      // hint then supplies it.
      if (height < 0) height = label->sizeHint().height();
    } else {
      const QSize hint = label->sizeHint();
      width = hint.width();
      height = hint.height();
    }
  }
  TControl::SetBounds(left, top, width, height);
}

void TLabel::AdjustSize() {
  if (!autoSize_ || !Peer() || !Peer()->widget) return;
  // Passes the current bounds back in, because SetBounds is where the size is worked out.
  SetBounds(Left(), Top(), Width(), Height());
}

// ---- TButton ------------------------------------------------------------------------------

TButton::TButton(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 75, 25);
  SetTabStop(true);
  SetPeer(new TButtonPeer(this));
}

void TButton::SetDefault(bool value) {
  default_ = value;
  if (Peer() && Peer()->widget) static_cast<QPushButton*>(Peer()->widget.data())->setDefault(value);
}

void TButton::Click() {
  // The form receives the result before the inherited Click runs. A button with mrNone leaves the
  // form's result alone.
  if (TCustomForm* form = GetParentForm(this); form && modalResult_ != mrNone)
    form->SetModalResult(modalResult_);
  TWinControl::Click();
}

// ---- TMemoLines ---------------------------------------------------------------------------

void TMemoLines::SetStrings(int index, std::string s) {
  list_.SetStrings(index, std::move(s));
  Changed();
}

int TMemoLines::Add(std::string s) {
  const int index = list_.Add(std::move(s));
  Changed();
  return index;
}

void TMemoLines::Insert(int index, std::string s) {
  list_.Insert(index, std::move(s));
  Changed();
}

void TMemoLines::Delete(int index) {
  list_.Delete(index);
  Changed();
}

void TMemoLines::Clear() {
  list_.Clear();
  Changed();
}

void TMemoLines::SetText(std::string_view text) {
  list_.SetText(text);
  Changed();
}

void TMemoLines::Assign(const rtl::TStringList& source) {
  list_.Clear();
  // Fills the list directly after clearing it, so the editor is rewritten once and not also for
  // the empty state.
  list_.AddStrings(source);
  Changed();
}

void TMemoLines::AddStrings(const rtl::TStringList& source) {
  list_.AddStrings(source);
  Changed();
}

void TMemoLines::LoadFromFile(const std::string& fileName) {
  list_.LoadFromFile(fileName);
  Changed();
}

void TMemoLines::EndUpdate() {
  // Only the call that brings the count to 0 refreshes the editor. From 2, the first call writes
  // nothing and the second writes once; a call at 0 is ignored.
  if (updating_ > 0 && --updating_ == 0) Changed();
}

void TMemoLines::Changed() {
  if (updating_ == 0) memo_.LinesChanged();
}

// ---- TCustomMemo --------------------------------------------------------------------------

TCustomMemo::TCustomMemo(rtl::TComponent* owner) : TWinControl(owner), lines_(*this) {
  SetBounds(0, 0, 185, 89);
  SetTabStop(true);
  // Must precede SetWordWrap, which reaches the editor only through the peer.
  SetPeer(new TMemoPeer(this));
  SetParentColor(false);
  SetColor(clWindow);
  SetWordWrap(true);
}

void TCustomMemo::SetReadOnly(bool value) {
  readOnly_ = value;
  if (Peer() && Peer()->widget) static_cast<QTextEdit*>(Peer()->widget.data())->setReadOnly(value);
}

void TCustomMemo::SetScrollBars(TScrollStyle value) {
  scrollBars_ = value;
  if (!Peer() || !Peer()->widget) return;
  auto* edit = static_cast<QTextEdit*>(Peer()->widget.data());
  const bool v = value == ssVertical || value == ssBoth;
  const bool h = value == ssHorizontal || value == ssBoth;
  // Bars are either always shown or always hidden, never left to appear as needed; ssBoth turns on
  // both.
  edit->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  edit->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TCustomMemo::SetWordWrap(bool value) {
  wordWrap_ = value;
  if (Peer() && Peer()->widget)
    static_cast<QTextEdit*>(Peer()->widget.data())
        ->setLineWrapMode(value ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
}

void TCustomMemo::SetAlignment(TAlignment value) {
  alignment_ = value;
  // Alignment belongs to the text blocks in Qt, so the text is rewritten and the new alignment
  // applied to it.
  LinesChanged();
}

void TCustomMemo::LinesChanged() {
  if (!Peer() || !Peer()->widget) return;
  auto* edit = static_cast<QTextEdit*>(Peer()->widget.data());
  // setPlainText emits textChanged before it returns. Without the flag WindowTextEdited would
  // clear and refill lines_ from the editor in the middle of this update.
  updatingWindow_ = true;
  QStringList lines;
  for (int i = 0; i < lines_.Count(); ++i) lines << ToQ(lines_.Strings(i));
  edit->setPlainText(lines.join(QChar('\n')));
  QTextCursor cursor(edit->document());
  // The format is merged after the text is in place, as the selection must cover the new blocks.
  cursor.select(QTextCursor::Document);
  QTextBlockFormat format;
  format.setAlignment(ToQtAlignment(alignment_));
  cursor.mergeBlockFormat(format);
  updatingWindow_ = false;
}

void TCustomMemo::WindowTextEdited() {
  if (updatingWindow_ || !Peer() || !Peer()->widget) return;
  auto* edit = static_cast<QTextEdit*>(Peer()->widget.data());
  // Works on list_ itself: the methods of TMemoLines would call Changed, and LinesChanged would
  // then replace the text under the user's cursor.
  lines_.list_.Clear();
  // An empty document still has one block, which would count as one empty line; leaving here gives
  // 0 lines. The text "a\n" gives two, "a" and "".
  if (edit->document()->isEmpty()) return;
  for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
    lines_.list_.Add(FromQ(b.text()));
}

void TQtAccess::MemoEdited(TCustomMemo* memo) {
  memo->WindowTextEdited();
}

}  // namespace vcl
