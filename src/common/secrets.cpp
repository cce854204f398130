#include "common/secrets.hpp"

#include <openssl/crypto.h>
#include <sys/prctl.h>

namespace orbitfolio {

bool make_process_undumpable() {
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void secure_wipe(std::string& text) {
  // The bytes past size() may still hold an earlier, longer value of the same buffer.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace orbitfolio
