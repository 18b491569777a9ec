/*
 * Joins both strings into one message and throws it, never returning.
 */
#include "base/result.h"

namespace mav {

void fatal(const std::string& what, const std::string& detail) {
  throw FatalError(what + ": " + detail);
}

}  // namespace mav
