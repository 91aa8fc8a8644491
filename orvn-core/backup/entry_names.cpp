/*
 * Splits entry names at their folder separators, checks the components and rebuilds them as a path
 * below the resource folder. The checks see the same components that are later joined, because
 * both steps use one splitter, and safe_join then judges the joined result. The naming decides
 * throughout whether '\' divides folders or belongs to a file name.
 */
#include "backup/entry_names.hpp"

#include <algorithm>
#include <vector>

#include "manager/paths.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

constexpr std::string_view kWorkingFolder = "orvenast";

std::string_view separators(EntryNaming naming) { return naming == EntryNaming::Unix ? "/" : "/\\"; }

// Empty components are dropped, so "a//b/" gives "a" and "b". When no separator is left, min turns
// npos into the name's length, and the next start lies past it, which ends the loop. The views
// point into `name` and must not outlive it.
std::vector<std::string_view> name_components(std::string_view name, EntryNaming naming) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of(separators(naming), start), name.size());
    if (end > start) parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// No root, never above the top; and not into the program's own working
// folder, where a planted journal would be undone as ours. A drive prefix is
// refused by safe_join.
bool enclosed_name(std::string_view name, EntryNaming naming) {
  if (name.empty() || separators(naming).find(name.front()) != std::string_view::npos) return false;
  int depth = 0;
  bool first = true;
  for (const std::string_view part : name_components(name, naming)) {
    if (part == ".") continue;
    if (first && ascii_lower(part) == kWorkingFolder) return false;
    first = false;
    // The depth is tested at each step, not just at the end: "a/../b" runs 1, 0, 1 and passes,
    // while "../a" is refused at -1 although it would finish at 0.
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> backup_entry_target(const std::filesystem::path& resource_dir,
                                                         std::string_view name, EntryNaming naming) {
  if (!enclosed_name(name, naming)) return std::nullopt;
  const Backslash backslash = naming == EntryNaming::Unix ? Backslash::Ordinary : Backslash::Refused;
  return safe_join(resource_dir, join_path_with_slash(name, naming), backslash);
}

bool backup_entry_is_folder(std::string_view name, EntryNaming naming) {
  // back() is undefined on an empty name, so emptiness is tested first.
  return !name.empty() && separators(naming).find(name.back()) != std::string_view::npos;
}

std::string join_path_with_slash(std::string_view name, EntryNaming naming) {
  std::string joined;
  for (const std::string_view part : name_components(name, naming)) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace orvn
