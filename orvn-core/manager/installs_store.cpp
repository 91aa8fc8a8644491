/*
 * Keeps the installation records in installs.json through one shared store object. Each record
 * edit runs the same way: begin a change, copy the stored content, edit the copy by id, then
 * commit it. An early return before the commit leaves the stored list as it was, and a file with
 * no stored content is edited as an empty, not yet searched list.
 */
#include "manager/installs_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "manager/paths.hpp"
#include "manager/store.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

// Older files hold only the list; they read as not yet searched.
std::optional<InstallsFile> parse_installs(std::string_view text) {
  // The object form is tried first because the bare array has no place for the detected flag.
  if (auto file = installs_file_from_json(text)) return std::move(*file);
  if (auto list = json::from_text<std::vector<Install>>(text)) return InstallsFile{false, std::move(*list)};
  return std::nullopt;
}

// The encoder checks paths, so a record whose path is not UTF-8 makes the encoding fail instead of
// being stored altered.
const JsonStore<InstallsFile> kInstallsStore{"installs.json", &parse_installs, &installs_file_to_json};

CoreError unknown_install(std::string_view id) {
  return CoreError::not_found(fmt::format("install {}", id));
}

}  // namespace

std::optional<InstallsFile> load_installs_file(const fs::path& data_dir) {
  return kInstallsStore.load(data_dir);
}

Status save_installs_file(const fs::path& data_dir, const InstallsFile& file) {
  return kInstallsStore.save(data_dir, file);
}

Result<JsonStore<InstallsFile>::Change> begin_installs_change(const fs::path& data_dir) {
  return kInstallsStore.begin(data_dir);
}

Result<JsonStore<InstallsFile>::Change> begin_installs_read(const fs::path& data_dir) {
  return kInstallsStore.begin_read(data_dir);
}

Result<Install> rename_install_record(const fs::path& data_dir, std::string_view id,
                                      const std::string& label) {
  auto change = kInstallsStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  InstallsFile file = change->stored().value_or(InstallsFile{});
  auto record = std::ranges::find_if(file.installs, [&](const Install& i) { return i.id == id; });
  // An unknown id ends here, before the commit, so nothing is written.
  if (record == file.installs.end()) return fail(unknown_install(id));
  record->label = label;
  Install renamed = *record;
  if (auto written = change->commit(file); !written) return fail(std::move(written.error()));
  return renamed;
}

Status remove_install_record(const fs::path& data_dir, std::string_view id) {
  auto change = kInstallsStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  InstallsFile file = change->stored().value_or(InstallsFile{});
  // Every record with this id goes, duplicates included; a count of zero means the id was unknown.
  if (std::erase_if(file.installs, [&](const Install& i) { return i.id == id; }) == 0) {
    return fail(unknown_install(id));
  }
  return change->commit(file);
}

Status upsert_install_record(const fs::path& data_dir, const Install& install) {
  auto change = kInstallsStore.begin(data_dir);
  if (!change) return fail(std::move(change.error()));
  InstallsFile file = change->stored().value_or(InstallsFile{});
  auto record = std::ranges::find_if(file.installs, [&](const Install& i) { return i.id == install.id; });
  // Overwriting in place keeps the record's position in the list.
  if (record != file.installs.end()) *record = install;
  else file.installs.push_back(install);
  return change->commit(file);
}

bool same_install(const Install& a, const Install& b) {
  if (a.id == b.id) return true;
  // Without both program folders there is nothing to compare, so different ids decide.
  if (!a.program_dir || !b.program_dir) return false;
  return canonical_plain_path(*a.program_dir) == canonical_plain_path(*b.program_dir);
}

}  // namespace orvn
