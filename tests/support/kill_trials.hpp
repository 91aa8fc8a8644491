// Runs of a twenty-step plan on a copy of the real portable folder, killed
// with SIGKILL at random instants of the apply and, half of the time, of the
// undo that follows; then the undo is tried again until it is through. What
// counts is that the folder ends as it began: files, registry rows, the key
// map and the state, the registry whole, and nothing left behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <random>
#include <thread>

#include "exec/ini.hpp"
#include "exec/journal_files.hpp"
#include "exec/record_steps.hpp"
#include "exec/state.hpp"
#include "support/exec_fixture.hpp"
#include "support/tls_server.hpp"

extern char** environ;

namespace orvn::test {

struct KillTrialCounts {
  std::size_t trials = 0;
  std::size_t applies_killed = 0;  // the others had ended before their kill
  std::size_t undos_killed = 0;
  std::size_t nothing_recorded = 0;  // killed before the first record: nothing to undo
  std::size_t lost = 0;              // the folder did not end as it began
  std::size_t unrecoverable = 0;     // the last undo failed
  std::size_t damaged_registry = 0;  // integrity_check not "ok"
  std::size_t leftovers = 0;         // stage folders or temporary files after the undo
  std::vector<std::string> details;  // what the first losses were
};

class KillTrials {
 public:
  explicit KillTrials(const std::filesystem::path& real) : real_(real) {
    for (const auto& [name, body] : fixture_downloads()) server_.on("/files/" + name, Reply::ok(body));
  }

  KillTrialCounts run(std::size_t trials, std::uint32_t seed) {
    KillTrialCounts counts;
    counts.trials = trials;
    fresh_copy();
    write_plan();
    const auto apply_time = timed([&] { (void)spawn_tool(apply_args(), std::nullopt); });
    const auto undo_time = timed([&] { (void)spawn_tool(undo_args(), std::nullopt); });
    std::mt19937 random(seed);
    for (std::size_t t = 0; t < trials; ++t) {
      fresh_copy();
      const Snapshot before = snapshot();
      const bool apply_killed = spawn_tool(apply_args(), at_random(random, apply_time));
      counts.applies_killed += apply_killed ? 1 : 0;
      if (std::bernoulli_distribution(0.5)(random)) {
        counts.undos_killed += spawn_tool(undo_args(), at_random(random, undo_time)) ? 1 : 0;
      }
      const std::string last = tool_output(undo_args());
      if (last.find("no change to undo") != std::string::npos) {
        ++counts.nothing_recorded;
      } else if (!last.starts_with("{\"undo\":")) {
        ++counts.unrecoverable;
      }
      if (const std::string lost = differences(before, snapshot()); !lost.empty()) {
        ++counts.lost;
        if (counts.details.size() < 5) counts.details.push_back(fmt::format("trial {}: {}; last undo {}", t, lost, last));
      }
      if (integrity() != "ok") ++counts.damaged_registry;
      if (has_leftovers()) ++counts.leftovers;
    }
    return counts;
  }

 private:
  // The key map is compared as its set of lines (an undo puts a removed
  // line back at the end) and the registry by each row's name (a row put
  // back gets a new id, and ids set the order).
  struct Snapshot {
    std::map<std::string, std::string> tree;
    std::multiset<std::string> key_map;
    std::vector<RegSpec> rows;
    ComponentStateMap state;
    bool operator==(const Snapshot&) const = default;
  };

  std::filesystem::path res() const { return dir_ / "res"; }

  // What differs, in a few words; empty when nothing does.
  static std::string differences(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& [path, mode_sum] : before.tree) {
      const auto now = after.tree.find(path);
      if (now == after.tree.end()) out += path + " missing, ";
      else if (now->second != mode_sum) out += path + " changed, ";
    }
    for (const auto& [path, mode_sum] : after.tree) {
      if (!before.tree.contains(path)) out += path + " added, ";
    }
    if (before.key_map != after.key_map) out += "key map lines, ";
    if (before.rows != after.rows) out += fmt::format("registry rows {} -> {}, ", before.rows.size(), after.rows.size());
    if (before.state != after.state) out += "state, ";
    return out;
  }

  void fresh_copy() {
    std::filesystem::remove_all(res());
    std::filesystem::copy(real_ / "portable-win64", res(), std::filesystem::copy_options::recursive);
    for (const auto& e : std::filesystem::recursive_directory_iterator(res())) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    }
  }

  Snapshot snapshot() const {
    Install install{.id = "p-real", .resource_dir = res()};
    Snapshot now{tree_snapshot(res()), {}, registry_rows(res()), load_component_state(install)};
    now.tree.erase("reaper-kb.ini");
    for (std::string& line : split_text_lines(read_file(res() / "reaper-kb.ini")).lines) now.key_map.insert(std::move(line));
    std::ranges::sort(now.rows, {}, [](const RegSpec& r) { return std::tie(r.remote, r.category, r.package); });
    return now;
  }

  // The real entry the plan updates, with its own files.
  RegSpec updated_real_entry() const {
    auto registry = open_reapack_registry(res(), RegistryAccess::ReadOnly);
    auto entry = find_registry_entry(**registry, "ReaPack", "Extensions", "ReaPack.ext");
    RegSpec spec = reg_spec_of(**entry);
    spec.version = "9.9";
    return spec;
  }

  void write_plan() {
    Install install{.id = "p-real", .resource_dir = res()};
    write_file(dir_ / "install.json", json::to_compact(install));
    std::vector<Step> steps;
    for (const auto& [name, body] : fixture_downloads()) {
      steps.push_back(step::Download{fixture_url(name), sha256_hex(body), name, body.size()});
    }
    const std::string tests = "Orvenast Tests";
    steps.insert(steps.end(), {
        step::PlaceFile{"a.lua", "Scripts/" + tests + "/a.lua", ""},
        step::PlaceFile{"d.txt", "whatsnew.txt", ""},
        step::RemoveFile{"reaper-install.ini"},
        step::PlaceFile{"c.jsfx", "Effects/" + tests + "/c.jsfx", ""},
        step::IniSet{"reaper.ini", "REAPER", "undomaxmem", "512"},
        step::KbScriptAdd{0, tests + "/a.lua", "RS_orvn_a"},
        step::KbScriptRemove{0, "Cockos/lyrics.lua"},
        step::KbScriptRemove{0, "Cockos/Default_6.0_theme_adjuster.lua"},
        step::RegistryUpsert{RegSpec{tests, "Tests", "a.lua", "", 1, "1.0", "", 0, {{"Scripts/" + tests + "/a.lua", 1, 1}}}},
        step::RegistryRemove{"ReaTeam Scripts", "Cursor", "Lokasenna_Move edit cursor ahead one minute.lua"},
        step::RegistryUpsert{updated_real_entry()},
        step::ReapackRemote{tests, "https://gitlab.com/tests/index.xml"},
        step::StateRecord{"pkg:a", "1.0", {{"Scripts/" + tests + "/a.lua", ""}}},
        step::StateRecord{"pkg:c", "1.0", {{"Effects/" + tests + "/c.jsfx", ""}}},
        step::PlaceFile{"b.lua", "Scripts/" + tests + "/b.lua", ""},
        step::IniSet{"reaper.ini", "REAPER", "orvenasttest", "1"},
    });
    const json::Out plan = {{"title", "Twenty steps"}, {"steps", json::write_value(steps)}};
    write_file(dir_ / "plan.json", json::dump_compact(plan));
  }

  std::vector<std::string> apply_args() const {
    const auto options = server_.client_options();
    return {"--ca", options.ca_file, "--connect-to", fmt::format("gitlab.com=127.0.0.1:{}", server_.port()),
            (dir_ / "install.json").string(), (dir_ / "plan.json").string()};
  }
  std::vector<std::string> undo_args() const { return {"--undo", (dir_ / "install.json").string()}; }

  // Runs the tool, killing it after `after` when given; true when the kill came first.
  bool spawn_tool(const std::vector<std::string>& args, std::optional<std::chrono::microseconds> after) const {
    const pid_t pid = start(args);
    if (after) {
      std::this_thread::sleep_for(*after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string tool_output(const std::vector<std::string>& args) const {
    int status = 0;
    ::waitpid(start(args), &status, 0);
    return read_file(dir_ / "out.txt");
  }

  pid_t start(const std::vector<std::string>& args) const {
    std::string tool = ORVN_APPLY_TOOL;
    std::vector<std::string> copies = args;
    std::vector<char*> argv{tool.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (dir_ / "out.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  template <class Work>
  static std::chrono::microseconds timed(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  // Any instant of the run, and a little past its usual end.
  static std::chrono::microseconds at_random(std::mt19937& random, std::chrono::microseconds whole) {
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count() * 6 / 5)(random));
  }

  std::string integrity() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2((res() / "ReaPack/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  bool has_leftovers() const {
    const auto stage = res() / "Orvenast/stage";
    if (std::filesystem::exists(stage) && !std::filesystem::is_empty(stage)) return true;
    for (const auto& e : std::filesystem::recursive_directory_iterator(res())) {
      const std::string name = e.path().filename().string();
      if (name.find(".orvn-") != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path real_;
  TempDir dir_;
  TlsServer server_;
};

}  // namespace orvn::test
