// The shell's commands before the system is asked: the folder guard with
// its managed folders, the https link check, and the wait for the folder
// dialog.
#include <gtest/gtest.h>

#include <thread>

#include "app_handle_cell.hpp"
#include "manager/folders.hpp"
#include "manager/installs_store.hpp"
#include "manager/settings.hpp"
#include "shell_services.hpp"
#include "support/null_app.hpp"
#include "support/testutil.hpp"
#include "text/unicode.hpp"

namespace orvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const ApiError kNotFound{ApiCode::NotFound, "folder not found"};
const ApiError kNetwork{ApiCode::Unsupported, "network (UNC) paths cannot be opened"};
const ApiError kOutside = outside_managed_folders_error();
const ApiError kNoLink{ApiCode::HostNotAllowed, "only https links can be opened"};
using Checked = std::expected<std::string, ApiError>;

// managed/ (with sub/, a file and links out and in), a sibling whose name
// begins with the managed folder's, and a folder outside.
struct GuardTree {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  GuardTree() {
    fs::create_directories(root / "managed/sub");
    fs::create_directories(root / "managed2");
    fs::create_directories(root / "outside");
    test::write_file(root / "managed/file.txt", "x");
    fs::create_directory_symlink(root / "outside", root / "managed/link-out");
    fs::create_directory_symlink(root / "managed/sub", root / "managed/link-in");
    fs::create_directory_symlink(root / "managed", root / "link-to-managed");
  }
  std::string at(std::string_view rel) const { return (root / rel).string(); }
};

struct GuardCase {
  std::string_view path;  // below the tree's root when it begins with "@"
  std::expected<std::string_view, ApiError> want;  // the answer's path below the root
};

TEST(OpenManagedFolder, AcceptsOnlyExistingFoldersInsideAManagedFolder) {
  GuardTree t;
  const std::vector<fs::path> managed{t.root / "missing-managed", t.root / "managed/"};
  const GuardCase cases[] = {
      {"", std::unexpected(kNotFound)},
      {"//server/share", std::unexpected(kNetwork)},
      {"\\\\server\\share", std::unexpected(kNetwork)},
      {"//", std::unexpected(kNetwork)},
      {"/", std::unexpected(kOutside)},
      {"managed", std::unexpected(kNotFound)},
      {"./managed", std::unexpected(kNotFound)},
      {"~/managed", std::unexpected(kNotFound)},
      {"@managed", "managed"},
      {"@managed/", "managed"},
      {"@managed//sub/", "managed/sub"},
      {"@managed/./sub/../sub", "managed/sub"},
      {"@managed/sub/../../outside", std::unexpected(kOutside)},
      {"@managed/sub/../..", std::unexpected(kOutside)},
      {"@managed/file.txt", std::unexpected(kNotFound)},
      {"@managed/file.txt/", std::unexpected(kNotFound)},
      {"@managed/nothing", std::unexpected(kNotFound)},
      {"@MANAGED", std::unexpected(kNotFound)},
      {"@managed2", std::unexpected(kOutside)},
      {"@outside", std::unexpected(kOutside)},
      {"@managed/link-out", std::unexpected(kOutside)},
      {"@managed/link-in", "managed/sub"},
      {"@link-to-managed/sub", "managed/sub"},
  };
  for (const GuardCase& c : cases) {
    const std::string path = c.path.starts_with('@') ? t.at(c.path.substr(1)) : std::string(c.path);
    const auto got = open_managed_folder(path, managed);
    if (c.want) {
      EXPECT_EQ(got, Checked(t.at(*c.want))) << path;
    } else {
      EXPECT_EQ(got, std::unexpected(c.want.error())) << path;
    }
  }
}

TEST(OpenManagedFolder, ResolvesManagedFoldersAndKeepsTheStoredFormOfMissingOnes) {
  GuardTree t;
  // A managed folder reached through a link still holds what lies inside its target.
  EXPECT_EQ(open_managed_folder(t.at("managed/sub"), {t.root / "link-to-managed"}), t.at("managed/sub"));
  // A managed folder that cannot be resolved is compared as stored, by whole names.
  EXPECT_EQ(open_managed_folder(t.at("managed/sub"), {t.root / "managed//sub/gone/.."}),
            std::unexpected(kOutside));
  EXPECT_EQ(open_managed_folder(t.at("managed/sub"), {fs::path(t.at("managed//sub//"))}), t.at("managed/sub"));
  EXPECT_EQ(open_managed_folder(t.at("managed"), {}), std::unexpected(kOutside));
  EXPECT_EQ(open_managed_folder(std::string(t.at("managed")) + std::string("\0/x", 3), {t.root}),
            std::unexpected(kNotFound));
}

// An empty or relative folder of a hand-edited store names no place: it
// neither holds every path nor one below the folder this process runs in.
TEST(OpenManagedFolder, AnEmptyOrRelativeManagedFolderManagesNothing) {
  GuardTree t;
  const fs::path started_in = fs::current_path();
  fs::current_path(t.root);
  for (const fs::path& folder : {fs::path(), fs::path("."), fs::path("managed"), fs::path("managed/sub")}) {
    EXPECT_EQ(open_managed_folder(t.at("managed/sub"), {folder}), std::unexpected(kOutside)) << folder;
    EXPECT_EQ(open_managed_folder(t.at("managed/sub"), {folder, t.root / "managed"}), t.at("managed/sub"))
        << folder;
  }
  fs::current_path(started_in);
}

Install install_at(std::string id, fs::path resource, std::optional<fs::path> program) {
  return Install{.id = std::move(id),
                 .label = "r",
                 .kind = InstallKind::Portable,
                 .platform = {},
                 .program_dir = std::move(program),
                 .resource_dir = std::move(resource)};
}

TEST(ManagedFolders, DataCacheBackupsThenEachInstallationsFolders) {
  struct Case {
    std::string setting;
    std::optional<fs::path> backups;  // nothing: "backups" in the data folder
  };
  for (const Case& c : {Case{"", {}}, Case{" \t ", {}}, Case{"  /b k/x \u3000", "/b k/x"}}) {
    test::ScopedHome home;
    Settings settings;
    settings.backupDir = c.setting;
    ASSERT_TRUE(save_settings(manager_data_dir(), settings));
    ASSERT_TRUE(save_installs_file(manager_data_dir(),
                                   {.detected = true,
                                    .installs = {install_at("p-1", "/r/one", "/p/one"),
                                                 install_at("p-2", "/r/two", std::nullopt)}}));
    const std::vector<fs::path> want{app_data_dir(), app_cache_dir(), c.backups.value_or(app_data_dir() / "backups"),
                                     "/r/one",       "/p/one",        "/r/two"};
    const auto folders = managed_folders();
    ASSERT_TRUE(folders) << c.setting;
    EXPECT_EQ(*folders, want) << c.setting;
  }
}

TEST(HttpsLink, RefusesAnythingButPlainHttps) {
  for (std::string_view text : {
           "", " https://example.com", "https://example.com ", "https://exa mple.com", "https://example.com/\t",
           "https://example.com/\xc2\xa0", "https://example.com/\xe2\x80\x8a", "https://example.com/\xe3\x80\x80",
           "https://example.com/\xc2\x85", "https://example.com/\x7f", "https://example.com/\x01",
           "http://example.com", "ftp://example.com", "file:///etc/passwd", "javascript:alert(1)",
           "https://user@example.com", "https://user:pw@example.com", "https://:pw@example.com", "https://",
           "example.com", "//example.com", "not a url", "https://exa\xe2\x80\x8bmple..com\x01",
       }) {
    EXPECT_EQ(https_link_to_open(text), std::unexpected(kNoLink)) << text;
  }
  EXPECT_EQ(https_link_to_open(std::string("https://example.com/\0x", 22)), std::unexpected(kNoLink));
}

TEST(HttpsLink, HandsOverTheNormalisedText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a?b=c#d", "https://example.com/a?b=c#d"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://@example.com/x", "https://example.com/x"},
      {"https://B\xc3\x9c" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://[::1]:443/", "https://[::1]/"},
      {"https://example.com/\xc3\xbc?q=\xc3\xbc#\xc3\xbc", "https://example.com/%C3%BC?q=%C3%BC#%C3%BC"},
      {"https://example.com/a%7eb/../c", "https://example.com/c"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(https_link_to_open(text), Checked(std::string(want))) << text;
  }
}

// A folder picker under the test's control: it answers at once, later from
// another thread, never, or drops the callback.
class FakePicker final : public test::NullApp {
 public:
  enum class Mode { Cancel, Choose, Silent, Drop, Later };
  explicit FakePicker(Mode mode) : mode_(mode) {}
  ~FakePicker() override {
    if (later_.joinable()) later_.join();
  }
  void pick_folder(const std::string& title, FolderCallback done) override {
    titles.push_back(title);
    switch (mode_) {
      case Mode::Cancel: return done(std::nullopt);
      case Mode::Choose: return done("/chosen/" + title);
      case Mode::Silent: kept_ = std::move(done); return;
      case Mode::Drop: return;
      case Mode::Later:
        later_ = std::thread([done = std::move(done)]() mutable {
          std::this_thread::sleep_for(50ms);
          done("/later");
          done("/twice");
        });
        return;
    }
  }
  // The silent dialog's user finally chooses.
  void answer_late() { kept_("/too late"); }
  std::vector<std::string> titles;

 private:
  Mode mode_;
  FolderCallback kept_;
  std::thread later_;
};

using Picked = std::expected<std::optional<std::string>, ApiError>;
const ApiError kNoAnswer{ApiCode::Other,
                         "The folder dialog did not answer. On Linux a file dialog needs GTK or the desktop portal; "
                         "type the folder path instead."};

TEST(PickFolder, AnswersTheFolderOrNullAsTheDialogSays) {
  using Mode = FakePicker::Mode;
  FakePicker cancel(Mode::Cancel), choose(Mode::Choose), later(Mode::Later);
  EXPECT_EQ(pick_folder_within(cancel, "", 5s), Picked(std::nullopt));
  EXPECT_EQ(cancel.titles, std::vector<std::string>{""});
  EXPECT_EQ(pick_folder_within(choose, "Pick one", 5s), Picked("/chosen/Pick one"));
  EXPECT_EQ(pick_folder_within(later, "x", 5s), Picked("/later"));
}

TEST(PickFolder, ADroppedCallbackAnswersAtOnceAndSilenceAfterTheLimit) {
  FakePicker dropped(FakePicker::Mode::Drop), silent(FakePicker::Mode::Silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pick_folder_within(dropped, "t", 120s), Picked(std::unexpected(kNoAnswer)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "answered at the drop, not at the limit";

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(pick_folder_within(silent, "t", 200ms), Picked(std::unexpected(kNoAnswer)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  silent.answer_late();  // nobody waits any more; the answer goes nowhere
}

TEST(PickFolder, TwoDialogsAtOnceEachGetTheirOwnAnswer) {
  FakePicker slow(FakePicker::Mode::Later), quick(FakePicker::Mode::Choose);
  Picked first, second;
  std::thread waiting([&] { first = pick_folder_within(slow, "slow", 5s); });
  second = pick_folder_within(quick, "quick", 5s);
  waiting.join();
  EXPECT_EQ(first, Picked("/later"));
  EXPECT_EQ(second, Picked("/chosen/quick"));
}

// Keeps the events it is handed.
class RecordingApp final : public test::NullApp {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(event, std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// The slot is the process's: this is the only test here that fills it, and
// its handles live as long as the process, as the slot asks.
TEST(AppHandleCell, StartUpLinesGoThroughTheFirstHandleOnly) {
  static RecordingApp first, second;
  ASSERT_EQ(app_handle(), nullptr);
  emit_boot_progress("dropped while the slot is empty");
  set_app_handle(first);
  set_app_handle(second);
  EXPECT_EQ(app_handle(), &first);
  emit_boot_progress("Fetching example.com/index.xml \u2026");
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(first.events, (Events{{"boot_progress", "\"Fetching example.com/index.xml \u2026\""}}));
  EXPECT_TRUE(second.events.empty());
}

TEST(DomainToAscii, FollowsTheUrlStandardsHostRules) {
  EXPECT_EQ(domain_to_ascii("Example.COM"), "example.com");
  EXPECT_EQ(domain_to_ascii("b\xc3\xbc" "cher.de"), "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("-leading.example"), "-leading.example");
  EXPECT_EQ(domain_to_ascii("a\xe2\x80\x8d" "b.example"), std::nullopt);  // a joiner out of context
  EXPECT_EQ(domain_to_ascii("\xff"), std::nullopt);
}

}  // namespace
}  // namespace orvn::app
