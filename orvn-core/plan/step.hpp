// The plan step record: one tagged union of fourteen kinds, the same record
// in plans, in the plan view sent to the pages and in journals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "manager/regspec.hpp"

namespace orvn {

// A file of an installed component: target below the resource folder and its SHA-256 text.
using FileChecksum = std::pair<std::string, std::string>;

namespace step {

// Fetches one file into the run's stage folder.
struct Download {
  std::string url;
  std::optional<std::string> sha256;  // absent when the source publishes none
  std::string stage;
  std::optional<std::uint64_t> size_hint;
  bool operator==(const Download&) const = default;
};

// Unpacks a staged archive into a folder of the stage folder.
struct Extract {
  std::string stage;
  std::string into;
  bool operator==(const Extract&) const = default;
};

struct RunReaperInstaller {
  std::string stage;
  bool portable = false;
  std::string target_dir;   // empty leaves the folder to the installer
  bool reversible = false;  // a backup_program_dir step for the same folder comes first
  bool operator==(const RunReaperInstaller&) const = default;
};

struct BackupProgramDir {
  std::string dir;
  bool operator==(const BackupProgramDir&) const = default;
};

struct PlaceFile {
  std::string stage;
  std::string target;
  std::string sha256;  // empty (never absent) when the source publishes none
  bool operator==(const PlaceFile&) const = default;
};

struct RemoveFile {
  std::string target;
  bool operator==(const RemoveFile&) const = default;
};

struct IniSet {
  std::string file;
  std::string section;
  std::string key;
  std::string value;
  bool operator==(const IniSet&) const = default;
};

struct KbScriptAdd {
  std::uint32_t section_id = 0;
  std::string script;  // relative to the Scripts folder
  std::string command_id;
  bool operator==(const KbScriptAdd&) const = default;
};

struct KbScriptRemove {
  std::uint32_t section_id = 0;
  std::string script;
  bool operator==(const KbScriptRemove&) const = default;
};

struct RegistryUpsert {
  RegSpec entry;
  bool operator==(const RegistryUpsert&) const = default;
};

struct RegistryRemove {
  std::string remote;
  std::string category;
  std::string package;
  bool operator==(const RegistryRemove&) const = default;
};

struct ReapackRemote {
  std::string name;
  std::string url;
  bool operator==(const ReapackRemote&) const = default;
};

struct StateRecord {
  std::string component_id;
  std::string version;
  std::vector<FileChecksum> files;
  bool operator==(const StateRecord&) const = default;
};

struct StateRemove {
  std::string component_id;
  bool operator==(const StateRemove&) const = default;
};

}  // namespace step

// The order of the kinds is fixed: the reader's list of op values and every
// per-kind table of the system (such as the executor's step titles) follow it.
using Step =
    std::variant<step::Download, step::Extract, step::RunReaperInstaller, step::BackupProgramDir,
                 step::PlaceFile, step::RemoveFile, step::IniSet, step::KbScriptAdd,
                 step::KbScriptRemove, step::RegistryUpsert, step::RegistryRemove,
                 step::ReapackRemote, step::StateRecord, step::StateRemove>;

// The "op" value of the step's kind.
std::string_view step_op(const Step& s);

}  // namespace orvn

namespace orvn::json {

// Each kind is a record of its own, with its "op" value as `tag`; every field
// is required (the optional ones may be null, or left out of the object form).
template <>
struct Codec<step::Download> : StructCodec<step::Download, Codec<step::Download>> {
  static constexpr std::string_view tag = "download";
  static constexpr std::string_view expected = "struct variant Step::Download";
  static constexpr auto fields = std::tuple{
      field("url", &step::Download::url), field("sha256", &step::Download::sha256),
      field("stage", &step::Download::stage), field("size_hint", &step::Download::size_hint)};
};

template <>
struct Codec<step::Extract> : StructCodec<step::Extract, Codec<step::Extract>> {
  static constexpr std::string_view tag = "extract";
  static constexpr std::string_view expected = "struct variant Step::Extract";
  static constexpr auto fields =
      std::tuple{field("stage", &step::Extract::stage), field("into", &step::Extract::into)};
};

template <>
struct Codec<step::RunReaperInstaller>
    : StructCodec<step::RunReaperInstaller, Codec<step::RunReaperInstaller>> {
  static constexpr std::string_view tag = "run_reaper_installer";
  static constexpr std::string_view expected = "struct variant Step::RunReaperInstaller";
  static constexpr auto fields =
      std::tuple{field("stage", &step::RunReaperInstaller::stage),
                 field("portable", &step::RunReaperInstaller::portable),
                 field("target_dir", &step::RunReaperInstaller::target_dir),
                 field("reversible", &step::RunReaperInstaller::reversible)};
};

template <>
struct Codec<step::BackupProgramDir>
    : StructCodec<step::BackupProgramDir, Codec<step::BackupProgramDir>> {
  static constexpr std::string_view tag = "backup_program_dir";
  static constexpr std::string_view expected = "struct variant Step::BackupProgramDir";
  static constexpr auto fields = std::tuple{field("dir", &step::BackupProgramDir::dir)};
};

template <>
struct Codec<step::PlaceFile> : StructCodec<step::PlaceFile, Codec<step::PlaceFile>> {
  static constexpr std::string_view tag = "place_file";
  static constexpr std::string_view expected = "struct variant Step::PlaceFile";
  static constexpr auto fields =
      std::tuple{field("stage", &step::PlaceFile::stage), field("target", &step::PlaceFile::target),
                 field("sha256", &step::PlaceFile::sha256)};
};

template <>
struct Codec<step::RemoveFile> : StructCodec<step::RemoveFile, Codec<step::RemoveFile>> {
  static constexpr std::string_view tag = "remove_file";
  static constexpr std::string_view expected = "struct variant Step::RemoveFile";
  static constexpr auto fields = std::tuple{field("target", &step::RemoveFile::target)};
};

template <>
struct Codec<step::IniSet> : StructCodec<step::IniSet, Codec<step::IniSet>> {
  static constexpr std::string_view tag = "ini_set";
  static constexpr std::string_view expected = "struct variant Step::IniSet";
  static constexpr auto fields =
      std::tuple{field("file", &step::IniSet::file), field("section", &step::IniSet::section),
                 field("key", &step::IniSet::key), field("value", &step::IniSet::value)};
};

template <>
struct Codec<step::KbScriptAdd> : StructCodec<step::KbScriptAdd, Codec<step::KbScriptAdd>> {
  static constexpr std::string_view tag = "kb_script_add";
  static constexpr std::string_view expected = "struct variant Step::KbScriptAdd";
  static constexpr auto fields = std::tuple{field("section_id", &step::KbScriptAdd::section_id),
                                            field("script", &step::KbScriptAdd::script),
                                            field("command_id", &step::KbScriptAdd::command_id)};
};

template <>
struct Codec<step::KbScriptRemove>
    : StructCodec<step::KbScriptRemove, Codec<step::KbScriptRemove>> {
  static constexpr std::string_view tag = "kb_script_remove";
  static constexpr std::string_view expected = "struct variant Step::KbScriptRemove";
  static constexpr auto fields = std::tuple{field("section_id", &step::KbScriptRemove::section_id),
                                            field("script", &step::KbScriptRemove::script)};
};

template <>
struct Codec<step::RegistryUpsert>
    : StructCodec<step::RegistryUpsert, Codec<step::RegistryUpsert>> {
  static constexpr std::string_view tag = "registry_upsert";
  static constexpr std::string_view expected = "struct variant Step::RegistryUpsert";
  static constexpr auto fields = std::tuple{field("entry", &step::RegistryUpsert::entry)};
};

template <>
struct Codec<step::RegistryRemove>
    : StructCodec<step::RegistryRemove, Codec<step::RegistryRemove>> {
  static constexpr std::string_view tag = "registry_remove";
  static constexpr std::string_view expected = "struct variant Step::RegistryRemove";
  static constexpr auto fields = std::tuple{field("remote", &step::RegistryRemove::remote),
                                            field("category", &step::RegistryRemove::category),
                                            field("package", &step::RegistryRemove::package)};
};

template <>
struct Codec<step::ReapackRemote> : StructCodec<step::ReapackRemote, Codec<step::ReapackRemote>> {
  static constexpr std::string_view tag = "reapack_remote";
  static constexpr std::string_view expected = "struct variant Step::ReapackRemote";
  static constexpr auto fields = std::tuple{field("name", &step::ReapackRemote::name),
                                            field("url", &step::ReapackRemote::url)};
};

template <>
struct Codec<step::StateRecord> : StructCodec<step::StateRecord, Codec<step::StateRecord>> {
  static constexpr std::string_view tag = "state_record";
  static constexpr std::string_view expected = "struct variant Step::StateRecord";
  static constexpr auto fields = std::tuple{field("component_id", &step::StateRecord::component_id),
                                            field("version", &step::StateRecord::version),
                                            field("files", &step::StateRecord::files)};
};

template <>
struct Codec<step::StateRemove> : StructCodec<step::StateRemove, Codec<step::StateRemove>> {
  static constexpr std::string_view tag = "state_remove";
  static constexpr std::string_view expected = "struct variant Step::StateRemove";
  static constexpr auto fields =
      std::tuple{field("component_id", &step::StateRemove::component_id)};
};

// Read and written out of line: the fourteen kinds are instantiated once.
template <>
struct Codec<Step> {
  static constexpr std::string_view expected = "internally tagged enum Step";
  static constexpr std::string_view tag_key = "op";
  static Read<Step> read(const Value& v);
  static Read<Step> read(Value&& v);  // takes the texts out of v
  static Read<Step> read(const Node& v);
  static Out write(const Step& s);
};

}  // namespace orvn::json
