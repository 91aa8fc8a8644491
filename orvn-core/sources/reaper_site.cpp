#include "sources/reaper_site.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

constexpr const char* kPageContext = "www.reaper.fm download page";

using Compiled = std::expected<Regex, std::string>;

const Compiled& link_pattern() {
  static const Compiled regex = Regex::compile(R"((?i)href\s*=\s*["']([^"']+)["'])");
  return regex;
}

const Compiled& file_name_pattern() {
  static const Compiled regex = Regex::compile(R"((?i)^reaper\d+.*\.(?:exe|dmg|tar\.xz)$)");
  return regex;
}

// Tried in order against the whole page; the first that matches names the version.
const std::array<Compiled, 5>& version_patterns() {
  static const std::array<Compiled, 5> patterns = {
      Regex::compile(R"((?i)Version\s+(\d+\.\d+(?:\.\d+)?))"),
      Regex::compile(R"((?i)<h[1-6][^>]*>\s*REAPER\s+v?(\d+\.\d+(?:\.\d+)?))"),
      Regex::compile(R"((?i)<title>[^<]*REAPER\s+v?(\d+\.\d+(?:\.\d+)?))"),
      Regex::compile(R"((?i)REAPER\s+v(\d+\.\d+(?:\.\d+)?)\s+-)"),
      Regex::compile(R"((?i)>\s*REAPER\s+v?(\d+\.\d+(?:\.\d+)?)\s*<)"),
  };
  return patterns;
}

// Sums in the page's own form ("sha256sum FILE<br>SUM") and in the line
// form of the usual checksum tools ("SUM *FILE").
//
// The page form is written with possessive quantifiers. Each of them stands
// before characters it cannot match (white space before a file name, a tag,
// hex digits; file-name characters before white space or a tag), so they
// match exactly what the plain greedy ones would; but a long run of blanks
// after a file name no longer costs PCRE2 quadratic backtracking, which
// would hit its match limit and lose every sum after it.
const std::array<Compiled, 2>& hash_patterns() {
  static const std::array<Compiled, 2> patterns = {
      Regex::compile(R"((?i)sha256sum\s++([A-Za-z0-9._+\-]++)(?:\s*+<br\s*+/?>|\s)\s*+([0-9a-f]{64})\b)"),
      Regex::compile(R"((?im)^\s*([0-9a-f]{64})\s+\*?([A-Za-z0-9._+\-]+)\s*$)"),
  };
  return patterns;
}

const Compiled& blank_run_pattern() {
  static const Compiled regex = Regex::compile(R"(\s*)");
  return regex;
}

// The line form begins with "^\s*": from every line start inside one run of
// white space the search reaches the same first non-blank character and
// fares the same, so after a failed attempt the next line start tried is
// the first one past that character. PCRE2 alone would try each line start
// of a run of blank lines and scan the rest of the run from each, in time
// quadratic in the run's length.
template <class Add>
void for_each_line_form_match(const Regex& line_form, std::string_view page, Add add) {
  const Compiled& blank = blank_run_pattern();
  if (!blank) return;
  RegexMatches line(line_form, page);
  RegexMatches run(*blank, page);
  std::size_t start = 0;
  while (start < page.size()) {
    std::size_t resume = 0;
    if (line.match_at(start)) {
      add(line.group(2), line.group(1));
      resume = line.end();
    } else {
      if (!run.match_at(start)) return;
      resume = run.end() + 1;
    }
    if (resume >= page.size()) return;
    if (page[resume - 1] != '\n') {
      const std::size_t newline = page.find('\n', resume);
      if (newline == std::string_view::npos) return;
      resume = newline + 1;
    }
    start = resume;
  }
}

// Patterns need well-formed UTF-8; pages are expected to be, and a copy is
// made only when one is not.
std::string_view well_formed(std::string_view page, std::string& storage) {
  if (find_invalid_utf8(page) == std::string_view::npos) return page;
  storage = replace_invalid_utf8(page);
  return storage;
}

bool matches(const Regex& regex, std::string_view text) { return RegexMatches(regex, text).next(); }

struct Build {
  std::optional<Platform> platform;
  std::string_view label;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<Build> classify(std::string_view file) {
  const std::string name = ascii_lower(file);
  if (contains(name, "_win11_arm64ec_beta-install.exe")) return {{Platform::WinArm64ec, "beta"}};
  if (contains(name, "_win11_arm64ec-install.exe")) return {{Platform::WinArm64ec, "arm64ec"}};
  if (name.ends_with("_x64-install.exe")) return {{Platform::Win64, "x64"}};
  if (name.ends_with("-install.exe")) {
    if (contains(name, "i386")) return {{std::nullopt, "i386"}};
    if (contains(name, "i686")) return {{std::nullopt, "i686"}};
    if (contains(name, "_x86")) return {{std::nullopt, "x86"}};
    return {{std::nullopt, "win32"}};
  }
  if (name.ends_with("_universal.dmg")) {
    return {{Platform::Darwin64, "universal"}, {Platform::DarwinArm64, "universal"}};
  }
  if (name.ends_with("_x86_64.dmg")) return {{Platform::Darwin64, "x86_64"}};
  if (name.ends_with(".dmg")) return {{std::nullopt, contains(name, "i386") ? "i386" : "darwin"}};
  if (name.ends_with("_linux_x86_64.tar.xz")) return {{Platform::LinuxX86_64, "linux_x86_64"}};
  if (name.ends_with("_linux_aarch64.tar.xz")) return {{Platform::LinuxAarch64, "linux_aarch64"}};
  if (name.ends_with("_linux_armv7l.tar.xz")) return {{Platform::LinuxArmv7l, "linux_armv7l"}};
  if (name.ends_with(".tar.xz")) return {{std::nullopt, contains(name, "i686") ? "linux_i686" : "linux"}};
  return {{std::nullopt, ""}};
}

// reaper712_x64-install.exe is 7.12; a lone digit is the version itself.
std::optional<Version> file_version(std::string_view file) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto first = std::ranges::find_if(file, is_digit);
  if (first == file.end()) return std::nullopt;
  const auto last = std::find_if_not(first, file.end(), is_digit);
  const std::string_view digits(first, last);
  if (digits.size() == 1) return parse_version(digits);
  return parse_version(fmt::format("{}.{}", digits.substr(0, 1), digits.substr(1)));
}

// The "files/..." path of a link, without query or fragment.
std::optional<std::string_view> files_path(std::string_view link) {
  const std::size_t start = link.find("files/");
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = link.find_first_of("?#", start);
  return link.substr(start, end == std::string_view::npos ? end : end - start);
}

void add_download(std::vector<ReaperDownload>& downloads, std::string_view path,
                  std::string_view file) {
  for (const Build& build : classify(file)) {
    const bool known = std::ranges::any_of(downloads, [&](const ReaperDownload& d) {
      return d.file == file && d.platform == build.platform;
    });
    if (known) continue;
    downloads.push_back({std::string(build.label), std::string(kReaperSiteRoot) + std::string(path),
                         std::string(file), std::nullopt, build.platform});
  }
}

std::optional<Version> page_version(std::string_view page) {
  for (const Compiled& pattern : version_patterns()) {
    if (!pattern) continue;
    RegexMatches match(*pattern, page);
    if (match.next()) return parse_version(match.group(1));
  }
  return std::nullopt;
}

}  // namespace

Result<ReaperPage> parse_reaper_download_page(std::string_view raw_page) {
  for (const Compiled* pattern : {&link_pattern(), &file_name_pattern()}) {
    if (!*pattern) return fail(CoreError::parse(kPageContext, pattern->error()));
  }
  std::string storage;
  const std::string_view page = well_formed(raw_page, storage);
  ReaperPage result;
  std::optional<Version> version_from_file;
  for (RegexMatches link(*link_pattern(), page); link.next();) {
    const auto path = files_path(trim_unicode_white_space(link.group(1)));
    if (!path) continue;
    const std::string_view file = path->substr(path->rfind('/') + 1);
    if (!matches(*file_name_pattern(), file)) continue;
    if (!version_from_file) version_from_file = file_version(file);
    add_download(result.downloads, *path, file);
  }
  if (result.downloads.empty()) {
    return fail(CoreError::parse(kPageContext, "no REAPER download links found"));
  }
  auto version = page_version(page);
  if (!version) version = std::move(version_from_file);
  if (!version) return fail(CoreError::parse(kPageContext, "no version found"));
  result.version = std::move(*version);
  return result;
}

std::vector<PublishedHash> parse_reaper_hashes_page(std::string_view raw_page) {
  std::string storage;
  const std::string_view page = well_formed(raw_page, storage);
  std::vector<PublishedHash> hashes;
  const auto add = [&](std::string_view file, std::string_view sum) {
    if (std::ranges::none_of(hashes, [&](const PublishedHash& h) { return h.file == file; })) {
      hashes.push_back({std::string(file), ascii_lower(sum)});
    }
  };
  const auto& [page_form, line_form] = hash_patterns();
  if (page_form) {
    for (RegexMatches m(*page_form, page); m.next();) add(m.group(1), m.group(2));
  }
  if (line_form) for_each_line_form_match(*line_form, page, add);
  return hashes;
}

std::optional<std::string> published_hash_for(std::span<const PublishedHash> hashes,
                                              std::string_view file) {
  const auto found = std::ranges::find(hashes, file, &PublishedHash::file);
  if (found == hashes.end()) return std::nullopt;
  return found->sha256;
}

CatalogEntry reaper_catalog_entry(const ReaperPage& page, Platform platform) {
  CatalogEntry entry;
  entry.id = "reaper";
  entry.name = "REAPER";
  entry.homepage = std::string(kReaperSiteRoot);
  entry.origin = ReaperSiteOrigin{};
  entry.reapack_type = 0;
  entry.kind = ComponentKind::Reaper;
  const ReaperDownload* chosen = nullptr;
  for (const ReaperDownload& download : page.downloads) {
    if (download.platform != platform) continue;
    if (contains(download.file, "universal")) {
      chosen = &download;
      break;
    }
    if (!chosen) chosen = &download;
  }
  if (chosen) {
    entry.releases.push_back(
        {page.version, {{chosen->url, "", {}, chosen->sha256}}, std::nullopt, std::nullopt,
         std::nullopt, false});
  }
  return entry;
}

}  // namespace orvn
