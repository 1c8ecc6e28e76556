/*
 * Builds the assertion failure exception and turns the exception being handled into an owned
 * rtl::Exception that can outlive its handler.
 */
#include "platform/rtl/System.h"

#include <new>

namespace rtl {

void AssertFailed(std::string_view unit, std::string_view condition, int line) {
  std::string msg = "Assertion failed: ";
  msg += condition;
  msg += " (";
  msg += unit;
  msg += ", line ";
  msg += std::to_string(line);
  msg += ")";
  throw EAssertionFailed(std::move(msg));
}

std::unique_ptr<Exception> AcquireCurrentException() {
  try {
    throw;
  } catch (const Exception& e) {
    // This handler must come before the one for std::exception, which is also a base of Exception,
    // or the dynamic type would be lost.
    return e.Clone();
  } catch (const std::bad_alloc&) {
    return std::make_unique<EOutOfMemory>("Out of memory");
  } catch (const std::exception& e) {
    return std::make_unique<Exception>(e.what());
  } catch (...) {
    return std::make_unique<Exception>("Unknown exception");
  }
}

}  // namespace rtl
