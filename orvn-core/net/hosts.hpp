// Which hosts downloads may come from: the built-in list, the hosts the user
// approved (as the caller hands them in), and the admission of a download URL.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "net/approved_hosts.hpp"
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

// A built-in host, or one of `approved`; letter case is ignored and nothing
// matches by suffix.
bool host_allowlist_check(std::string_view host, const ApprovedHosts& approved);

// An https URL without credentials or port, on a built-in or approved host.
Result<Url> check_download_url(std::string_view url, const ApprovedHosts& approved);

}  // namespace orvn
