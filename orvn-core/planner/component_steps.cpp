/*
 * Plans one component other than REAPER: its release files are walked into a FileWalk, and the
 * plan gets their steps after the checks that can still end the planning early. Downloads and
 * placements come first, then script actions, theme, remotes and registry entry, with the state
 * record last. Claimed paths and former files go into the shared PlannerState, from which
 * build.cpp later works out which old files to remove. The free functions at the end give stage
 * names, section masks, command ids and the choice of release, and the REAPER planning uses some
 * of them too.
 */
#include "planner/component_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>
#include <utility>
#include <variant>
#include <vector>

#include "display.hpp"
#include "manager/digest.hpp"
#include "manager/paths.hpp"
#include "net/url.hpp"
#include "sources/reapack_entries.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace {

// Matched with its case as written; its length is also what is cut off to get a script's path
// inside the folder.
constexpr std::string_view kScriptsFolder = "Scripts/";
constexpr std::string_view kRegistryReadOnlyNote =
    "ReaPack registry is not writable; registration was skipped.";

// Ties a flag in a file's section mask to REAPER's number for that section. The two do not rise
// together: bit 8 is 32061 and bit 4 is 32062, so neither can be worked out from the other.
struct Section {
  std::uint32_t bit;
  std::uint32_t number;
};

// In ascending section number: the order sections are walked in.
constexpr std::array<Section, 6> kSections = {{{1, 0},
                                               {2, 32060},
                                               {8, 32061},
                                               {4, 32062},
                                               {16, 32063},
                                               {32, 32065}}};

// Case does not matter. An unknown word gives 0, which adds nothing when the words are joined with
// OR.
std::uint32_t section_bit(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "main" || lower == "true" || lower == "1") return 1;
  if (lower == "midi_editor") return 2;
  if (lower == "midi_inlineeditor") return 4;
  if (lower == "midi_eventlisteditor") return 8;
  if (lower == "mediaexplorer") return 16;
  if (lower == "crossfade_editor") return 32;
  return 0;
}

// ReaPack's type word for a kind, for entries whose index gave no type number.
std::string_view reapack_type_name(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::Extension: return "extension";
    case ComponentKind::Effect: return "effect";
    case ComponentKind::Script: return "script";
    case ComponentKind::Theme: return "theme";
    case ComponentKind::ProjectTemplate: return "projecttpl";
    case ComponentKind::TrackTemplate: return "tracktpl";
    case ComponentKind::Data: return "data";
    case ComponentKind::LangPack: return "langpack";
    case ComponentKind::WebInterface: return "webinterface";
    case ComponentKind::Reaper:
    case ComponentKind::Other: return "";
  }
  return "";
}

// Must agree with the skip at the top of walk_file: a file counted here but skipped there would
// give a component with a release and no steps.
bool plannable_file(const CatalogEntry& entry, const ReleaseFile& file) {
  return !file.url.empty() && (is_reaper_entry(entry) || !slash_separated(file.target).empty());
}

// Expects lower-case input, as last_segment returns it; a capital letter in a simple extension
// makes the result empty.
std::string lower_extension(std::string_view segment) {
  // ".tar.xz" is 7 characters long, so the size test asks for at least one character of name
  // before it.
  if (segment.size() > 7 && segment.ends_with(".tar.xz")) return "tar.xz";
  if (segment.size() > 7 && segment.ends_with(".tar.gz")) return "tar.gz";
  if (segment.size() > 8 && segment.ends_with(".tar.bz2")) return "tar.bz2";
  const auto dot = segment.rfind('.');
  // A name whose only dot comes first, such as ".config", has no extension.
  if (dot == std::string_view::npos || dot == 0) return "";
  const std::string_view candidate = segment.substr(dot + 1);
  // Longer or unusual endings are dropped, not cut: "dark.reaperthemezip" has 14 characters after
  // the dot and yields no extension, while "tool.dylib" yields "dylib".
  const bool plain = !candidate.empty() && candidate.size() <= 8 &&
                     std::ranges::all_of(candidate, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                     });
  return plain ? std::string(candidate) : "";
}

// The URL's last path segment, lower-cased, without query or fragment.
// Plain loops: find_first_of and find_last_of look each character up in
// their set with a call of its own.
std::string last_segment(std::string_view url) {
  // The query has to go first, since it may hold slashes of its own. "a/Tool.ZIP?x=b/c" is cut to
  // "a/Tool.ZIP".
  const auto end = std::ranges::find_if(url, [](char c) { return c == '?' || c == '#'; });
  url = url.substr(0, static_cast<std::size_t>(end - url.begin()));
  const auto slash = std::ranges::find_if(url | std::views::reverse,
                                          [](char c) { return c == '/' || c == '\\'; });
  // The distance to rend counts the characters up to and including the last slash: 2 for
  // "a/Tool.ZIP", leaving "tool.zip". Without a slash it is 0 and the whole text stays.
  return ascii_lower(url.substr(static_cast<std::size_t>(url.rend() - slash)));
}

// Joins base "ab12", counter "2" and extension "zip" into "ab12-2.zip"; an empty part is left out
// together with its separator.
std::string named(std::string_view base, std::string_view counter, std::string_view ext) {
  std::string name(base);
  if (!counter.empty()) name.append("-").append(counter);
  if (!ext.empty()) name.append(".").append(ext);
  return name;
}

// Null for an entry from any other kind of source, which then gets no remote and no registration.
const ReapackIndexOrigin* index_origin(const CatalogEntry& entry) {
  return std::get_if<ReapackIndexOrigin>(&entry.origin);
}

// What one component's files add up to, gathered before the steps that
// follow all file steps are appended.
struct FileWalk {
  std::vector<Step> file_steps;  // each file's download and placement
  std::vector<Step> added_actions;
  std::vector<Step> dropped_actions;
  // Release order, without repeats; used for the claims and to find the theme file.
  std::vector<std::string> seen_targets;
  std::vector<RegFile> registry_files;
  // An intact file is recorded with the checksum read from disk, a placed one with its published
  // checksum.
  std::vector<FileChecksum> state_files;
  bool actions_note = false;
  // Stays false only when no file needs placing, which lets a repair end without steps.
  bool downloading = false;
  bool plain_http = false;  // a file to download is offered only over http
};

// Serves one call of run, which moves the gathered lists out of `walk_`. It holds references, so
// the state, the plan and the entry must outlive it.
class ComponentPlanner {
 public:
  ComponentPlanner(PlannerState& state, Plan& plan, StageNames& stage_names,
                   const CatalogEntry& entry, bool added)
      : state_(state),
        context_(state.context),
        plan_(plan),
        stage_names_(stage_names),
        entry_(entry),
        added_(added) {}

  Status run() {
    // Comes before the release check, so a foreign component that has no release here gives a
    // warning and not an error.
    if (foreign_left_alone()) return {};
    const Release* release = plannable_release(entry_, context_.include_prerelease);
    if (!release) return std::unexpected(no_release_error(entry_.id));
    for (const ReleaseFile& file : release->files) walk_file(file);
    // Has to come before the takeover and the claims: a component left out must not lose its
    // owner's registration, claim paths or have its old files removed.
    if (walk_.plain_http && state_.leave_out_unavailable) return leave_out_plain_http();
    if (!take_over_foreign_files()) return {};
    // Planned all the same, so that the plan shows it and names it as the
    // reason it cannot be applied.
    if (walk_.plain_http) plan_.http_only.push_back(entry_.name);
    // Done before the early return for an intact repair, so that files which stay in place are not
    // removed as another component's leftovers.
    for (const std::string& target : walk_.seen_targets) {
      state_.claimed_paths.insert(path_key(target));
    }
    // Intact files alone are not enough: when the recorded version differs from the release, the
    // steps below still bring the records up to date.
    if (state_.action == Action::repair && !walk_.downloading &&
        installed_version_equals(state_, entry_.id, release->version)) {
      return {};
    }
    // Files come first so that a script is in place before its action is added.
    append(walk_.file_steps);
    append(walk_.added_actions);
    append(walk_.dropped_actions);
    if (walk_.actions_note) {
      warn("Script actions appear after ReaPack synchronizes or the script is loaded once",
           PlanWarningKind::actions_pending);
    }
    // Planning writes nothing, so the host still answers with the files from before this plan.
    state_.previous_files.push_back(context_.host.component_files(entry_.id));
    plan_theme();
    plan_maker_remote();
    plan_recommended_remote();
    plan_registry(*release);
    plan_.steps.emplace_back(step::StateRecord{.component_id = entry_.id,
                                               .version = release->version.text,
                                               .files = std::move(walk_.state_files)});
    return {};
  }

 private:
  void warn(std::string message, PlanWarningKind kind) {
    state_.push_warning(plan_, PlanWarning{std::move(message), entry_.id, kind});
  }

  void append(std::vector<Step>& steps) {
    for (Step& s : steps) plan_.steps.push_back(std::move(s));
  }

  // The owner of a foreign component's files, or none for any other row.
  std::optional<std::string> foreign_owner() const {
    const ComponentRow* row = state_.row(entry_.id);
    if (!row || row->status != EntryStatus::foreign) return std::nullopt;
    // The fallback wording keeps the result filled, because an empty one means that the component
    // is not foreign.
    return row->owner.value_or("another ReaPack package");
  }

  // Its files belong to another package and the user did not ask to take them over.
  bool foreign_left_alone() {
    const auto owner = foreign_owner();
    if (!owner || state_.replaces_foreign(entry_.id)) return false;
    warn(fmt::format("{} is owned by {}; nothing was changed.", entry_.name, *owner),
         PlanWarningKind::foreign_owner);
    return true;
  }

  // No download fetches a file offered only over http: one such component
  // does not keep a plan for many from being applied.
  Status leave_out_plain_http() {
    warn(fmt::format("{} is offered only over http; it was left out.", entry_.name),
         PlanWarningKind::unavailable_skipped);
    // Keeps the id out of the plan's component list; without it the title would count a component
    // that has no steps.
    state_.left_out.insert(entry_.id);
    return {};
  }

  // False when the takeover finds no registry entry to take the files from.
  bool take_over_foreign_files() {
    const auto owner = foreign_owner();
    if (!owner) return true;
    warn(fmt::format("{} replaces files owned by {}.", entry_.name, *owner),
         PlanWarningKind::foreign_owner);
    // The key of the current owner's package, which differs from the one plan_registry builds for
    // this entry.
    auto key = context_.host.registry_owner(entry_.id);
    if (!key) return false;
    // A read-only registry would refuse the removal only when the plan is
    // applied; the files are still taken over, unregistered, as a
    // registration is left out.
    if (!context_.registry_writable) {
      warn(std::string(kRegistryReadOnlyNote), PlanWarningKind::unknown_version);
      return true;
    }
    // Goes straight into the plan, ahead of the file steps still held in `walk_`, so the old
    // registration is gone before the new one is written.
    plan_.steps.emplace_back(step::RegistryRemove{.remote = std::move(key->remote),
                                                  .category = std::move(key->category),
                                                  .package = std::move(key->package)});
    return true;
  }

  // The file is whole on disk: it matches its published or recorded checksum.
  std::optional<std::string> intact_hash(const std::string& target,
                                         const std::optional<std::string>& checksum) const {
    // A path that cannot be joined, a file that cannot be read and a missing or different checksum
    // all end the same way: the file counts as damaged and is downloaded again.
    const auto path = safe_join(context_.install.resource_dir, target);
    if (!path) return std::nullopt;
    auto current = context_.host.file_sha256(*path);
    if (!current) return std::nullopt;
    // The published checksum wins; the recorded one serves files whose release gives none.
    const auto expected = checksum ? checksum : context_.host.recorded_checksum(entry_.id, target);
    if (!expected || !sha256_equal(*current, *expected)) return std::nullopt;
    return current;
  }

  void walk_file(const ReleaseFile& file) {
    std::string target = slash_separated(file.target);
    if (target.empty() || file.url.empty()) return;
    const std::uint32_t bits = section_bits(file.sections);
    const bool script = target.starts_with(kScriptsFolder);
    // Sections were given but no action can be planned from them, either because the file lies
    // outside Scripts/ or because no word is known. Users then get the note that actions appear
    // later.
    if (!file.sections.empty() && (!script || bits == 0)) walk_.actions_note = true;
    const auto checksum = trimmed_text(file.sha256);

    std::optional<std::string> intact;
    if (state_.action == Action::repair) intact = intact_hash(target, checksum);
    // An intact script gets no action steps either; they are planned just for files that are
    // placed.
    if (intact) {
      walk_.state_files.emplace_back(target, std::move(*intact));
    } else {
      place(file, target, checksum);
      if (script) plan_script_actions(target, bits);
    }
    // A repeated target is registered once, with the section mask of its first file. The search is
    // linear over the component's own files.
    if (std::ranges::find(walk_.seen_targets, target) != walk_.seen_targets.end()) return;
    walk_.registry_files.push_back(RegFile{.path = target, .main = bits, .type = 0});
    walk_.seen_targets.push_back(std::move(target));
  }

  void place(const ReleaseFile& file, const std::string& target,
             const std::optional<std::string>& checksum) {
    const std::string stage = stage_name(stage_names_, file.url);
    walk_.file_steps.emplace_back(
        step::Download{.url = file.url, .sha256 = checksum, .stage = stage, .size_hint = {}});
    walk_.file_steps.emplace_back(step::PlaceFile{
        .stage = stage, .target = target, .sha256 = checksum.value_or(std::string())});
    walk_.state_files.emplace_back(target, checksum.value_or(std::string()));
    walk_.downloading = true;
    // One file is enough to mark the component, and a later https file does not clear the mark.
    walk_.plain_http = walk_.plain_http || url_scheme_not_https(file.url);
  }

  void plan_script_actions(const std::string& target, std::uint32_t bits) {
    // "Scripts/Tools/a.lua" becomes "Tools/a.lua", the form in which both the command id and the
    // action steps take the script.
    const std::string script = target.substr(kScriptsFolder.size());
    for (const Section& s : kSections) {
      // One action per section: a mask of 3 adds the script to sections 0 and 32060.
      if (bits & s.bit) {
        walk_.added_actions.emplace_back(step::KbScriptAdd{
            .section_id = s.number, .script = script, .command_id = script_command_id(s.number, script)});
      }
    }
    // Only a component already installed has actions the new release may drop.
    const Action a = state_.action;
    if (a != Action::update && a != Action::reinstall && a != Action::repair) return;
    // The mask registered for the installed version. If it was 3 and the new mask is 1, bit 2 is
    // left over and the action in section 32060 is removed.
    const auto old = static_cast<std::uint32_t>(context_.host.registry_file_main(entry_.id, target));
    for (const Section& s : kSections) {
      if ((old & s.bit) && !(bits & s.bit)) {
        walk_.dropped_actions.emplace_back(
            step::KbScriptRemove{.section_id = s.number, .script = script});
      }
    }
  }

  // A theme the user chose for a new installation becomes REAPER's current
  // theme; the unpacked .ReaperTheme is preferred over the zipped form.
  void plan_theme() {
    // Theme ids are filled from the plan options, so a theme that is merely updated does not
    // change the current one.
    if (!state_.theme_ids.contains(entry_.id) || entry_.kind != ComponentKind::Theme) return;
    // Compares in lower case and returns the first match in release order, or the end when there
    // is none.
    const auto ending = [&](std::string_view suffix) {
      return std::ranges::find_if(walk_.seen_targets, [&](const std::string& t) {
        return ascii_lower(t).ends_with(suffix);
      });
    };
    auto found = ending(".reapertheme");
    if (found == walk_.seen_targets.end()) found = ending(".reaperthemezip");
    if (found == walk_.seen_targets.end()) return;
    plan_.steps.emplace_back(step::IniSet{
        .file = "reaper.ini",
        .section = "REAPER",
        .key = "lastthemefn5",
        .value = replace_invalid_utf8((context_.install.resource_dir / *found).native())});
  }

  // At most one such step per plan, guarded by a flag in the shared state. The maker's own entries
  // always qualify; any other entry does so when it comes from the index of the same name.
  void plan_maker_remote() {
    const ReapackIndexOrigin* origin = index_origin(entry_);
    if (state_.maker_remote_planned || !origin) return;
    std::string name;
    if (entry_.pellwick) {
      name = context_.maker_index.empty() ? origin->name : context_.maker_index;
    } else if (!context_.maker_index.empty() && context_.maker_index == origin->name) {
      name = origin->name;
    } else {
      return;
    }
    plan_.steps.emplace_back(step::ReapackRemote{.name = std::move(name), .url = origin->url});
    state_.maker_remote_planned = true;
  }

  void plan_recommended_remote() {
    const ReapackIndexOrigin* origin = index_origin(entry_);
    if (!origin || !is_recommended_package(entry_.id)) return;
    // Several recommended packages may share an index; the insert lets just the first of them add
    // it.
    if (!state_.added_remotes.insert(origin->name).second) return;
    plan_.steps.emplace_back(step::ReapackRemote{.name = origin->name, .url = origin->url});
  }

  void plan_registry(const Release& release) {
    const ReapackIndexOrigin* origin = index_origin(entry_);
    if (!origin) return;
    // A repair of the version already installed leaves the registration as it is, even when files
    // were downloaded again. A component marked as added is registered regardless.
    if (!added_ && state_.action == Action::repair &&
        installed_version_equals(state_, entry_.id, release.version)) {
      return;
    }
    if (!context_.registry_writable) {
      warn(std::string(kRegistryReadOnlyNote), PlanWarningKind::unknown_version);
      return;
    }
    // A type number of 0 means that the index gave none, and the number is then looked up from the
    // kind's word.
    const std::int64_t kind = entry_.reapack_type != 0
                                  ? entry_.reapack_type
                                  : reapack_type_number(reapack_type_name(entry_.kind));
    plan_.steps.emplace_back(step::RegistryUpsert{RegSpec{
        .remote = origin->name,
        .category = entry_.category.value_or(std::string()),
        .package = reapack_package_name(entry_, origin->name),
        .desc = trimmed_text(entry_.description).value_or(entry_.name),
        .kind = kind,
        .version = release.version.text,
        .author = release.author.value_or(std::string()),
        .flags = 0,
        .files = std::move(walk_.registry_files)}});
  }

  PlannerState& state_;
  const PlanContext& context_;
  Plan& plan_;
  StageNames& stage_names_;
  const CatalogEntry& entry_;
  // Read in plan_registry alone; the file steps are the same for requested and added components.
  const bool added_;
  FileWalk walk_;
};

}  // namespace

// Either sign is enough, so an entry of this kind is treated as REAPER under another id too.
bool is_reaper_entry(const CatalogEntry& entry) {
  return entry.id == "reaper" || entry.kind == ComponentKind::Reaper;
}

CoreError no_release_error(std::string_view id) {
  return CoreError::unsupported(fmt::format("no release for {}", id));
}

// Asking again for the same URL returns the same name, so a file that two components share has one
// stage.
std::string stage_name(StageNames& stage_names, const std::string& url) {
  const auto [slot, added] = stage_names.by_url.try_emplace(url);
  if (!added) return slot->second;
  const std::string digest = sha256_hex(url);
  const std::string_view base = std::string_view(digest).substr(0, 16);
  const std::string ext = lower_extension(last_segment(url));
  std::string name = named(base, "", ext);
  // Tries the plain name first and counts from 2 only when another URL already took it, as with
  // equal first 16 digits and the same extension: the base, then the base with "-2".
  for (unsigned n = 2; !stage_names.used.insert(name).second; ++n) {
    name = named(base, std::to_string(n), ext);
  }
  slot->second = name;
  return name;
}

// "main" and "midi_editor" give 1 | 2 = 3. No words, or none that are known, give 0.
std::uint32_t section_bits(std::span<const std::string> sections) {
  std::uint32_t bits = 0;
  for (const std::string& word : sections) bits |= section_bit(word);
  return bits;
}

// The path is upper-cased first, so spellings that differ in case get one id. Section 32060 is
// 7d3c in hex and gives "RS7d3c_" and the digest; section 0 has neither number nor underscore.
std::string script_command_id(std::uint32_t section_id, std::string_view script) {
  const std::string digest = sha1_hex(unicode_upper(script));
  if (section_id == 0) return "RS" + digest;
  return fmt::format("RS{:x}_{}", section_id, digest);
}

// Files that would not be planned are ignored, so an http link on a file without a target does not
// count.
bool needs_plain_http(const CatalogEntry& entry, const Release& release) {
  return std::ranges::any_of(release.files, [&](const ReleaseFile& file) {
    return plannable_file(entry, file) && url_scheme_not_https(file.url);
  });
}

// Looks at the newest release alone: when that has nothing to place, the result is null and no
// older release is tried.
const Release* plannable_release(const CatalogEntry& entry, bool include_prerelease) {
  const Release* release = newest_release(entry, include_prerelease);
  if (!release) return nullptr;
  const bool any = std::ranges::any_of(
      release->files, [&](const ReleaseFile& file) { return plannable_file(entry, file); });
  return any ? release : nullptr;
}

Status plan_component_steps(PlannerState& state, Plan& plan, StageNames& stage_names,
                            const CatalogEntry& entry, bool added) {
  return ComponentPlanner(state, plan, stage_names, entry, added).run();
}

}  // namespace orvn
