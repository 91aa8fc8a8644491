// REAPER's download page and sums page, and REAPER's catalog entry.
#include <gtest/gtest.h>

#include <string>

#include "sources/reaper_site.hpp"

namespace orvn {
namespace {

using S = std::optional<std::string>;

// The links come relative, absolute and from the root, in both kinds of quotes, with blanks,
// capitals, a query and a fragment. The second names the same file as the first and must not be
// listed twice. The title says REAPER without a number, so the version has to come from the
// heading.
constexpr const char* kPage = R"(<html><head><title>REAPER | Download</title></head><body>
<h1>REAPER 7.15</h1>
<a href="files/7.x/reaper715_x64-install.exe">Windows x64</a>
<a href='https://www.reaper.fm/files/7.x/reaper715_x64-install.exe'>same file, absolute</a>
<a href="/files/7.x/reaper715-install.exe">Windows 32-bit</a>
<a href="files/7.x/reaper715_win11_arm64ec_beta-install.exe">ARM64EC beta</a>
<a href="files/7.x/reaper715_universal.dmg?x=1#top">macOS</a>
<a href = " files/7.x/REAPER715_linux_x86_64.tar.xz ">Linux</a>
<a href="files/7.x/reaper715_linux_aarch64.tar.xz">Linux ARM</a>
<a href="files/7.x/reaper715_linux_i686.tar.xz">Linux 32</a>
<a href="files/7.x/readme.txt">not a build</a>
<a href="download-old.php">older</a>
</body></html>)";

// Holds the fields of a download that the tests compare, with an equality that lets whole lists be
// checked at once. The digest is left out because rows() checks it separately.
struct Row {
  std::string label;
  std::string url;
  std::string file;
  std::optional<Platform> platform;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const ReaperPage& page) {
  std::vector<Row> out;
  for (const auto& d : page.downloads) {
    // The download page publishes no sums, so a parsed download must not have one yet.
    EXPECT_EQ(d.sha256, std::nullopt);
    out.push_back({d.label, d.url, d.file, d.platform});
  }
  return out;
}

TEST(ReaperSite, ReadsDownloadsInPageOrder) {
  auto page = parse_reaper_download_page(kPage);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->version.text, "7.15");
  const std::string base = "https://www.reaper.fm/files/7.x/";
  // Seven different files give eight rows, because the universal build is listed once for each of
  // the two Mac platforms. Query and fragment are cut off, and the capitals in a file name stay.
  // 32-bit builds are listed without a platform, and the beta keeps its platform though its label
  // is just "beta".
  EXPECT_EQ(rows(*page),
            (std::vector<Row>{
                {"x64", base + "reaper715_x64-install.exe", "reaper715_x64-install.exe", Platform::Win64},
                {"win32", base + "reaper715-install.exe", "reaper715-install.exe", std::nullopt},
                {"beta", base + "reaper715_win11_arm64ec_beta-install.exe",
                 "reaper715_win11_arm64ec_beta-install.exe", Platform::WinArm64ec},
                {"universal", base + "reaper715_universal.dmg", "reaper715_universal.dmg", Platform::Darwin64},
                {"universal", base + "reaper715_universal.dmg", "reaper715_universal.dmg", Platform::DarwinArm64},
                {"linux_x86_64", base + "REAPER715_linux_x86_64.tar.xz", "REAPER715_linux_x86_64.tar.xz",
                 Platform::LinuxX86_64},
                {"linux_aarch64", base + "reaper715_linux_aarch64.tar.xz", "reaper715_linux_aarch64.tar.xz",
                 Platform::LinuxAarch64},
                {"linux_i686", base + "reaper715_linux_i686.tar.xz", "reaper715_linux_i686.tar.xz", std::nullopt},
            }));
}

TEST(ReaperSite, ClassifiesBuildsByFileName) {
  struct Case {
    const char* file;
    const char* label;
    std::optional<Platform> platform;
  };
  // The name has to be matched with care: x86_64 contains x86, yet the first is a 64-bit Mac build
  // and the second has no platform. The ending matters too, as a .dmg or .tar.xz without an
  // architecture gets the label darwin or linux, while an .exe with an unknown one gets an empty
  // label. All three are still listed, without a platform.
  const Case cases[] = {
      {"reaper7_win11_arm64ec-install.exe", "arm64ec", Platform::WinArm64ec},
      {"reaper7_i386-install.exe", "i386", std::nullopt},
      {"reaper7_i686-install.exe", "i686", std::nullopt},
      {"reaper7_x86-install.exe", "x86", std::nullopt},
      {"reaper7_x86_64.dmg", "x86_64", Platform::Darwin64},
      {"reaper7_i386.dmg", "i386", std::nullopt},
      {"reaper7.dmg", "darwin", std::nullopt},
      {"reaper7_linux_armv7l.tar.xz", "linux_armv7l", Platform::LinuxArmv7l},
      {"reaper7.tar.xz", "linux", std::nullopt},
      {"reaper7_something.exe", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The version stands in the page text, so a case does not depend on reading one from its file
    // name.
    const std::string page = std::string("Version 7.0 <a href='files/") + c.file + "'>";
    auto parsed = parse_reaper_download_page(page);
    ASSERT_TRUE(parsed) << c.file;
    // Fatal, as the lines below read the first element. None of the names is a universal build,
    // which would give two rows.
    ASSERT_EQ(parsed->downloads.size(), 1u) << c.file;
    EXPECT_EQ(parsed->downloads[0].label, c.label) << c.file;
    EXPECT_EQ(parsed->downloads[0].platform, c.platform) << c.file;
  }
}

TEST(ReaperSite, VersionFromPageTextElseFromFirstFile) {
  struct Case {
    const char* page;
    const char* version;
  };
  // Text on the page wins over file names, so the first case gives 7.15 and not 7.12. Without such
  // text the first file decides: in 712 the first digit is the major number and the rest the
  // minor, giving 7.12, and a lone 7 stays 7. The 699 of the second link is not used. Case, a
  // leading v and blanks inside the tag do not matter.
  const Case cases[] = {
      {"<title>REAPER v7.15 stuff</title><a href='files/reaper712_x64-install.exe'>", "7.15"},
      {"<a href='files/reaper712_x64-install.exe'><a href='files/reaper699_x64-install.exe'>", "7.12"},
      {"<a href='files/reaper7_x64-install.exe'>", "7"},
      {"<p>REAPER v6.83 - notes</p><a href='files/reaper7_x64-install.exe'>", "6.83"},
      {"<b> REAPER 7.0.1 </b><a href='files/reaper7_x64-install.exe'>", "7.0.1"},
      {"VERSION 7.22 and <h2 class=x> REAPER 7.1</h2><a href='files/reaper7_x64-install.exe'>", "7.22"},
  };
  for (const Case& c : cases) {
    auto page = parse_reaper_download_page(c.page);
    ASSERT_TRUE(page) << c.page;
    EXPECT_EQ(page->version.text, c.version) << c.page;
  }
}

TEST(ReaperSite, DownloadPageErrors) {
  // A link counts as a build just when its file name has digits right after "reaper". A text file,
  // a name without a number and a name with a letter there leave no download, which is an error
  // and not an empty page.
  EXPECT_EQ(parse_reaper_download_page("<a href='files/readme.txt'>").error().message(),
            "parse www.reaper.fm download page: no REAPER download links found");
  EXPECT_EQ(parse_reaper_download_page("<a href='files/reaper_x64-install.exe'>").error().message(),
            "parse www.reaper.fm download page: no REAPER download links found");
  EXPECT_EQ(parse_reaper_download_page("<a href='files/reaperx_x64-install.exe'>").error().message(),
            "parse www.reaper.fm download page: no REAPER download links found");
}

TEST(ReaperSite, ReadsSumsInBothForms) {
  const std::string a(64, 'a');
  const std::string b(64, 'B');
  const std::string c(64, 'c');
  // Mixes the form where the sum follows the command and file name with the form where the sum
  // stands first. The second sum for reaper715_x64-install.exe is dropped in favour of the first.
  // The last line is no sum, because an x follows the 64 digits directly.
  const std::string page = "sha256sum reaper715_x64-install.exe<br/>\n" + a +
                           "\nsha256sum reaper715_x64-install.exe " + c +
                           "\n" + b + " *reaper715_universal.dmg\r\n" +
                           "  " + c + "  reaper715_linux_x86_64.tar.xz\n" +
                           a + "x not-a-line\n";
  // The upper-case B digits come out in lower case, and the * before a file name is not part of
  // the name.
  EXPECT_EQ(parse_reaper_hashes_page(page),
            (std::vector<PublishedHash>{{"reaper715_x64-install.exe", a},
                                        {"reaper715_universal.dmg", std::string(64, 'b')},
                                        {"reaper715_linux_x86_64.tar.xz", c}}));
  // A page without sums gives an empty list, not an error.
  EXPECT_TRUE(parse_reaper_hashes_page("<html>nothing</html>").empty());
  const auto hashes = parse_reaper_hashes_page(page);
  EXPECT_EQ(published_hash_for(hashes, "reaper715_universal.dmg"), S(std::string(64, 'b')));
  // File names are compared with their letter case, so this spelling finds nothing.
  EXPECT_EQ(published_hash_for(hashes, "REAPER715_universal.dmg"), std::nullopt);
}

// Both would take minutes if every line start of the blank run were tried,
// or if the blanks after a file name were backtracked over; the second
// would also lose the sums after them.
TEST(ReaperSite, LongBlankRunsCostLinearTime) {
  const std::string sum(64, 'a');
  // The sum stands behind 200000 empty lines and some blanks, so a search that restarts at each of
  // them would read the run again and again.
  const std::string lines = std::string(200000, '\n') + "  \n\t" + sum + "  *late.tar.xz \n";
  EXPECT_EQ(parse_reaper_hashes_page(lines), (std::vector<PublishedHash>{{"late.tar.xz", sum}}));
  // a.exe is followed by blanks and an x instead of a sum, so it yields nothing, and reading has
  // to go on to b.exe. The tag there is in capitals with a blank inside, and c.exe uses the other
  // form.
  const std::string page_form = "sha256sum a.exe" + std::string(200000, ' ') + "x\n" +
                                "sha256sum b.exe<BR />\n" + sum + "\n" + sum + " c.exe";
  // No time is measured. The results are checked, and a slow search would show in how long the
  // test runs.
  EXPECT_EQ(parse_reaper_hashes_page(page_form),
            (std::vector<PublishedHash>{{"b.exe", sum}, {"c.exe", sum}}));
}

TEST(ReaperSite, LineFormMatchesMayStartAfterAnEarlierMatch) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The first match's trailing blanks end at a line start, where the next begins;
  // a sum and its file may stand on two lines, and a failed line is passed over.
  const std::string page = a + " one\n" + b + "\n two\n" + "zz\n\n" + a + " three";
  // The line end after "one" already belongs to the first match, so the second begins right behind
  // it and runs over its own line break to "two". The line "zz" matches nothing and does not stop
  // the search for "three".
  EXPECT_EQ(parse_reaper_hashes_page(page), (std::vector<PublishedHash>{
                                                {"one", a}, {"two", b}, {"three", a}}));
}

TEST(ReaperSite, EntryOffersTheBuildOfThePlatform) {
  auto page = parse_reaper_download_page(kPage);
  ASSERT_TRUE(page);
  const CatalogEntry linux = reaper_catalog_entry(*page, Platform::LinuxX86_64);
  EXPECT_EQ(linux.id, "reaper");
  EXPECT_EQ(linux.name, "REAPER");
  EXPECT_EQ(linux.kind, ComponentKind::Reaper);
  EXPECT_EQ(linux.homepage, S("https://www.reaper.fm/"));
  EXPECT_EQ(linux.origin, EntryOrigin(ReaperSiteOrigin{}));
  ASSERT_EQ(linux.releases.size(), 1u);
  EXPECT_EQ(linux.releases[0].version.text, "7.15");
  EXPECT_FALSE(linux.releases[0].prerelease);
  // The address keeps the capitals from the page. The target path is empty, and there is no
  // digest, since the page gave none.
  EXPECT_EQ(linux.releases[0].files,
            (std::vector<ReleaseFile>{{"https://www.reaper.fm/files/7.x/REAPER715_linux_x86_64.tar.xz",
                                       "", {}, std::nullopt}}));
  // The page has no armv7l build, so the entry is made without a release.
  EXPECT_TRUE(reaper_catalog_entry(*page, Platform::LinuxArmv7l).releases.empty());
}

TEST(ReaperSite, EntryPrefersAUniversalBuild) {
  // Both files fit this platform and the x86_64 one stands first, so page order alone would pick
  // the wrong one.
  auto page = parse_reaper_download_page(
      "Version 7.1 <a href='files/reaper71_x86_64.dmg'><a href='files/reaper71_universal.dmg'>");
  ASSERT_TRUE(page);
  EXPECT_EQ(reaper_catalog_entry(*page, Platform::Darwin64).releases.at(0).files.at(0).url,
            "https://www.reaper.fm/files/reaper71_universal.dmg");
}

TEST(ReaperSite, OnlyThirtyTwoBitBuildsGiveNoRelease) {
  auto page = parse_reaper_download_page("Version 7.1 <a href='files/reaper71-install.exe'>");
  ASSERT_TRUE(page);
  // The 32-bit build is still listed as a download, but it has no platform, so the entry below
  // finds nothing to offer.
  EXPECT_EQ(page->downloads.size(), 1u);
  EXPECT_TRUE(reaper_catalog_entry(*page, Platform::Win64).releases.empty());
}

TEST(ReaperSite, PagesThatAreNotUtf8AreStillRead) {
  // The byte \xFF cannot occur in UTF-8, yet the version and the link behind it have to be found.
  auto page = parse_reaper_download_page("\xFF Version 7.1 <a href='files/reaper71_x64-install.exe'>");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->version.text, "7.1");
  // The stray byte has a line of its own, so the sum after it still begins at a line start.
  EXPECT_EQ(parse_reaper_hashes_page("\xFE\n" + std::string(64, 'a') + " f.exe").size(), 1u);
}

}  // namespace
}  // namespace orvn
