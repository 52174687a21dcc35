// The tray icon on the session bus: a StatusNotifierItem with its menu (com.canonical.dbusmenu),
// both exported over the shell's own connection, which is connected before the item is made.
// The item watches the tray host's name on that same connection and registers with the host
// each time the name appears, so that the order in which the bus answers cannot leave the icon
// unregistered; a host that refuses the item (one that owns the name before its object answers)
// is asked again while it owns the name. Where no host owns the name, until the host has taken
// the item, and while the watcher that took it has no host that shows it (a session without a
// panel), an icon in the X system tray stands in for it.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "shell_gtk/shell_internal.hpp"

namespace veltrom::shell_gtk {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kItemPathPrefix[] = "/tr/veltrom/StatusNotifierItem/";
constexpr char kNoSuchEntry[] = "org.freedesktop.DBus.Error.InvalidArgs";
// A host that refuses the item is asked again after this, doubled at each refusal up to the cap.
constexpr guint kFirstRetryMs = 250;
constexpr guint kLastRetryMs = 8000;

constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconAccessibleDesc' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<property name='XAyatanaLabel' type='s' access='read'/>"
    "<property name='XAyatanaLabelGuide' type='s' access='read'/>"
    "<property name='XAyatanaOrderingIndex' type='u' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='XAyatanaSecondaryActivate'><arg type='u' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewIcon'/>"
    "<signal name='NewTitle'/>"
    "<signal name='NewToolTip'/>"
    "<signal name='NewIconThemePath'><arg type='s'/></signal>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "<signal name='XAyatanaNewLabel'><arg type='s'/><arg type='s'/></signal>"
    "</interface></node>";

constexpr char kMenuXml[] =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "</interface></node>";

GDBusInterfaceInfo* interface_info(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // Kept for the whole run.
  return node->interfaces[0];
}

GDBusInterfaceInfo* item_interface() {
  static GDBusInterfaceInfo* const info = interface_info(kItemXml);
  return info;
}

GDBusInterfaceInfo* menu_interface() {
  static GDBusInterfaceInfo* const info = interface_info(kMenuXml);
  return info;
}

// What the bus's callbacks are given: the tray, until it is released.
using LinkRef = std::shared_ptr<TrayLink>;

gpointer new_link_ref(const LinkRef& link) { return new LinkRef(link); }
void free_link_ref(gpointer data) { delete static_cast<LinkRef*>(data); }
TrayEntry* linked(gpointer data) { return (*static_cast<LinkRef*>(data))->entry; }

std::string object_path_part(std::string_view id) {
  std::string out;
  for (char c : id) out += g_ascii_isalnum(c) ? c : '_';
  return out.empty() ? std::string("_") : out;
}

void emit_item_signal(TrayEntry& t, const char* name, GVariant* params) {
  if (t.bus == nullptr || t.item_registration == 0) {
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(t.bus, nullptr, t.path.c_str(), kItemInterface, name, params, nullptr);
}

// The menu's entries are the tray's items, numbered from 1 in their order; 0 is the menu itself.
bool valid_menu_id(const TrayEntry& t, gint32 id) {
  return id >= 0 && static_cast<std::size_t>(id) <= t.tray_def.items.size();
}

// The menu's labels mark an access key with an underscore; a plain one is written twice.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The entry's properties; `names` (an empty list: all) says which.
GVariant* menu_properties(const TrayEntry& t, gint32 id, const char* const* names) {
  auto wanted = [names](const char* name) {
    return names == nullptr || *names == nullptr || g_strv_contains(names, name);
  };
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const auto& item = t.tray_def.items[static_cast<std::size_t>(id - 1)];
    add("label", g_variant_new_string(menu_label(item.text).c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

GVariant* menu_layout(const TrayEntry& t, gint32 id, gint32 depth, const char* const* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; i <= t.tray_def.items.size(); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(t, static_cast<gint32>(i), depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, menu_properties(t, id, names), &children);
}

void no_such_entry(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_dbus_error(invocation, kNoSuchEntry,
                                             ("no menu entry with id " + std::to_string(id)).c_str());
}

// A group call none of whose ids names an entry fails as a whole.
void no_entry_in_group(GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_dbus_error(invocation, kNoSuchEntry, "none of the ids names a menu entry");
}

// A click on an entry of the menu (or on the icon) goes to the tray's handler once the caller
// has its answer: the handler may remove the tray.
void choose(TrayEntry& t, const std::string& item_id, GDBusMethodInvocation* invocation, GVariant* answer) {
  auto handler = t.tray_def.on_menu_event;
  g_dbus_method_invocation_return_value(invocation, answer);
  if (handler && !item_id.empty()) handler(item_id);
}

std::string menu_item_id(const TrayEntry& t, gint32 id) {
  return id > 0 && valid_menu_id(t, id) ? t.tray_def.items[static_cast<std::size_t>(id - 1)].id : std::string();
}

void on_menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer data) {
  TrayEntry* t = linked(data);
  const std::string_view m(method);
  if (t == nullptr) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                               "the tray icon is gone");
    return;
  }
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    const char** names = nullptr;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
    if (valid_menu_id(*t, parent)) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", t->menu_revision, menu_layout(*t, parent, depth, names)));
    } else {
      no_such_entry(invocation, parent);
    }
    g_free(names);
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    const char** names = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    if (g_variant_iter_n_children(ids) == 0) {
      // No ids: every entry.
      for (std::size_t i = 1; i <= t->tray_def.items.size(); ++i) {
        const auto id = static_cast<gint32>(i);
        g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(*t, id, names));
      }
    }
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (valid_menu_id(*t, id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(*t, id, names));
    }
    g_variant_iter_free(ids);
    g_free(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!valid_menu_id(*t, id)) {
      no_such_entry(invocation, id);
      return;
    }
    GVariant* props = menu_properties(*t, id, nullptr);
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, kNoSuchEntry,
                                                 ("the menu entry has no property " + std::string(name)).c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
    if (!valid_menu_id(*t, id)) {
      no_such_entry(invocation, id);
      return;
    }
    choose(*t, std::string_view(event) == "clicked" ? menu_item_id(*t, id) : std::string(), invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    bool any_known = false;
    std::string clicked;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!valid_menu_id(*t, id)) {
        g_variant_builder_add(&errors, "i", id);
        continue;
      }
      any_known = true;
      if (std::string_view(event) == "clicked" && clicked.empty()) clicked = menu_item_id(*t, id);
    }
    g_variant_iter_free(events);
    if (!any_known) {
      g_variant_builder_clear(&errors);
      no_entry_in_group(invocation);
      return;
    }
    choose(*t, clicked, invocation, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!valid_menu_id(*t, id)) {
      no_such_entry(invocation, id);
      return;
    }
    // The entries never change: nothing to update before the menu shows.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    bool any_known = false;
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (valid_menu_id(*t, id)) {
        any_known = true;
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(ids);
    if (!any_known) {
      g_variant_builder_clear(&errors);
      no_entry_in_group(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  const std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  // The direction the toolkit writes in for the user's language.
  if (n == "TextDirection") {
    return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl" : "ltr");
  }
  if (n == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

void popup_menu_at(TrayEntry& t, gint x, gint y);

// A host reports a left click on the icon as the item's activation and, where it shows no menu of
// its own, a right click as a call for the item's menu. A middle click (the secondary activation)
// and a scroll do nothing.
void on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer data) {
  TrayEntry* t = linked(data);
  const std::string_view m(method);
  if (t != nullptr && m == "Activate") {
    choose(*t, t->tray_def.click_item, invocation, nullptr);
    return;
  }
  if (t != nullptr && m == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    popup_menu_at(*t, x, y);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* tooltip_value(const TrayEntry& t) {
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                       t.tray_def.tooltip.c_str(), "");
}

GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                        gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) {
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
    return nullptr;
  }
  const std::string_view n(name);
  if (n == "Id") return g_variant_new_string(t->tray_def.id.c_str());
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Status") return g_variant_new_string(t->active ? "Active" : "Passive");
  if (n == "Title") return g_variant_new_string(t->tray_def.tooltip.c_str());
  if (n == "ToolTip") return tooltip_value(*t);
  // A left click is the item's own (it shows the main window); the menu is for the right one.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string(t->icon_name.c_str());
  if (n == "IconAccessibleDesc") return g_variant_new_string(t->tray_def.tooltip.c_str());
  if (n == "IconThemePath") return g_variant_new_string(t->icon_theme_path.c_str());
  if (n == "Menu") return g_variant_new_object_path((t->path + "/Menu").c_str());
  if (n == "XAyatanaLabel") return g_variant_new_string(t->label.c_str());
  if (n == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
  return g_variant_new_string("");  // AttentionIconName, XAyatanaLabelGuide
}

// ---------------------------------------------------------------------------------------------
// The icon in the X system tray, where no tray host owns the name

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_menu(TrayEntry& t) {
  if (t.menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(t.menu), nullptr);
}

// A left button released over the icon shows what a click on the icon chooses; a press alone, or
// a release away from the icon, does nothing.
gboolean on_stand_in_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& t = *static_cast<TrayEntry*>(data);
  if (event->button != GDK_BUTTON_PRIMARY || event->window == nullptr) return FALSE;
  const bool over = event->x >= 0 && event->y >= 0 && event->x < gdk_window_get_width(event->window) &&
                    event->y < gdk_window_get_height(event->window);
  if (!over || !t.tray_def.on_menu_event || t.tray_def.click_item.empty()) return FALSE;
  auto handler = t.tray_def.on_menu_event;
  handler(std::string(t.tray_def.click_item));
  return TRUE;
}

void update_stand_in(TrayEntry& t) {
  const std::string file = t.icon_name.empty() ? std::string() : t.icon_theme_path + "/" + t.icon_name + ".png";
  // Until the watcher has taken the item and says that a host shows it: where no watcher runs,
  // once it refused the item, while it has no host, and while one that appeared has yet to answer
  // when the stand-in already shows.
  const bool shown = t.registered && t.host_shown == TrayEntry::HostShown::kYes;
  const bool unshown =
      t.host_known && !shown &&
      (!t.host_present || t.refusals > 0 || t.host_shown == TrayEntry::HostShown::kNo || t.stand_in != nullptr);
  const bool wanted = unshown && t.active && !file.empty();
  if (!wanted) {
    if (t.stand_in != nullptr) {
      g_signal_handlers_disconnect_by_data(t.stand_in, &t);
      gtk_status_icon_set_visible(t.stand_in, FALSE);
      g_object_unref(t.stand_in);
      t.stand_in = nullptr;
    }
    return;
  }
  if (t.stand_in == nullptr) {
    t.stand_in = gtk_status_icon_new_from_file(file.c_str());
    // The right click (or the menu key) opens the menu.
    g_signal_connect(t.stand_in, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       popup_menu(*static_cast<TrayEntry*>(data));
                     }),
                     &t);
    g_signal_connect(t.stand_in, "button-release-event", G_CALLBACK(on_stand_in_release), &t);
  } else {
    gtk_status_icon_set_from_file(t.stand_in, file.c_str());
  }
  gtk_status_icon_set_title(t.stand_in, t.tray_def.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(t.stand_in, t.tray_def.tooltip.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

// The menu where a host asked for it, at a point of the screen. The host's call is no event of
// this program's, so the menu is given one of its own: a right-button release of the pointer there.
void popup_menu_at(TrayEntry& t, gint x, gint y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (t.menu == nullptr || root == nullptr || pointer == nullptr) return;
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x = trigger->button.x_root = x;
  trigger->button.y = trigger->button.y_root = y;
  gdk_event_set_device(trigger, pointer);
  const GdkRectangle at = {x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(t.menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// ---------------------------------------------------------------------------------------------
// The tray host

// What an answer of the watcher (to a registration, or to what it says of its hosts) is given:
// the tray, and the run of the watcher it was asked of.
struct Registration {
  LinkRef link;
  unsigned host_run;
};

void register_with_host(TrayEntry& t);

// What the watcher says of its hosts. With none, the person sees the icon nowhere but in the X
// system tray; that is told as when no watcher runs.
void set_host_shown(TrayEntry& t, bool shown) {
  t.host_shown = shown ? TrayEntry::HostShown::kYes : TrayEntry::HostShown::kNo;
  if (!shown && t.on_no_host) t.on_no_host();
  update_stand_in(t);
}

void on_host_shown_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Registration> asked(static_cast<Registration*>(data));
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  TrayEntry* t = asked->link->entry;
  if (t != nullptr && asked->host_run == t->host_run) {
    // A watcher that cannot say has no host as far as the item knows: the stand-in shows.
    gboolean shown = FALSE;
    if (answer != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(answer, "(v)", &value);
      shown = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    set_host_shown(*t, shown != FALSE);
  }
  if (answer != nullptr) g_variant_unref(answer);
}

void read_host_shown(TrayEntry& t) {
  g_dbus_connection_call(t.bus, t.host_owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, t.cancel, on_host_shown_read,
                         new Registration{t.link, t.host_run});
}

// A host that registers with the watcher shows the items it holds; when one goes, the watcher is
// asked whether another is left.
void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                       gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) return;
  const std::string_view name(signal);
  if (name == "StatusNotifierHostRegistered") {
    set_host_shown(*t, true);
  } else if (name == "StatusNotifierHostUnregistered" && t->registered) {
    read_host_shown(*t);
  }
}

gboolean retry_registration(gpointer data) {
  TrayEntry* t = linked(data);
  if (t != nullptr) {
    t->retry = 0;
    register_with_host(*t);
  }
  return G_SOURCE_REMOVE;
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Registration> asked(static_cast<Registration*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) g_variant_unref(answer);
  TrayEntry* t = asked->link->entry;
  // The tray is gone, or the answer is of a host that has gone since.
  if (t == nullptr || asked->host_run != t->host_run) {
    g_clear_error(&error);
    return;
  }
  if (error == nullptr) {
    t->registered = true;
    // The watcher answers now: whether a host shows what it took is asked of it.
    if (t->host_shown != TrayEntry::HostShown::kYes) read_host_shown(*t);
    update_stand_in(*t);
    return;
  }
  // Told once a host's run: it is asked again and again while it owns the name.
  if (++t->refusals == 1) {
    VLOG_WARN(kShellLogTarget, "the tray host refused the tray icon; it is asked again while it runs",
              core::field("id", t->tray_def.id), core::field("error", std::string(error->message)));
  }
  g_error_free(error);
  update_stand_in(*t);
  t->retry_delay_ms = t->retry_delay_ms == 0 ? kFirstRetryMs : std::min(t->retry_delay_ms * 2, kLastRetryMs);
  t->retry = g_timeout_add_full(G_PRIORITY_DEFAULT, t->retry_delay_ms, retry_registration, new_link_ref(t->link),
                                free_link_ref);
}

void register_with_host(TrayEntry& t) {
  g_dbus_connection_call(t.bus, t.host_owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", t.path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, t.cancel,
                         on_registered, new Registration{t.link, t.host_run});
}

// A new owner of the host's name, or none: what was asked of the last one no longer counts.
void new_host_run(TrayEntry& t, const char* owner) {
  ++t.host_run;
  t.host_known = true;
  t.host_present = owner != nullptr;
  t.host_owner = owner != nullptr ? owner : "";
  t.registered = false;
  t.host_shown = TrayEntry::HostShown::kUnasked;
  if (t.host_signals != 0) g_dbus_connection_signal_unsubscribe(t.bus, std::exchange(t.host_signals, 0U));
  t.refusals = 0;
  t.retry_delay_ms = 0;
  if (t.retry != 0) g_source_remove(std::exchange(t.retry, 0U));
}

void on_host_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) return;
  new_host_run(*t, owner);
  // Followed before the item registers, so that no host's registration falls between.
  t->host_signals = g_dbus_connection_signal_subscribe(t->bus, owner, kWatcherName, nullptr, kWatcherPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal,
                                                       new_link_ref(t->link), free_link_ref);
  update_stand_in(*t);
  register_with_host(*t);
}

void on_host_vanished(GDBusConnection*, const char*, gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) return;
  new_host_run(*t, nullptr);
  if (t->on_no_host) t->on_no_host();
  update_stand_in(*t);
}

// A host may still hold what it read of an earlier item at this path (hosts keep an item until
// its connection goes, and take no second registration of it): all of this one is told anew.
void announce_item(TrayEntry& t) {
  emit_item_signal(t, "NewStatus", g_variant_new("(s)", t.active ? "Active" : "Passive"));
  emit_item_signal(t, "NewIconThemePath", g_variant_new("(s)", t.icon_theme_path.c_str()));
  emit_item_signal(t, "NewIcon", nullptr);
  emit_item_signal(t, "NewTitle", nullptr);
  emit_item_signal(t, "NewToolTip", nullptr);
  emit_item_signal(t, "XAyatanaNewLabel", g_variant_new("(ss)", t.label.c_str(), ""));
  if (t.menu_registration != 0) {
    g_dbus_connection_emit_signal(t.bus, nullptr, (t.path + "/Menu").c_str(), kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", t.menu_revision, 0), nullptr);
  }
}

}  // namespace

std::expected<void, std::string> export_tray_item(TrayEntry& t, GDBusConnection* bus) {
  static guint32 revisions = 0;
  t.menu_revision = ++revisions;
  t.link = std::make_shared<TrayLink>(TrayLink{&t});
  t.cancel = g_cancellable_new();
  if (bus == nullptr) {
    // No session bus: no host can show the item.
    t.host_known = true;
    if (t.on_no_host) t.on_no_host();
    update_stand_in(t);
    return {};
  }
  t.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  static const GDBusInterfaceVTable item_vtable = {on_item_method, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {on_menu_method, menu_property, nullptr, {}};
  // Another tray whose id differs only in characters a path cannot hold takes a path of its own.
  const std::string base = kItemPathPrefix + object_path_part(t.tray_def.id);
  for (int n = 1; t.item_registration == 0; ++n) {
    t.path = n == 1 ? base : base + "_" + std::to_string(n);
    GError* error = nullptr;
    t.item_registration = g_dbus_connection_register_object(t.bus, t.path.c_str(), item_interface(), &item_vtable,
                                                            new_link_ref(t.link), free_link_ref, &error);
    if (t.item_registration == 0) {
      const bool taken = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      if (!taken || n >= 100) return std::unexpected("failed to create the tray icon: " + why);
    }
  }
  GError* error = nullptr;
  t.menu_registration = g_dbus_connection_register_object(t.bus, (t.path + "/Menu").c_str(), menu_interface(),
                                                          &menu_vtable, new_link_ref(t.link), free_link_ref, &error);
  if (t.menu_registration == 0) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("failed to create the tray menu: " + why);
  }
  announce_item(t);
  t.watch = g_bus_watch_name_on_connection(t.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                           on_host_vanished, new_link_ref(t.link), free_link_ref);
  return {};
}

void withdraw_tray_item(TrayEntry& t) {
  if (t.link) t.link->entry = nullptr;
  if (t.cancel != nullptr) {
    g_cancellable_cancel(t.cancel);
    g_clear_object(&t.cancel);
  }
  if (t.watch != 0) g_bus_unwatch_name(std::exchange(t.watch, 0U));
  if (t.host_signals != 0) g_dbus_connection_signal_unsubscribe(t.bus, std::exchange(t.host_signals, 0U));
  if (t.retry != 0) g_source_remove(std::exchange(t.retry, 0U));
  // The host hides the item before it goes.
  if (t.active) emit_item_signal(t, "NewStatus", g_variant_new("(s)", "Passive"));
  if (t.menu_registration != 0) g_dbus_connection_unregister_object(t.bus, std::exchange(t.menu_registration, 0U));
  if (t.item_registration != 0) g_dbus_connection_unregister_object(t.bus, std::exchange(t.item_registration, 0U));
  t.active = false;
  update_stand_in(t);
  g_clear_object(&t.bus);
}

void set_tray_item_icon(TrayEntry& t, const std::string& name, const std::string& theme_path) {
  const bool new_path = theme_path != t.icon_theme_path;
  t.icon_name = name;
  t.icon_theme_path = theme_path;
  if (new_path) emit_item_signal(t, "NewIconThemePath", g_variant_new("(s)", theme_path.c_str()));
  emit_item_signal(t, "NewIcon", nullptr);
  update_stand_in(t);
}

void set_tray_item_tooltip(TrayEntry& t, const std::string& tooltip) {
  t.tray_def.tooltip = tooltip;
  emit_item_signal(t, "NewTitle", nullptr);
  emit_item_signal(t, "NewToolTip", nullptr);
  update_stand_in(t);
}

void set_tray_item_label(TrayEntry& t, const std::string& label) {
  t.label = label;
  emit_item_signal(t, "XAyatanaNewLabel", g_variant_new("(ss)", label.c_str(), ""));
}

void set_tray_item_active(TrayEntry& t, bool active) {
  if (t.active == active) return;
  t.active = active;
  emit_item_signal(t, "NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
  update_stand_in(t);
}

}  // namespace veltrom::shell_gtk
