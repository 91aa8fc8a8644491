/*
 * Turns a plan step into a short line of text for people to read. step_title visits the step with
 * Title, which builds the line from the step's own fields; a download's goes through
 * download_file_name, which decodes the last part of the URL with the two hex helpers.
 */
#include "exec/step_title.hpp"

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace orvn {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters read as an unsigned base-16 number, as a "+" before one
// digit is read too ("%+A" is the byte 0x0A).
int escaped_byte(char a, char b) {
  if (a == '+') return hex_digit(b);
  const int high = hex_digit(a);
  const int low = hex_digit(b);
  // One bad digit rejects the pair; "4F" gives 4 * 16 + 15 = 79.
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

struct Title {
  std::string operator()(const step::Download& s) const {
    return fmt::format("Download {}", download_file_name(s.url));
  }
  std::string operator()(const step::Extract& s) const { return fmt::format("Extract {}", s.stage); }
  std::string operator()(const step::RunReaperInstaller&) const { return "Run REAPER installer"; }
  std::string operator()(const step::BackupProgramDir&) const {
    return "Back up REAPER program folder";
  }
  std::string operator()(const step::PlaceFile& s) const { return fmt::format("Install {}", s.target); }
  std::string operator()(const step::RemoveFile& s) const { return fmt::format("Remove {}", s.target); }
  std::string operator()(const step::IniSet& s) const {
    return fmt::format("Set {} {}", s.file, s.key);
  }
  std::string operator()(const step::KbScriptAdd& s) const {
    return fmt::format("Register action {}", s.script);
  }
  std::string operator()(const step::KbScriptRemove& s) const {
    return fmt::format("Unregister action {}", s.script);
  }
  std::string operator()(const step::RegistryUpsert& s) const {
    return fmt::format("Register package {}", s.entry.package);
  }
  std::string operator()(const step::RegistryRemove& s) const {
    return fmt::format("Unregister package {}", s.package);
  }
  std::string operator()(const step::ReapackRemote& s) const {
    return fmt::format("Add ReaPack repository {}", s.name);
  }
  std::string operator()(const step::StateRecord& s) const {
    return fmt::format("Record {}", s.component_id);
  }
  std::string operator()(const step::StateRemove& s) const {
    return fmt::format("Forget {}", s.component_id);
  }
};

}  // namespace

// The cut at the last "/" comes before decoding, so "a%2Fb" stays one name and becomes "a/b". A
// URL ending in "/" gives an empty name.
std::string download_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  const std::string_view name = slash == url.npos ? url : url.substr(slash + 1);
  std::string decoded;
  // A "%" without two characters after it stays as text: in "a%4" i is 1, and 3 < 3 fails.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const int byte =
        name[i] == '%' && i + 2 < name.size() ? escaped_byte(name[i + 1], name[i + 2]) : -1;
    if (byte >= 0) {
      decoded += static_cast<char>(byte);
      // Decoded text is not read again, so "%2541" becomes "%41".
      i += 2;
    } else {
      decoded += name[i];
    }
  }
  // One stray byte, as in "%FF%41", brings back the whole undecoded name, not just that escape.
  return is_valid_utf8(decoded) ? decoded : std::string(name);
}

std::string step_title(const Step& step) { return std::visit(Title{}, step); }

}  // namespace orvn
