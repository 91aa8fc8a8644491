// The one-line title of a plan step, shared by the progress reports, the
// plan view's labels and the undo's report of steps it left alone.
#pragma once

#include <string>
#include <string_view>

#include "plan/step.hpp"

namespace orvn {

std::string step_title(const Step& step);

// The file name a download URL shows: the text after its last "/",
// percent-decoded byte by byte; the undecoded text when the bytes are not UTF-8.
std::string download_file_name(std::string_view url);

}  // namespace orvn
