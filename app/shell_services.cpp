#include "shell_services.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "detect_installs.hpp"
#include "manager/folders.hpp"
#include "manager/settings.hpp"
#include "net/url.hpp"
#include "text/unicode.hpp"

namespace orvn::app {

namespace {

ApiError network_path_error() { return {ApiCode::Unsupported, "network (UNC) paths cannot be opened"}; }
ApiError folder_not_found_error() { return not_found_error("folder"); }
ApiError link_refused_error() { return {ApiCode::HostNotAllowed, "only https links can be opened"}; }

// The path with every link followed, "." and ".." applied and no doubled or
// trailing slash; nothing when any part of it cannot be reached.
std::optional<std::string> resolve(std::string_view path) {
  // realpath would read the text only up to the byte and resolve a shorter path.
  if (path.find('\0') != path.npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whole names between slashes, compared exactly: "/a/REAPER2" does not lie
// inside "/a/REAPER". Empty names (a doubled or trailing slash in a stored
// folder) count for nothing.
bool lies_inside(std::string_view path, std::string_view folder) {
  auto next_name = [](std::string_view& rest) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    return name;
  };
  for (std::string_view name = next_name(folder); !name.empty(); name = next_name(folder)) {
    if (next_name(path) != name) return false;
  }
  return true;
}

bool is_control_or_white_space(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_white_space(c);
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool has_control_or_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = char_at(text, i);
    if (is_control_or_white_space(c)) return true;
    i += utf8_length(c);
  }
  return false;
}

// The URL standard writes every non-ASCII byte of path, query and fragment
// as %XX with capital hex digits; the URL parser would use small ones, and
// none in the fragment. The host keeps its characters for its own rules.
std::string encode_non_ascii_after_host(std::string_view text) {
  const std::size_t authority = text.find("://");
  if (authority == text.npos) return std::string(text);
  const std::size_t rest = std::min(text.find_first_of("/?#", authority + 3), text.size());
  std::string out(text.substr(0, rest));
  for (const char c : text.substr(rest)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, ApiError> managed_folders() {
  auto installs = load_installs_with_scan(manager_data_dir());
  if (!installs) return std::unexpected(to_api_error(installs.error()));
  const std::filesystem::path data = app_data_dir();
  std::vector<std::filesystem::path> folders{data, app_cache_dir(),
                                             backups_dir(load_settings(manager_data_dir()).backupDir, data)};
  for (Install& install : *installs) {
    folders.push_back(std::move(install.resource_dir));
    if (install.program_dir) folders.push_back(std::move(*install.program_dir));
  }
  return folders;
}

std::expected<std::string, ApiError> open_managed_folder(std::string_view path,
                                                         const std::vector<std::filesystem::path>& managed) {
  // A share is refused by its name alone, before anything reaches for it.
  if (path.starts_with("//") || path.starts_with("\\\\")) return std::unexpected(network_path_error());
  if (!path.starts_with('/')) return std::unexpected(folder_not_found_error());
  const auto resolved = resolve(path);
  if (!resolved || !is_folder(*resolved)) return std::unexpected(folder_not_found_error());
  for (const std::filesystem::path& folder : managed) {
    // An empty or relative folder (a hand-edited store) names no place of its
    // own: it would resolve against whatever folder this process runs in, or
    // hold every path when empty. It manages nothing.
    if (!folder.is_absolute()) continue;
    const std::string& stored = folder.native();
    if (lies_inside(*resolved, resolve(stored).value_or(stored))) return *resolved;
  }
  return std::unexpected(outside_managed_folders_error());
}

std::expected<std::string, ApiError> https_link_to_open(std::string_view text) {
  if (has_control_or_white_space(text)) return std::unexpected(link_refused_error());
  const auto url = Url::parse(encode_non_ascii_after_host(text));
  if (!url || url->scheme() != "https" || url->host().empty() || url->has_credentials()) {
    return std::unexpected(link_refused_error());
  }
  const auto ascii = url->with_ascii_host();
  if (!ascii) return std::unexpected(link_refused_error());
  return ascii->text();
}

std::expected<std::optional<std::string>, ApiError> pick_folder_within(AppHandle& app, const std::string& title,
                                                                       std::chrono::milliseconds limit) {
  using Picked = std::optional<std::string>;
  // The callback owns the sending end: a front end that drops it uncalled
  // breaks the promise, and the wait below ends at once.
  std::promise<Picked> sender;
  std::future<Picked> receiver = sender.get_future();
  app.pick_folder(title, [sender = std::move(sender)](Picked folder) mutable {
    try {
      sender.set_value(std::move(folder));
    } catch (const std::future_error&) {
      // A second call has nobody to tell.
    }
  });
  const ApiError no_answer{ApiCode::Other,
                           "The folder dialog did not answer. On Linux a file dialog needs GTK or the desktop "
                           "portal; type the folder path instead."};
  if (receiver.wait_for(limit) != std::future_status::ready) return std::unexpected(no_answer);
  try {
    return receiver.get();
  } catch (const std::future_error&) {
    return std::unexpected(no_answer);
  }
}

}  // namespace orvn::app
