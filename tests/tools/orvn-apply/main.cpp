// orvn-apply: runs a plan against an installation with the executor and
// prints what happens as JSON lines.
//
//   orvn-apply [OPTIONS] INSTALL.json PLAN.json
//   orvn-apply --undo INSTALL.json     undoes the installation's newest undoable
//                                      journal: {"undo":{"reverted","skipped"}}
//
// INSTALL.json is an installation record; PLAN.json is {"title":…,"steps":[…]}.
// Lines: {"journal_id":ID}, {"progress":{"label","index","count"}} for each
// report, then {"journal":JOURNAL} or {"error":{"kind","message"}}.
//
// Options, for tests only:
//   --ca FILE                         trust FILE's certificates instead of the system's
//   --connect-to HOST=127.0.0.1:PORT  connect to that port for HOST (repeatable)
//   --keep N                          keep the step backups of N older runs (default 10)
//   --kill-before-step K              raise SIGKILL when step K (from 0) is reported
//   --kill-after-step K               raise SIGKILL once step K ran, before its record is
//                                     settled; K = the step count: once the edits are written
//
// Like the program, it holds the installation's run lock for an apply or undo,
// and refuses with {"error":{"kind":"busy",…}} while another process holds it.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/execute.hpp"
#include "exec/journal_files.hpp"
#include "exec/run_lock.hpp"
#include "exec/undo.hpp"
#include "json/json.hpp"
#include "manager/paths.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "support/connect_to.hpp"

namespace orvn {

struct PlanFile {
  std::string title;
  std::vector<Step> steps;
};

namespace json {
template <>
struct Codec<PlanFile> : StructCodec<PlanFile, Codec<PlanFile>> {
  static constexpr std::string_view expected = "struct PlanFile";
  static constexpr auto fields =
      std::tuple{field("title", &PlanFile::title), field("steps", &PlanFile::steps)};
};
}  // namespace json

}  // namespace orvn

namespace {

using namespace orvn;

struct Options {
  HttpTestOptions http;
  std::uint32_t keep = 10;
  std::optional<std::uint64_t> kill_before;
  std::optional<std::uint64_t> kill_after;
  bool undo = false;
  std::vector<std::string_view> files;
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr,
               "orvn-apply: %.*s\nusage: orvn-apply [--ca FILE] [--connect-to HOST=127.0.0.1:PORT]... "
               "[--keep N] [--kill-before-step K] [--kill-after-step K] (INSTALL.json PLAN.json | --undo INSTALL.json)\n",
               static_cast<int>(problem.size()), problem.data());
  std::exit(2);
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage(fmt::format("not a number: {}", text));
  return value;
}

std::string connect_to_entry(std::string_view text) {
  auto entry = test::connect_to_entry(text);
  if (!entry) usage(fmt::format("--connect-to wants HOST=127.0.0.1:PORT, not {}", text));
  return std::move(*entry);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--undo") {
      o.undo = true;
      continue;
    }
    if (!a.starts_with("--")) {
      o.files.push_back(a);
      continue;
    }
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", a));
    const std::string_view value = argv[++i];
    if (a == "--ca") o.http.ca_file = value;
    else if (a == "--connect-to") o.http.connect_to.push_back(connect_to_entry(value));
    else if (a == "--keep") o.keep = static_cast<std::uint32_t>(number(value));
    else if (a == "--kill-before-step") o.kill_before = number(value);
    else if (a == "--kill-after-step") o.kill_after = number(value);
    else usage(fmt::format("unknown option {}", a));
  }
  if (o.files.size() != (o.undo ? 1u : 2u)) usage("give INSTALL.json and PLAN.json, or --undo INSTALL.json");
  return o;
}

template <class T>
T read_record(std::string_view file) {
  auto bytes = read_file_bytes(std::string(file));
  if (!bytes) usage(bytes.error().message());
  auto record = json::from_text<T>(*bytes);
  if (!record) usage(fmt::format("{}: {}", file, record.error()));
  return std::move(*record);
}

void print_line(const json::Out& line) {
  const std::string text = json::dump_compact(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string_view kind_text(ErrorKind kind) {
  static constexpr std::string_view names[] = {"network",  "host_not_allowed", "checksum",
                                               "parse",    "reaper_running",   "not_found",
                                               "unsupported", "registry",      "io",
                                               "cancelled", "other"};
  return names[static_cast<int>(kind)];
}

void print_error(const CoreError& error) {
  print_line({{"error", {{"kind", kind_text(error.kind())}, {"message", error.message()}}}});
}

int undo_newest(const Install& install) {
  const std::vector<Journal> journals = load_journals(install);
  const Journal* newest = newest_undoable(journals);
  if (!newest) {
    print_error(CoreError::not_found("no change to undo"));
    return 1;
  }
  auto result = undo_last_change(*newest, install);
  if (!result) {
    print_error(result.error());
    return 1;
  }
  print_line({{"undo", {{"reverted", result->reverted}, {"skipped", result->skipped}}}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const auto install = read_record<Install>(options.files[0]);
  std::optional<PlanFile> plan_file;
  if (!options.undo) plan_file = read_record<PlanFile>(options.files[1]);
  // As in the program, only a plan that sets an installation up makes its folder.
  const bool sets_up = plan_file && std::ranges::any_of(plan_file->steps, [](const Step& s) {
    return std::holds_alternative<step::RunReaperInstaller>(s);
  });
  auto lock = lock_installation(install, sets_up ? FolderUse::MayCreate : FolderUse::MustExist);
  if (!lock) {
    print_error(lock.error());
    return 1;
  }
  if (!*lock) {
    print_line({{"error", {{"kind", "busy"}, {"message", "another plan is already running"}}}});
    return 3;
  }
  if (options.undo) return undo_newest(install);
  Plan plan = new_plan(install.id, plan_file->title);
  plan.steps = plan_file->steps;

  AgentClient client(with_test_options(download_agent("", {}), options.http));
  const auto on_progress = [&](const ApplyProgress& p) {
    if (options.kill_before && p.index == *options.kill_before && p.label != "Done" &&
        !p.label.starts_with("Downloading ")) {
      ::raise(SIGKILL);
    }
    print_line({{"progress", {{"label", p.label}, {"index", p.index}, {"count", p.count}}}});
  };
  const auto on_id = [](const std::string& id) { print_line({{"journal_id", id}}); };
  RunEnv env;
  if (options.kill_after) {
    env.after_step = [&](std::size_t index) {
      if (index == *options.kill_after) ::raise(SIGKILL);
    };
  }
  auto journal = execute_plan(plan, install, client, on_progress, on_id, options.keep, env);
  if (!journal) {
    print_error(journal.error());
    return 1;
  }
  print_line({{"journal", json::Codec<Journal>::write(*journal)}});
  return 0;
}
