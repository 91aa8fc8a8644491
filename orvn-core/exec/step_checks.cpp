/*
 * Walks a plan's steps in order and stops at the first one refused; a plan without steps passes.
 * std::visit hands each step to its StepCheck overload, which draws on three helpers: one for
 * paths under the resource folder, one for line breaks, one for the program folder. No result is
 * carried from one step to the next.
 */
#include "exec/step_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "manager/folders.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyMap = "reaper-kb.ini";

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// The first component of the normalized path, taken relative to the resource folder, decides:
// "Orvenast/state.json" is refused, "Scripts/a.lua" starts with "Scripts" and passes.
Status resource_path(const Install& install, std::string_view target) {
  const auto joined = safe_join(install.resource_dir, target);
  const fs::path inside =
      joined ? joined->lexically_normal().lexically_relative(install.resource_dir.lexically_normal()) : fs::path();
  // A failed join leaves inside empty; that test must come first, as an empty path has no first
  // component to read.
  if (inside.empty() || *inside.begin() == "Orvenast" || *inside.begin() == "..") {
    return fail(CoreError::other(fmt::format("unsafe target path: {}", target)));
  }
  return {};
}

Status no_line_break(std::string_view file, std::initializer_list<std::string_view> fields) {
  if (std::ranges::none_of(fields, has_line_break)) return {};
  return fail(CoreError::other(fmt::format("line break in a value for {}", file)));
}

// Without a program_dir of its own, the installation is held to the platform's default. An empty
// dir is refused before the two canonical paths are compared.
Status own_program_dir(const Install& install, std::string_view dir) {
  const fs::path own = install.program_dir.value_or(default_program_dir(install.platform));
  if (!dir.empty() && canonical_plain_path(fs::path(dir)) == canonical_plain_path(own)) return {};
  return fail(CoreError::other(fmt::format("not the installation's program folder: {}", dir)));
}

// There is no catch-all overload, so a new step kind does not compile until a rule for it is
// chosen here.
struct StepCheck {
  const Install& install;

  Status operator()(const step::Download&) const { return {}; }
  Status operator()(const step::Extract&) const { return {}; }
  // An empty target_dir passes here, while BackupProgramDir refuses an empty dir.
  Status operator()(const step::RunReaperInstaller& s) const {
    return s.target_dir.empty() ? Status{} : own_program_dir(install, s.target_dir);
  }
  Status operator()(const step::BackupProgramDir& s) const { return own_program_dir(install, s.dir); }
  Status operator()(const step::PlaceFile& s) const { return resource_path(install, s.target); }
  Status operator()(const step::RemoveFile& s) const { return resource_path(install, s.target); }
  Status operator()(const step::IniSet& s) const {
    if (auto path = resource_path(install, s.file); !path) return path;
    return no_line_break(s.file, {s.section, s.key, s.value});
  }
  Status operator()(const step::KbScriptAdd& s) const {
    return no_line_break(kKeyMap, {s.script, s.command_id});
  }
  Status operator()(const step::KbScriptRemove& s) const { return no_line_break(kKeyMap, {s.script}); }
  // One refused path refuses the whole entry; an entry without files passes.
  Status operator()(const step::RegistryUpsert& s) const {
    for (const RegFile& file : s.entry.files) {
      if (auto path = resource_path(install, file.path); !path) return path;
    }
    return {};
  }
  Status operator()(const step::RegistryRemove&) const { return {}; }
  Status operator()(const step::ReapackRemote&) const { return {}; }
  Status operator()(const step::StateRecord& s) const {
    for (const FileChecksum& file : s.files) {
      if (auto path = resource_path(install, file.first); !path) return path;
    }
    return {};
  }
  Status operator()(const step::StateRemove&) const { return {}; }
};

}  // namespace

Status check_plan_steps(const Plan& plan, const Install& install) {
  for (const Step& step : plan.steps) {
    if (auto checked = std::visit(StepCheck{install}, step); !checked) return checked;
  }
  return {};
}

}  // namespace orvn
