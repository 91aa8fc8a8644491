#include "exec/file_edits.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "manager/durable_write.hpp"
#include "manager/paths.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

constexpr FileWrite kInRun{Durability::RenameOnly};

// The files a user may keep elsewhere and link into the resource folder.
constexpr std::array<std::string_view, 4> kLinkableFiles = {"reaper.ini", "reaper-kb.ini", "reaper-menu.ini",
                                                            "reapack.ini"};

CoreError crosses_link(std::string_view target) {
  return CoreError::other(fmt::format("target path crosses a link/junction: {}", target));
}

std::string action_key(const KbScriptKey& key) { return fmt::format("{} {}", key.section, key.command_id); }

// The texts a line's script path could be, for the index: what follows
// each quote when the line ends with a quote, and what follows its last
// blank. kb_line_runs_script decides; these only narrow the search.
std::vector<std::string_view> script_candidates(std::string_view line) {
  std::vector<std::string_view> out;
  if (line.size() >= 2 && line.back() == '"') {
    for (std::size_t p = line.rfind('"', line.size() - 2); p != line.npos; p = p == 0 ? line.npos : line.rfind('"', p - 1)) {
      out.push_back(line.substr(p + 1, line.size() - 2 - p));
    }
  }
  if (const std::size_t blank = line.rfind(' '); blank != line.npos) out.push_back(line.substr(blank + 1));
  return out;
}

std::string file_bytes(const HeldFile<KeyMapLines>& file) {
  return encode_text_file(join_text_lines(file.content.text()), file.single_byte);
}

std::string file_bytes(const HeldFile<std::string>& file) { return encode_text_file(file.content, file.single_byte); }

}  // namespace

Result<fs::path> config_file_path(const Install& install, std::string_view target) {
  const bool linkable = std::ranges::find(kLinkableFiles, target) != kLinkableFiles.end();
  if (!linkable) return check_no_link_in_path(install, target);
  const fs::path path = install.resource_dir / std::string(target);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return fail(crosses_link(target));
  return resolved;
}

// --- KeyMapLines ----------------------------------------------------------------

KeyMapLines::KeyMapLines(TextLines text) : lines_(std::move(text.lines)), live_(lines_.size(), 1), crlf_(text.crlf) {
  for (std::size_t i = 0; i < lines_.size(); ++i) index(i);
}

void KeyMapLines::index(std::size_t at) {
  const std::string& line = lines_[at];
  by_line_[line].push_back(at);
  const auto key = parse_kb_script_line(line);
  if (!key) return;
  by_action_[action_key(*key)].push_back(at);
  for (const std::string_view candidate : script_candidates(line)) by_script_[std::string(candidate)].push_back(at);
}

bool KeyMapLines::has_action(const KbScriptKey& key) const {
  const auto found = by_action_.find(action_key(key));
  return found != by_action_.end() &&
         std::ranges::any_of(found->second, [&](std::size_t at) { return live_[at] != 0; });
}

bool KeyMapLines::contains(std::string_view line) const {
  const auto found = by_line_.find(std::string(line));
  return found != by_line_.end() &&
         std::ranges::any_of(found->second, [&](std::size_t at) { return live_[at] != 0; });
}

void KeyMapLines::append(std::string line) {
  lines_.push_back(std::move(line));
  live_.push_back(1);
  index(lines_.size() - 1);
}

std::vector<std::size_t> KeyMapLines::live_matching(std::vector<std::size_t> candidates,
                                                    const std::function<bool(const std::string&)>& wanted) const {
  std::ranges::sort(candidates);
  const auto repeated = std::ranges::unique(candidates);
  candidates.erase(repeated.begin(), repeated.end());
  std::erase_if(candidates, [&](std::size_t at) { return live_[at] == 0 || !wanted(lines_[at]); });
  return candidates;
}

std::vector<std::size_t> KeyMapLines::script_lines(std::uint32_t section, std::string_view script) const {
  const auto found = by_script_.find(std::string(script));
  if (found == by_script_.end()) return {};
  return live_matching(found->second,
                       [&](const std::string& line) { return kb_line_runs_script(line, section, script); });
}

std::vector<std::size_t> KeyMapLines::matching_lines(std::string_view exact, const std::optional<KbScriptKey>& action,
                                                     const std::function<bool(const std::string&)>& wanted) const {
  std::vector<std::size_t> candidates;
  if (const auto found = by_line_.find(std::string(exact)); found != by_line_.end()) candidates = found->second;
  if (action) {
    if (const auto found = by_action_.find(action_key(*action)); found != by_action_.end()) {
      candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    }
  }
  return live_matching(std::move(candidates), wanted);
}

std::vector<std::string> KeyMapLines::lines_at(const std::vector<std::size_t>& found) const {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const std::size_t at : found) out.push_back(lines_[at]);
  return out;
}

void KeyMapLines::remove(const std::vector<std::size_t>& found) {
  for (const std::size_t at : found) live_[at] = 0;
}

TextLines KeyMapLines::text() const {
  TextLines out{{}, crlf_};
  out.lines.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (live_[i] != 0) out.lines.push_back(lines_[i]);
  }
  return out;
}

// --- FileEdits ----------------------------------------------------------------

Result<KeyMapLines*> FileEdits::key_map() {
  if (!key_map_) {
    auto path = config_file_path(install_, "reaper-kb.ini");
    if (!path) return fail(std::move(path.error()));
    auto text = read_text_file(*path);
    if (!text) return fail(std::move(text.error()));
    key_map_.emplace(HeldFile<KeyMapLines>{*path, KeyMapLines(split_text_lines(text->text)), text->single_byte});
  }
  key_map_->dirty = true;
  key_map_->steps.push_back(step_);
  return &key_map_->content;
}

Result<std::string*> FileEdits::ini(std::string_view target) {
  auto held = ini_.find(target);
  if (held == ini_.end()) {
    auto path = config_file_path(install_, target);
    if (!path) return fail(std::move(path.error()));
    auto text = read_text_file(*path);
    if (!text) return fail(std::move(text.error()));
    held = ini_.emplace(std::string(target), HeldFile<std::string>{*path, std::move(text->text), text->single_byte})
               .first;
  }
  held->second.dirty = true;
  held->second.steps.push_back(step_);
  return &held->second.content;
}

Result<ComponentStateMap*> FileEdits::state() {
  if (!state_) {
    auto loaded = load_component_state_for_apply(install_);
    if (!loaded) return fail(std::move(loaded.error()));
    state_.emplace(HeldFile<ComponentStateMap>{component_state_path(install_), std::move(*loaded)});
  }
  state_->dirty = true;
  state_->steps.push_back(step_);
  return &state_->content;
}

bool FileEdits::holds(const fs::path& path) const {
  const auto same = [&](const fs::path& held) { return held == path || canonical_plain_path(held) == canonical_plain_path(path); };
  if (key_map_ && key_map_->dirty && same(key_map_->path)) return true;
  if (state_ && state_->dirty && same(state_->path)) return true;
  return std::ranges::any_of(ini_, [&](const auto& held) { return held.second.dirty && same(held.second.path); });
}

template <class Content>
Status FileEdits::write(HeldFile<Content>& file) {
  Status written;
  if constexpr (std::is_same_v<Content, ComponentStateMap>) {
    written = save_component_state(install_, file.content, Durability::RenameOnly);
  } else {
    written = replace_file_atomically(file.path, file_bytes(file), kInRun);
  }
  if (written) {
    file.dirty = false;
    file.steps.clear();
  }
  return written;
}

std::expected<void, FlushFailure> FileEdits::flush(const Gate& reaper_closed) {
  std::optional<FlushFailure> failure;
  // REAPER's own files are written only while it is closed; asked once.
  std::optional<Status> closed;
  const auto flush_one = [&](auto& file, bool reapers) {
    if (!file.dirty) return;
    if (!failure && reapers && reaper_closed && !closed) closed = reaper_closed();
    Status written = failure ? Status{} : reapers && closed && !*closed ? *closed : write(file);
    if (!failure && written && !file.dirty) return;
    if (!failure) failure = FlushFailure{std::move(written.error()), {}};
    // After a failure nothing more is written: those steps stay unwritten as well.
    failure->unwritten.insert(failure->unwritten.end(), file.steps.begin(), file.steps.end());
  };
  if (key_map_) flush_one(*key_map_, true);
  for (auto& [target, file] : ini_) flush_one(file, true);
  if (state_) flush_one(*state_, false);
  // What is held was read before the flush; a step that writes one of
  // these files otherwise comes next, so the next edit reads it anew.
  discard();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

void FileEdits::discard() {
  key_map_.reset();
  ini_.clear();
  state_.reset();
}

}  // namespace orvn
