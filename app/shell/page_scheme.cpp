/*
 * Answers requests for the program's URI scheme from the packed page table and decides which
 * addresses belong to it. is_app_uri is the shared test: serve applies it to each request, and
 * restored_page_uri to the address it is to bring back. register_page_scheme hands serve the
 * policy by address, and serve reads it again for each HTML response.
 */
#include "shell/page_scheme.hpp"

#include <libsoup/soup.h>

#include "shell/page_table.hpp"

namespace orvn::shell {

namespace {

constexpr const char* kScheme = "orvn";
constexpr std::string_view kHost = "app";

// The path is a view with its own length, hence the %.*s format. An unknown page and one that
// fails to unpack get the same answer.
void refuse(WebKitURISchemeRequest* request, std::string_view path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s",
                              static_cast<int>(path.size()), path.data());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer policy_text) {
  const char* path_text = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = path_text ? path_text : "";
  // WebKit calls this handler for the whole scheme, whatever the host, so the origin is checked
  // before the lookup.
  const PageFile* file = is_app_uri(webkit_uri_scheme_request_get_uri(request)) ? find_page(path) : nullptr;
  if (!file) return refuse(request, path);
  auto bytes = unpack(*file);
  if (!bytes) return refuse(request, path);

  // The stream reads the unpacked bytes in place and frees them when done.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
  // The response holds the stream and the stream holds the bytes, so dropping these references
  // frees nothing that is still to be read.
  g_object_unref(stream);
  g_bytes_unref(body);

  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (file->mime == "text/html") {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                static_cast<const std::string*>(policy_text)->c_str());
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

std::string page_uri(std::string_view page) {
  return std::string(kScheme) + "://" + std::string(kHost) + "/" + std::string(page);
}

// The old query is dropped and the fragment goes last: /a.html?x=1#s with the reason crash becomes
// /a.html?restored=crash#s. A bare / or a foreign address gives the first page. The reason is not
// escaped, so it must be fit for a query as it stands.
std::string restored_page_uri(const char* uri, std::string_view first_page, std::string_view why) {
  // Kept as written: decoded parts joined again could mean another address.
  GUri* at = is_app_uri(uri) ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  const std::string_view path = at ? g_uri_get_path(at) : "";
  const char* fragment = at ? g_uri_get_fragment(at) : nullptr;
  // Appended piece by piece: g++ 12 at -O3 takes `"#" + std::string(...)`
  // for an overlapping copy (-Wrestrict).
  std::string text = page_uri(path.size() > 1 ? path.substr(1) : first_page).append("?restored=").append(why);
  if (fragment) text.append("#").append(fragment);
  // Only now, because path and fragment point into the parsed URI.
  if (at) g_uri_unref(at);
  return text;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  // Compares parsed parts, not a prefix, so a host that merely begins with app does not match.
  // User info or an explicit port also makes it a different address.
  const bool ours = g_strcmp0(g_uri_get_scheme(parsed), kScheme) == 0 && host && kHost == host &&
                    g_uri_get_userinfo(parsed) == nullptr && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ours;
}

void register_page_scheme(WebKitWebContext* context, const std::string& policy) {
  // The cast only satisfies the untyped user data; serve reads the policy as const again. With no
  // destroy function, the context never frees it.
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<std::string*>(&policy), nullptr);
  // Module scripts, same-origin fetch and a secure context need both.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace orvn::shell
