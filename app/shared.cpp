#include "shared.hpp"

#include "catalog_gate.hpp"

namespace orvn::app {

Shared::Shared(HttpTestOptions http_test, CatalogBuilder build, UpdateSource update)
    : http_test_(std::move(http_test)),
      build_(build ? std::move(build) : [this](const CatalogBuildRequest& request) {
        return build_catalog_task(http_test_, request);
      }),
      update_(std::move(update)) {}

}  // namespace orvn::app
