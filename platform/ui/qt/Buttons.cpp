/*
 * Puts a picture file on a push button as its icon and sets the side the icon sits on; both
 * choices are also kept in fields.
 */
#include "platform/ui/Buttons.h"

#include <QIcon>
#include <QPixmap>
#include <QPushButton>

#include "platform/ui/qt/QtBridge.h"

namespace vcl {

TBitBtn::TBitBtn(rtl::TComponent* owner) : TButton(owner) {}

bool TBitBtn::LoadGlyph(const std::string& fileName) {
  auto* button = Peer() ? static_cast<QPushButton*>(Peer()->widget.data()) : nullptr;
  QPixmap pixmap;
  hasGlyph_ = pixmap.load(ToQ(fileName));
  if (button) {
    // A picture that fails to load also removes the icon shown before.
    button->setIcon(hasGlyph_ ? QIcon(pixmap) : QIcon());
    if (hasGlyph_) button->setIconSize(pixmap.size());
  }
  return hasGlyph_;
}

void TBitBtn::SetLayout(TButtonLayout value) {
  layout_ = value;
  if (auto* button = Peer() ? static_cast<QPushButton*>(Peer()->widget.data()) : nullptr)
    button->setLayoutDirection(value == blGlyphRight ? Qt::RightToLeft : Qt::LeftToRight);
}

}  // namespace vcl
