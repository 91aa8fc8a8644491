#include <archive.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "platform/archive_calls.hpp"
#include "platform/library_calls.hpp"
#include "platform/zip_calls.hpp"

namespace orvn {
namespace {

TEST(LibraryCalls, MissingLibraryIsAnErrorNamingIt) {
  const auto opened = open_library("liborvn-no-such-library.so.0", "the test library");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("the test library cannot be loaded: ")) << opened.error();
  EXPECT_NE(opened.error().find("liborvn-no-such-library.so.0"), std::string::npos) << opened.error();
}

TEST(LibraryCalls, BinderRemembersTheFirstMissingFunction) {
  const auto opened = open_library("libzip.so.4", "libzip");
  ASSERT_TRUE(opened) << opened.error();
  LibraryBinder bind(*opened);
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_discard) first_missing = &zip_discard;
  decltype(&zip_discard) second_missing = &zip_discard;
  bind(discard, "zip_discard");
  EXPECT_TRUE(bind.missing().empty());
  bind(first_missing, "zip_orvn_no_such_call");
  bind(second_missing, "zip_orvn_no_such_call_either");
  EXPECT_EQ(bind.missing(), "zip_orvn_no_such_call");
  EXPECT_EQ(first_missing, nullptr);
  EXPECT_EQ(second_missing, nullptr);
}

// The opened library is the one this test links, so handles made by either
// side can be given to the other.
TEST(LibraryCalls, CallsReachTheLinkedLibraries) {
  const auto libzip = zip_calls();
  ASSERT_TRUE(libzip) << libzip.error();
  EXPECT_EQ((*libzip)->discard, &zip_discard);
  EXPECT_EQ((*libzip)->fread, &zip_fread);
  const auto libarchive = archive_calls();
  ASSERT_TRUE(libarchive) << libarchive.error();
  EXPECT_EQ((*libarchive)->read_new, &archive_read_new);
  EXPECT_EQ((*libarchive)->set_error, &archive_set_error);
  EXPECT_EQ(*zip_calls(), *libzip);
}

}  // namespace
}  // namespace orvn
