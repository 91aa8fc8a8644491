// URLs as the network code reads them. One parsed handle serves both the
// admission checks and the request itself, so the host that passed the
// checks is the host that is contacted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "manager/error.hpp"

namespace orvn {

struct UrlHandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed handle, or nothing when the URL has no such part.
std::optional<std::string> url_part(CURLU* h, CURLUPart which, unsigned flags = 0);

class Url {
 public:
  // Failure: Parse with the context "url" and the parser's reason.
  static Result<Url> parse(std::string_view text);
  // `reference` taken relative to this URL (an absolute one replaces it).
  // Failure: Parse with the context "redirect".
  Result<Url> resolve(std::string_view reference) const;

  // The serialised form: scheme and host in lower case, no default port.
  std::string text() const;
  std::string scheme() const;
  // Lower case; empty when the URL has none.
  std::string host() const;
  // A port other than the scheme's default was written.
  bool has_port() const;
  // A non-empty user name or any password.
  bool has_credentials() const;
  // The same URL with its host as the URL standard writes it: lower case,
  // international labels as punycode; an IPv6 literal stays as parsed.
  // Nothing when the host is empty or no valid domain.
  std::optional<Url> with_ascii_host() const;

  // Read only; valid while this object lives.
  CURLU* handle() const { return handle_.get(); }

 private:
  explicit Url(CURLU* h) : handle_(h) {}
  static Result<Url> adopt(CURLU* h, CURLUcode rc, const char* context);

  UrlHandle handle_;
};

// The lower-cased host of `text`, or the empty text when it does not parse
// or has no host.
std::string url_host(std::string_view text);

// The text parses as a URL of a scheme other than https: no download ever
// fetches it, whatever its host.
bool url_scheme_not_https(std::string_view text);

// The host a download of `text` contacts, the one a plan asks approval for:
// nothing for a URL of a scheme other than https or one without a host.
std::optional<std::string> fetched_url_host(std::string_view text);

// The hosts of many URLs, most of them under a few origins, each exactly as
// url_host gives it: an http(s) URL whose path cannot change how its origin
// is read shares the parse of the first URL of that origin.
class UrlHosts {
 public:
  std::string host(std::string_view text);
  // The host as fetched_url_host gives it, through the same origins.
  std::optional<std::string> fetched_host(std::string_view text);

 private:
  // "scheme://authority" and its host; a catalog has a handful.
  std::vector<std::pair<std::string, std::string>> origins_;
};

// `text` with the password of its user information, if any, shown as "***".
std::string hide_url_password(std::string_view text);

}  // namespace orvn
