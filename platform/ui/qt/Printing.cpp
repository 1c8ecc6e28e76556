/*
 * Prints a rich edit's lines as plain text, with a three-part header and footer on each page.
 * Printer() holds settings shared by the whole process, and Print consults it to choose between a
 * PDF file and a real printer. The linked component is borrowed, not owned: when it goes away
 * Notification clears the pointer, and Print then returns false.
 */
#include "platform/ui/Printing.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTextDocument>
#include <cstdlib>

#include "platform/ui/qt/QtBridge.h"

namespace vcl {

std::string TPrinter::OutputFileName() const {
  // A name set in the program wins over the environment variable. An empty answer sends Print to a
  // real printer.
  if (!outputFileName_.empty()) return outputFileName_;
  const char* env = std::getenv("QX6_PRINT_TO_FILE");
  return env ? std::string(env) : std::string();
}

std::vector<std::string> TPrinter::Printers() const {
  std::vector<std::string> names;
  for (const QString& name : QPrinterInfo::availablePrinterNames()) names.push_back(FromQ(name));
  return names;
}

TPrinter& Printer() {
  static TPrinter printer;
  return printer;
}

TRichEditReportLink::TRichEditReportLink(rtl::TComponent* owner) : rtl::TComponent(owner) {}

void TRichEditReportLink::SetComponent(TRichEdit* value) {
  if (value == component_) return;
  // Moves the registration from the old component to the new one, so that Notification hears of
  // the removal of the one now linked.
  if (component_) component_->RemoveFreeNotification(this);
  component_ = value;
  if (component_) component_->FreeNotification(this);
}

void TRichEditReportLink::Notification(rtl::TComponent* component, rtl::TOperation operation) {
  rtl::TComponent::Notification(component, operation);
  if (operation == rtl::opRemove && component == component_) component_ = nullptr;
}

bool TRichEditReportLink::Print() {
  if (!component_) return false;
  QPrinter printer(QPrinter::HighResolution);
  const std::string file = Printer().OutputFileName();
  if (!file.empty()) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(ToQ(file));
  } else {
    if (!Printer().PrinterName().empty()) printer.setPrinterName(ToQ(Printer().PrinterName()));
    if (!printer.isValid()) return false;
  }
  printer.setDocName(ToQ(documentCaption_));

  QTextDocument doc;
  doc.setDefaultFont(ToQFont(component_->Font()));
  QStringList lines;
  const TMemoLines& source = component_->Lines();
  for (int i = 0; i < source.Count(); ++i) lines << ToQ(source[i]);
  doc.setPlainText(lines.join(QChar('\n')));

  QPainter painter;
  if (!painter.begin(&printer)) return false;
  const QRect page = painter.viewport();
  const QFont headerFont = ToQFont(TFont{"Arial", 8, clBlack, {}});
  painter.setFont(headerFont);
  // Header and footer each take two text lines. With a line height of 100 on a page 6000 high, the
  // body keeps 5600.
  const int band = painter.fontMetrics().height() * 2;
  const QRect body(0, band, page.width(), page.height() - 2 * band);
  // Lay the text out in the printer's resolution.
  doc.documentLayout()->setPaintDevice(&printer);
  doc.setPageSize(QSizeF(body.width(), body.height()));
  // An empty document still prints one page with its header and footer.
  const int pages = std::max(doc.pageCount(), 1);
  auto band3 = [&](const std::array<std::string, 3>& texts, const QRect& r) {
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, ToQ(texts[0]));
    painter.drawText(r, Qt::AlignHCenter | Qt::AlignVCenter, ToQ(texts[1]));
    painter.drawText(r, Qt::AlignRight | Qt::AlignVCenter, ToQ(texts[2]));
  };
  for (int p = 0; p < pages; ++p) {
    // begin has already opened the first page, so only later ones ask for a new one.
    if (p > 0 && !printer.newPage()) return false;
    painter.setFont(headerFont);
    band3(pageHeader_, QRect(0, 0, page.width(), band));
    band3(pageFooter_, QRect(0, page.height() - band, page.width(), band));
    painter.save();
    // Shifts the whole document up so that slice p lands just below the header. With a band of 50
    // and a body height of 1000, page 2 moves by -1950, and the slice from 2000 to 3000 appears at
    // 50 to 1050. The save and restore around it keep the shift away from the next page's header.
    painter.translate(body.left(), body.top() - p * body.height());
    const QRectF clip(0, p * body.height(), body.width(), body.height());
    doc.drawContents(&painter, clip);
    painter.restore();
  }
  return painter.end();
}

}  // namespace vcl
