/*
 * Carries a folder request to the main thread, shows the dialog there and passes the answer to the
 * callback. The request is owned first by the invocation, then by the response handler, which
 * frees it after its one answer.
 */
#include "shell/folder_dialog.hpp"

#include <memory>
#include <optional>

#include <gtk/gtk.h>

namespace orvn::shell {

namespace {

struct DialogRequest {
  std::string title;
  app::FolderCallback done;
};

std::optional<std::string> chosen_folder(GtkNativeDialog* dialog, gint response) {
  // Cancelling or closing the dialog gives no folder, as does a choice without a local path.
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return std::nullopt;
  std::string text = path;
  g_free(path);
  return text;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owned from here, so the request is freed even if the callback throws.
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  request->done(chosen_folder(dialog, response));
  // Drops the reference from gtk_file_chooser_native_new, only after the chosen folder was read
  // from the dialog.
  g_object_unref(dialog);
}

gboolean open_dialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request->title.c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // The response handler takes the request over; the invocation's destroy
  // notification then finds nothing left to drop.
  auto* answering = new DialogRequest{std::move(request->title), std::move(request->done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), answering);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_folder_dialog(std::string title, app::FolderCallback done) {
  // Runs open_dialog at once when the caller already owns the main context; otherwise it is queued
  // for the main loop.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, open_dialog,
                             new DialogRequest{std::move(title), std::move(done)},
                             [](gpointer data) { delete static_cast<DialogRequest*>(data); });
}

}  // namespace orvn::shell
