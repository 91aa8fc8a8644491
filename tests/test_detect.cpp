// Detection: the registry lookup through a fake, installations in folders,
// the process list and the REAPER-running check (with real processes), and
// versions from texts, script headers, whatsnew.txt and PE images made here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "detect.hpp"
#include "manager/folders.hpp"
#include "platform/pe_version.hpp"
#include "support/fake_reaper.hpp"
#include "support/testutil.hpp"
#include "text/unicode.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::FakeReaper;
using orvn::test::ScopedEnv;
using orvn::test::ScopedHome;
using orvn::test::TempDir;
using orvn::test::write_file;

namespace {

fs::path make_reaper_folder(const fs::path& folder, bool portable, std::string_view program = "reaper") {
  write_file(folder / program, "#!/bin/sh\n");
  if (portable) write_file(folder / "reaper.ini", "[REAPER]\n");
  return folder;
}

// Turns "no version" into a text, so one table can hold both found and missing versions and a
// failure prints readably.
std::string text_of(const std::optional<Version>& v) { return v ? v->text : "<none>"; }

// --- small PE images made here ----------------------------------------------

namespace pe {

using Bytes = std::vector<std::uint8_t>;

// PE files are little-endian: 0x1234 is stored as 34 12. The 32-bit writer below builds on this by
// writing its low half first.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
// Overwrites two bytes that must already exist. It fills in sizes and offsets that aren't known
// until the data after them has been built.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v));
  set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Pads to a multiple of four counted from the start of this buffer. Each block is encoded in a
// buffer of its own and then placed at a multiple of four, so the alignment holds in the finished
// resource too.
void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// One block of a version resource.
struct Block {
  std::u16string key;
  Bytes value;
  // Sets the type word to 1 and makes the value length count 16-bit units instead of bytes.
  bool text = false;
  std::vector<Block> children;
};

// Encodes a block and, by recursion, its children. "ProductVersion" with the value "7.28" takes 6
// bytes of header and 30 of key with its zero, which is 36 and needs no padding, then 10 of value:
// the length is 46, the value length 5 and the type 1.
Bytes encode(const Block& block) {
  // Room for three 16-bit words: the length, the value length and the type. They are set last,
  // when the size is known.
  Bytes out(6, 0);
  for (char16_t c : block.key) put16(out, c);
  put16(out, 0);
  pad4(out);
  out.insert(out.end(), block.value.begin(), block.value.end());
  for (const Block& child : block.children) {
    // Padding goes before a child, never after the last one, so a block's length leaves out the
    // filler that its parent adds behind it.
    pad4(out);
    const Bytes inner = encode(child);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  set16(out, 0, static_cast<std::uint16_t>(out.size()));
  set16(out, 2, static_cast<std::uint16_t>(block.text ? block.value.size() / 2 : block.value.size()));
  set16(out, 4, block.text ? 1 : 0);
  return out;
}

// The closing zero is part of the value, so it is included in the value length.
Block string(std::u16string key, std::u16string value) {
  Bytes bytes;
  for (char16_t c : value) put16(bytes, c);
  put16(bytes, 0);
  return Block{std::move(key), std::move(bytes), true, {}};
}

// Builds the 52-byte fixed block. The product version is two 32-bit words with the higher part of
// each pair on top: {7, 28, 0, 3} becomes 0x0007001C and 0x00000003. The file version before it
// stays zero, so a reader that takes the wrong pair gets 0.0.0.0.
Bytes fixed_info(std::array<std::uint16_t, 4> product) {
  Bytes b;
  put32(b, 0xFEEF04BD);
  put32(b, 0x00010000);
  put32(b, 0);
  put32(b, 0);
  put32(b, (std::uint32_t{product[0]} << 16) | product[1]);
  put32(b, (std::uint32_t{product[2]} << 16) | product[3]);
  b.resize(52, 0);
  return b;
}

struct Table {
  std::u16string name;  // "040904b0"
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// The string tables and the translation list are passed separately, although a real resource keeps
// them in step. Tests can thus name a translation without a table, or include a table that no
// translation names.
Bytes version_resource(const std::vector<Table>& tables,
                       const std::vector<std::pair<std::uint16_t, std::uint16_t>>& translations,
                       std::array<std::uint16_t, 4> product) {
  Block string_info{u"StringFileInfo", {}, true, {}};
  for (const Table& t : tables) {
    Block table{t.name, {}, true, {}};
    for (const auto& [k, v] : t.strings) table.children.push_back(string(k, v));
    string_info.children.push_back(std::move(table));
  }
  Bytes list;
  for (auto [lang, cp] : translations) {
    put16(list, lang);
    put16(list, cp);
  }
  // The list is binary, so its length counts bytes, four for each pair of language and code page.
  Block var_info{u"VarFileInfo", {}, true, {Block{u"Translation", list, false, {}}}};
  return encode(Block{u"VS_VERSION_INFO", fixed_info(product), false, {string_info, var_info}});
}

// An image with one section, .rsrc, whose resource tree leads to `version`.
Bytes image(const Bytes& version, bool pe32plus = true) {
  // The address in memory and the offset in the file differ on purpose. A reader has to convert
  // through the section table: address 0x1058 lies at file offset 0x258.
  constexpr std::uint32_t kSectionRva = 0x1000;
  constexpr std::uint32_t kRawOffset = 0x200;
  Bytes rsrc;
  // Writes one level of the resource tree: a 16-byte header and a single 8-byte entry, 0x18 bytes
  // together. That is why the levels start at 0, 0x18 and 0x30, the data entry at 0x48 and the
  // version data at 0x58.
  auto directory = [&](std::uint32_t id, std::uint32_t target) {
    rsrc.resize(rsrc.size() + 12, 0);
    put16(rsrc, 0);  // named entries
    put16(rsrc, 1);  // id entries
    put32(rsrc, id);
    put32(rsrc, target);
  };
  // The levels are type, name and language, and 16 is the type for version resources. The high bit
  // marks a target that is another directory; the third entry lacks it and so points to the data
  // entry.
  directory(16, 0x80000000u | 0x18);
  directory(1, 0x80000000u | 0x30);
  directory(0x409, 0x48);
  // Unlike the offsets in the tree, which count from the start of the section, the data entry
  // holds an address in memory, so the section's address is added.
  put32(rsrc, kSectionRva + 0x58);
  put32(rsrc, static_cast<std::uint32_t>(version.size()));
  put32(rsrc, 0);
  put32(rsrc, 0);
  rsrc.insert(rsrc.end(), version.begin(), version.end());

  // The data directories start 112 bytes into the optional header in the 64-bit form and 96 in the
  // 32-bit form. With sixteen of 8 bytes each, the header is 240 or 224 bytes long.
  const std::uint16_t directories = pe32plus ? 112 : 96;
  const std::uint16_t optional_size = directories + 16 * 8;
  Bytes b(0x40, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // The four bytes at 0x3C say where the PE signature starts, here directly behind the 0x40 bytes
  // of the DOS header.
  set32(b, 0x3C, 0x40);
  put32(b, 0x00004550);
  put16(b, pe32plus ? 0x8664 : 0x14c);
  put16(b, 1);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put16(b, optional_size);
  put16(b, 0x22);
  const std::size_t optional = b.size();
  b.resize(optional + optional_size, 0);
  set16(b, optional, pe32plus ? 0x20b : 0x10b);
  // The number of directories is held in the four bytes just before the first of them. A reader
  // can use it to tell whether the resource directory is there.
  set32(b, optional + directories - 4, 16);
  // Index 2 is the resource directory; its address and size are what lead a reader to the tree.
  set32(b, optional + directories + 2 * 8, kSectionRva);
  set32(b, optional + directories + 2 * 8 + 4, static_cast<std::uint32_t>(rsrc.size()));
  const std::size_t section = b.size();
  b.resize(section + 40, 0);
  std::memcpy(&b[section], ".rsrc", 5);
  // Rounds up to a multiple of 0x200, so 0x258 becomes 0x400. The section's raw size has to match
  // the bytes really present, and the last resize fills them up.
  const std::uint32_t raw_size = (static_cast<std::uint32_t>(rsrc.size()) + 0x1FF) & ~0x1FFu;
  set32(b, section + 8, static_cast<std::uint32_t>(rsrc.size()));
  set32(b, section + 12, kSectionRva);
  set32(b, section + 16, raw_size);
  set32(b, section + 20, kRawOffset);
  // The headers take at most 0x170 bytes, so this only adds zeros up to the section's offset and
  // cuts nothing off.
  b.resize(kRawOffset, 0);
  b.insert(b.end(), rsrc.begin(), rsrc.end());
  b.resize(kRawOffset + raw_size, 0);
  return b;
}

}  // namespace pe

// --- the registry, faked ----------------------------------------------------

std::string utf16le(std::u16string_view text) {
  // Low byte first, with no terminating zero added, since a registry value may come with or
  // without one.
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Stands in for the registry with a list of keys. A key opens only when both the root and the
// access mask match exactly, so a test can make it visible in one view and hidden in the other.
class FakeRegistry final : public RegistryBackend {
 public:
  struct Key {
    RegistryRoot root;
    std::uint32_t access;
    // Empty means that the key exists but has no default value, which is different from the key
    // not being found.
    std::optional<RegistryValue> value;
  };
  std::vector<Key> keys;
  // Mutable because open_key is const. It records the masks in the order they were tried,
  // including attempts that found nothing.
  mutable std::vector<std::uint32_t> opened_with;

  std::optional<OpenedKey> open_key(RegistryRoot root, std::string_view subkey,
                                    std::uint32_t access) const override {
    opened_with.push_back(access);
    if (subkey != "Software\\REAPER") return std::nullopt;
    for (const Key& k : keys) {
      if (k.root == root && k.access == access) return OpenedKey{k.value};
    }
    return std::nullopt;
  }
};

constexpr std::uint32_t k64BitView = kKeyRead | kKeyWow64_64Key;

FakeRegistry registry_naming(RegistryRoot root, std::u16string_view folder) {
  FakeRegistry r;
  r.keys.push_back({root, k64BitView, RegistryValue{kRegSz, utf16le(folder) + utf16le(u"\0")}});
  return r;
}

}  // namespace

TEST(RegistryLookup, DecodesTrimsAndUnquotesTheDefaultValue) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> value;
    std::optional<std::string> expected;
  };
  // The order of the steps matters: the outer blanks go, then one pair of quotes, and blanks
  // inside the quotes stay. Variables such as %ProgramFiles% are not expanded. The multi-string
  // gives its length because it contains zeros that would otherwise end it after "a".
  const Case cases[] = {
      {"quoted, blanks around", RegistryValue{kRegSz, utf16le(u"  \"C:\\REAPER\" \t") + utf16le(u"\0\0")}, "C:\\REAPER"},
      {"blanks inside quotes stay", RegistryValue{kRegSz, utf16le(u"\" C:\\R \"")}, " C:\\R "},
      {"expandable, taken literally", RegistryValue{kRegExpandSz, utf16le(u"%ProgramFiles%\\REAPER")},
       "%ProgramFiles%\\REAPER"},
      {"multi-string joined by line feeds", RegistryValue{kRegMultiSz, utf16le(std::u16string(u"a\0b\0\0", 5))},
       "a\nb"},
      {"unpaired surrogate", RegistryValue{kRegSz, utf16le(std::u16string(1, char16_t(0xD800)) + u"x")},
       "\xEF\xBF\xBDx"},
      {"odd trailing byte dropped", RegistryValue{kRegSz, utf16le(u"D:\\R") + "\x01"}, "D:\\R"},
      {"not a string", RegistryValue{4, std::string("\x01\x00\x00\x00", 4)}, std::nullopt},
      {"empty after trimming", RegistryValue{kRegSz, utf16le(u" \"\" ")}, std::nullopt},
      {"no default value", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeRegistry r;
    // The value sits under the machine's root only, so the last check of the loop proves that the
    // user's root is not answered from it.
    r.keys.push_back({RegistryRoot::LocalMachine, k64BitView, c.value});
    EXPECT_EQ(read_reaper_registry_path(r, RegistryRoot::LocalMachine), c.expected) << c.what;
    EXPECT_FALSE(read_reaper_registry_path(r, RegistryRoot::CurrentUser)) << c.what;
  }
}

TEST(RegistryLookup, FallsBackToThePlainViewAndLinuxHasNoRegistry) {
  FakeRegistry r;
  r.keys.push_back({RegistryRoot::CurrentUser, kKeyRead, RegistryValue{kRegSz, utf16le(u"E:\\R")}});
  EXPECT_EQ(read_reaper_registry_path(r, RegistryRoot::CurrentUser), "E:\\R");
  // The 64-bit view is asked first and the plain one only after that fails; the two masks differ
  // by the 0x0100 bit.
  EXPECT_EQ(r.opened_with, (std::vector<std::uint32_t>{0x20119, 0x20019}));

  EXPECT_FALSE(read_reaper_registry_path(system_registry(), RegistryRoot::CurrentUser));
  EXPECT_FALSE(read_reaper_registry_path(system_registry(), RegistryRoot::LocalMachine));
}

// The order is the user's key, the machine's key, then the default folder. The first candidate
// that really holds the program wins, so a stale key doesn't hide a later one.
TEST(StandardInstall, RegistryCandidatesThenTheDefaultFolder) {
  ScopedHome home;
  const fs::path user = make_reaper_folder(home.path() / "user", false);
  const fs::path machine = make_reaper_folder(home.path() / "machine", false);
  const fs::path empty = home.path() / "empty";
  fs::create_directories(empty);
  const fs::path resources = home.path() / "xdg-config/REAPER";
  // Widens each byte to one 16-bit unit, which is exact for ASCII paths only.
  auto u16 = [](const fs::path& p) { return std::u16string(p.native().begin(), p.native().end()); };

  FakeRegistry both = registry_naming(RegistryRoot::CurrentUser, u16(user));
  both.keys.push_back({RegistryRoot::LocalMachine, k64BitView, RegistryValue{kRegSz, utf16le(u16(machine))}});
  EXPECT_EQ(find_standard_install(both),
            (std::vector<Install>{{"standard", "REAPER", InstallKind::Standard, build_platform(), user, resources}}));

  // A candidate without the program is passed over.
  FakeRegistry stale = registry_naming(RegistryRoot::CurrentUser, u16(empty));
  stale.keys.push_back({RegistryRoot::LocalMachine, k64BitView, RegistryValue{kRegSz, utf16le(u16(machine))}});
  EXPECT_EQ(find_standard_install(stale).at(0).program_dir, machine);

  // Neither: the default program folder, when it holds the program.
  EXPECT_TRUE(find_standard_install(registry_naming(RegistryRoot::CurrentUser, u16(empty))).empty());
  const fs::path fallback = make_reaper_folder(home.path() / "opt/REAPER", false);
  // Without an argument the system's registry is used, which has no keys on Linux, so this reaches
  // the default folder.
  EXPECT_EQ(find_standard_install().at(0).program_dir, fallback);
  EXPECT_EQ(find_standard_install().at(0).platform, build_platform());
}

TEST(FolderInstall, KindLabelAndIdOfAPickedFolder) {
  ScopedHome home;
  // A fixed text with its fixed id. It pins the digest itself, while the checks below only compare
  // ids with each other.
  EXPECT_EQ(install_id_from_path_text("D:\\REAPER Portable"), "p-a0c3b332374c");

  const fs::path portable = make_reaper_folder(home.path() / "REAPER 7", true);
  auto found = detect_install_at_folder(portable.string() + "/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, InstallKind::Portable);
  EXPECT_EQ(found->label, "REAPER 7");
  EXPECT_EQ(found->resource_dir, found->program_dir);
  // The id is made from the canonical path, so the slash added above and links in the temporary
  // folder's own path don't change it.
  EXPECT_EQ(found->id, install_id_from_path_text(fs::canonical(portable).native()));

  // A folder named REAPER.app that holds the program stands for its parent.
  const fs::path bundle = make_reaper_folder(home.path() / "Inner/REAPER.app", false);
  found = detect_install_at_folder(bundle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program_dir, home.path() / "Inner");
  EXPECT_EQ(found->label, "Inner");
  EXPECT_EQ(found->kind, InstallKind::Standard);
  EXPECT_EQ(found->resource_dir, home.path() / "xdg-config/REAPER");
  // The parent now holds the program and a reaper.ini, and the same bundle turns from standard to
  // portable. The kind is judged by the parent folder, not by what lies in the bundle.
  make_reaper_folder(home.path() / "Inner", true);
  EXPECT_EQ(detect_install_at_folder(bundle)->kind, InstallKind::Portable);

  // A name that is not text labels "REAPER"; the id digests it with U+FFFD.
  const fs::path odd = make_reaper_folder(home.path() / "odd\xFF", true);
  found = detect_install_at_folder(odd);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "REAPER");
  EXPECT_EQ(found->id, install_id_from_path_text(replace_invalid_utf8(fs::canonical(odd).native())));

  EXPECT_FALSE(detect_install_at_folder(home.path()));
  make_reaper_folder(home.path() / "windows", true, "reaper.exe");
  EXPECT_FALSE(detect_install_at_folder(home.path() / "windows")) << "this build runs the Linux program";
}

// A new installation is planned before its folder exists and detected once
// it does; both must give it one id, however the folder was written.
TEST(FolderInstall, AMissingFolderGetsTheIdItWillHaveOnceMade) {
  ScopedHome home;
  fs::create_directories(home.path() / "real/x");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  // The forms differ by a slash at the end, a step through "..", a link, and all of these
  // together. In the last one, link/x/.. leads to real, so each names the same future folder.
  const fs::path spellings[] = {home.path() / "real/R/", home.path() / "real/x/../R",
                                home.path() / "link/R", home.path() / "link/x/../R//"};
  std::vector<std::string> planned;
  // The ids have to be taken before the folder is made below, since afterwards they would be the
  // ids of an existing folder and prove nothing about planning.
  for (const fs::path& folder : spellings) planned.push_back(install_id_for_folder(folder));
  make_reaper_folder(home.path() / "real/R", true);
  const auto detected = detect_install_at_folder(home.path() / "link/R");
  ASSERT_TRUE(detected);
  for (std::size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(planned[i], detected->id) << spellings[i];
  }
}

// --- processes --------------------------------------------------------------

TEST(Processes, ExeLinkThenAbsoluteFirstArgument) {
  // A folder laid out like /proc. The targets of the exe links need not exist, because only the
  // text of the link matters.
  TempDir proc;
  fs::create_directories(proc / "12");
  fs::create_symlink("/opt/REAPER/reaper", proc / "12/exe");
  // The length is given because the text contains zeros: 15 characters and a zero, then 6 and a
  // zero, make 23. Without an exe link the first argument is used, and only if it is an absolute
  // path.
  write_file(proc / "13/cmdline", std::string("/usr/bin/helper\0--flag\0", 23));
  write_file(proc / "14/cmdline", std::string("relative\0", 9));
  write_file(proc / "15/cmdline", "");
  fs::create_directories(proc / "self");
  fs::create_symlink("/opt/x", proc / "self/exe");
  // A number, but too large for a 32-bit process id, so it is passed over just like "self".
  fs::create_directories(proc / "99999999999");
  fs::create_symlink("/opt/y", proc / "99999999999/exe");

  auto list = read_system_processes(proc.path());
  // A folder is listed in no particular order, so the result is sorted before it is compared.
  std::ranges::sort(list, {}, &ProcessEntry::pid);
  EXPECT_EQ(list, (std::vector<ProcessEntry>{{"/opt/REAPER/reaper", 12}, {"/usr/bin/helper", 13}}));
}

TEST(Processes, MatchKeysAndTheProcessOfAFolder) {
  // The key folds case, also outside ASCII, turns slashes into backslashes, and drops the verbatim
  // prefix and a slash at the end. It also drops the " (deleted)" that Linux adds to the link of a
  // running program whose file was replaced; otherwise REAPER would seem closed right after an
  // update.
  EXPECT_EQ(path_match_key("/Opt/REAPER/reaper (deleted)"), "\\opt\\reaper\\reaper");
  EXPECT_EQ(path_match_key("\\\\?\\C:\\Program Files\\REAPER\\"), "c:\\program files\\reaper");
  EXPECT_EQ(path_match_key("/m\xC3\x9cSIK/\xC3\x84"), "\\m\xC3\xBCsik\\\xC3\xA4");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(strip_verbatim_prefix("/plain"), "/plain");

  // The path begins with the text /opt/REAPER but belongs to another folder, so a plain comparison
  // of prefixes would match it. The helper does lie inside and counts, but the main program is
  // preferred even when it comes later in the list.
  const ProcessEntry prefix_trap{"/opt/REAPER2/reaper", 1};
  const ProcessEntry helper{"/opt/REAPER/plugins/helper", 2};
  const ProcessEntry reaper{"/OPT/reaper/Reaper.EXE", 3};
  const ProcessEntry replaced{"/opt/REAPER/reaper (deleted)", 4};
  struct Case {
    std::vector<ProcessEntry> list;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {{prefix_trap}, std::nullopt},
      {{prefix_trap, helper}, 2},
      {{helper, reaper}, 3},
      {{replaced}, 4},
      {{}, std::nullopt},
  };
  // Asked with and without a slash at the end, as the two must not differ.
  for (const auto& c : cases) {
    EXPECT_EQ(find_reaper_process(c.list, "/opt/REAPER"), c.pid) << c.list.size();
    EXPECT_EQ(find_reaper_process(c.list, "/opt/REAPER/"), c.pid) << c.list.size();
  }

  // A program folder reached through a link matches processes in the real folder.
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(find_reaper_process({{dir / "real/reaper", 7}}, dir / "link"), 7u);
}

TEST(ReaperRunning, ACopiedProgramRunningFromTheFolderCounts) {
  if (!fs::exists("/bin/sleep")) GTEST_SKIP() << "no /bin/sleep to copy";
  TempDir dir;
  const fs::path folder = dir / "REAPER";
  const fs::path other = dir / "REAPER2";

  // Started in a folder whose name extends that of the tested one, so a real process has to pass
  // the same prefix test as the listed ones above.
  FakeReaper elsewhere(other);
  ASSERT_GT(elsewhere.pid(), 0u);
  EXPECT_FALSE(reaper_running_check(folder)) << "the same program in another folder";
  EXPECT_EQ(reaper_running_check(other), elsewhere.pid());

  FakeReaper running(folder);
  ASSERT_GT(running.pid(), 0u);
  EXPECT_EQ(reaper_running_check(folder), running.pid());

  // The listing check may answer from the list just read; the guarding check never does.
  const std::uint32_t pid = running.pid();
  // The next three checks depend on their order. The listing check still names the stopped process
  // from the remembered list, the guarding check reads a new one, and that new list then answers
  // the listing check.
  running.stop();
  EXPECT_EQ(reaper_running_check_full(folder), pid) << "served from a list under 3 seconds old";
  EXPECT_FALSE(reaper_running_check(folder));
  EXPECT_FALSE(reaper_running_check_full(folder)) << "the fresh list now serves the listing";
}

// --- versions in texts ------------------------------------------------------

TEST(Versions, FoundInFreeText) {
  // A version needs a dot, so "version 10" has none. It must not continue a word, so "x7.28" is
  // refused though "v7.28" is taken. Endings such as rc2 or -beta.1 belong to it, while the part
  // from "+" on does not.
  const std::pair<const char*, const char*> cases[] = {
      {"v7.28 - December 9 2024", "7.28"},
      {"REAPER V1.5", "1.5"},
      {"(1.2.3)", "1.2.3"},
      {"ver 1.0rc2 beta", "1.0rc2"},
      {"1.5RC1", "1.5RC1"},
      {"2.0-beta.1+x", "2.0-beta.1"},
      {"x7.28", "<none>"},
      {"x.1.2", "<none>"},
      {"version 10", "<none>"},
      {"", "<none>"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(text_of(version_in_text(text)), version) << text;

  // When the text as it stands holds no version, commas become dots and blanks are removed: "7,
  // 22, 0, 0" turns into 7.22.0.0. The last of these cases cleans to "7.x", which still holds
  // none.
  EXPECT_EQ(text_of(version_in_text_or_cleaned("7, 22, 0, 0")), "7.22.0.0");
  // Unicode white space goes too (here a no-break space and an em space).
  EXPECT_EQ(text_of(version_in_text_or_cleaned(" 7 .\u00a028 ")), "7.28");
  EXPECT_EQ(text_of(version_in_text_or_cleaned("7\u2003.28")), "7.28");
  EXPECT_EQ(text_of(version_in_text_or_cleaned(" 7 , x ")), "<none>");

  // The first line with a version wins, so the newest entry at the top is read. Carriage returns
  // and a last line without a line feed don't matter.
  EXPECT_EQ(text_of(version_from_lines("REAPER\r\nchanges\r\nv7.28 - x\n7.27\n")), "7.28");
  EXPECT_EQ(text_of(version_from_lines("none\nhere\n")), "<none>");
  EXPECT_EQ(text_of(version_from_lines("a\n1.2")), "1.2");

  // Blanks inside the tags are trimmed, and only this one key is read; CFBundleVersion is not a
  // substitute.
  EXPECT_EQ(text_of(plist_version("<dict><key> CFBundleShortVersionString </key>\n\t<string> 7.28 </string>")),
            "7.28");
  EXPECT_EQ(text_of(plist_version("<key>CFBundleVersion</key><string>7.28</string>")), "<none>");
}

TEST(Versions, ScriptHeadersMustAgreeByteForByte) {
  TempDir res;
  // Together these show what counts as a header: comment signs and blanks may precede the tag,
  // text may follow the number, and the extension may be in capitals. The .txt file is not read,
  // or its 9 would matter, and "v2" is no version because it has no dot.
  write_file(res / "Scripts/a.lua", "-- @description x\n  --  @version 1.2\n");
  write_file(res / "Scripts/b.EEL", "// @version 1.2 extra");
  write_file(res / "Scripts/c.txt", "-- @version 9");
  write_file(res / "Scripts/d.py", "# @version v2");
  write_file(res / "Effects/e.jsfx", "desc:x\n;; @version 1.2\n");
  write_file(res / "Scripts/f.lua", "--@version 1.2.0\n");
  // The 8192 blanks use up the part of a file that is searched, so a header behind them isn't
  // seen. This bounds the work for large scripts.
  write_file(res / "Scripts/late.lua", std::string(8192, ' ') + "\n-- @version 5.0");
  write_file(res / "Scripts/cut.lua", std::string(8180, ' ') + "\n-- @version 5.0");

  // The last three entries are a file that doesn't exist, a path that leaves the folder and a
  // folder. They are skipped and don't count as disagreement.
  const std::vector<std::string> agreeing{"Scripts/a.lua", "Scripts/b.EEL", "Scripts/c.txt", "Scripts/d.py",
                                          "Effects/e.jsfx", "Scripts/missing.lua", "../x.lua", "Scripts"};
  EXPECT_EQ(text_of(script_header_version(res.path(), agreeing)), "1.2");
  auto disagreeing = agreeing;
  // 1.2 and 1.2.0 are equal as numbers but not as text, and a single differing header is enough to
  // give no version.
  disagreeing.push_back("Scripts/f.lua");
  EXPECT_EQ(text_of(script_header_version(res.path(), disagreeing)), "<none>");
  EXPECT_EQ(text_of(script_header_version(res.path(), {"Scripts/late.lua"})), "<none>");
  EXPECT_EQ(text_of(script_header_version(res.path(), {"Scripts/cut.lua"})), "<none>")
      << "the value is cut at the 8192-byte limit, so it reads 5";
}

TEST(Versions, RelativeFilesBelowAFolder) {
  TempDir res;
  write_file(res / "Scripts/a.lua", "x");
  FileLookup files;
  EXPECT_TRUE(files.exists(res.path(), "Scripts/a.lua"));
  EXPECT_TRUE(files.exists(res.path(), "Scripts"));
  // The path would lead to a file that exists, so the refusal is due to the ".." itself.
  EXPECT_FALSE(files.exists(res.path(), "Scripts/../Scripts/a.lua"));
  EXPECT_FALSE(files.exists(res.path(), "Scripts/b.lua"));
  EXPECT_FALSE(files.exists(res.path(), "/etc/passwd"));
  // ":" is an ordinary file-name character; only a drive at the start is refused.
  write_file(res / "Scripts/Set timecode (hh:mm:ss.sss).lua", "x");
  // The file is really created, which shows that its name is refused for looking like a drive and
  // not because it is absent.
  write_file(res / "C:x", "x");
  EXPECT_TRUE(files.exists(res.path(), "Scripts/Set timecode (hh:mm:ss.sss).lua"));
  EXPECT_FALSE(files.exists(res.path(), "C:x"));
}

// One lookup over many paths, as an overview asks: it answers as a fresh one
// does, whatever folders it remembered from earlier paths.
TEST(FileLookup, AnswersAsAFreshLookupAcrossPathsAndRoots) {
  TempDir dir;
  write_file(dir / "one/Scripts/A/a.lua", "");
  write_file(dir / "one/Scripts/b.lua", "");
  fs::create_directories(dir / "one/Empty");
  write_file(dir / "two/Gone/c.lua", "");
  // The order matters. Folders found absent below "one" are asked for again below "two", where
  // Gone does exist, so an answer remembered without its root would be wrong. Siblings of an
  // absent folder, a root that doesn't exist and a repeated path follow for the same reason.
  const std::vector<std::pair<std::string, std::string>> looks = {
      {"one", "Gone/x/c.lua"}, {"one", "Gone/y/c.lua"}, {"one", "Gone/c.lua"},
      {"one", "Scripts/A/a.lua"}, {"one", "Scripts/A/z.lua"}, {"one", "Scripts/B/z.lua"},
      {"one", "Scripts/b.lua"}, {"one", "Empty/q/r.lua"}, {"one", "Empty"},
      {"one", "Scripts/./A/a.lua"}, {"one", "../one/Scripts/b.lua"}, {"one", "Gone"},
      {"two", "Gone/c.lua"}, {"two", "Gone/x/c.lua"}, {"missing", "Gone/c.lua"},
      {"missing", "a"}, {"one", "Scripts/A/a.lua"}};
  FileLookup files;
  for (const auto& [root, relative] : looks) {
    SCOPED_TRACE(root + " " + relative);
    // A lookup made on the spot remembers nothing, so its answer is the measure for the one that
    // is reused.
    EXPECT_EQ(files.exists(dir / root, relative), FileLookup().exists(dir / root, relative));
  }
}

// --- the REAPER version of a program folder ---------------------------------

TEST(ReaperVersion, RealPortableFolderReadsFromWhatsNew) {
  ORVN_REQUIRE_REALDATA(realdata);
  const fs::path folder = realdata / "portable-win64";
  // Win64 is included because it would prefer a version resource. This folder must still end at
  // the text file for both platforms.
  for (Platform p : {build_platform(), Platform::Win64}) {
    auto found = detect_reaper_version(folder, p);
    ASSERT_TRUE(found) << platform_key(p);
    EXPECT_EQ(found->version.text, "7.28");
    EXPECT_EQ(found->source, "whatsnew");
  }
}

TEST(ReaperVersion, SourcesByPlatformInOrder) {
  TempDir dir;
  write_file(dir / "linux/whatsnew.txt", "REAPER\nv7.30 - x\n");
  EXPECT_EQ(detect_reaper_version(dir / "linux", Platform::LinuxX86_64)->version.text, "7.30");
  // The version stands before the bad byte, yet the whole file is refused. The check covers the
  // text as a whole, not just the line that is used.
  write_file(dir / "bad/whatsnew.txt", "v7.30 \xFF\n");
  EXPECT_FALSE(detect_reaper_version(dir / "bad", Platform::LinuxX86_64)) << "not UTF-8";

  const std::string plist = "<key>CFBundleShortVersionString</key><string>7.29</string>";
  write_file(dir / "mac/REAPER.app/Contents/Info.plist", plist);
  // A second version beside the bundle, older than the one in the property list. The macOS
  // platforms must report the list, while Linux reads this file from the very same folder.
  write_file(dir / "mac/whatsnew.txt", "v7.01\n");
  auto mac = detect_reaper_version(dir / "mac", Platform::DarwinArm64);
  EXPECT_EQ(mac->version.text, "7.29");
  EXPECT_EQ(mac->source, "info-plist");
  // The bundle may be given directly instead of the folder that holds it.
  EXPECT_EQ(detect_reaper_version(dir / "mac/REAPER.app", Platform::Darwin64)->source, "info-plist");
  EXPECT_EQ(detect_reaper_version(dir / "mac", Platform::LinuxX86_64)->version.text, "7.01");

  // With no property list, the text inside the bundle is the next choice on macOS. Linux doesn't
  // look into the bundle and finds nothing.
  write_file(dir / "mac2/REAPER.app/Contents/Resources/whatsnew.txt", "v7.02\n");
  EXPECT_EQ(detect_reaper_version(dir / "mac2", Platform::Darwin64)->version.text, "7.02");
  EXPECT_FALSE(detect_reaper_version(dir / "mac2", Platform::LinuxX86_64));
}

// --- version resources of PE images -----------------------------------------

namespace {

// Language 0x0409 with code page 0x04b0. Written as eight hexadecimal digits, the pair is the name
// of its string table, 040904b0.
const std::pair<std::uint16_t, std::uint16_t> kUsEnglish{0x0409, 0x04b0};

// Writes the image as the program and puts a whatsnew.txt with v1.0 beside it. If nothing usable
// is read from the image, the result is 1.0 from "whatsnew" and not an empty one, so a
// fall-through can be recognised.
std::optional<DetectedVersion> version_of_image(const pe::Bytes& image) {
  TempDir dir;
  write_file(dir / "reaper.exe", std::string(image.begin(), image.end()));
  write_file(dir / "whatsnew.txt", "v1.0\n");
  auto found = detect_reaper_version(dir.path(), Platform::Win64);
  return found;
}

}  // namespace

TEST(PeVersion, ReadsTablesTranslationsAndTheFixedVersion) {
  for (bool pe32plus : {true, false}) {
    // The first table's name has its hexadecimal digits in capitals and the second in small
    // letters; both must be found from the numbers of their translation.
    const auto image = pe::image(
        pe::version_resource({{u"040904B0", {{u"FileVersion", u"7.28.0.0"}, {u"ProductVersion", u"7.28"}}},
                              {u"040704b0", {{u"ProductVersion", u"\u00e9"}}}},
                             {kUsEnglish, {0x0407, 0x04b0}}, {7, 28, 0, 3}),
        pe32plus);
    auto info = read_pe_version(image);
    ASSERT_TRUE(info) << pe32plus;
    EXPECT_EQ(info->translations, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{kUsEnglish, {0x0407, 0x04b0}}));
    EXPECT_EQ(info->string_value(kUsEnglish, "ProductVersion"), "7.28");
    EXPECT_EQ(info->string_value({0x0407, 0x04b0}, "ProductVersion"), "\xC3\xA9");
    // The language matches but the code page doesn't, and there is no fallback to a table of the
    // same language.
    EXPECT_FALSE(info->string_value({0x0409, 0x0000}, "ProductVersion"));
    EXPECT_EQ(info->fixed_product_version, (std::array<std::uint16_t, 4>{7, 28, 0, 3}));
  }
}

TEST(PeVersion, ProductThenFileVersionThenTheFixedVersion) {
  struct Case {
    const char* what;
    std::vector<pe::Table> tables;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
    const char* version;
  };
  // The product version is tried over all listed translations before any file version, and the
  // fixed numbers come last. A value without a number in it, such as "REAPER", counts as absent
  // and lets the search go on.
  const Case cases[] = {
      {"product version", {{u"040904b0", {{u"ProductVersion", u"7.28"}, {u"FileVersion", u"9.9"}}}}, {kUsEnglish}, "7.28"},
      {"file version when the product's has none",
       {{u"040904b0", {{u"ProductVersion", u"REAPER"}, {u"FileVersion", u"7, 22, 0, 0"}}}}, {kUsEnglish}, "7.22.0.0"},
      {"any translation's product version before any file version",
       {{u"040904b0", {{u"FileVersion", u"9.9"}}}, {u"040704b0", {{u"ProductVersion", u"7.5"}}}},
       {kUsEnglish, {0x0407, 0x04b0}}, "7.5"},
      {"tables not in the translation list are not read",
       {{u"040704b0", {{u"ProductVersion", u"7.5"}}}}, {kUsEnglish}, "6.1.2.3"},
      {"no strings at all", {}, {}, "6.1.2.3"},
  };
  for (const Case& c : cases) {
    auto found = version_of_image(pe::image(pe::version_resource(c.tables, c.translations, {6, 1, 2, 3})));
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->version.text, c.version) << c.what;
    EXPECT_EQ(found->source, "pe-version") << c.what;
  }
  // An image without a version resource leaves whatsnew.txt to answer.
  EXPECT_EQ(version_of_image(pe::Bytes(512, 0))->source, "whatsnew");
}

// Every cut and every damaged byte of a good image is read without reading
// outside it (run under the address sanitizer to see that, not just no crash).
TEST(PeVersion, DamagedImagesNeverReadOutOfBounds) {
  const auto good = pe::image(pe::version_resource({{u"040904b0", {{u"ProductVersion", u"7.28"}}}},
                                                   {kUsEnglish}, {7, 28, 0, 0}));
  ASSERT_TRUE(read_pe_version(good));
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // A copy of exactly this length on the heap, instead of a view into the whole image, lets the
    // address sanitizer notice even one byte read past the cut.
    std::vector<std::uint8_t> head(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)read_pe_version(head);
  }
  // The range covers the headers, the resource tree, which starts at file offset 0x200, and the
  // first 64 bytes of the version data at 0x58 within it. Those 64 bytes hold the outer block's
  // header and key and the start of the fixed version.
  for (std::size_t at = 0; at < 0x200 + 0x58 + 64; ++at) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
      auto damaged = good;
      damaged[at] = value;
      (void)read_pe_version(damaged);
    }
  }
  // Offsets and sizes that point past the end of the file.
  const std::size_t section = 0x40 + 24 + 240;
  auto lying = good;
  // The field 20 bytes into the section header. The value is close to the 32-bit maximum, so
  // adding 0x10 in 32 bits would wrap to 0 and seem to lie inside the file.
  pe::set32(lying, section + 20, 0xFFFFFFF0);  // raw data offset
  EXPECT_FALSE(read_pe_version(lying));
  lying = good;
  // The data entry lies at 0x48 in the section, with the size in its second word. The start of the
  // data is still valid, so only a check of its end can refuse this.
  pe::set32(lying, 0x200 + 0x48 + 4, 0x7FFFFFFF);  // size of the version data
  EXPECT_FALSE(read_pe_version(lying));
  lying = good;
  // Adding the signature's four bytes in 32 bits would wrap this to 2, so the bounds must be
  // checked in a way that can't overflow.
  pe::set32(lying, 0x3C, 0xFFFFFFFE);  // where the PE header starts
  EXPECT_FALSE(read_pe_version(lying));
}
