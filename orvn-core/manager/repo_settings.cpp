#include "manager/repo_settings.hpp"

#include "manager/store.hpp"

namespace orvn {

namespace {

const JsonStore<RepoSettings> kRepoStore{"repos.json", &parse_record<RepoSettings>,
                                         &encode_pretty<RepoSettings>};

}  // namespace

RepoSettings load_repo_settings(const std::filesystem::path& data_dir) {
  return kRepoStore.load(data_dir).value_or(RepoSettings{});
}

Status save_repo_settings(const std::filesystem::path& data_dir, const RepoSettings& settings) {
  return kRepoStore.save(data_dir, settings);
}

Result<RepoSettings> update_repo_settings(const std::filesystem::path& data_dir,
                                          const std::function<Status(RepoSettings&)>& change) {
  auto step = kRepoStore.begin(data_dir);
  RepoSettings settings = step.stored().value_or(RepoSettings{});
  if (auto changed = change(settings); !changed) return fail(std::move(changed.error()));
  if (auto written = step.commit(settings); !written) return fail(std::move(written.error()));
  return settings;
}

}  // namespace orvn
