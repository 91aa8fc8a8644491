// The system's side of an applied update: the program started again after
// this process, and a package handed to the desktop.
#pragma once

#include <string>
#include <vector>

#include "update/apply.hpp"

namespace orvn {

class SystemLauncher final : public UpdateLauncher {
 public:
  // `arguments` follow the program path in the restarted program's argv.
  explicit SystemLauncher(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  // A detached helper waits until this process has ended (at most
  // kRestartWait) and then runs the program; it starts nothing when this
  // process is still there, which would only hand over to it.
  Started restart(const std::filesystem::path& program) override;
  Started open_file(const std::filesystem::path& file) override;

 private:
  std::vector<std::string> arguments_;
};

// This process's own arguments, without the program name.
std::vector<std::string> own_arguments();

}  // namespace orvn
