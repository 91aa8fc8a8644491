// The package browser: text search with Unicode lower-casing, the filters,
// facets and counters, the relevance order, paging, and the shortened
// descriptions of its rows.
#include <gtest/gtest.h>

#include "catalog/browse.hpp"
#include "support/browse_digests.hpp"
#include "support/browse_fixture.hpp"
#include "support/catalog_fixtures.hpp"
#include "support/testutil.hpp"

namespace orvn {
namespace {

namespace fs = std::filesystem;
using test::package_entry;
using test::release;
using Ids = std::vector<std::string>;

// Keeps the order of the rows, so comparing two lists checks the sorting as well as the selection.
Ids ids_of(const BrowsePage& page) {
  Ids ids;
  for (const PackageRow& row : page.rows) ids.push_back(row.id);
  return ids;
}

// Builds a package in category Misc with a single release 1.0, whose one file is Scripts/ plus the
// name. An empty description leaves the entry's own description untouched, so it is not stored as
// an empty text.
CatalogEntry named(std::string name, std::string index = "Other", std::string description = "") {
  CatalogEntry entry =
      package_entry(std::move(index), "Misc", name, {release("1.0", {"Scripts/" + name})});
  if (!description.empty()) entry.description = std::move(description);
  return entry;
}

// Tests fill entries_ and pins_ and register packages in folder_, then ask for pages. Each call to
// browse() copies entries_ into a new catalog, so a change made between two calls shows in the
// next page.
class Browse : public ::testing::Test {
 protected:
  // With indexed false the catalog is never given index_entries(), and browse_catalog() has to
  // answer from the bare entries.
  BrowsePage browse(const BrowseQuery& query, bool pre = false, bool indexed = true) {
    Catalog catalog;
    catalog.entries = entries_;
    if (indexed) catalog.index_entries();
    return browse_catalog(catalog, folder_.install(), pins_, pre, query);
  }
  // The same ids whether the catalog keeps its search texts or not.
  Ids ids(const BrowseQuery& query) {
    // The query runs twice, with and without the index, so every test that goes through ids() also
    // checks that both ways agree in content and order.
    Ids found = ids_of(browse(query));
    EXPECT_EQ(ids_of(browse(query, false, false)), found) << query.text;
    return found;
  }

  test::InstallFolder folder_;
  std::vector<CatalogEntry> entries_;
  std::vector<std::string> pins_;
};

TEST_F(Browse, TextSearchIsCaseBlindOverNameIndexCategoryAndDescription) {
  entries_ = {named("Über Tool"), named("plain", "Other", "Splits items and\nglues them"),
              named("Item Glue", "Glue Index"), named("Ärger"), named("unrelated")};
  entries_[4].category = "ÜBERSICHT";
  const std::string plain = entries_[1].id;
  // Both words must occur, in any order and across the line break. "Item Glue" in "Glue Index"
  // stays out because it has "item" but not "items".
  EXPECT_EQ(ids({.text = "GLUE ITEMS"}), (Ids{plain}));
  EXPECT_EQ(ids({.text = "items glue"}), (Ids{plain}));
  // The entry with the word in its name comes before the one that has it only in its description.
  EXPECT_EQ(ids({.text = "glue"}), (Ids{entries_[2].id, plain}));
  EXPECT_EQ(ids({.text = "ÄRGER"}), (Ids{entries_[3].id}));
  // Ü lower-cases to ü in names and categories alike; a name match ranks first.
  EXPECT_EQ(ids({.text = "über"}), (Ids{entries_[0].id, entries_[4].id}));
  // Any Unicode white space separates words; a text of blanks is no text.
  EXPECT_EQ(ids({.text = "glue\u3000split"}), (Ids{plain}));
  // The last blank is a no-break space. With no words left nothing is filtered, so all five
  // entries count.
  EXPECT_EQ(browse({.text = " \t\u00a0 "}).total, 5u);
}

TEST_F(Browse, TextSearchAlsoFindsThePackagesOwnName) {
  entries_ = {package_entry("Scripts", "Regions", "X-Raym_Split region at cursor.lua",
                            {release("1.0", {"Scripts/split.lua"})}),
              named("mpl_Tools.lua"), named("unrelated")};
  // The display names are replaced after the entries are built, so they now differ from the
  // package names. "mpl_", "X-Raym_" and ".lua" can then be found only through the package's own
  // name.
  entries_[0].name = "Split region at cursor";
  entries_[1].name = "Tools";
  const std::string split = entries_[0].id;
  const std::string tools = entries_[1].id;
  struct Case {
    std::string text;
    Ids found;
  };
  // "lua" is in neither display name, so both entries rank alike and follow in name order, Split
  // before Tools.
  for (const Case& c : std::vector<Case>{{"mpl_", {tools}},
                                          {"X-Raym_Split region", {split}},
                                          {"cursor.lua", {split}},
                                          {"tools.lua", {tools}},
                                          {"lua", {split, tools}}}) {
    EXPECT_EQ(ids({.text = c.text}), c.found) << c.text;
  }
  // The display name alone still ranks: "tools" starts only the second name.
  EXPECT_EQ(ids({.text = "tools"}), (Ids{tools}));
  EXPECT_EQ(ids({.text = "split"}), (Ids{split}));
}

TEST_F(Browse, OneWordRanksNameStartsThenNameContainsThenOtherMatches) {
  entries_ = {named("zeta meter"),
              named("by description", "Other", "a meter"),
              named("Meter Z"),
              named("METER A"),
              named("Meters", "Meter Index"),
              named("meter a")};
  // Four names start with "meter" and come first, sorted without regard to case: "METER A" and
  // "meter a", then "Meter Z", then "Meters", as a space sorts before "s". "zeta meter" only
  // contains the word, and the last entry has it only in its description.
  EXPECT_EQ(ids({.text = "meter"}), (Ids{entries_[3].id, entries_[5].id, entries_[2].id,
                                         entries_[4].id, entries_[0].id, entries_[1].id}));
  // Only the first word ranks.
  EXPECT_EQ(ids({.text = "z meter"}), (Ids{entries_[0].id, entries_[2].id}));
}

TEST_F(Browse, StatusFiltersCountersAndTheOrderWithoutWords) {
  const std::string ext = test::kExtensionsUrl;
  // Makes an entry of kind effect under a chosen index and address; the kind filter further down
  // counts exactly these three.
  auto at = [&](std::string name, std::string index, std::string url) {
    CatalogEntry e = package_entry(std::move(index), "Misc", name,
                                   {release("1.0", {"Scripts/" + name})}, std::move(url));
    e.kind = ComponentKind::Effect;
    return e;
  };
  entries_ = {
      named("e not installed"),
      named("b up to date"),
      named("a pinned update"),
      at("c foreign", "ReaTeam Extensions", ext),
      at("d unknown", "ReaTeam Extensions", ext),
      at("f newer", "ReaTeam Extensions", ext),
      named("g update"),
  };
  pins_ = {entries_[2].id};
  // The online release is 1.0 throughout, so the registered version decides the status: 1.0 is up
  // to date, 0.9 and 0.5 have an update, and 2.0 is newer than online.
  folder_.register_package("Other", "Misc", "b up to date", "1.0");
  folder_.register_package("Other", "Misc", "a pinned update", "0.9");
  folder_.register_package("Other", "Misc", "g update", "0.5");
  folder_.register_package("ReaTeam Extensions", "Misc", "f newer", "2.0");
  // The file of "c foreign" is registered to another package, which makes that entry foreign. "d
  // unknown" has its file on disk with no package registered for it.
  folder_.register_package("Someone", "Misc", "owner", "1", {"Scripts/c foreign"});
  folder_.write("Scripts/c foreign");
  folder_.write("Scripts/d unknown");

  const BrowsePage all = browse({});
  // Without words there are three groups, each in name order: updates, then whatever else is
  // present on disk or in the registry, then entries not installed. That is why "e not installed"
  // comes after "f newer".
  EXPECT_EQ(ids_of(all),
            (Ids{entries_[2].id, entries_[6].id,  // updates, pinned or not
                 entries_[1].id, entries_[3].id, entries_[4].id, entries_[5].id, entries_[0].id}));
  EXPECT_EQ(all.installed, 4u);  // foreign and unknown rows have no installed text
  EXPECT_EQ(all.updates, 1u);    // the pinned update is not counted
  EXPECT_EQ(all.rows[0].status, EntryStatus::update_available);
  EXPECT_TRUE(all.rows[0].pinned);
  EXPECT_EQ(all.rows[3].status, EntryStatus::foreign);
  EXPECT_EQ(all.rows[4].status, EntryStatus::unknown);
  EXPECT_EQ(all.rows[5].status, EntryStatus::newer_than_online);
  EXPECT_EQ(all.rows[5].installed, "2.0");

  // The filter lists the pinned update too, so it gives two rows while the updates counter says
  // one.
  EXPECT_EQ(ids({.status = "updates"}), (Ids{entries_[2].id, entries_[6].id}));
  // The filter takes every entry except "e not installed". It includes the foreign and unknown
  // rows, so it gives 6 where the installed counter gives 4.
  EXPECT_EQ(browse({.status = "installed"}).total, 6u);
  EXPECT_EQ(ids({.status = "not_installed"}), (Ids{entries_[0].id}));
  // A status that is not one of the known words filters nothing.
  EXPECT_EQ(browse({.status = "everything"}).total, 7u);
  EXPECT_EQ(ids({.repo = "ReaTeam Extensions", .status = "installed"}),
            (Ids{entries_[3].id, entries_[4].id, entries_[5].id}));
  EXPECT_EQ(browse({.kind = "effect"}).total, 3u);
  // The index name is compared exactly, letter case included, unlike the search text.
  EXPECT_EQ(browse({.repo = "reateam extensions"}).total, 0u);
}

TEST_F(Browse, FacetsAndCountersFollowTheTextOnly) {
  entries_ = {named("one", "B Index"), named("two", "A Index"), named("three", "B Index")};
  entries_[1].kind = ComponentKind::Theme;
  folder_.register_package("B Index", "Misc", "one", "0.1");
  // Facets are sorted by name and carry the number of entries: one in A Index, two in B Index.
  const std::vector<BrowseFacet> repos = {{"A Index", 1}, {"B Index", 2}};
  const std::vector<BrowseFacet> kinds = {{"script", 2}, {"theme", 1}};
  // Each of these queries changes which rows are returned, and offset 10 even lies past all three
  // entries. The facets and counters must stay the same, so that choosing one filter does not hide
  // the other choices.
  for (const BrowseQuery& query :
       {BrowseQuery{}, BrowseQuery{.repo = "A Index"}, BrowseQuery{.kind = "script"},
        BrowseQuery{.status = "not_installed"}, BrowseQuery{.offset = 10}}) {
    const BrowsePage page = browse(query);
    EXPECT_EQ(page.repos, repos);
    EXPECT_EQ(page.kinds, kinds);
    EXPECT_EQ(page.installed, 1u);
    EXPECT_EQ(page.updates, 1u);
  }
  // The text does narrow them: "one", the only registered package, no longer matches, so both
  // counters drop to zero.
  const BrowsePage two = browse({.text = "two"});
  EXPECT_EQ(two.repos, (std::vector<BrowseFacet>{{"A Index", 1}}));
  EXPECT_EQ(two.kinds, (std::vector<BrowseFacet>{{"theme", 1}}));
  EXPECT_EQ(two.installed, 0u);
  EXPECT_EQ(two.updates, 0u);
}

TEST_F(Browse, PagesOfAtMostThreeHundred) {
  // The numbers are padded to three digits so that name order is also number order, and the row at
  // offset 340 is "pkg 340".
  for (int i = 0; i < 350; ++i) entries_.push_back(named(fmt::format("pkg {:03}", i)));
  struct Case {
    std::uint64_t offset, limit;
    std::size_t rows;
    std::string first;
  };
  // A limit of 0 means 100 rows, and 1,000 is cut to 300. Offset 340 with limit 20 leaves 10 of
  // the 350. The last case has both values at their maximum, whose sum does not fit in 64 bits,
  // and must still give an empty page.
  for (const Case& c : std::vector<Case>{{0, 0, 100, "pkg 000"},
                                         {0, 1000, 300, "pkg 000"},
                                         {340, 20, 10, "pkg 340"},
                                         {350, 5, 0, ""},
                                         {~std::uint64_t{0}, ~std::uint64_t{0}, 0, ""}}) {
    const BrowsePage page = browse({.offset = c.offset, .limit = c.limit});
    EXPECT_EQ(page.total, 350u);
    ASSERT_EQ(page.rows.size(), c.rows) << c.offset << " " << c.limit;
    // front() must not be called on an empty page.
    if (c.rows) {
      EXPECT_EQ(page.rows.front().name, c.first);
    }
    EXPECT_EQ(page.repos, (std::vector<BrowseFacet>{{"Other", 350}}));
  }
}

TEST_F(Browse, EveryPageIsASliceOfTheWholeOrder) {
  // Names repeat across ranks and within them, so every part of the order counts.
  const std::vector<std::string> names = {"b glue", "A glue", "glue z", "x",
                                          "glue a", "a glue", "Glue A"};
  // Seven names over 28 entries give each name four times, in different categories. Since 7 and 4
  // share no factor, each name occurs once with an update, once up to date and twice not
  // installed.
  for (std::size_t i = 0; i < 28; ++i) {
    const std::string category = fmt::format("C{}", i);
    const std::string& name = names[i % names.size()];
    entries_.push_back(
        package_entry("Other", category, name, {release("1.0", {category + "/" + name})}));
    if (i % 4 == 1) folder_.register_package("Other", category, name, "0.9");
    if (i % 4 == 2) folder_.register_package("Other", category, name, "1.0");
  }
  // Guards the setup: i = 1, 5, 9 up to 25 are registered at 0.9, which makes seven updates.
  ASSERT_EQ(browse({}).updates, 7u);
  for (const std::string text : {"", "glue", "a"}) {
    const Ids whole = ids({.text = text, .limit = 300});
    // Offset equal to the size is included on purpose: it must give an empty page.
    for (std::uint64_t offset = 0; offset <= whole.size(); ++offset) {
      for (std::uint64_t limit = 1; limit <= 9; limit += 4) {
        const auto from = whole.begin() + static_cast<std::ptrdiff_t>(offset);
        // The expected slice is cut at the end of the list. With 28 ids, offset 25 and limit 5, it
        // holds the last three; without the cut the iterator would run past the end.
        const Ids want(from, from + static_cast<std::ptrdiff_t>(
                                        std::min<std::uint64_t>(limit, whole.size() - offset)));
        EXPECT_EQ(ids({.text = text, .offset = offset, .limit = limit}), want)
            << "text '" << text << "' offset " << offset << " limit " << limit;
      }
    }
  }
}

TEST_F(Browse, OnlyIndexPackagesWithAnApplicableRelease) {
  CatalogEntry beta = named("beta");
  // The only release of beta is a pre-release, so the entry shows up only when pre-releases are
  // asked for.
  beta.releases = {release("2.0rc1", {"Scripts/beta"}, true)};
  // These two have stable releases but do not come from a package index, so they must stay out of
  // both pages.
  entries_ = {CatalogEntry{.id = "reaper",
                           .name = "REAPER",
                           .releases = {release("7.30")},
                           .origin = ReaperSiteOrigin{},
                           .kind = ComponentKind::Reaper},
              CatalogEntry{.id = "ext:reapack",
                           .name = "ReaPack",
                           .releases = {release("1.2.5")},
                           .origin = GithubReleaseOrigin{"cfillion/reapack"}},
              beta, named("no releases")};
  // named() gives every entry a release, so it has to be taken away here.
  entries_.back().releases.clear();
  EXPECT_EQ(browse({}).total, 0u);
  const BrowsePage pre = browse({}, true);
  EXPECT_EQ(ids_of(pre), (Ids{beta.id}));
  EXPECT_EQ(pre.rows[0].online, "2.0rc1");
}

// The browse index is made by the first page and kept: indexing the entries
// again, or copying the catalog, must not leave a page on an old index.
TEST_F(Browse, APageNeverReadsAnIndexOfOtherEntries) {
  Catalog catalog;
  catalog.entries = {named("alpha")};
  catalog.index_entries();
  // Calls browse_catalog() directly because browse() builds a new catalog each time, which would
  // hide an index kept from an earlier page.
  const auto page = [&](const Catalog& c, std::string text = "") {
    return ids_of(browse_catalog(c, folder_.install(), pins_, false, {.text = std::move(text)}));
  };
  EXPECT_EQ(page(catalog), (Ids{catalog.entries[0].id}));

  // The copy is taken after a page has been read, when there is already an index to carry over.
  // Each catalog must then answer for its own entries: two in the copy, still one in the original.
  Catalog copy = catalog;
  copy.entries.push_back(named("beta"));
  copy.index_entries();
  EXPECT_EQ(page(copy), (Ids{catalog.entries[0].id, copy.entries[1].id}));
  EXPECT_EQ(page(catalog), (Ids{catalog.entries[0].id}));

  // The new list has one entry, like the old one, so a stale index could not be told by its size.
  // Searching for both names shows which entries the page was made from.
  catalog.entries = {named("gamma")};
  catalog.index_entries();
  EXPECT_EQ(page(catalog, "gamma"), (Ids{catalog.entries[0].id}));
  EXPECT_EQ(page(catalog, "alpha"), Ids{});
}

TEST_F(Browse, ReaPackVersionTextsShowAsStored) {
  entries_ = {named("tool")};
  entries_[0].homepage = "https://example.test/tool";
  // "v1.0" counts as equal to the online 1.0, so the status is up to date, while the row must keep
  // the "v" in the text.
  folder_.register_package("Other", "Misc", "tool", "v1.0");
  const BrowsePage page = browse({});
  ASSERT_EQ(page.rows.size(), 1u);
  const PackageRow& row = page.rows[0];
  EXPECT_EQ(row.installed, "v1.0");
  EXPECT_EQ(row.status, EntryStatus::up_to_date);
  EXPECT_EQ(row.repo, "Other");
  EXPECT_EQ(row.category, "Misc");
  EXPECT_EQ(row.homepage, "https://example.test/tool");
  EXPECT_EQ(row.description, std::nullopt);
}

TEST_F(Browse, RowsCarryShortenedDescriptionsAndReadingCreatesNothing) {
  // The break between the two runs shrinks to one space, which gives 150 + 1 + 149 = 300
  // characters. The cut at 240 leaves 89 of the b's, and the ellipsis comes on top.
  entries_ = {named("long", "Other", std::string(150, 'a') + "\n\n " + std::string(149, 'b')),
              named("blank", "Other", " \n\t ")};
  const BrowsePage page = browse({});
  ASSERT_EQ(page.rows.size(), 2u);
  // "blank" sorts before "long". Its description is all white space and is reported as missing,
  // not as an empty text.
  EXPECT_EQ(page.rows[0].description, std::nullopt);
  EXPECT_EQ(page.rows[1].description,
            std::string(150, 'a') + " " + std::string(89, 'b') + "\u2026");
  EXPECT_FALSE(fs::exists(folder_.path() / "ReaPack"));
  EXPECT_FALSE(fs::exists(folder_.path() / "Orvenast"));
}

// 50,000 packages, a registry of 2,000 of them and a few files on disk: the
// pages of every query form stay as they were.
class BrowseLargeCatalog : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the large catalog is not built again for each test. A
  // failure is kept as text in error_ for the test to check before it trusts the install.
  static void SetUpTestSuite() {
    catalog_ = new Catalog(test::synthetic_browse_catalog());
    dir_ = new test::TempDir;
    install_ = new Install;
    error_ = test::make_browse_install(*catalog_, dir_->path(), *install_);
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, since the install was set up from the catalog and
    // the folder.
    delete install_;
    delete dir_;
    delete catalog_;
  }

  static Catalog* catalog_;
  static test::TempDir* dir_;
  static Install* install_;
  static std::string error_;
};
Catalog* BrowseLargeCatalog::catalog_ = nullptr;
test::TempDir* BrowseLargeCatalog::dir_ = nullptr;
Install* BrowseLargeCatalog::install_ = nullptr;
std::string BrowseLargeCatalog::error_;

TEST_F(BrowseLargeCatalog, PagesStayAsTheyWere) {
  ASSERT_EQ(error_, "");
  std::vector<std::string> pins;
  // Pins every 97th entry, starting with the first. The pins are part of what the digests cover,
  // so another step would change the expected values.
  for (std::size_t i = 0; i < catalog_->entries.size(); i += 97) pins.push_back(catalog_->entries[i].id);
  // The digests depend on the generated catalog, the install and the pins together. Status "other"
  // has the same digest as the empty query because an unknown status filters nothing. Offset
  // 49,950 with limit 300 runs over the end of the list, and offset 1,000,000 lies wholly beyond
  // it.
  const std::vector<test::BrowseDigestCase> cases = {
      {{}, false, "a7297f4dda61cfb40718b55b5fa63249a5e60bd1dd5ac92f67325b3b89b14a27"},
      {{}, true, "39ab80355f0b54f53643c16b4fd0d493fc9cd1980ce89b9f2e5a69837b98e438"},
      {{.offset = 450, .limit = 300}, false, "2f60049d4941b48e7d583d038e1aa496c7ee2cef1538138f825b2b6b2fd48f5b"},
      {{.offset = 49700, .limit = 300}, false, "b8a77c4b1d0b9f80f33a2550c2edd0488ba613cdd3e8fe8da9c9f9195eb84783"},
      {{.offset = 49950, .limit = 300}, true, "9a5dec1ca2c1767a52fe869bb7177f9ab7e6f3c5658a795946be7183de94db80"},
      {{.offset = 1000000}, false, "833d9a93b656fb757f9cc9a13abc6b6c606180f91befadf157b3fe7941e1741d"},
      {{.text = "glue"}, false, "124434b3b9f4d936276f32caa20b4147ef43902f942a9f81c725eba6af311989"},
      {{.text = "glue", .offset = 20000, .limit = 300}, false, "2e83bf4d6bbbcb2112405b4afe7d49311eec3a551c341297f3de5020731346c0"},
      {{.text = "Item GLUE"}, false, "16e82394dc14d251dca5ca8d820abf39fb10675140ab4feeb2cb687248b77ecb"},
      {{.text = "  glue\titem  ", .offset = 10000, .limit = 300}, true, "3de5b4f49a3f6f285d4888694774282d4e01dd36fdcebe0a7d2233869cfe950a"},
      {{.text = "mpl_", .offset = 300, .limit = 300}, false, "3078121494057d5025ead7f7855b74610d176b12541962c4dbc0eef9fc0e1571"},
      {{.text = "x-raym_item"}, false, "bf3a213eec5bd40481b4033bf418585b61885f5e69575efbbd8c1ea6ac5f9293"},
      {{.text = "über"}, false, "17c3496cb9be717b45c801e8d41c7b2653fb590501ba3dae063580a51f3e8ea8"},
      {{.text = "großer"}, false, "384616910e885b95cfb4e81432944a83b8b37391517eaa74c60de3f9d423e9e0"},
      {{.text = "звук 5"}, false, "5a630ba4a872111588e91ed682704877acdc73af9762ee24a3a9df6e5c60fe2a"},
      {{.text = "1.lua"}, false, "23b12bce43237d63213316cf8a870538f5d2ee24dd06fcf217e5cd8d91e31dff"},
      {{.text = "e", .offset = 40000, .limit = 300}, false, "2a180e8a24010f32c7b7b665060a5604c80786eb35d913e8285042d88cc78bd9"},
      {{.text = "synthetic 07"}, false, "64daa0a10b753b15d1733843af0fb831f62261904cb7e5d6021325d7037a90d6"},
      {{.text = "category 0"}, false, "f9a5dc6eeb88f919e423e9f0b0aec374961cc24cff14c9cd4038206cdbc814c8"},
      {{.text = "written tests"}, false, "566a5292c8168e61a1dd939bc46311540d1dc72e1be3e5782d90c0a1701533bf"},
      {{.text = "zzzzqqq"}, false, "9961da29fe5ace169430d2afc4635260e662f3e94352c44ce3e048febb39ac9f"},
      {{.text = "s r"}, false, "0e9a3f733d8e8babf50369011c80ca755ca9c2d8cfb89556ad775ccebf08b635"},
      {{.status = "installed", .limit = 300}, false, "99d00472d60b7d68b889b0e7a0ee955df034694d10a0dfaae3e00503589384c2"},
      {{.status = "installed", .offset = 1900, .limit = 300}, true, "5e75c842f5a28e7362a97fa602e2b146bdb55e3d181930493d13cbc85f7d929c"},
      {{.status = "updates", .limit = 300}, false, "8d81a11bfe72680aee7e298dfcbf8c58e2da1d604c4364859dc072b1d79152fb"},
      {{.status = "not_installed", .offset = 20000, .limit = 300}, false, "e852bd6c1ce60e3096366cc938b94551f87b07c8cfaa42971544811a757f583c"},
      {{.status = "other"}, false, "a7297f4dda61cfb40718b55b5fa63249a5e60bd1dd5ac92f67325b3b89b14a27"},
      {{.text = "track", .status = "installed", .limit = 300}, false, "0f319255e1640e95cbe568037ccd3d19d7eb8843e8f87acc2593aec078ad310d"},
      {{.repo = "Synthetic 07", .kind = "effect"}, false, "625496898df887ada07871cae7762030eaa20f9a33fca2a0181ac1b1ca7ec511"},
      {{.repo = "ReaTeam Extensions"}, false, "e3785591be097e08ddb558c33ca723fe7e402fb6ec888e8e9976bac1db7c16ef"},
      {{.repo = "ReaTeam Extensions", .status = "installed"}, true, "b8ea64676b9f5cfaec400ae7c2b76e0aed4df268918e811d19c4936343c84e71"},
      {{.text = "fade", .repo = "Synthetic 18", .kind = "script", .limit = 300}, false, "62c38e7a2a74a2eaf59a2478e805836258bc07fc818314a5468538fa3869366d"},
      {{.repo = "no such index"}, false, "b6c41a322c7d6a2fff067a6a2d77d2c98ffd568f1879e97e7416fcd228b05f3c"},
      {{.kind = "theme", .status = "not_installed", .offset = 100}, false, "d23a2f4258abe831f70a7adba85b616d57610292a90dee1ca8417293584d886c"},
  };
  test::expect_browse_digests(*catalog_, *install_, pins, cases);
}

TEST(CollapseWhitespace, JoinsWordsAndCutsAtTwoHundredFortyCharacters) {
  const std::string a239(239, 'a');
  const std::string e240 = [] {
    std::string s;
    for (int i = 0; i < 240; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string in, want;
  };
  // The ellipsis is added to the 240 characters, not counted among them. A space that would be the
  // 240th character is dropped before it: 239 a's and " b" end in "a…". With 238 a's the space and
  // "c" bring the text to exactly 240, so nothing is cut.
  for (const Case& c : std::vector<Case>{
           {"  a \t b\u2003c\n", "a b c"},
           {"", ""},
           {e240, e240},
           {e240 + "x", e240 + "\u2026"},
           {a239 + "b", a239 + "b"},
           {a239 + " b", a239 + "\u2026"},
           {a239.substr(1) + "  \n c", a239.substr(1) + " c"},
           {a239 + "a bc", a239 + "a\u2026"},
           {std::string(300, 'x'), std::string(240, 'x') + "\u2026"},
       }) {
    EXPECT_EQ(collapse_whitespace(c.in), c.want) << c.in;
  }
}

TEST(BrowseQueryJson, EveryFieldMayBeLeftOut) {
  EXPECT_EQ(json::from_text<BrowseQuery>("{}"), BrowseQuery{});
  EXPECT_EQ(json::from_text<BrowseQuery>(R"({"text":"glue","status":"updates","limit":5})"),
            (BrowseQuery{.text = "glue", .status = "updates", .limit = 5}));
  // The offset is unsigned: -1 has to be refused and must not turn into a huge offset. The next
  // line refuses a JSON value that is not an object.
  EXPECT_FALSE(json::from_text<BrowseQuery>(R"({"offset":-1})"));
  EXPECT_FALSE(json::from_text<BrowseQuery>(R"("all")"));
}

}  // namespace
}  // namespace orvn
