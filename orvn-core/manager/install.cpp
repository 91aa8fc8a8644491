/*
 * Turns installation records into the text of installs.json and back. The field and name tables in
 * install.hpp drive both directions, and the paths of each record are checked before a text is
 * made.
 */
#include "manager/install.hpp"

namespace orvn {

namespace {

bool paths_are_text(const Install& install) {
  return path_is_valid_text(install.resource_dir) &&
         (!install.program_dir || path_is_valid_text(*install.program_dir));
}

}  // namespace

std::string_view install_kind_text(InstallKind kind) { return json::Codec<InstallKind>::text(kind); }

std::optional<InstallKind> parse_install_kind(std::string_view text) {
  for (const auto& [kind, name] : json::EnumNames<InstallKind>::names) {
    // The comparison is exact, so "Portable" gives nothing while "portable" matches.
    if (name == text) return kind;
  }
  return std::nullopt;
}

Result<std::string> installs_file_to_json(const InstallsFile& file) {
  for (const Install& install : file.installs) {
    if (!paths_are_text(install)) return fail(invalid_path_text_error());
  }
  return json::to_pretty(file);
}

json::Read<InstallsFile> installs_file_from_json(std::string_view text) {
  return json::from_text<InstallsFile>(text);
}

}  // namespace orvn
