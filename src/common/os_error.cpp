#include "common/os_error.hpp"

#include <cstring>

namespace orbitfolio {

std::string os_error_message(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_message(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_message(code.value());
  }
  return code.message();
}

}  // namespace orbitfolio
