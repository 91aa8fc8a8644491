// Unpacking a downloaded archive into a folder of the run's stage folder.
// Archives come from outside: every entry must land inside the folder,
// links may not lead out of it, and the unpacked data is bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "manager/error.hpp"
#include "manager/unique_fd.hpp"

namespace orvn {

// Unpacked bytes allowed per archive; exactly this much is accepted.
inline constexpr std::uint64_t kUnpackLimit = 1ull << 30;

enum class ArchiveKind { Zip, TarXz };

// The kind named by the path's ending (".zip", ".reaperthemezip", ".tar.xz",
// ASCII letter case ignored), or Unsupported "archive type: {}" with the
// lower-cased path.
Result<ArchiveKind> archive_kind(const std::filesystem::path& archive);
// That refusal, for callers that accept only some kinds.
CoreError unsupported_archive_type(const std::filesystem::path& archive);

// Creates `into` and unpacks the archive there by its kind.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

// libzip's text for one of its error codes.
std::string zip_error_text(int code);

// The zip reader's enclosed name: "\" read as "/", empty and "." pieces
// dropped; nothing for a name with "..", a leading "/" or a NUL byte.
std::optional<std::string> zip_entry_path_text(std::string_view stored);

// The formats with the budget given, so tests need not build 1 GiB archives.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& into,
                   std::uint64_t budget);
Status extract_tar_xz(const std::filesystem::path& archive, const std::filesystem::path& into,
                      std::uint64_t budget);
// The same from an archive already open; `archive` names it in errors.
Status extract_tar_xz(UniqueFd file, const std::filesystem::path& archive,
                      const std::filesystem::path& into, std::uint64_t budget);

}  // namespace orvn
