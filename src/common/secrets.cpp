#include "common/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/prctl.h>

#include <random>
#include <vector>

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

std::string random_hex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL could not seed itself; the kernel's generator behind random_device still can.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  text.resize(digits);
  return text;
}

}  // namespace orbitfolio
