/*
 * Wraps an OpenSSL digest context whose setup failure shows as a null ctx_, which update ignores
 * and hex answers with an empty text.
 */
#include "jobfiles/digest.h"

#include <openssl/evp.h>

#include "cache.h"

namespace vl {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return;
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return;
  }
  ctx_ = new Ctx{md};
}

Sha256::~Sha256() {
  if (ctx_ == nullptr) return;
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256::update(const void* data, size_t len) {
  // An empty input may come with a null pointer, so it is not passed on.
  if (ctx_ != nullptr && len > 0) EVP_DigestUpdate(ctx_->md, data, len);
}

// Finalising ends the digest: call this once, after the last update.
std::string Sha256::hex() {
  if (ctx_ == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, md, &len) != 1) return "";
  return hex_text(md, len);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

}  // namespace vl
