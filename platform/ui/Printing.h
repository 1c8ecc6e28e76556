// Printing of reports: the printer of the process and report links that print the text of
// a rich edit with a page header and footer.
//
// Pages go to the printer chosen with the printer-setup dialog, else the system's default
// printer; with an output file name set (or QX6_PRINT_TO_FILE in the environment) they go
// into that PDF file instead, which is how reports are printed where no printer exists.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/rtl/Components.h"
#include "platform/ui/ComCtrls.h"

namespace vcl {

class TPrinter {
 public:
  // The printer chosen (empty: the system's default).
  const std::string& PrinterName() const { return printerName_; }
  void SetPrinterName(std::string value) { printerName_ = std::move(value); }
  // Where pages go instead of a printer (a PDF file); empty: the printer.
  std::string OutputFileName() const;
  void SetOutputFileName(std::string value) { outputFileName_ = std::move(value); }
  // The printers the system knows.
  std::vector<std::string> Printers() const;

 private:
  std::string printerName_;
  std::string outputFileName_;
};

// The process's printer.
TPrinter& Printer();

// Prints a rich edit's lines: the page header and footer each hold three texts (left,
// centre, right), and the document carries the caption.
class TRichEditReportLink : public rtl::TComponent {
  RTL_CLASS(TRichEditReportLink, rtl::TComponent)
 public:
  explicit TRichEditReportLink(rtl::TComponent* owner);

  TRichEdit* Component() const { return component_; }
  void SetComponent(TRichEdit* value);
  const std::string& DocumentCaption() const { return documentCaption_; }
  void SetDocumentCaption(std::string value) { documentCaption_ = std::move(value); }
  std::array<std::string, 3>& PageHeader() { return pageHeader_; }
  std::array<std::string, 3>& PageFooter() { return pageFooter_; }

  // Prints every line of the component; false when there is nothing to print or the
  // printer refused the pages.
  bool Print();

 protected:
  void Notification(rtl::TComponent* component, rtl::TOperation operation) override;

 private:
  TRichEdit* component_ = nullptr;
  std::string documentCaption_ = "Report";
  std::array<std::string, 3> pageHeader_;
  std::array<std::string, 3> pageFooter_;
};

}  // namespace vcl
