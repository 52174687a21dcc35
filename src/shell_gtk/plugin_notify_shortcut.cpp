// Desktop notifications through libnotify, and global shortcuts as key grabs on the X server.

#include <cctype>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "shell_gtk/plugin_support.hpp"

// X11 last: its macros (None, Status, Bool) stay out of the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libnotify/notify.h>

namespace veltrom::shell_gtk {

namespace {

// ---------------------------------------------------------------------------------------------
// Notifications

struct NotifyOptions {
  std::string title, body, icon;
};

// libnotify keeps one connection to the notification server; calls are made one at a time.
std::mutex& notify_mutex() {
  static std::mutex m;
  return m;
}

// Checks the fields in the order title, body, icon and stops at the first bad one, so the page
// hears of one error at a time. {"title": "Hi", "body": null} gives the title "Hi" and an empty
// body, while a body of 5 is refused as not being a string.
NotifyOptions read_notify_options(const dispatch::Args& args) {
  return args.read("options", [](const json::Value& v) -> std::expected<NotifyOptions, std::string> {
    if (!v.is_object()) return std::unexpected(std::string("expected an object with a title"));
    NotifyOptions o;
    // Returns an error text, or nullopt when the field was read or an optional one was skipped, so
    // a filled result means failure at the three calls below. A title of "" passes, since required
    // only rules out a missing or null field.
    auto text = [&](const char* key, std::string& out, bool required) -> std::optional<std::string> {
      const json::Value* f = v.find(key);
      if (f == nullptr || f->is_null()) {
        if (required) return "missing field `" + std::string(key) + "`";
        return std::nullopt;
      }
      if (!f->is_string()) return json::invalid_type(*f, "a string").text;
      out = f->as_string();
      return std::nullopt;
    };
    if (auto e = text("title", o.title, true)) return std::unexpected(*e);
    if (auto e = text("body", o.body, false)) return std::unexpected(*e);
    if (auto e = text("icon", o.icon, false)) return std::unexpected(*e);
    return o;
  });
}

// Shows one notification; the server's refusal as text.
std::expected<void, std::string> show_notification(const NotifyOptions& options) {
  std::lock_guard lock(notify_mutex());
  NotifyNotification* note =
      notify_notification_new(options.title.c_str(), options.body.empty() ? nullptr : options.body.c_str(),
                              options.icon.empty() ? nullptr : options.icon.c_str());
  GError* error = nullptr;
  bool shown = notify_notification_show(note, &error) != FALSE;
  g_object_unref(note);
  if (shown) return {};
  // The message is copied into a std::string before the GError that owns it is freed. The null
  // check covers a failure reported without an error object.
  std::string why = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected("failed to show the notification: " + why);
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts

struct Accelerator {
  unsigned modifiers = 0;  // X modifier masks
  KeySym keysym = NoSymbol;
  std::string canonical;  // the same combination always reads the same
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

KeySym key_from_name(const std::string& raw) {
  std::string k = lower(raw);
  // Key codes in the browser's style are cut down to their last character: "KeyA" becomes "a" and
  // "Digit5" becomes "5", and both then take the single-character path below.
  if (k.size() == 4 && k.starts_with("key") && std::isalpha(static_cast<unsigned char>(k[3]))) k = k.substr(3);
  if (k.size() == 6 && k.starts_with("digit") && std::isdigit(static_cast<unsigned char>(k[5]))) k = k.substr(5);
  if (k.size() == 1) {
    char c = k[0];
    if (std::isalnum(static_cast<unsigned char>(c))) return XStringToKeysym(std::string(1, c).c_str());
    static const std::pair<char, const char*> kPunct[] = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'`', "grave"},       {'=', "equal"},       {'-', "minus"},
    };
    for (const auto& [ch, name] : kPunct) {
      if (ch == c) return XStringToKeysym(name);
    }
    return NoSymbol;
  }
  if (k[0] == 'f' && k.size() <= 3 && std::isdigit(static_cast<unsigned char>(k[1]))) {
    // The X11 function keysyms are consecutive, so "f13" gives n = 13 and XK_F1 + 12, which is
    // XK_F13. "f0" and "f25" fall outside the range and are refused.
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return NoSymbol;
  }
  // Names must be written in lower case here, because k already is and the comparison is exact.
  // Spellings that share a keysym, such as "esc" and "escape", count as the same shortcut, since
  // the canonical text is made from the keysym.
  static const std::pair<const char*, KeySym> kNamed[] = {
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"plus", XK_plus},
      {"minus", XK_minus},
      {"comma", XK_comma},
      {"period", XK_period},
      {"slash", XK_slash},
      {"backquote", XK_grave},
      {"printscreen", XK_Print},
      {"pause", XK_Pause},
      {"numlock", XK_Num_Lock},
      {"scrolllock", XK_Scroll_Lock},
  };
  for (const auto& [name, sym] : kNamed) {
    if (k == name) return sym;
  }
  return NoSymbol;
}

// Splits the text at '+', takes the last part as the key and the parts before it as modifiers,
// then builds the canonical text. "ctrl + shift + KeyK" and "Shift+Control+k" both end as
// "Control+Shift+k", which lets ShortcutGrabs recognise a shortcut in whichever spelling the page
// uses.
std::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
  auto invalid = [&] { return std::unexpected("invalid shortcut " + text); };
  Accelerator a;
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    // A '+' separates only when something stands before it; otherwise it joins the part being
    // collected. Spaces are dropped everywhere, so "Page Up" reads as "PageUp".
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return invalid();
  // The bound leaves out the last part, which is the key. With a single part, as in "F5", the loop
  // does not run and the shortcut is accepted without modifiers.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "shift") {
      a.modifiers |= ShiftMask;
    } else if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" ||
               m == "cmdorcontrol") {
      a.modifiers |= ControlMask;
    } else if (m == "alt" || m == "option") {
      a.modifiers |= Mod1Mask;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "win") {
      a.modifiers |= Mod4Mask;
    } else {
      return invalid();
    }
  }
  a.keysym = key_from_name(parts.back());
  if (a.keysym == NoSymbol) return invalid();
  std::string canonical;
  // This fixed order makes the text independent of the order in which the modifiers were given.
  if (a.modifiers & ControlMask) canonical += "Control+";
  if (a.modifiers & Mod1Mask) canonical += "Alt+";
  if (a.modifiers & ShiftMask) canonical += "Shift+";
  if (a.modifiers & Mod4Mask) canonical += "Super+";
  // The string belongs to Xlib and must not be freed; it is null for a keysym without a name.
  const char* name = XKeysymToString(a.keysym);
  canonical += name ? name : "?";
  a.canonical = canonical;
  return a;
}

// The locks that must not change whether a shortcut matches.
constexpr unsigned kIgnoredLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class ShortcutGrabs {
 public:
  struct Entry {
    std::uint32_t id;
    std::string text;  // as the page gave it
    Accelerator accel;
    // Kept from the moment of the grab, so that ungrab names the same key even if the keyboard
    // mapping has changed since.
    KeyCode code;
    std::string window;
  };

  explicit ShortcutGrabs(GtkShell& shell) : shell_(shell) {}
  // Gives the keys back and then takes the filter off the root window, where it would otherwise be
  // called with a pointer to a destroyed object. GDK finds the filter by the same function and
  // data pointer that add registered.
  ~ShortcutGrabs() {
    unregister_all();
    if (root_ != nullptr) gdk_window_remove_filter(root_, &ShortcutGrabs::filter, this);
  }

  std::expected<void, std::string> add(const std::string& text, const std::string& window) {
    auto accel = parse_accelerator(text);
    if (!accel) return std::unexpected(accel.error());
    if (find(accel->canonical) != entries_.end()) return std::unexpected("shortcut " + text + " is already registered");
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd)) {
      return std::unexpected(std::string("global shortcuts need an X11 display"));
    }
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    KeyCode code = XKeysymToKeycode(dpy, accel->keysym);
    // XKeysymToKeycode returns 0 for a keysym that no key carries. Zero must not get through,
    // since XGrabKey reads it as AnyKey and would grab every key pressed with these modifiers.
    if (code == 0) return std::unexpected("no key on this keyboard for " + text);
    if (root_ == nullptr) {
      root_ = gdk_get_default_root_window();
      gdk_window_add_filter(root_, &ShortcutGrabs::filter, this);
    }
    Window root = GDK_WINDOW_XID(root_);
    // A refused grab comes back as an X error after the call has returned. Without the trap, GDK's
    // own error handler would end the program.
    gdk_x11_display_error_trap_push(gd);
    // X compares a grab's modifiers exactly, so each lock state needs a grab of its own. For
    // Control, whose mask is 4, these are 4, 6 with Caps Lock, 20 with Mod2 (usually Num Lock) and
    // 22 with both.
    for (unsigned locks : kIgnoredLocks) {
      XGrabKey(dpy, code, accel->modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
    // Until here the requests may only be queued; the round trip brings their errors back before
    // the trap is read.
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
      // Some of the four grabs may have succeeded, so all four are given back. Ungrabbing touches
      // only this client's grabs, and the other program keeps its own.
      ungrab(code, accel->modifiers);
      return std::unexpected("shortcut " + text + " is taken by another program");
    }
    entries_.push_back(Entry{++next_id_, text, *accel, code, window});
    return {};
  }

  std::expected<bool, std::string> contains(const std::string& text) const {
    auto accel = parse_accelerator(text);
    if (!accel) return std::unexpected(accel.error());
    return find(accel->canonical) != entries_.end();
  }

  std::expected<void, std::string> remove(const std::string& text) {
    auto accel = parse_accelerator(text);
    if (!accel) return std::unexpected(accel.error());
    auto it = find(accel->canonical);
    // A readable shortcut that is not registered counts as success. The key is given back before
    // erase, which invalidates the iterator.
    if (it != entries_.end()) {
      ungrab(it->code, it->accel.modifiers);
      entries_.erase(it);
    }
    return {};
  }

  void unregister_all() {
    for (const auto& e : entries_) ungrab(e.code, e.accel.modifiers);
    entries_.clear();
  }

 private:
  std::vector<Entry>::const_iterator find(const std::string& canonical) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.accel.canonical == canonical; });
  }
  std::vector<Entry>::iterator find(const std::string& canonical) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.accel.canonical == canonical; });
  }

  // Must walk the same lock masks as add, or a variant would stay grabbed. The trap's result is
  // dropped, so callers learn nothing of a failure here.
  void ungrab(KeyCode code, unsigned modifiers) {
    GdkDisplay* gd = gdk_display_get_default();
    if (gd == nullptr || !GDK_IS_X11_DISPLAY(gd) || root_ == nullptr) return;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gd);
    gdk_x11_display_error_trap_push(gd);
    for (unsigned locks : kIgnoredLocks) XUngrabKey(dpy, code, modifiers | locks, GDK_WINDOW_XID(root_));
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }

  // GDK passes the root window's native events through here, and the grabs deliver their keys to
  // that window. GDK takes a plain function pointer, so the object arrives through data.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShortcutGrabs*>(data);
    auto* ev = static_cast<XEvent*>(native);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Drops the locks and other bits before comparing. Control with Mod2 on arrives as 4 + 16 = 20
    // and is cut to 4, which equals the modifiers stored for a Control shortcut.
    unsigned state = ev->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (const auto& e : self->entries_) {
      if (e.code == ev->xkey.keycode && e.accel.modifiers == state) {
        json::Value payload = json::obj({{"shortcut", e.text},
                                         {"id", static_cast<std::uint64_t>(e.id)},
                                         {"state", ev->type == KeyPress ? "Pressed" : "Released"}});
        self->shell_.emit_to(e.window, "global-shortcut", json::to_compact(payload));
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  // Borrowed: the shell must outlive this object, because the filter emits through it.
  GtkShell& shell_;
  GdkWindow* root_ = nullptr;
  std::vector<Entry> entries_;
  // Raised only after a successful grab, so the first shortcut gets id 1, a failed one uses up no
  // id, and removing a shortcut does not free its id.
  std::uint32_t next_id_ = 0;
};

std::vector<std::string> shortcut_list(const dispatch::Args& args) {
  return args.read("shortcuts", json::read<std::vector<std::string>>);
}

}  // namespace

void add_notification_plugin(dispatch::CommandTable& table, GtkShell& shell, const std::string& app_name) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
  const std::string n = "plugin:notification|";
  // Desktop notifications need no permission on this platform.
  add_shell_plugin(table, shell, n + "is_permission_granted", "",
                   [](GtkShell&, const PluginInvocation&) -> PluginResult { return json::Value(true); });
  add_shell_plugin(table, shell, n + "request_permission", "",
                   [](GtkShell&, const PluginInvocation&) -> PluginResult { return json::Value("granted"); });
  add_shell_plugin(table, shell, n + "permission_state", "",
                   [](GtkShell&, const PluginInvocation&) -> PluginResult { return json::Value("granted"); });
  add_shell_plugin(table, shell, n + "check_permissions", "", [](GtkShell&, const PluginInvocation&) -> PluginResult {
    return json::obj({{"display", "granted"}});
  });
  // The notification server is asked on the blocking pool, so a slow server never holds the
  // windows; the call answers when the server has taken the notification.
  table.add_async(n + "notify", "options", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    // Read before the pool is involved, so the options are checked first and then moved into the
    // closure, which needs nothing from the call while it runs.
    NotifyOptions options = read_notify_options(call.args);
    auto show = rt::blocking([options = std::move(options)] { return show_notification(options); });
    auto shown = co_await show;
    if (!shown) co_return std::unexpected(core::CommandError::plain(std::move(shown.error())));
    co_return json::Value(nullptr);
  });
}

void add_global_shortcut_plugin(dispatch::CommandTable& table, GtkShell& shell) {
  // The command closures below share ownership, so the grabs and the filter last as long as any of
  // those closures.
  auto grabs = std::make_shared<ShortcutGrabs>(shell);
  const std::string g = "plugin:global-shortcut|";
  // Presses and releases reach the registering window as the event "global-shortcut"
  // {shortcut, id, state: "Pressed" | "Released"}.
  add_shell_plugin(table, shell, g + "register", "shortcuts",
                   [grabs](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     auto shortcuts = shortcut_list(call.args);
                     // Holds only what this call registered, so a failure undoes exactly that and
                     // earlier registrations stay. ["Ctrl+K", "Ctrl+K"] fails at its second item
                     // as already registered, and the first is released again.
                     std::vector<std::string> added;
                     for (const auto& s : shortcuts) {
                       auto r = grabs->add(s, std::string(call.window));
                       if (!r) {
                         for (const auto& a : added) (void)grabs->remove(a);
                         return std::unexpected(r.error());
                       }
                       added.push_back(s);
                     }
                     return json::Value(nullptr);
                   });
  add_shell_plugin(table, shell, g + "unregister", "shortcuts",
                   [grabs](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     for (const auto& s : shortcut_list(call.args)) {
                       // An unreadable text ends the loop with its error, and the shortcuts before
                       // it stay removed.
                       if (auto r = grabs->remove(s); !r) return std::unexpected(r.error());
                     }
                     return json::Value(nullptr);
                   });
  add_shell_plugin(table, shell, g + "unregister_all", "", [grabs](GtkShell&, const PluginInvocation&) -> PluginResult {
    grabs->unregister_all();
    return json::Value(nullptr);
  });
  add_shell_plugin(table, shell, g + "is_registered", "shortcut",
                   [grabs](GtkShell&, const PluginInvocation& call) -> PluginResult {
                     auto r = grabs->contains(call.args.string("shortcut"));
                     if (!r) return std::unexpected(r.error());
                     return json::Value(*r);
                   });
}

}  // namespace veltrom::shell_gtk
