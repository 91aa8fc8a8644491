// The page table compiled into the program against the page folder it was
// made from.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/page_table.hpp"

namespace fs = std::filesystem;
using namespace orvn::shell;

namespace {

// Build inputs that live beside the pages but are not pages.
const std::set<std::string> kNotPages = {"/csp.json", "/README.md"};

// Binary mode keeps the bytes as stored. An empty file and one that cannot be opened both give an
// empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(PageTable, HoldsEveryPageOfTheFolderWithItsExactBytes) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(ORVN_UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/";
    // Table keys start with a slash and use forward slashes, so js/app.js below the folder becomes
    // "/js/app.js".
    key += entry.path().lexically_relative(ORVN_UI_DIR).generic_string();
    if (kNotPages.contains(key)) continue;
    on_disk.insert(key);
    const PageFile* file = find_page(key);
    // Must end the test here on a miss, since the next step dereferences the pointer.
    ASSERT_NE(file, nullptr) << key;
    auto bytes = unpack(*file);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_bytes(entry.path())) << key;
  }
  std::set<std::string> in_table;
  for (const PageFile& file : page_files()) in_table.insert(std::string(file.path));
  // The loop above catches files the table lacks; comparing the sets also catches entries with no
  // file on disk or named in kNotPages.
  EXPECT_EQ(in_table, on_disk);
}

TEST(PageTable, ServesEachKindWithTheTypeTheViewNeeds) {
  const std::map<std::string, std::string> by_extension = {
      {".html", "text/html"}, {".css", "text/css"},   {".js", "text/javascript"}, {".woff2", "font/woff2"},
      {".png", "image/png"},  {".svg", "image/svg+xml"}, {".txt", "text/plain"},
  };
  for (const PageFile& file : page_files()) {
    const auto kind = by_extension.find(fs::path(file.path).extension().string());
    // An extension without a row in the map fails here, so a new kind of page needs its type added
    // above.
    ASSERT_NE(kind, by_extension.end()) << file.path;
    EXPECT_EQ(file.mime, kind->second) << file.path;
  }
}

TEST(PageTable, FindsOnlyExactKeys) {
  EXPECT_NE(find_page("/index.html"), nullptr);
  // Lookup does no normalising: a missing slash, a folder, other case or dot segments all miss,
  // and "/" does not stand for the index page.
  for (const char* key : {"index.html", "/", "", "/js", "/js/", "/INDEX.HTML", "/./index.html", "/js/../index.html"}) {
    EXPECT_EQ(find_page(key), nullptr) << key;
  }
}

TEST(PageTable, RefusesDataThatDoesNotUnpackToItsSize) {
  const PageFile& index = *find_page("/index.html");
  PageFile cut = index;
  // Half the stream with the full size; the other two keep the stream whole and misstate the size
  // by one byte either way.
  cut.brotli = index.brotli.substr(0, index.brotli.size() / 2);
  PageFile longer = index;
  longer.size = index.size + 1;
  PageFile shorter = index;
  shorter.size = index.size - 1;
  for (const PageFile& damaged : {cut, longer, shorter}) {
    auto bytes = unpack(damaged);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "the stored page /index.html is damaged");
  }
}

}  // namespace
