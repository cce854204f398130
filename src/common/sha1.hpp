#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orbitfolio {

// Incremental SHA-1 (OpenSSL EVP), for digests of streams that are never held whole.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  void update(const void* data, size_t size);
  // 40 lower-case hex digits; the object must not be updated afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitfolio
