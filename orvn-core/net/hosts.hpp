// Which hosts downloads may come from: the built-in list, the hosts the user
// approved, and the admission of a download URL.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "net/url.hpp"

namespace orvn {

inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubRawHost = "raw.githubusercontent.com";

// Compared as whole lower-case names. The maker's hosts are set when the
// build is configured, since this team does not run them.
inline constexpr std::array<std::string_view, 15> BUILTIN_HOSTS = {
    "www.reaper.fm",
    "reaper.fm",
    "dlcf.reaper.fm",
    kGithubWebHost,
    "api.github.com",
    "objects.githubusercontent.com",
    "release-assets.githubusercontent.com",
    kGithubRawHost,
    "gitlab.com",
    "www.sws-extension.org",
    "sws-extension.org",
    ORVN_MAKER_SITE_HOST,
    "www." ORVN_MAKER_SITE_HOST,
    "reapack.com",
    "raw.reapack.com",
};

// A built-in host, or one the user approved; letter case is ignored and
// nothing matches by suffix.
bool host_allowlist_check(std::string_view host);

// Replaces the process-wide approved list whole with the entries that
// validate_approval_host accepts, in their normalised form.
void set_approved_hosts(const std::vector<std::string>& hosts);

// The form in which a host offered for approval is stored, or nothing when
// it is not a public DNS name.
std::optional<std::string> validate_approval_host(std::string_view text);

// An https URL without credentials or port, on an allowed host.
Result<Url> check_download_url(std::string_view url);

}  // namespace orvn
