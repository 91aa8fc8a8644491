// Starting a program that lives on without us (REAPER): none of our
// descriptors, signal dispositions or our session reach it, and its exit is
// collected so it never lingers as a zombie.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "manager/folders.hpp"

namespace orvn {

// The null-ended pointer list exec and posix_spawn take, pointing into
// `texts`, which must outlive it.
std::vector<char*> argv_pointers(std::vector<std::string>& texts);

// Runs `program` with no argument but its own path, in `working_dir`, as the
// leader of a new session, with exactly `env`. The error is the system's,
// including a failed exec (glibc reports it from posix_spawn).
std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                     const std::filesystem::path& working_dir,
                                                     const ChildEnvironment& env);

}  // namespace orvn
