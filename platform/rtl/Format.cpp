// Delphi's Format and the process-wide format settings.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace rtl {

// The settings object is built on the first call and then shared: every caller gets a reference to
// the same mutable object, so a change made through it shows in each later Format call that passes
// no settings of its own.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings;
  return settings;
}

namespace {

// The widest field and the longest precision a specifier may ask for: a larger one is a
// bad format, not a request for gigabytes of padding.
constexpr int64_t kMaxFieldSize = 1 << 20;

// Holds one formatting run: Run copies literal text and stops at each '%', Specifier parses the
// field there, and Convert fetches the argument and turns it into text. The format text and the
// settings are held by view and reference, so both must outlive the object. Run moves the result
// out and leaves pos_ at the end, so an object serves one call.
class TFormatter {
 public:
  TFormatter(std::string_view fmt, ArrayOfConst args, const TFormatSettings& fs)
      : fmt_(fmt), args_(args), fs_(fs) {}

  std::string Run() {
    while (pos_ < fmt_.size()) {
      size_t next = fmt_.find('%', pos_);
      if (next == std::string_view::npos) next = fmt_.size();
      out_.append(fmt_.substr(pos_, next - pos_));
      pos_ = next;
      if (pos_ < fmt_.size()) Specifier();
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void Fail() const {
    std::string msg = "Format '";
    msg += fmt_;
    msg += "' invalid or incompatible with argument";
    throw EConvertError(std::move(msg));
  }

  [[noreturn]] void ArgumentMissing() const {
    std::string msg = "No argument for format '";
    msg += fmt_;
    msg += "'";
    throw EConvertError(std::move(msg));
  }

  // The zero character stands for the end of the text, which spares callers a bounds check. A real
  // zero character in the format looks the same, so Specifier tests pos_ itself before it reads
  // the type letter.
  char Peek() const { return pos_ < fmt_.size() ? fmt_[pos_] : '\0'; }

  // The bound is checked when an argument is taken, not when an index is set, so "%9:" with too
  // few arguments fails here.
  const TVarRec& NextArg() {
    if (argIndex_ >= args_.size()) ArgumentMissing();
    return args_[argIndex_++];
  }

  // A number in the format, or '*' for one taken from the arguments; nullopt when absent.
  std::optional<int64_t> Number() {
    char c = Peek();
    if (c == '*') {
      ++pos_;
      // The '*' consumes its argument before the value does: "%*d" with 5 and 42 gives 42 in a
      // field of five.
      const TVarRec& a = NextArg();
      if (a.kind != TVarRec::Kind::Integer && a.kind != TVarRec::Kind::Int64) Fail();
      if (a.i < std::numeric_limits<int32_t>::min() || a.i > std::numeric_limits<int32_t>::max())
        Fail();
      return a.i;
    }
    if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    while (pos_ < fmt_.size() && fmt_[pos_] >= '0' && fmt_[pos_] <= '9') {
      // Clamping at 2147483647 keeps a long run of digits from overflowing. As a width or
      // precision the clamped value still exceeds kMaxFieldSize, so Specifier refuses it.
      v = std::min<int64_t>(v * 10 + (fmt_[pos_] - '0'), std::numeric_limits<int32_t>::max());
      ++pos_;
    }
    return v;
  }

  // %[index:][-][width][.prec]type, pos_ at the '%'. A negative width or precision taken
  // from the arguments counts as none.
  void Specifier() {
    ++pos_;
    if (Peek() == '%') {
      out_ += '%';
      ++pos_;
      return;
    }
    // The first number is an index if ':' follows and a width otherwise. In "%1:5d" the 1 selects
    // the argument and 5 is then read as the width.
    std::optional<int64_t> width = Number();
    bool left = false;
    if (width && Peek() == ':') {
      ++pos_;
      if (*width < 0) Fail();
      // The index moves the shared cursor for good: after "%1:s" a plain "%s" takes argument 2.
      argIndex_ = static_cast<size_t>(*width);
      width.reset();
    }
    // A '-' counts only before the width, so this branch runs after an index or when no number
    // came first.
    if (!width) {
      if (Peek() == '-') {
        left = true;
        ++pos_;
      }
      width = Number();
    }
    int64_t prec = -1;
    if (Peek() == '.') {
      ++pos_;
      prec = Number().value_or(0);  // "%.n" means no decimals
      if (prec < 0) prec = -1;
    }
    // The sizes are checked before Convert runs, so an oversized precision never reaches the zero
    // padding.
    if (pos_ >= fmt_.size() || width.value_or(0) > kMaxFieldSize || prec > kMaxFieldSize) Fail();
    char type = fmt_[pos_++];
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);
    std::string text = Convert(type, prec);
    int64_t w = width.value_or(0);
    // The comparison is signed, so a negative width from '*' pads nothing. Text longer than the
    // field is kept whole: the width is a minimum.
    if (w > static_cast<int64_t>(text.size())) {
      size_t pad = static_cast<size_t>(w) - text.size();
      if (left)
        text.append(pad, ' ');
      else
        text.insert(0, pad, ' ');
    }
    out_ += text;
  }

  std::string Convert(char type, int64_t prec) {
    switch (type) {
      case 'd':
      case 'u':
      case 'x':
        return IntegerText(type, prec);
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm':
        return FloatText(type, prec);
      case 's':
        return StringText(prec);
      case 'p': {
        const TVarRec& a = NextArg();
        if (a.kind != TVarRec::Kind::Pointer) Fail();
        // Pointers are padded to 16 digits whatever precision was given.
        return IntToHex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a.p)), 16);
      }
      default:
        Fail();
    }
  }

  std::string IntegerText(char type, int64_t prec) {
    const TVarRec& a = NextArg();
    bool narrow;
    switch (a.kind) {
      case TVarRec::Kind::Integer:
        narrow = true;
        break;
      case TVarRec::Kind::Int64:
      case TVarRec::Kind::UInt64:
        narrow = false;
        break;
      default:
        Fail();
    }
    std::string digits;
    bool negative = false;
    if (type == 'x') {
      // A 32-bit value passes through uint32_t first, so -1 gives FFFFFFFF and not sixteen F
      // digits. An absent precision arrives as -1 and adds no zeros.
      uint64_t bits = narrow ? static_cast<uint32_t>(a.i) : static_cast<uint64_t>(a.i);
      return IntToHex(bits, static_cast<int>(prec));
    }
    if (type == 'u') {
      digits = UIntToStr(narrow ? static_cast<uint32_t>(a.i) : static_cast<uint64_t>(a.i));
    } else if (a.kind == TVarRec::Kind::UInt64) {
      // An unsigned 64-bit argument is carried in the signed field, and the cast brings back
      // values from 2^63 up.
      digits = UIntToStr(static_cast<uint64_t>(a.i));
    } else {
      int64_t v = narrow ? static_cast<int32_t>(a.i) : a.i;
      negative = v < 0;
      // The magnitude is taken in unsigned arithmetic because the lowest int64_t has no positive
      // counterpart in the signed type.
      digits = UIntToStr(negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    }
    // Precision counts digits without the sign, which is added last: "%.5d" with -42 gives -00042.
    if (prec > static_cast<int64_t>(digits.size()))
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    return negative ? "-" + digits : digits;
  }

  std::string FloatText(char type, int64_t prec) {
    const TVarRec& a = NextArg();
    // Integer arguments are refused, not converted: "%f" needs an Extended or Currency value.
    if (a.kind != TVarRec::Kind::Extended && a.kind != TVarRec::Kind::Currency) Fail();
    TFloatFormat format;
    int precision;
    int digits;
    switch (type) {
      case 'e':
        format = TFloatFormat::ffExponent;
        precision = prec < 0 ? 15 : static_cast<int>(prec);
        digits = 3;
        break;
      case 'g':
        format = TFloatFormat::ffGeneral;
        precision = prec < 0 ? 15 : static_cast<int>(prec);
        digits = 3;
        break;
      case 'f':
      case 'n':
        format = type == 'f' ? TFloatFormat::ffFixed : TFloatFormat::ffNumber;
        precision = 18;
        digits = prec < 0 ? 2 : static_cast<int>(prec);
        break;
      default:  // 'm'
        format = TFloatFormat::ffCurrency;
        precision = 18;
        // Only 'm' takes its default number of decimals from the settings; 'f' and 'n' use 2.
        digits = prec < 0 ? fs_.CurrencyDecimals : static_cast<int>(prec);
        break;
    }
    if (a.kind == TVarRec::Kind::Currency)
      return FloatToStrF(Currency::FromScaled(a.i), format, precision, digits, fs_);
    return FloatToStrF(a.e, format, precision, digits, fs_);
  }

  std::string StringText(int64_t prec) {
    const TVarRec& a = NextArg();
    std::string s;
    switch (a.kind) {
      case TVarRec::Kind::String:
        s = a.s;
        break;
      case TVarRec::Kind::WideString:
        s = WideToAnsi(a.w);
        break;
      case TVarRec::Kind::Char:
        s = std::string(1, static_cast<char>(a.i));
        break;
      default:
        Fail();
    }
    // Precision shortens the string and counts bytes, after any wide text has been converted:
    // "%.2s" with "abc" gives "ab".
    if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s.resize(static_cast<size_t>(prec));
    return s;
  }

  std::string_view fmt_;
  ArrayOfConst args_;
  const TFormatSettings& fs_;
  size_t pos_ = 0;
  size_t argIndex_ = 0;
  std::string out_;
};

}  // namespace

std::string Format(std::string_view fmt, ArrayOfConst args) {
  return Format(fmt, args, FormatSettings());
}

std::string Format(std::string_view fmt, ArrayOfConst args, const TFormatSettings& fs) {
  return TFormatter(fmt, args, fs).Run();
}

}  // namespace rtl
