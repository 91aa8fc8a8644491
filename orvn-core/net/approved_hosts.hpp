// The download hosts the user approved, as one value that a caller hands to
// the host checks and to the HTTPS agents it builds. Nothing here is shared
// between callers: a holder sees a later approval only in a new value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

// The form in which a host offered for approval is stored, or nothing when
// it is not a public DNS name.
std::optional<std::string> validate_approval_host(std::string_view text);

class ApprovedHosts {
 public:
  ApprovedHosts() = default;
  // The entries validate_approval_host accepts, in their normalised form.
  explicit ApprovedHosts(const std::vector<std::string>& hosts);

  // These hosts and the acceptable ones of `hosts`.
  ApprovedHosts with(const std::vector<std::string>& hosts) const;
  // Whether `host`, a lower-case name, is one of them.
  bool contains(std::string_view host) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace orvn
