// A command-line driver of the backup core, so hyperfine can time it beside
// zip and unzip on the same tree (see bench_backup.sh).
//
//   bench_backup backup RESOURCE_DIR BACKUP_DIR INDEX        prints the archive's name
//   bench_backup restore RESOURCE_DIR BACKUP_DIR INDEX NAME
#include <cstdio>
#include <string>

#include "backup/restore.hpp"
#include "backup/writer.hpp"

int main(int argc, char** argv) {
  using namespace orvn;
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "backup" && argc == 5) || (command == "restore" && argc == 6))) {
    std::fputs("usage: bench_backup backup|restore RESOURCE_DIR BACKUP_DIR INDEX [NAME]\n", stderr);
    return 2;
  }
  Install install;
  install.id = "bench";
  install.label = "Bench";
  install.resource_dir = argv[2];
  CancelFlag cancel;
  if (command == "backup") {
    auto row = write_backup(install, argv[3], argv[4], kBackupKindManual, {}, cancel);
    if (!row) {
      std::fprintf(stderr, "%s\n", row.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", row->id.c_str());
    return 0;
  }
  auto result = restore_from_backup(install, argv[3], argv[4], argv[5], true, {}, cancel);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  for (const auto& line : result->failed) std::fprintf(stderr, "%s\n", line.c_str());
  return result->failed.empty() ? 0 : 1;
}
