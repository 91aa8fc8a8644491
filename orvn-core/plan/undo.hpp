// The undo record of one applied plan step: what the executor needs to take
// that step back. Kept only in journals, beside the step it undoes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "manager/regspec.hpp"

namespace orvn {

// A file's path relative to a folder ("/" separators) and the SHA-256 of its content.
using PathDigest = std::pair<std::string, std::string>;

namespace undo {

// The step left nothing to revert.
struct None {
  bool operator==(const None&) const = default;
};

// The step created a file where none was.
struct DeleteNew {
  std::string target;
  std::string installed_sha256;
  bool operator==(const DeleteNew&) const = default;
};

// The step replaced or removed a file after a copy of it was saved.
struct RestoreBackup {
  std::string target;
  std::string backup;                           // full path of the saved copy
  std::optional<std::string> installed_sha256;  // absent when nothing took the file's place
  bool operator==(const RestoreBackup&) const = default;
};

struct IniRestore {
  std::string file;
  std::string section;
  std::string key;
  std::optional<std::string> previous;  // absent when the key was not there
  std::string written;                  // the undo acts only while the key still holds this
  bool operator==(const IniRestore&) const = default;
};

struct KbRemoveLine {
  std::string line;
  bool operator==(const KbRemoveLine&) const = default;
};

struct KbRestoreLine {
  std::vector<std::string> lines;  // in file order
  bool operator==(const KbRestoreLine&) const = default;
};

struct RegistryRestore {
  std::optional<RegSpec> previous;
  std::optional<RegSpec> written;  // absent for a removal
  bool operator==(const RegistryRestore&) const = default;
};

struct RemoteRemove {
  std::string name;
  // The line the step replaced, exactly; absent when it added the line (or
  // the section, or the file).
  std::optional<std::string> previous;
  std::string written;  // the line the step wrote, exactly
  bool operator==(const RemoteRemove&) const = default;
};

// Kept readable and writable for journals that hold one, though no step makes it.
struct ProgramDirRestore {
  std::string dir;
  std::string backup;
  std::vector<PathDigest> entries;
  bool operator==(const ProgramDirRestore&) const = default;
};

// What the REAPER installer changed in a program folder copied aside beforehand.
struct ProgramDirDiff {
  std::string dir;
  std::string backup;
  std::vector<PathDigest> restored;
  std::vector<PathDigest> created;
  std::vector<std::string> removed;
  std::vector<std::string> polluted;  // changed, but their copy no longer matches
  bool operator==(const ProgramDirDiff&) const = default;
};

// The component's entry in state.json before the step, held as whatever
// JSON it was (object keys sorted); absent when there was none.
struct StateRestore {
  std::string component_id;
  std::optional<nlohmann::json> previous;
  bool operator==(const StateRestore&) const = default;
};

}  // namespace undo

// The order of the variants is the order of the reader's list of tags.
using UndoInfo =
    std::variant<undo::None, undo::DeleteNew, undo::RestoreBackup, undo::IniRestore,
                 undo::KbRemoveLine, undo::KbRestoreLine, undo::RegistryRestore, undo::RemoteRemove,
                 undo::ProgramDirRestore, undo::ProgramDirDiff, undo::StateRestore>;

}  // namespace orvn

namespace orvn::json {

// Each variant is a record of its own, with its tag as `tag`. `field` marks
// what may not be left out of the array form (an optional one may still be
// left out of the object form); `defaulted` may be left out of both.

// A unit variant: the object form's further keys are all skipped, the array form takes none.
template <>
struct Codec<undo::None> : StructCodec<undo::None, Codec<undo::None>> {
  static constexpr std::string_view tag = "none";
  static constexpr std::string_view expected = "unit variant UndoInfo::None";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Codec<undo::DeleteNew> : StructCodec<undo::DeleteNew, Codec<undo::DeleteNew>> {
  static constexpr std::string_view tag = "delete_new";
  static constexpr std::string_view expected = "struct variant UndoInfo::DeleteNew";
  static constexpr auto fields =
      std::tuple{field("target", &undo::DeleteNew::target),
                 field("installed_sha256", &undo::DeleteNew::installed_sha256)};
};

template <>
struct Codec<undo::RestoreBackup> : StructCodec<undo::RestoreBackup, Codec<undo::RestoreBackup>> {
  static constexpr std::string_view tag = "restore_backup";
  static constexpr std::string_view expected = "struct variant UndoInfo::RestoreBackup";
  static constexpr auto fields = std::tuple{
      field("target", &undo::RestoreBackup::target), field("backup", &undo::RestoreBackup::backup),
      field("installed_sha256", &undo::RestoreBackup::installed_sha256)};
};

template <>
struct Codec<undo::IniRestore> : StructCodec<undo::IniRestore, Codec<undo::IniRestore>> {
  static constexpr std::string_view tag = "ini_restore";
  static constexpr std::string_view expected = "struct variant UndoInfo::IniRestore";
  static constexpr auto fields = std::tuple{
      field("file", &undo::IniRestore::file), field("section", &undo::IniRestore::section),
      field("key", &undo::IniRestore::key), defaulted("previous", &undo::IniRestore::previous),
      defaulted("written", &undo::IniRestore::written)};
};

template <>
struct Codec<undo::KbRemoveLine> : StructCodec<undo::KbRemoveLine, Codec<undo::KbRemoveLine>> {
  static constexpr std::string_view tag = "kb_remove_line";
  static constexpr std::string_view expected = "struct variant UndoInfo::KbRemoveLine";
  static constexpr auto fields = std::tuple{field("line", &undo::KbRemoveLine::line)};
};

template <>
struct Codec<undo::KbRestoreLine> : StructCodec<undo::KbRestoreLine, Codec<undo::KbRestoreLine>> {
  static constexpr std::string_view tag = "kb_restore_line";
  static constexpr std::string_view expected = "struct variant UndoInfo::KbRestoreLine";
  static constexpr auto fields = std::tuple{field("lines", &undo::KbRestoreLine::lines)};
};

template <>
struct Codec<undo::RegistryRestore>
    : StructCodec<undo::RegistryRestore, Codec<undo::RegistryRestore>> {
  static constexpr std::string_view tag = "registry_restore";
  static constexpr std::string_view expected = "struct variant UndoInfo::RegistryRestore";
  static constexpr auto fields = std::tuple{defaulted("previous", &undo::RegistryRestore::previous),
                                            defaulted("written", &undo::RegistryRestore::written)};
};

template <>
struct Codec<undo::RemoteRemove> : StructCodec<undo::RemoteRemove, Codec<undo::RemoteRemove>> {
  static constexpr std::string_view tag = "remote_remove";
  static constexpr std::string_view expected = "struct variant UndoInfo::RemoteRemove";
  static constexpr auto fields = std::tuple{field("name", &undo::RemoteRemove::name),
                                            defaulted("previous", &undo::RemoteRemove::previous),
                                            defaulted("written", &undo::RemoteRemove::written)};
};

template <>
struct Codec<undo::ProgramDirRestore>
    : StructCodec<undo::ProgramDirRestore, Codec<undo::ProgramDirRestore>> {
  static constexpr std::string_view tag = "program_dir_restore";
  static constexpr std::string_view expected = "struct variant UndoInfo::ProgramDirRestore";
  static constexpr auto fields =
      std::tuple{field("dir", &undo::ProgramDirRestore::dir),
                 field("backup", &undo::ProgramDirRestore::backup),
                 defaulted("entries", &undo::ProgramDirRestore::entries)};
};

template <>
struct Codec<undo::ProgramDirDiff>
    : StructCodec<undo::ProgramDirDiff, Codec<undo::ProgramDirDiff>> {
  static constexpr std::string_view tag = "program_dir_diff";
  static constexpr std::string_view expected = "struct variant UndoInfo::ProgramDirDiff";
  static constexpr auto fields = std::tuple{field("dir", &undo::ProgramDirDiff::dir),
                                            field("backup", &undo::ProgramDirDiff::backup),
                                            defaulted("restored", &undo::ProgramDirDiff::restored),
                                            defaulted("created", &undo::ProgramDirDiff::created),
                                            defaulted("removed", &undo::ProgramDirDiff::removed),
                                            defaulted("polluted", &undo::ProgramDirDiff::polluted)};
};

template <>
struct Codec<undo::StateRestore> : StructCodec<undo::StateRestore, Codec<undo::StateRestore>> {
  static constexpr std::string_view tag = "state_restore";
  static constexpr std::string_view expected = "struct variant UndoInfo::StateRestore";
  static constexpr auto fields =
      std::tuple{field("component_id", &undo::StateRestore::component_id),
                 defaulted("previous", &undo::StateRestore::previous)};
};

template <>
struct Codec<UndoInfo> {
  static constexpr std::string_view expected = "internally tagged enum UndoInfo";
  static constexpr std::string_view tag_key = "undo";
  static Read<UndoInfo> read(const Value& v);
  static Read<UndoInfo> read(Value&& v);  // takes the texts out of v
  static Read<UndoInfo> read(const Node& v);
  static Out write(const UndoInfo& u);
};

}  // namespace orvn::json
