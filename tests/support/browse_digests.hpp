// Browser pages checked against the digests of their recorded answers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "catalog/browse.hpp"
#include "json/record.hpp"
#include "manager/digest.hpp"

namespace orvn::test {

// One page and the SHA-256 of its compact JSON as the browser answered it
// before its search and ordering were reworked for speed: any change in a
// row, its place or a count changes the digest.
struct BrowseDigestCase {
  BrowseQuery query;
  bool prereleases = false;
  std::string_view digest;
};

inline void expect_browse_digests(const Catalog& catalog, const Install& install,
                                  std::span<const std::string> pins,
                                  std::span<const BrowseDigestCase> cases) {
  for (const BrowseDigestCase& c : cases) {
    const BrowsePage page = browse_catalog(catalog, install, pins, c.prereleases, c.query);
    EXPECT_EQ(sha256_hex(json::to_compact(page)), c.digest)
        << json::to_compact(c.query) << " prereleases " << c.prereleases << ": " << page.total
        << " packages";
  }
}

}  // namespace orvn::test
