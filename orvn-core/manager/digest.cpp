/*
 * Computes digests with OpenSSL's EVP interface, and every hash takes the same path: start a
 * context, feed it bytes, finish it as hexadecimal text. Text in memory goes through in one piece,
 * while files are fed to a Sha256Stream buffer by buffer. The fetched algorithms are shared by all
 * calls, but each context belongs to one hash. A failing OpenSSL call ends the process, so the
 * Result values carry file errors only.
 */
#include "manager/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "manager/paths.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0x3f gives '3' and then 'f'.
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// The default provider always has these digests; failing here means the
// process cannot allocate, and no answer would be correct.
[[noreturn]] void digest_unavailable() {
  std::fputs("orvn: the OpenSSL digest could not run\n", stderr);
  std::abort();
}

// OpenSSL looks an algorithm up in its providers on every start of a digest
// unless it is handed one already fetched; each is fetched once and kept for
// the life of the process.
const EVP_MD* fetched_digest(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) digest_unavailable();
  return md;
}

const EVP_MD* sha256_md() {
  // A local static is initialised once even when threads race here, so there is a single fetch.
  static const EVP_MD* const md = fetched_digest("SHA256");
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* const md = fetched_digest("SHA1");
  return md;
}

MdCtx start_digest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) digest_unavailable();
  return ctx;
}

void update_digest(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) digest_unavailable();
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  // Room for the largest digest; `size` receives the real length, so SHA-256 ends as 64 digits and
  // SHA-1 as 40.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &size) != 1) digest_unavailable();
  return to_hex(out.data(), size);
}

std::string digest_hex(const EVP_MD* md, std::string_view bytes) {
  MdCtx ctx = start_digest(md);
  update_digest(ctx.get(), bytes);
  return finish_digest(ctx.get());
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256_md(), bytes); }
std::string sha1_hex(std::string_view bytes) { return digest_hex(sha1_md(), bytes); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(std::move(opened.error()));
  // An absent file opens as an empty value rather than an error, so the ENOENT is made here.
  if (!*opened) {
    return fail(CoreError::io(display_path(path), std::error_code(ENOENT, std::generic_category())));
  }
  return sha256_fd_hex((*opened)->get(), path);
}

// Hashing starts at the descriptor's current offset, not at the start of the file, and the
// descriptor stays open for the caller.
Result<std::string> sha256_fd_hex(int fd, const std::filesystem::path& path) {
  Sha256Stream digest;
  std::vector<char> buffer(1024 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(display_path(path)));
    if (n == 0) break;
    // A read may fill only part of the buffer; what lies after the first n bytes is left from
    // earlier and must stay out of the hash.
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

// Defined here so that the header needs no OpenSSL types. The constructor and destructor follow it
// because unique_ptr needs the complete type to delete it.
struct Sha256Stream::Context {
  MdCtx md = start_digest(sha256_md());
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;
void Sha256Stream::update(std::string_view bytes) { update_digest(ctx_->md.get(), bytes); }
std::string Sha256Stream::finish_hex() { return finish_digest(ctx_->md.get()); }

// Only the case of A to Z is ignored: "3F" equals "3f", while a digest with a trailing space
// already differs in length.
bool sha256_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvn
