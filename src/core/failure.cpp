/*
 * Rethrows the stored exception to pick its text by type. The Boost case comes first so that its
 * code's message is used rather than what().
 */
#include "core/failure.h"

#include <boost/system/system_error.hpp>

namespace dorvane {

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace dorvane
