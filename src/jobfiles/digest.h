#pragma once
// SHA-256 (OpenSSL EVP) as lowercase hexadecimal, whole or streamed.
#include <memory>
#include <string>
#include <string_view>

namespace vl {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A streamed SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  void update(const void* data, size_t len);
  // The digest as 64 lowercase hexadecimal digits ("" when the digest is unavailable).
  std::string hex();

 private:
  struct Ctx;
  Ctx* ctx_ = nullptr;
};

}  // namespace vl
