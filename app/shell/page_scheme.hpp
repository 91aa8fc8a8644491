// The pages' own origin: a URI scheme of the program whose one host serves
// the page table, never the disk or the network.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace orvn::shell {

// The address of a file of the page folder, e.g. "index.html".
std::string page_uri(std::string_view page);

// Whether the address lies on the pages' origin. Everything the pages may
// reach (navigation, the bridge) is limited to it.
bool is_app_uri(const char* uri);

// The page at `uri` again, with its fragment, carrying `why` for the page to
// tell the user; the first page where `uri` is not one of the program's.
std::string restored_page_uri(const char* uri, std::string_view first_page, std::string_view why);

// Makes the scheme serve the table in this context, with `policy` as the
// Content-Security-Policy of every HTML page. `policy` must outlive the
// context.
void register_page_scheme(WebKitWebContext* context, const std::string& policy);

}  // namespace orvn::shell
