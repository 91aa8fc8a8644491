/*
 * Keeps the repository settings in one JSON store and reads them in two ways. The plain load turns
 * every failure into the empty record, while the strict read reports it. Updates rely on the
 * strict read, so a damaged file stops an edit, whereas a plain save moves it aside and replaces
 * it.
 */
#include "manager/repo_settings.hpp"

#include "manager/store.hpp"

namespace orvn {

namespace {

const JsonStore<RepoSettings> kRepoStore{"repos.json", &parse_record<RepoSettings>,
                                         &encode_pretty<RepoSettings>};

}  // namespace

// Takes no lock, so update_repo_settings can call it while holding the store's mutex.
Result<RepoSettings> read_repo_settings(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = kRepoStore.file(data_dir);
  auto bytes = read_file_if_present(file);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return RepoSettings{};
  auto settings = json::from_text<RepoSettings>(**bytes);
  if (!settings) return fail(CoreError::parse_file(file.string(), std::move(settings.error())));
  return std::move(*settings);
}

RepoSettings load_repo_settings(const std::filesystem::path& data_dir) {
  return kRepoStore.load(data_dir).value_or(RepoSettings{});
}

Status save_repo_settings(const std::filesystem::path& data_dir, const RepoSettings& settings) {
  return kRepoStore.save(data_dir, settings);
}

Result<RepoSettings> update_repo_settings(const std::filesystem::path& data_dir,
                                          const std::function<Status(RepoSettings&)>& change) {
  auto step = kRepoStore.begin(data_dir);
  if (!step) return fail(std::move(step.error()));
  // The change read the file under the lock already; only a missing or
  // damaged file is read again, to tell the two apart and name the error.
  RepoSettings settings;
  if (step->stored()) {
    settings = *step->stored();
  } else {
    // A damaged file fails here and stays in place, since only a commit moves it aside.
    auto read = read_repo_settings(data_dir);
    if (!read) return fail(std::move(read.error()));
    settings = std::move(*read);
  }
  // `change` runs under the store's locks and must not save or update these settings itself.
  if (auto changed = change(settings); !changed) return fail(std::move(changed.error()));
  if (auto written = step->commit(settings); !written) return fail(std::move(written.error()));
  return settings;
}

}  // namespace orvn
