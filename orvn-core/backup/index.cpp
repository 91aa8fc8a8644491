/*
 * Recognises, lists and deletes backup archives and maintains the index of known ones. The
 * manifest inside an archive decides whether a file counts as a backup and which installation it
 * belongs to; the index only adds a record under the archive's path, used here to mark rows as
 * verified. Listing works on a loaded copy of the index, while deletion goes through
 * change_backup_index, so that removing the file and its record happens under one lock.
 */
#include "backup/index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "manager/digest.hpp"
#include "manager/folders.hpp"
#include "manager/paths.hpp"
#include "manager/settings.hpp"
#include "manager/store.hpp"
#include "manager/unique_fd.hpp"
#include "text/unicode.hpp"

namespace orvn {

namespace fs = std::filesystem;

namespace {

const JsonStore<BackupIndex> kBackupIndexStore{"backups.json", &parse_record<BackupIndex>,
                                               &encode_pretty<BackupIndex>};

bool ends_with_zip(std::string_view name) {
  // The length is tested first because substr would be given a wrapped-around position for a
  // shorter name.
  return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".zip";
}

// The entry's data, read no further than the size it declares: a reader that
// trusted the compressed stream instead could be made to read without end.
std::optional<std::string> read_entry_capped(const ZipCalls& libzip, zip_t* archive,
                                             zip_uint64_t index, zip_uint64_t declared) {
  zip_file_t* entry = libzip.fopen_index(archive, index, 0);
  if (entry == nullptr) return std::nullopt;
  // The spare byte exposes an entry that holds more than it declares: with 10 declared, an 11th
  // byte can still arrive, and the count then differs from 10. The caller must have bounded
  // `declared`, since it sets the size of the allocation.
  std::string data(declared + 1, '\0');
  zip_uint64_t got = 0;
  while (got < data.size()) {
    const zip_int64_t n = libzip.fread(entry, data.data() + got, data.size() - got);
    if (n < 0) {  // a read or CRC failure
      libzip.fclose(entry);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  libzip.fclose(entry);
  if (got != declared) return std::nullopt;
  data.resize(declared);
  return data;
}

}  // namespace

fs::path backups_dir(std::string_view backup_dir_setting) {
  return backups_dir(backup_dir_setting, app_data_dir());
}

bool check_backup_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would fall below 0x20;
    // the unsigned value lets them through.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return ends_with_zip(name);
}

std::string archive_key(const fs::path& archive) { return replace_invalid_utf8(archive.native()); }

std::optional<BackupManifest> read_backup_manifest(zip_t* archive) {
  auto found = zip_calls();
  if (!found) return std::nullopt;
  const ZipCalls& libzip = **found;
  const zip_int64_t index = libzip.name_locate(archive, kBackupManifestEntry.data(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  libzip.stat_init(&st);
  // The size counts only when libzip flags it as valid, and the limit is applied before
  // read_entry_capped allocates a buffer of that size.
  if (libzip.stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxBackupManifestBytes) {
    return std::nullopt;
  }
  auto text = read_entry_capped(libzip, archive, static_cast<zip_uint64_t>(index), st.size);
  if (!text) return std::nullopt;
  return read_backup_manifest(std::string_view(*text));
}

std::optional<BackupManifest> read_backup_manifest(const fs::path& archive) {
  // A pipe or device named like an archive must not stall a listing.
  auto opened = open_regular_file(archive);
  if (!opened || !*opened) return std::nullopt;
  auto libzip = zip_calls();
  if (!libzip) return std::nullopt;
  UniqueFd& fd = **opened;
  int error = 0;
  // zip_fdopen takes over the descriptor only when it succeeds. After a failure `fd` still closes
  // it; after a success it must be released, or it would be closed twice.
  const ZipHandle handle((*libzip)->fdopen(fd.get(), ZIP_RDONLY, &error));
  if (!handle) return std::nullopt;
  fd.release();  // the archive owns it now
  return read_backup_manifest(handle.get());
}

Result<std::string> archive_sha256(const fs::path& archive) { return sha256_file_hex(archive); }

BackupIndex load_backup_index(const fs::path& index_path) {
  return kBackupIndexStore.load_file(index_path).value_or(BackupIndex{});
}

Status change_backup_index(const fs::path& index_path,
                           const std::function<bool(BackupIndex&)>& change) {
  // `stored` lives until the function returns, so loading, `change` and the commit form one step
  // for other writers. `change` must therefore not call this function again for the same index.
  auto stored = kBackupIndexStore.begin_file(index_path);
  if (!stored) return fail(std::move(stored.error()));
  BackupIndex index = stored->stored().value_or(BackupIndex{});
  // A refusal to save counts as success and leaves the index file as it was; a caller whose
  // `change` failed has to carry the error out itself.
  if (!change(index)) return {};
  return stored->commit(index);
}

// Kind, label, counts and creation time are repeated from the manifest, while the size comes from
// the file system. An unreadable size becomes 0 rather than an error, so the row still appears.
BackupRow backup_row(const fs::path& archive, const BackupManifest& manifest,
                     const BackupIndex& index) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(archive, ec);
  BackupRow row{.id = replace_invalid_utf8(archive.filename().native()),
                .created = manifest.created,
                .size = ec ? 0 : static_cast<std::uint64_t>(size),
                .kind = manifest.kind,
                .label = manifest.label,
                .files = manifest.files,
                .bytes = manifest.bytes,
                .skipped = manifest.skipped};
  const auto known = index.find(archive_key(archive));
  // Only the size is compared with the index, which keeps a listing from reading whole archives.
  // The digest is compared when a restore checks the archive.
  row.verified = known != index.end() && known->second.size == row.size;
  return row;
}

std::vector<BackupRow> scan_backups(const fs::path& backup_dir, const fs::path& index_path,
                                    std::string_view install_id) {
  std::vector<BackupRow> rows;
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  if (ec) return rows;
  // Loaded once for the whole listing, so all rows are judged against the same state of the index.
  const BackupIndex index = load_backup_index(index_path);
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_error;
    // is_regular_file follows links, so a link to an archive would pass without the separate test.
    if (entry.is_symlink(kind_error) || !entry.is_regular_file(kind_error) || kind_error) continue;
    const fs::path& path = entry.path();
    // The name is tested in the same cleaned form that becomes the row's id, and before the file
    // is opened, so unrelated files cost no read.
    if (!check_backup_name(replace_invalid_utf8(path.filename().native()))) continue;
    const auto manifest = read_backup_manifest(path);
    if (!manifest || manifest->installId != install_id) continue;
    rows.push_back(backup_row(path, *manifest, index));
  }
  std::sort(rows.begin(), rows.end(), [](const BackupRow& a, const BackupRow& b) {
    // Creation times are compared as text, larger first. The id settles ties, so backups with
    // equal times keep a fixed order whatever order the folder is read in.
    if (a.created != b.created) return a.created > b.created;
    return a.id > b.id;
  });
  return rows;
}

Status delete_backup_archive(const fs::path& backup_dir, const fs::path& index_path,
                             std::string_view install_id, std::string_view name) {
  if (!check_backup_name(name)) return fail(CoreError::unsupported("invalid backup name"));
  const fs::path archive = backup_dir / std::string(name);
  // The manifest is read before anything is removed, so a file that is no backup, or one of
  // another installation, stays in place.
  const auto manifest = read_backup_manifest(archive);
  if (!manifest || manifest->installId != install_id) {
    return fail(CoreError::not_found("backup " + std::string(name)));
  }
  // The file goes under the index's lock: a backup finishing meanwhile may
  // take the freed name, and its index entry must come after this erase.
  const std::string key = archive_key(archive);
  // Carries the outcome of unlink out of the callback. If the index cannot be read, the callback
  // does not run and the archive stays.
  Status removed;
  auto changed = change_backup_index(index_path, [&](BackupIndex& index) {
    if (::unlink(archive.c_str()) != 0) {
      removed = fail(CoreError::io_errno(display_path(archive)));
      // The record stays as long as its file does.
      return false;
    }
    // An archive the index does not list is deleted without rewriting the index.
    return index.erase(key) > 0;
  });
  // After a failed unlink `changed` reports success, because the callback merely declined to save,
  // so this error has to be returned first.
  if (!removed) return removed;
  return changed;
}

}  // namespace orvn
