// The one reader and writer of ReaPack's reapack.ini: it adds a remote, or
// brings the remote of the same name up to date, and leaves every other line
// alone; the undo of such edits reads the file the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/error.hpp"
#include "plan/journal.hpp"

namespace orvn {

// A line file as it is edited: its lines without their ends, and how the
// file ends them.
struct IniLines {
  std::vector<std::string> lines;
  bool crlf = false;
  bool final_line_end = false;
};

// Every "\r" before a line's "\n" goes; a text holding "\r\n" anywhere (and
// the empty text) is written back with "\r\n".
IniLines split_ini_lines(std::string_view text);
std::string join_ini_lines(const IniLines& ini);

// Registry "invalid repository name '{}'" unless `name` can name a remote.
Status check_remote_name(std::string_view name);
// Registry "invalid url" unless `url` holds only URL characters, with
// lower-case percent escapes.
Status check_remote_url(std::string_view url);

// What one edit did to the [remotes] section, as its take-back needs it.
struct RemoteEdit {
  std::string written;                     // the remote's line after the edit
  std::optional<std::string> previous;     // the line it replaced; none: the line is new
  std::optional<std::string> size_before;  // the size line it replaced; none: it added one
  std::optional<std::string> size_after;   // none: the size line was left as it was
  bool made_section = false;

  // An edit that found the remote listed as wanted left its line as it was,
  // and the size line with it.
  bool changed() const { return previous != written || size_before != size_after; }
};

struct RemoteText {
  std::string text;
  RemoteEdit edit;
};

// The reapack.ini text `before` with `name` listed as `url` and switched on;
// no text (no file) starts as the file ReaPack writes on its first start.
// A new remote never takes the place of another remote's line, listed or
// not: it gets the first number no line uses. Registry errors for a name or
// URL that cannot be a remote's and for a text that is not UTF-8.
Result<RemoteText> reapack_ini_with_remote(const std::optional<std::string>& before, std::string_view name,
                                           std::string_view url);

// Called with the file's text before (none when there was no file) and the
// edit, before the edit is written; an error stops the edit.
using ReapackIniWrite = std::function<Status(const std::optional<std::string>& before, const RemoteEdit& edit)>;

// Lists `name` with `url` in the reapack.ini at `file`, as
// reapack_ini_with_remote does. True when the file was written; false when
// it already said so and was left untouched.
Result<bool> edit_reapack_ini(const std::filesystem::path& file, std::string_view name,
                              std::string_view url, const ReapackIniWrite& before_write = {});

// What the undo of one remote step does to the file.
struct RemoteTakeBack {
  std::optional<std::string> text;  // the file's new text; none: left as it is
  bool remove_file = false;         // the run made the file, and it is as the run left it
  bool user_line_kept = false;      // the remote's line is one the user changed since: left
};

// The undo of one run's remote steps. The journal's steps are replayed on
// the run's copy of reapack.ini from before it (none: there was no file),
// which tells whether the file is still as the run left it and what each
// step changed.
class ReapackIniUndo {
 public:
  ReapackIniUndo(std::optional<std::string> before, const Journal& journal);

  // Takes the journal's record at `index` back out of the file's text `now`
  // (none: no file). A file as the run left it gets the copy back whole, or
  // goes when the run made it. Otherwise only the step's own lines change:
  // its remote line goes back to the line it replaced, or goes; the size
  // line goes back while it holds what the step made it; a section the step
  // made goes once nothing else is in it.
  Result<RemoteTakeBack> take_back(std::size_t index, const std::optional<std::string>& now) const;

 private:
  std::optional<std::string> before_;
  std::vector<std::optional<std::string>> left_;  // the texts the run may have left the file as
  std::map<std::size_t, RemoteEdit> edits_;       // by index in the journal
};

}  // namespace orvn
