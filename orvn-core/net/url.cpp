#include "net/url.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace orvn {
namespace {

// Spaces in paths are common in package indexes; they are sent encoded.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

// The URL standard drops outer controls and blanks and every tab and newline.
std::string_view trim_outer(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

std::string strip_for_parsing(std::string_view text) {
  text = trim_outer(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Host case, a written default port and an empty user name make no
// difference to where a request goes; removing them makes the handle's text
// the canonical one.
CURLUcode normalise(CURLU* h) {
  if (auto host = url_part(h, CURLUPART_HOST)) {
    if (CURLUcode rc = curl_url_set(h, CURLUPART_HOST, ascii_lower(*host).c_str(), 0)) return rc;
  }
  if (url_part(h, CURLUPART_USER) == "" && !url_part(h, CURLUPART_PASSWORD)) {
    if (CURLUcode rc = curl_url_set(h, CURLUPART_USER, nullptr, 0)) return rc;
  }
  if (!url_part(h, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    return curl_url_set(h, CURLUPART_PORT, nullptr, 0);
  }
  return CURLUE_OK;
}

}  // namespace

std::optional<std::string> url_part(CURLU* h, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text = value;
  curl_free(value);
  return text;
}

Result<Url> Url::adopt(CURLU* h, CURLUcode rc, const char* context) {
  if (rc == CURLUE_OK) rc = normalise(h);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return fail(CoreError::parse(context, curl_url_strerror(rc)));
  }
  return Url(h);
}

Result<Url> Url::parse(std::string_view text) {
  // The parser would stop at the byte and read a shorter URL than the text shows.
  if (text.find('\0') != text.npos) return fail(CoreError::parse("url", "NUL byte in URL"));
  CURLU* h = curl_url();
  if (h == nullptr) return fail(CoreError::parse("url", "out of memory"));
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, strip_for_parsing(text).c_str(), kParseFlags);
  return adopt(h, rc, "url");
}

Result<Url> Url::resolve(std::string_view reference) const {
  if (reference.find('\0') != reference.npos) {
    return fail(CoreError::parse("redirect", "NUL byte in URL"));
  }
  CURLU* h = curl_url_dup(handle());
  if (h == nullptr) return fail(CoreError::parse("redirect", "out of memory"));
  const CURLUcode rc =
      curl_url_set(h, CURLUPART_URL, strip_for_parsing(reference).c_str(), kParseFlags);
  return adopt(h, rc, "redirect");
}

std::string Url::text() const { return url_part(handle(), CURLUPART_URL).value_or(""); }
std::string Url::scheme() const { return url_part(handle(), CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return url_part(handle(), CURLUPART_HOST).value_or(""); }
bool Url::has_port() const { return url_part(handle(), CURLUPART_PORT).has_value(); }

bool Url::has_credentials() const {
  const auto user = url_part(handle(), CURLUPART_USER);
  return (user && !user->empty()) || url_part(handle(), CURLUPART_PASSWORD).has_value();
}

std::optional<Url> Url::with_ascii_host() const {
  const std::string parsed = host();
  UrlHandle copy(curl_url_dup(handle()));
  if (!copy) return std::nullopt;
  if (parsed.starts_with('[')) return Url(copy.release());
  const auto ascii = domain_to_ascii(parsed);
  if (!ascii || ascii->empty() || curl_url_set(copy.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return Url(copy.release());
}

std::string url_host(std::string_view text) {
  auto url = Url::parse(text);
  return url ? url->host() : std::string();
}

bool url_scheme_not_https(std::string_view text) {
  // Package indexes hold thousands of https URLs; they need no parse to tell.
  if (trim_outer(text).starts_with("https://")) return false;
  auto url = Url::parse(text);
  return url && url->scheme() != "https";
}

std::optional<std::string> fetched_url_host(std::string_view text) {
  if (url_scheme_not_https(text)) return std::nullopt;
  std::string host = url_host(text);
  if (host.empty()) return std::nullopt;
  return host;
}

namespace {

// The parser refuses longer input.
constexpr std::size_t kParserInputLimit = 8'000'000;

// The length of the text before the first slash after "http(s)://" in a URL
// without outer blanks. The authority ends at that slash or sooner, so that
// text settles the host, as long as nothing makes the parser read another
// text or refuse the URL: an authority (the parser skips the slashes of an
// empty one and takes the host from the path), no control byte (which takes
// tabs and newlines out too; spaces are allowed and the rest is encoded)
// and no more than the parser takes.
std::optional<std::size_t> origin_length(std::string_view url) {
  std::size_t start = 0;
  if (url.starts_with("https://"))
    start = 8;
  else if (url.starts_with("http://"))
    start = 7;
  else
    return std::nullopt;
  const std::size_t path = url.find('/', start);
  if (path == url.npos || path == start || url.size() > kParserInputLimit) return std::nullopt;
  const bool control = std::ranges::any_of(url, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) return std::nullopt;
  return path;
}

}  // namespace

std::string UrlHosts::host(std::string_view text) {
  // A NUL byte anywhere, even among the outer blanks, makes the parse fail.
  if (text.find('\0') != text.npos) return url_host(text);
  const std::string_view url = trim_outer(text);
  const std::optional<std::size_t> length = origin_length(url);
  if (!length) return url_host(text);
  const std::string_view origin(url.data(), *length);
  const auto known = std::ranges::find(origins_, origin, [](const auto& o) -> std::string_view {
    return o.first;
  });
  if (known != origins_.end()) return known->second;
  return origins_.emplace_back(origin, url_host(text)).second;
}

std::optional<std::string> UrlHosts::fetched_host(std::string_view text) {
  if (url_scheme_not_https(text)) return std::nullopt;
  std::string found = host(text);
  if (found.empty()) return std::nullopt;
  return found;
}

std::string hide_url_password(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == text.npos) return std::string(text);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(text);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == authority.npos) return std::string(text);
  std::string out(text);
  out.replace(start + colon + 1, at - colon - 1, "***");
  return out;
}

}  // namespace orvn
