// SHA-256 digests of bytes, texts and files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "core/textform.h"
#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

SHA256::SHA256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

SHA256::~SHA256() { EVP_MD_CTX_free(ctx_); }

void SHA256::Write(std::string_view data) {
  if (ctx_ && !data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

// An empty text only when the crypto library could not allocate its state.
std::string SHA256::HexSum() const {
  if (!ctx_) return "";
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_MD_CTX_copy_ex(c, ctx_) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return "";
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string SHABuf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string SHAStrings(std::initializer_list<std::string_view> texts) {
  SHA256 h;
  for (auto t : texts) h.Write(t);
  return h.HexSum();
}

std::string SHAStrings(const std::vector<std::string>& texts) {
  SHA256 h;
  for (const auto& t : texts) h.Write(t);
  return h.HexSum();
}

Error SHAFileContent(std::string_view path, SHA256& h) {
  // The files digested lie in directories that others may write: a FIFO
  // or a device there is refused, not waited on or read for ever.
  const std::string p(path);
  auto fd = internal::openForRead(p, kRegularFile);
  if (!fd) return fd.error();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n > 0) {
      h.Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    return PathError("read", p, errno);
  }
}

Result<std::string> SHAFile(std::string_view path) {
  SHA256 h;
  if (Error e = SHAFileContent(path, h)) return Fail(e);
  return h.HexSum();
}

}  // namespace quorel::file
