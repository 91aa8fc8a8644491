// orvn-fake-file-manager LOG [--fail]: owns org.freedesktop.FileManager1 on
// the session bus and writes one line "ShowItems URI" to LOG for every item
// it is asked to show. With --fail it answers every call with an error
// instead. Prints "ready" once it owns the name; ends on SIGTERM or SIGINT.
#include <cstdio>
#include <cstring>

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

// GDBus checks incoming calls against this description before on_call runs. The three methods take
// the same argument types, which lets on_call unpack them with one format.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Lives in main and is handed to the callbacks by address, so it must outlast the main loop.
struct Fake {
  std::FILE* log = nullptr;
  bool fail = false;
  GMainLoop* loop = nullptr;
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* fake = static_cast<Fake*>(data);
  // A refused call still gets an answer, but leaves no line in the log.
  if (fake->fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the fake file manager refuses");
    return;
  }
  // The "as" iterator is allocated and must be freed below; the "&s" strings are borrowed from the
  // parameters and must not be.
  GVariantIter* uris = nullptr;
  const char* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(fake->log, "%s %s\n", method, uri);
  g_variant_iter_free(uris);
  // Flushed before the reply, so a caller that has its answer can already read the lines.
  std::fflush(fake->log);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* bus, const char*, gpointer data) {
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, data,
                                    nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const char*, gpointer) {
  std::puts("ready");
  // Output to a pipe is buffered, and a waiting process would not see "ready" without this.
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
  std::fputs("orvn-fake-file-manager: could not own org.freedesktop.FileManager1\n", stderr);
  g_main_loop_quit(static_cast<Fake*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--fail") != 0)) {
    std::fputs("usage: orvn-fake-file-manager LOG [--fail]\n", stderr);
    return 2;
  }
  // Appending keeps the lines of earlier runs.
  Fake fake{std::fopen(argv[1], "a"), argc == 3, g_main_loop_new(nullptr, FALSE)};
  if (!fake.log) {
    std::perror(argv[1]);
    return 1;
  }
  // The callbacks run from the main loop, so none fires before g_main_loop_run below.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, &fake, nullptr);
  // The plus turns the lambda into the plain function pointer GLib expects. Quitting the loop,
  // rather than dying from the signal, lets main close the log.
  auto quit = +[](gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, fake.loop);
  g_unix_signal_add(SIGINT, quit, fake.loop);
  g_main_loop_run(fake.loop);
  std::fclose(fake.log);
  return 0;
}
