// A small REAPER resource folder and a plan that uses every recorded step
// kind of the executor, for the run, kill and undo tests of the executor.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "exec/record_steps.hpp"
#include "exec/state.hpp"
#include "registry/reapack_registry.hpp"
#include "manager/digest.hpp"
#include "plan/plan.hpp"
#include "support/testutil.hpp"

namespace orvn::test {

inline constexpr std::string_view kFixtureHost = "gitlab.com";

// The download URLs and their bodies.
inline std::map<std::string, std::string> fixture_downloads() {
  return {{"a.lua", "-- script a\n"},
          {"b.lua", "-- script b, new\n"},
          {"c.jsfx", "desc: effect c\n"},
          {"d.txt", "data d\n"}};
}

inline std::string fixture_url(std::string_view name) {
  return fmt::format("https://{}/files/{}", kFixtureHost, name);
}

inline RegSpec fixture_spec(std::string package, std::vector<RegFile> files) {
  return RegSpec{"Repo", "Cat", std::move(package), "desc", 1, "1.0", "me", 0, std::move(files)};
}

// The folder before the plan runs: files the plan replaces and removes,
// configuration files with CRLF and single-byte text, a registry with the
// entry the plan removes, and state with the entry the plan forgets.
inline void make_fixture(const std::filesystem::path& res) {
  write_file(res / "Scripts/B/b.lua", "-- script b, old\n");
  write_file(res / "Effects/old.jsfx", "desc: old\n");
  write_file(res / "reaper.ini", "[REAPER]\r\nlastpath=C:\\caf\xe9\r\nundomax=50\r\n[other]\r\nx=1\r\n");
  write_file(res / "reaper-kb.ini",
             "KEY 1 65 _S&M \xe9\nSCR 4 0 RS_keep \"Custom: keep.lua\" \"keep.lua\"\n"
             "SCR 4 0 RS_old \"Custom: gone.lua\" old/gone.lua\n");
  write_file(res / "reapack.ini", "[general]\r\nversion=4\r\n[remotes]\r\nremote0=Repo|https://gitlab.com/old.xml|1|2\r\nsize=1\r\n");
  write_file(res / "Orvenast/state.json",
             component_state_text({{"pkg:old", nlohmann::json::parse(R"({"files": [["Scripts/old.lua", ""]], "time": "", "version": "0.1"})")}}));
  auto registry = open_registry_for_writing(res);
  if (!registry) throw std::runtime_error(registry.error().message());
  (void)registry_upsert_entry(*registry, fixture_spec("gone.lua", {{"Scripts/gone.lua", 1, 1}}));
}

inline std::vector<Step> fixture_steps() {
  std::vector<Step> steps;
  for (const auto& [name, body] : fixture_downloads()) {
    steps.push_back(step::Download{fixture_url(name), sha256_hex(body), name, body.size()});
  }
  const auto sum = [](std::string_view name) { return sha256_hex(fixture_downloads().at(std::string(name))); };
  steps.push_back(step::PlaceFile{"a.lua", "Scripts/A/a.lua", sum("a.lua")});
  steps.push_back(step::PlaceFile{"b.lua", "Scripts/B/b.lua", ""});
  steps.push_back(step::RemoveFile{"Effects/old.jsfx"});
  steps.push_back(step::PlaceFile{"c.jsfx", "Effects/c.jsfx", sum("c.jsfx")});
  steps.push_back(step::IniSet{"reaper.ini", "reaper", "undomax", "200"});
  steps.push_back(step::KbScriptAdd{0, "A/a.lua", "RS_a"});
  steps.push_back(step::KbScriptRemove{0, "old/gone.lua"});
  steps.push_back(step::RegistryUpsert{fixture_spec("a.lua", {{"Scripts/A/a.lua", 1, 1}})});
  steps.push_back(step::RegistryRemove{"Repo", "Cat", "gone.lua"});
  steps.push_back(step::ReapackRemote{"Repo", "https://gitlab.com/new.xml"});
  steps.push_back(step::PlaceFile{"d.txt", "Data/d.txt", ""});
  steps.push_back(step::StateRecord{"pkg:a", "1.0", {{"Scripts/A/a.lua", ""}, {"Data/d.txt", ""}}});
  steps.push_back(step::StateRemove{"pkg:old"});
  return steps;
}

// Every file below the folder but the program's own and the registry
// database (whose bytes a write and its undo rearrange), as "mode sha256".
// Folders are left out: an undo deletes the files a change made, not the
// folders they needed, which may have been there before.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& res) {
  std::map<std::string, std::string> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(res); it != decltype(it)(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), res).generic_string();
    if (rel == "Orvenast" || rel == "ReaPack/registry.db") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) continue;
    const auto mode = static_cast<unsigned>(std::filesystem::symlink_status(it->path()).permissions());
    tree[rel] = fmt::format("{:o} {}", mode, sha256_hex(read_file(it->path())));
  }
  return tree;
}

// The registry's entries without their database ids, in id order.
inline std::vector<RegSpec> registry_rows(const std::filesystem::path& res) {
  std::vector<RegSpec> rows;
  auto registry = open_reapack_registry(res, RegistryAccess::ReadOnly);
  if (!registry || !*registry) return rows;
  for (const RegistryEntry& e : registry_entries_with_files(**registry).value_or(std::vector<RegistryEntry>{})) {
    rows.push_back(reg_spec_of(e));
  }
  std::ranges::sort(rows, {}, [](const RegSpec& r) { return r.package; });
  return rows;
}

// The journal text with what changes from run to run replaced: the id, the
// time and the resource folder's path.
inline std::string masked_journal(std::string text, const std::string& id,
                                  const std::filesystem::path& res) {
  const auto replace_all = [&](const std::string& what, std::string_view with) {
    for (std::size_t at = 0; !what.empty() && (at = text.find(what, at)) != text.npos; at += with.size()) {
      text.replace(at, what.size(), with);
    }
  };
  replace_all(res.string(), "<res>");
  replace_all(id, "<id>");
  return std::regex_replace(text, std::regex(R"("time": "[0-9TZ:-]*")"), R"("time": "<time>")");
}

}  // namespace orvn::test
