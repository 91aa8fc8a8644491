/*
 * Sets up the shared state and guards the approved hosts with a lock of their own, apart from
 * state_lock.
 */
#include "shared.hpp"

#include "catalog_gate.hpp"

namespace orvn::app {

Shared::Shared(HttpTestOptions http_test, CatalogBuilder build, UpdateSource update)
    : http_test_(std::move(http_test)),
      build_(build ? std::move(build) : [this](const CatalogBuildRequest& request) {
        // Reads http_test_ through `this`, which stays valid because Shared cannot be copied.
        return build_catalog_task(http_test_, request);
      }),
      update_(std::move(update)) {}

ApprovedHosts Shared::approved_hosts() const {
  std::lock_guard lock(approved_lock_);
  return approved_;
}

void Shared::approve_hosts(const std::vector<std::string>& hosts) {
  std::lock_guard lock(approved_lock_);
  approved_ = approved_.with(hosts);
}

}  // namespace orvn::app
