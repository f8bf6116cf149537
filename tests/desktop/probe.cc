// tessaro-desktop-probe: what the desktop tests need from the X server and
// the session bus, where no desktop environment runs.
//
//   watcher FILE            be the StatusNotifier watcher (and a host) on the
//                           session bus; each registered item is appended to
//                           FILE as "<bus name> <object path>"
//   title FILE              the last registered item's Title
//   menu FILE               its dbusmenu entries, one per line:
//                           "<label>|<enabled 1/0>|<check: 1, 0 or ->" or "separator"
//   click FILE LABEL        send "clicked" to the entry with that label
//   secondary FILE          the item's SecondaryActivate (middle click)
//   find TITLE              "<window id> <width> <height> <viewable 1/0>" of the
//                           top-level window with that title (UTF-8)
//   close WINDOW            ask the window to close (WM_DELETE_WINDOW)
//   shot WINDOW PNG RRGGBB  write a screenshot and print "pixels=N match=M",
//                           M being the pixels within a small distance of the colour
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Serves both as the bus name to own and as the interface name of the emitted signal; it must also
// match the interface in kWatcherXML.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";
// Milliseconds that one D-Bus call may block, so an item that stops answering makes the command
// fail instead of hang.
constexpr int kCallTimeoutMs = 5000;
// Largest difference allowed per colour channel, on the 0 to 255 scale, not a total over the
// three.
constexpr int kColorTolerance = 12;

// GDBus checks incoming calls against this description before the callbacks run, so they see just
// the methods, properties and argument types declared here. A new method needs an entry here as
// well as a branch in onWatcherCall.
constexpr const char* kWatcherXML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Returns the exit status 1, so a command can report and leave in one statement; wrong usage exits
// with 2 instead.
int fail(const std::string& msg) {
  std::fprintf(stderr, "probe: %s\n", msg.c_str());
  return 1;
}

// ---- StatusNotifier watcher

struct watcherState {
  std::string file;
  std::vector<std::string> items;
};

// Items register in two forms. An argument starting with "/" is an object path on the sender's own
// connection: sender ":1.42" with "/tray/a" gives ":1.42 /tray/a". Otherwise it is a bus name, and
// the default path is added: "org.example.App" gives "org.example.App /StatusNotifierItem". An
// empty argument means the sender at the default path.
void onWatcherCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* st = static_cast<watcherState*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from `params`, so it is copied into std::string before use.
    g_variant_get(params, "(&s)", &service);
    std::string bus = sender, path = service;
    if (path.empty() || path[0] != '/') {
      bus = path.empty() ? std::string(sender) : path;
      path = kDefaultItemPath;
    }
    std::string entry = bus + " " + path;
    st->items.push_back(entry);
    // The stream is a temporary, closed at the end of this statement, so the line is in the file
    // before the signal and the reply go out. The other commands find the item through this file
    // alone.
    std::ofstream(st->file, std::ios::app) << entry << "\n";
    g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", entry.c_str()), nullptr);
  }
  // Both methods return nothing, so a host registration needs no branch of its own; without this
  // reply the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* onWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer data) {
  auto* st = static_cast<watcherState*>(data);
  // Claims a host although none draws anything: items may check this and show no tray icon when it
  // is false.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains of the declared properties is the item list, in order of registration.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : st->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

int runWatcher(const std::string& file) {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (conn == nullptr) return fail(std::string("session bus: ") + err->message);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, &err);
  static const GDBusInterfaceVTable vtable = {onWatcherCall, onWatcherProperty, nullptr, {}};
  // Static because the registered object keeps a pointer to it for as long as the connection
  // serves calls.
  static watcherState st;
  st.file = file;
  // The object is registered before the name is requested. Programs waiting for the name may call
  // at once when it appears, and must find the object there.
  if (g_dbus_connection_register_object(conn, kWatcherPath, info->interfaces[0], &vtable, &st, nullptr,
                                        &err) == 0) {
    return fail(std::string("register watcher: ") + err->message);
  }
  GVariant* r = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (r == nullptr) return fail(std::string("own watcher name: ") + err->message);
  guint32 reply = 0;
  g_variant_get(r, "(u)", &reply);
  g_variant_unref(r);
  // Reply 1 means this connection is now the primary owner. With the do-not-queue flag, a name
  // held by someone else comes back as another code rather than a place in the queue, so a second
  // watcher ends here.
  if (reply != 1) return fail("watcher name already taken");
  // Printed and flushed once the name is owned, so whoever started the watcher can wait for this
  // line before starting a program that registers an item.
  std::fputs("watching\n", stdout);
  std::fflush(stdout);
  // Nothing here quits the loop; the watcher runs until its process is ended from outside.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// ---- the registered item and its menu

struct item {
  GDBusConnection* conn = nullptr;
  std::string bus, path;
};

// Takes the last non-empty line, since the watcher appends and the newest registration is the one
// under test. False covers a file that cannot be read, one without entries, a line lacking the
// path, and a session bus that cannot be reached; the callers report all of these alike.
bool lastItem(const std::string& file, item& it) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  std::istringstream ss(last);
  if (!(ss >> it.bus >> it.path)) return false;
  GError* err = nullptr;
  it.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  return it.conn != nullptr;
}

// Blocking call to the item's bus name. The reply belongs to the caller, who must unref it; null
// means failure, with the reason in `error`. A floating `params` is consumed by the call. With a
// `replyType`, a reply of another type counts as an error, so callers can unpack it without
// checking; null accepts any reply.
GVariant* call(const item& it, const std::string& path, const char* iface, const char* method,
               GVariant* params, const char* replyType, std::string& error) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(it.conn, it.bus.c_str(), path.c_str(), iface, method, params,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (r == nullptr) error = err->message;
  return r;
}

GVariant* itemProperty(const item& it, const char* name, std::string& error) {
  GVariant* r = call(it, it.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kItemInterface, name), "(v)", error);
  if (r == nullptr) return nullptr;
  GVariant* v = nullptr;
  // The reply is a tuple around a variant, and "v" unpacks it to the value inside. That value
  // holds its own reference, so it outlives `r` and is the caller's to unref.
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// The defaults are those dbusmenu gives to properties an item leaves out: a missing "enabled"
// means enabled. `check` is -1 for an entry without a checkmark, otherwise 0 or 1.
struct menuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  bool enabled = true;
  int check = -1;
};

// Asks the item where its menu object lives, then fetches the layout from there. `menuPath` goes
// back to the caller because clicks are sent to the same object. Hidden entries are dropped, and
// entries of submenus are not descended into.
bool readMenu(const item& it, std::string& menuPath, std::vector<menuEntry>& out, std::string& error) {
  GVariant* m = itemProperty(it, "Menu", error);
  if (m == nullptr) return false;
  menuPath = g_variant_get_string(m, nullptr);
  g_variant_unref(m);
  const gchar* noProps[] = {nullptr};
  // Parent id 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks
  // for all properties. The reply holds a revision and the root node: id, properties, children.
  GVariant* r = call(it, menuPath, kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, noProps),
                     "(u(ia{sv}av))", error);
  if (r == nullptr) return false;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  // Index 2 is the node's child array. Its type is "av", so each child is boxed in a variant and
  // has to be unwrapped before its own id and properties can be read.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    menuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    // The lookups borrow their strings from `props`, which is released at the end of the pass, so
    // the label is copied. A missing key leaves the default in place.
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s) && std::strcmp(s, "separator") == 0) e.separator = true;
    // A "b" lookup writes a gboolean, which is an int; a pointer to the bool field would be
    // overwritten past its end.
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-type", "&s", &s) && std::strcmp(s, "checkmark") == 0) {
      // A checkmark entry without a state, or with one other than 1, counts as unchecked. Other
      // toggle types, such as radio, keep -1.
      e.check = g_variant_lookup(props, "toggle-state", "i", &state) ? (state == 1 ? 1 : 0) : 0;
    }
    bool visible = TRUE;
    gboolean vb = TRUE;
    if (g_variant_lookup(props, "visible", "b", &vb)) visible = vb;
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return true;
}

int runTitle(const std::string& file) {
  item it;
  if (!lastItem(file, it)) return fail("no registered item in " + file);
  std::string error;
  GVariant* v = itemProperty(it, "Title", error);
  if (v == nullptr) return fail("Title: " + error);
  std::printf("%s\n", g_variant_get_string(v, nullptr));
  g_variant_unref(v);
  return 0;
}

int runMenu(const std::string& file) {
  item it;
  if (!lastItem(file, it)) return fail("no registered item in " + file);
  std::string path, error;
  std::vector<menuEntry> entries;
  if (!readMenu(it, path, entries, error)) return fail("menu: " + error);
  for (const auto& e : entries) {
    if (e.separator) {
      std::printf("separator\n");
    } else {
      // A checked, enabled entry "Start" prints "Start|1|1"; one without a checkmark ends in "-".
      std::printf("%s|%d|%s\n", e.label.c_str(), e.enabled ? 1 : 0,
                  e.check < 0 ? "-" : (e.check ? "1" : "0"));
    }
  }
  return 0;
}

// Reads the menu afresh to turn the label into an id. The label must equal the sent one exactly,
// including any underscore that marks a mnemonic, and the first match wins. The event is sent
// whether or not the entry is enabled.
int runClick(const std::string& file, const std::string& label) {
  item it;
  if (!lastItem(file, it)) return fail("no registered item in " + file);
  std::string path, error;
  std::vector<menuEntry> entries;
  if (!readMenu(it, path, entries, error)) return fail("menu: " + error);
  for (const auto& e : entries) {
    if (e.separator || e.label != label) continue;
    GVariant* r = call(it, path, kMenuInterface, "Event",
                       g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
    if (r == nullptr) return fail("Event: " + error);
    g_variant_unref(r);
    return 0;
  }
  return fail("no menu entry " + label);
}

int runSecondary(const std::string& file) {
  item it;
  if (!lastItem(file, it)) return fail("no registered item in " + file);
  std::string error;
  // The two zeros are the screen position of the click, which the interface asks for.
  GVariant* r =
      call(it, it.path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr, error);
  if (r == nullptr) return fail("SecondaryActivate: " + error);
  g_variant_unref(r);
  return 0;
}

// ---- X server

std::string windowTitle(Display* d, Window w) {
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Depth-first search below `parent`, testing a child before its descendants. It goes past the
// root's direct children because a window manager may put a program's window inside a frame of its
// own. Returns 0, which is no valid window id, when nothing matches; the child list from Xlib is
// freed either way.
Window findWindow(Display* d, Window parent, const std::string& title) {
  Window root, par, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root, &par, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    if (windowTitle(d, kids[i]) == title) {
      found = kids[i];
    } else {
      found = findWindow(d, kids[i], title);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

int runFind(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return fail("cannot open display");
  Window w = findWindow(d, DefaultRootWindow(d), title);
  if (w == 0) {
    XCloseDisplay(d);
    return fail("no window titled " + title);
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  // The id is printed in hex with "0x"; the commands that take a window parse it with base 0, so
  // this output can be passed on as it is. IsViewable requires all ancestors to be mapped too, not
  // just the window.
  std::printf("0x%lx %d %d %d\n", w, a.width, a.height, a.map_state == IsViewable ? 1 : 0);
  XCloseDisplay(d);
  return 0;
}

// Sends the message a window manager sends for its close button. The program decides what to do
// with it, perhaps hiding its window, so exit status 0 means the request was sent, not that the
// window is gone.
int runClose(const std::string& id) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return fail("cannot open display");
  Window w = std::strtoul(id.c_str(), nullptr, 0);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}

int runShot(const std::string& id, const std::string& png, const std::string& rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return fail("cannot open display");
  Window w = std::strtoul(id.c_str(), nullptr, 0);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return fail("no window " + id);
  // For a window, the server requires it to be viewable and within the screen; otherwise the
  // request fails with BadMatch.
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return fail("cannot read window " + id);
  // Six hex digits without a leading "#". "2a7ae4" gives 42, 122 and 228; with the tolerance of
  // 12, red then matches from 30 to 54.
  unsigned long want = std::strtoul(rgb.c_str(), nullptr, 16);
  int wr = (want >> 16) & 0xff, wg = (want >> 8) & 0xff, wb = want & 0xff;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  long match = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // The image's masks say where each channel sits, so RGB and BGR layouts both work. With
      // red_mask 0xff0000 the shift is 16, and pixel 0x2a7ae4 gives red 0x2a. The comparison
      // expects masks eight bits wide.
      int r = (p & img->red_mask) >> __builtin_ctzl(img->red_mask);
      int g = (p & img->green_mask) >> __builtin_ctzl(img->green_mask);
      int b = (p & img->blue_mask) >> __builtin_ctzl(img->blue_mask);
      // Rows are `stride` bytes apart, which can exceed three bytes per pixel: a row 5 pixels wide
      // holds 15 bytes but may be padded to 16.
      guchar* o = px + y * stride + x * 3;
      o[0] = r, o[1] = g, o[2] = b;
      if (std::abs(r - wr) <= kColorTolerance && std::abs(g - wg) <= kColorTolerance &&
          std::abs(b - wb) <= kColorTolerance) {
        ++match;
      }
    }
  }
  // The pixels are already copied into `pb`, so the X side can be released before the file is
  // written.
  XDestroyImage(img);
  XCloseDisplay(d);
  GError* err = nullptr;
  // The null after the error pointer ends the list of PNG options; the call takes variable
  // arguments and needs it.
  if (!gdk_pixbuf_save(pb, png.c_str(), "png", &err, nullptr))
    return fail(std::string("save: ") + err->message);
  g_object_unref(pb);
  // Widened to long before the multiplication, so the product is not computed in int. The counts
  // are printed after the file was saved.
  std::printf("pixels=%ld match=%ld\n", static_cast<long>(a.width) * a.height, match);
  return 0;
}

}  // namespace

// A command runs only with its exact number of arguments; too many or too few end at the usage
// text with status 2, like an unknown command. A title or label with spaces must therefore be
// passed as one argument.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "watcher") return runWatcher(a[1]);
  if (a.size() == 2 && a[0] == "title") return runTitle(a[1]);
  if (a.size() == 2 && a[0] == "menu") return runMenu(a[1]);
  if (a.size() == 3 && a[0] == "click") return runClick(a[1], a[2]);
  if (a.size() == 2 && a[0] == "secondary") return runSecondary(a[1]);
  if (a.size() == 2 && a[0] == "find") return runFind(a[1]);
  if (a.size() == 2 && a[0] == "close") return runClose(a[1]);
  if (a.size() == 4 && a[0] == "shot") return runShot(a[1], a[2], a[3]);
  std::fputs("usage: tessaro-desktop-probe watcher|title|menu|click|secondary|find|close|shot ...\n", stderr);
  return 2;
}
