/*
 * Exercises platform keys, the app's own folders, REAPER's default folders, the detection of a
 * REAPER folder on disk, and the environment changes for child processes started from an AppImage.
 * Most folder lookups read the process environment, so the tests overlay variables with scoped
 * objects, and a later or inner overlay wins over an earlier one. Detection runs against real
 * files in a temporary folder, with the platform passed as an argument, so Windows and macOS rules
 * are checked on the host as well. The AppImage rules are first checked as a table through an
 * in-memory lookup, then once more on a copy of the real environment.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "manager/build_platform.hpp"
#include "manager/folders.hpp"
#include "manager/platform.hpp"
#include "support/testutil.hpp"

namespace fs = std::filesystem;
using namespace orvn;
using orvn::test::ScopedEnv;
using orvn::test::ScopedHome;
using orvn::test::TempDir;
using orvn::test::write_file;

TEST(Platform, KeysRoundTripExactly) {
  // Written by hand: a new enumerator is covered here only once it is added to this list.
  const Platform all[] = {Platform::Win64,       Platform::WinArm64ec,   Platform::Darwin64,
                          Platform::DarwinArm64, Platform::LinuxX86_64, Platform::LinuxAarch64,
                          Platform::LinuxArmv7l};
  for (Platform p : all) EXPECT_EQ(parse_platform(platform_key(p)), p) << platform_key(p);
  EXPECT_EQ(platform_key(Platform::LinuxX86_64), "linux-x86-64");
  EXPECT_EQ(platform_key(Platform::WinArm64ec), "win-arm64ec");
  // Parsing is exact: another case or an underscore in place of a hyphen gives no platform rather
  // than a near match.
  EXPECT_FALSE(parse_platform("Win64"));
  EXPECT_FALSE(parse_platform("linux_x86_64"));
  EXPECT_FALSE(parse_platform(""));
  EXPECT_EQ(platform_key(build_platform()), kBuildPlatformKey);
}

TEST(AppFolders, FollowXdgFoldersThenMakerAndProduct) {
  ScopedHome home;
  EXPECT_EQ(app_data_dir(), home.path() / "xdg-data/Pellwick/Orvenast/data");
  EXPECT_EQ(app_cache_dir(), home.path() / "xdg-cache/Pellwick/Orvenast/cache");
  EXPECT_EQ(manager_data_dir(), app_data_dir());
  EXPECT_FALSE(fs::exists(app_data_dir())) << "folders are not created here";
}

TEST(AppFolders, IgnoreRelativeOrEmptyXdgValues) {
  ScopedHome home;
  // Declared after ScopedHome so that these values replace the ones it set. Both the relative and
  // the empty value lead to the defaults under the home folder.
  ScopedEnv data("XDG_DATA_HOME", "relative/data");
  ScopedEnv cache("XDG_CACHE_HOME", "");
  EXPECT_EQ(app_folder(AppFolder::Data), home.path() / ".local/share/Pellwick/Orvenast/data");
  EXPECT_EQ(app_folder(AppFolder::Cache), home.path() / ".cache/Pellwick/Orvenast/cache");
}

TEST(HomeDir, TakesTheFirstOfItsSources) {
  // Clears the host's own values first, so that each block below sees only the sources it sets
  // itself.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv drive("HOMEDRIVE", std::nullopt);
  ScopedEnv path("HOMEPATH", std::nullopt);
  {
    ScopedEnv home("HOME", "/h/home");
    ScopedEnv p2("USERPROFILE", "/h/profile");
    EXPECT_EQ(home_dir(), fs::path("/h/home"));
  }
  {
    // An empty HOME counts as unset, so the next source is used.
    ScopedEnv home("HOME", "");
    ScopedEnv p2("USERPROFILE", "/h/profile");
    EXPECT_EQ(home_dir(), fs::path("/h/profile"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv d2("HOMEDRIVE", "/drive");
    ScopedEnv p2("HOMEPATH", "users/x");
    EXPECT_EQ(home_dir(), fs::path("/drive/users/x"));
  }
  {
    // Without any variable, the account's own home folder.
    ScopedEnv home("HOME", std::nullopt);
    // HOMEPATH alone is not enough: with an empty drive the relative "users/x" must not become the
    // home folder.
    ScopedEnv d2("HOMEDRIVE", "");
    ScopedEnv p2("HOMEPATH", "users/x");
    const passwd* account = ::getpwuid(::geteuid());
    // getpwuid returns null when the user id has no account entry, so stop before reading pw_dir.
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(home_dir(), fs::path(account->pw_dir));
  }
}

TEST(DefaultFolders, ByPlatformAndEnvironment) {
  ScopedHome home;
  const fs::path h = home.path();
  {
    ScopedEnv w6432("ProgramW6432", "");
    ScopedEnv files("ProgramFiles", "D:\\Apps");
    // The expected path is one string with backslashes because on a POSIX host fs::path joins with
    // '/' and treats a backslash as an ordinary character.
    EXPECT_EQ(default_program_dir(Platform::Win64), fs::path("D:\\Apps\\REAPER (x64)"));
  }
  {
    ScopedEnv w6432("ProgramW6432", "E:\\P\\");
    ScopedEnv files("ProgramFiles", "D:\\Apps");
    // ProgramW6432 wins over ProgramFiles, and its trailing backslash is not doubled.
    EXPECT_EQ(default_program_dir(Platform::WinArm64ec), fs::path("E:\\P\\REAPER (x64)"));
  }
  {
    ScopedEnv w6432("ProgramW6432", std::nullopt);
    ScopedEnv files("ProgramFiles", std::nullopt);
    EXPECT_EQ(default_program_dir(Platform::Win64), fs::path("C:\\Program Files\\REAPER (x64)"));
  }
  EXPECT_EQ(default_program_dir(Platform::DarwinArm64), fs::path("/Applications"));
  EXPECT_EQ(default_program_dir(Platform::LinuxX86_64), h / "opt/REAPER");

  {
    ScopedEnv appdata("APPDATA", "");
    // Unlike the program folder, which falls back to C:\Program Files, the resource folder has no
    // default without APPDATA.
    EXPECT_EQ(default_resource_dir(Platform::Win64), std::nullopt);
  }
  {
    ScopedEnv appdata("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(default_resource_dir(Platform::Win64), fs::path("C:\\Users\\u\\AppData\\Roaming\\REAPER"));
  }
  EXPECT_EQ(default_resource_dir(Platform::Darwin64), h / "Library/Application Support/REAPER");
  EXPECT_EQ(default_resource_dir(Platform::LinuxAarch64), h / "xdg-config/REAPER");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(default_resource_dir(Platform::LinuxX86_64), h / ".config/REAPER");
  }
}

class ReaperFolder : public ::testing::Test {
 protected:
  TempDir dir;
  // Writes the program at rel, but reaper.ini always goes at the top of the temporary folder, not
  // next to the program. The macOS test depends on this.
  fs::path make(const fs::path& rel, bool ini) {
    write_file(dir / rel, "#!/bin/sh\n");
    if (ini) write_file(dir / "reaper.ini", "[REAPER]\n");
    return dir.path();
  }
};

TEST_F(ReaperFolder, LinuxProgramAndPortableMarker) {
  const Platform lin = Platform::LinuxX86_64;
  EXPECT_EQ(reaper_executable_path("/opt/R", lin), fs::path("/opt/R/reaper"));
  EXPECT_FALSE(has_reaper_executable(dir.path(), lin));

  make("reaper", /*ini=*/false);
  EXPECT_TRUE(has_reaper_executable(dir.path(), lin));
  EXPECT_FALSE(is_portable_folder(dir.path(), lin)) << "no reaper.ini";
  // An empty reaper.ini is enough: its presence beside the program marks the folder as portable,
  // not its content.
  write_file(dir / "reaper.ini", "");
  EXPECT_TRUE(is_portable_folder(dir.path(), lin));
  EXPECT_FALSE(is_portable_folder(dir.path(), Platform::Win64)) << "no reaper.exe";
}

TEST_F(ReaperFolder, AFolderIsNotAProgramOrIni) {
  fs::create_directories(dir / "reaper");
  write_file(dir / "reaper.ini", "");
  EXPECT_FALSE(has_reaper_executable(dir.path(), Platform::LinuxX86_64));
  EXPECT_FALSE(is_portable_folder(dir.path(), Platform::LinuxX86_64));

  write_file(dir / "reaper.exe", "MZ");
  // The file has to go first, since a directory cannot be created under a name a file already
  // holds. Now the program is a real file and reaper.ini is the folder.
  fs::remove(dir / "reaper.ini");
  fs::create_directories(dir / "reaper.ini");
  EXPECT_TRUE(has_reaper_executable(dir.path(), Platform::Win64));
  EXPECT_FALSE(is_portable_folder(dir.path(), Platform::Win64));
}

TEST_F(ReaperFolder, LinksAreFollowed) {
  write_file(dir / "real/reaper-bin", "");
  fs::create_directories(dir / "install");
  fs::create_symlink(dir / "real/reaper-bin", dir / "install/reaper");
  EXPECT_TRUE(has_reaper_executable(dir / "install", Platform::LinuxX86_64));
  fs::remove(dir / "real/reaper-bin");
  EXPECT_FALSE(has_reaper_executable(dir / "install", Platform::LinuxX86_64)) << "dangling link";
}

TEST_F(ReaperFolder, MacBundleAndItsFolder) {
  const Platform mac = Platform::DarwinArm64;
  make("REAPER.app/Contents/MacOS/REAPER", /*ini=*/true);
  EXPECT_EQ(reaper_executable_path("/Applications", mac),
            fs::path("/Applications/REAPER.app/Contents/MacOS/REAPER"));
  // Both the folder holding the bundle and the bundle itself are REAPER's folder;
  // reaper.ini lies beside the bundle in either case.
  for (const fs::path& folder : {dir.path(), dir / "REAPER.app", dir / "REAPER.app/"}) {
    // The spelling with a trailing slash matters because fs::path then reports an empty filename,
    // so the bundle's name is not simply the last component.
    EXPECT_TRUE(has_reaper_executable(folder, mac)) << folder;
    EXPECT_TRUE(is_portable_folder(folder, mac)) << folder;
  }
  EXPECT_FALSE(has_reaper_executable(dir / "REAPER.app", Platform::LinuxX86_64));
  fs::remove(dir / "reaper.ini");
  EXPECT_FALSE(is_portable_folder(dir / "REAPER.app", mac));
}

namespace orvn {
// Readable failures for the tables below.
void PrintTo(const EnvChange& change, std::ostream* out) {
  *out << change.name << (change.value ? "=" + *change.value : std::string(" removed"));
}
}  // namespace orvn

namespace {

// The lookup owns its map, so it stays valid after the caller's table entry is gone. A missing
// name gives nullopt, which differs from a variable set to an empty string.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EnvChange set(const char* name, const char* value) { return {name, value}; }
EnvChange removal(const char* name) { return {name, std::nullopt}; }

}  // namespace

TEST(AppImageEnvFixes, DropImageEntriesAndTheImageVariables) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // Compared element by element, so order counts: the edited path lists come first, then the
    // image's own variables.
    std::vector<EnvChange> changes;
  };
  // Path lists are split at ':' and entries starting with APPDIR are dropped. "::/a/gtk:" holds
  // four entries, three of them empty; without "/a/gtk" the three empty ones join to "::". A list
  // left with no entries is removed, as with LD_LIBRARY_PATH, and one that loses nothing, as with
  // XDG_DATA_DIRS, yields no change. With APPDIR "/tmp/app", "/tmp/apple" is dropped too, because
  // only the prefix is compared.
  const Case cases[] = {
      {"the usual AppImage environment",
       {{"APPDIR", "/tmp/.mount_x/"},
        {"APPIMAGE", "/home/u/Orvenast.AppImage"},
        {"ARGV0", "orvenast"},
        {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"},
        {"LD_LIBRARY_PATH", "/tmp/.mount_x/lib"},
        {"XDG_DATA_DIRS", "/usr/share:/usr/local/share"}},
       {removal("LD_LIBRARY_PATH"), set("PATH", "/usr/bin"), removal("APPDIR"), removal("APPIMAGE"),
        removal("ARGV0")}},
      {"empty entries are entries and are kept",
       {{"APPDIR", "/a"}, {"APPIMAGE", "x"}, {"OWD", "/w"}, {"GTK_PATH", "::/a/gtk:"}},
       {set("GTK_PATH", "::"), removal("APPDIR"), removal("APPIMAGE"), removal("OWD")}},
      {"a plain prefix test, not a path test",
       {{"APPDIR", "/tmp/app"}, {"APPIMAGE", "x"}, {"PYTHONPATH", "/tmp/apple:/tmp/app/py:/opt"}},
       {set("PYTHONPATH", "/opt"), removal("APPDIR"), removal("APPIMAGE")}},
      {"a value that is not UTF-8 counts as unset",
       {{"APPDIR", "/a"}, {"APPIMAGE", "x"}, {"PATH", "/a/bin:\xff"}, {"OWD", "\xc0"}},
       {removal("APPDIR"), removal("APPIMAGE")}},
      {"without APPIMAGE nothing changes",
       {{"APPDIR", "/tmp/.mount_x"}, {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"}},
       {}},
      {"an empty APPDIR changes nothing",
       {{"APPDIR", ""}, {"APPIMAGE", "x"}, {"PATH", "/usr/bin"}},
       {}},
  };
  for (const auto& c : cases) {
    // GoogleTest finds PrintTo by argument-dependent lookup, which is why the printer for
    // EnvChange sits in namespace orvn.
    EXPECT_EQ(appimage_env_fixes(fake_env(c.env)), c.changes) << c.what;
  }
}

TEST(AppImageEnvFixes, ChangeTheChildEnvironmentOnly) {
  ScopedEnv appdir("APPDIR", "/tmp/.mount_t");
  ScopedEnv appimage("APPIMAGE", "/x.AppImage");
  ScopedEnv path("PATH", "/tmp/.mount_t/bin:/usr/bin:/bin");
  ScopedEnv ld("LD_LIBRARY_PATH", "/tmp/.mount_t/lib");

  // The copy must be taken after the overrides above, or it would not contain them.
  ChildEnvironment child = inherited_environment();
  // Without this check the absence tests below could pass merely because the variables never
  // reached the copy.
  ASSERT_EQ(child.at("APPDIR"), "/tmp/.mount_t");
  apply_appimage_env_fixes(child);

  EXPECT_EQ(child.at("PATH"), "/usr/bin:/bin");
  EXPECT_FALSE(child.contains("LD_LIBRARY_PATH"));
  EXPECT_FALSE(child.contains("APPDIR"));
  EXPECT_FALSE(child.contains("APPIMAGE"));
  EXPECT_EQ(process_env("PATH"), "/tmp/.mount_t/bin:/usr/bin:/bin") << "our own stays";
  EXPECT_EQ(process_env("APPDIR"), "/tmp/.mount_t");

  const auto entries = environment_entries(child);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "PATH=/usr/bin:/bin"), entries.end());
}
