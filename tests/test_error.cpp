/*
 * Pins the exact text and kind of the errors that the CoreError factories build. A table pairs
 * each ready-made error with its expected kind and message, and one loop compares them. The io
 * error has its own test, because its text also depends on a system error code.
 */
#include <gtest/gtest.h>

#include "manager/error.hpp"

using orvn::CoreError;
using orvn::ErrorKind;

TEST(CoreError, MessagesFollowTheirTemplates) {
  struct Case {
    CoreError error;
    ErrorKind kind;
    std::string message;
  };
  // The checksum row uses different values for its two sums, so swapping expected and actual would
  // fail. Empty details are kept as they are: "unsupported: " retains its trailing space.
  const Case cases[] = {
      {CoreError::network("https://x/y: timed out"), ErrorKind::Network, "network: https://x/y: timed out"},
      {CoreError::host_not_allowed("evil.example"), ErrorKind::HostNotAllowed, "host not allowed: evil.example"},
      {CoreError::checksum("a.zip", "ab", "cd"), ErrorKind::Checksum, "checksum mismatch for a.zip: expected ab, got cd"},
      {CoreError::parse("github release", "missing tag_name"), ErrorKind::Parse, "parse github release: missing tag_name"},
      {CoreError::reaper_running("pid 4242"), ErrorKind::ReaperRunning, "REAPER is running (pid 4242); close it first"},
      {CoreError::not_found("install p-0123456789ab"), ErrorKind::NotFound, "not found: install p-0123456789ab"},
      {CoreError::unsupported(""), ErrorKind::Unsupported, "unsupported: "},
      {CoreError::registry("locked"), ErrorKind::Registry, "registry: locked"},
      {CoreError::cancelled(), ErrorKind::Cancelled, "cancelled: cancelled"},
      {CoreError::other("no REAPER installation found in /x"), ErrorKind::Other, "no REAPER installation found in /x"},
      {CoreError::other(""), ErrorKind::Other, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(CoreError, IoCarriesTheSystemDescriptionAndNumber) {
  // The generic category turns ENOENT, 2 on Linux, into the system's wording.
  auto e = CoreError::io("/d/e/installs.orvn-tmp", std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(), "io /d/e/installs.orvn-tmp: No such file or directory (os error 2)");
}
