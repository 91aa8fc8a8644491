#include "exec/config_steps.hpp"

#include <algorithm>

#include "exec/files.hpp"
#include "exec/ini.hpp"
#include "manager/paths.hpp"
#include "reapack_ini.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr FileWrite kInRun{Durability::RenameOnly, std::nullopt};

Status write_lines(const fs::path& file, const TextLines& lines, bool single_byte) {
  return replace_file_atomically(file, encode_text_file(join_text_lines(lines), single_byte), kInRun);
}

bool is_remote_key(std::string_view key) {
  if (key.size() <= 6 || ascii_lower(key.substr(0, 6)) != "remote") return false;
  return std::ranges::all_of(key.substr(6), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path key_map_path(const Install& install) { return install.resource_dir / "reaper-kb.ini"; }

Result<UndoInfo> apply_ini_set(const step::IniSet& s, const Install& install) {
  auto file = check_no_link_in_path(install, s.file);
  if (!file) return fail(std::move(file.error()));
  auto text = read_text_file(*file);
  if (!text) return fail(std::move(text.error()));
  std::optional<std::string> previous = ini_get_value(text->text, s.section, s.key);
  const std::string edited = ini_set_value(text->text, s.section, s.key, s.value);
  if (auto written = replace_file_atomically(*file, encode_text_file(edited, text->single_byte), kInRun);
      !written) {
    return fail(std::move(written.error()));
  }
  return undo::IniRestore{s.file, s.section, s.key, std::move(previous), s.value};
}

Result<UndoInfo> apply_kb_script_add(const step::KbScriptAdd& s, const Install& install) {
  const fs::path file = key_map_path(install);
  auto text = read_text_file(file);
  if (!text) return fail(std::move(text.error()));
  TextLines lines = split_text_lines(text->text);
  const bool present = std::ranges::any_of(lines.lines, [&](const std::string& line) {
    return parse_kb_script_line(line) == KbScriptKey{s.section_id, s.command_id};
  });
  std::string added = kb_script_line(s.section_id, s.command_id, s.script);
  if (!present) lines.lines.push_back(added);
  if (auto written = write_lines(file, lines, text->single_byte); !written) {
    return fail(std::move(written.error()));
  }
  if (present) return undo::None{};
  return undo::KbRemoveLine{std::move(added)};
}

Result<UndoInfo> apply_kb_script_remove(const step::KbScriptRemove& s, const Install& install) {
  const fs::path file = key_map_path(install);
  auto text = read_text_file(file);
  if (!text) return fail(std::move(text.error()));
  TextLines lines = split_text_lines(text->text);
  std::vector<std::string> removed;
  std::erase_if(lines.lines, [&](std::string& line) {
    if (!kb_line_runs_script(line, s.section_id, s.script)) return false;
    removed.push_back(std::move(line));
    return true;
  });
  if (auto written = write_lines(file, lines, text->single_byte); !written) {
    return fail(std::move(written.error()));
  }
  if (removed.empty()) return undo::None{};
  return undo::KbRestoreLine{std::move(removed)};
}

Result<UndoInfo> apply_reapack_remote(const step::ReapackRemote& s, const Install& install) {
  std::optional<std::string> previous = reapack_ini_value(install.resource_dir, s.name);
  auto changed = edit_reapack_ini(install.resource_dir, s.name, s.url);
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return undo::None{};
  return undo::RemoteRemove{s.name, std::move(previous),
                            reapack_ini_value(install.resource_dir, s.name).value_or("")};
}

std::optional<std::string> reapack_ini_value(const fs::path& resource_dir, std::string_view name) {
  auto bytes = read_file_if_present(resource_dir / "reapack.ini");
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
  bool in_remotes = false;
  for (const std::string& line : split_text_lines(**bytes).lines) {
    const std::string_view t = trim_unicode_white_space(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      in_remotes = ascii_lower(t.substr(1, t.size() - 2)) == "remotes";
      continue;
    }
    const std::size_t eq = t.find('=');
    if (!in_remotes || eq == t.npos || !is_remote_key(trim_unicode_white_space(t.substr(0, eq)))) {
      continue;
    }
    const std::string_view value = t.substr(eq + 1);
    if (value.substr(0, value.find('|')) == name) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace orvn
