// The tray icon on the session bus: a StatusNotifierItem with its menu (com.canonical.dbusmenu),
// both exported over the shell's own connection, which is connected before the item is made.
// The item watches the tray host's name on that same connection and registers with the host
// each time the name appears, so that the order in which the bus answers cannot leave the icon
// unregistered. Where no host owns the name, an icon in the X system tray stands in for it.

#include <gtk/gtk.h>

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
constexpr char kItemPathPrefix[] = "/org/ayatana/NotificationItem/";
// The menu's entries are made with the tray and never change: its layout has one revision.
constexpr guint32 kMenuRevision = 1;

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

GVariant* menu_properties(const TrayEntry& t, gint32 id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    const auto& item = t.tray_def.items[static_cast<std::size_t>(id - 1)];
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

GVariant* menu_layout(const TrayEntry& t, gint32 id, gint32 depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; i <= t.tray_def.items.size(); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(t, static_cast<gint32>(i), depth - 1));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, menu_properties(t, id), &children);
}

// A click on an entry of the menu (or the item's secondary activation) goes to the tray's
// handler once the caller has its answer: the handler may remove the tray.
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
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (!valid_menu_id(*t, parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu entry");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, menu_layout(*t, parent, depth)));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (valid_menu_id(*t, id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(*t, id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (valid_menu_id(*t, id)) {
      GVariant* props = menu_properties(*t, id);
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "no such menu entry or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
    choose(*t, std::string_view(event) == "clicked" ? menu_item_id(*t, id) : std::string(), invocation, nullptr);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::string clicked;
    gint32 id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!valid_menu_id(*t, id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (std::string_view(event) == "clicked" && clicked.empty()) {
        clicked = menu_item_id(*t, id);
      }
    }
    g_variant_iter_free(events);
    choose(*t, clicked, invocation, g_variant_new("(ai)", &errors));
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  const std::string_view n(name);
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

void on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  TrayEntry* t = linked(data);
  const std::string_view m(method);
  if (t != nullptr && (m == "SecondaryActivate" || m == "XAyatanaSecondaryActivate")) {
    choose(*t, t->tray_def.click_item, invocation, nullptr);
    return;
  }
  // A click that the host reports as the item's activation, its context menu or a scroll:
  // the host shows the menu itself.
  g_dbus_method_invocation_return_value(invocation, nullptr);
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

void update_stand_in(TrayEntry& t) {
  const std::string file = t.icon_name.empty() ? std::string() : t.icon_theme_path + "/" + t.icon_name + ".png";
  const bool wanted = t.host_known && !t.host_present && t.active && !file.empty();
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
    g_signal_connect(t.stand_in, "activate",
                     G_CALLBACK(+[](GtkStatusIcon*, gpointer data) { popup_menu(*static_cast<TrayEntry*>(data)); }),
                     &t);
    g_signal_connect(t.stand_in, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       popup_menu(*static_cast<TrayEntry*>(data));
                     }),
                     &t);
    g_signal_connect(t.stand_in, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                       auto& tray = *static_cast<TrayEntry*>(data);
                       if (event->button != 2 || !tray.tray_def.on_menu_event || tray.tray_def.click_item.empty()) {
                         return FALSE;
                       }
                       auto handler = tray.tray_def.on_menu_event;
                       handler(std::string(tray.tray_def.click_item));
                       return TRUE;
                     }),
                     &t);
  } else {
    gtk_status_icon_set_from_file(t.stand_in, file.c_str());
  }
  gtk_status_icon_set_title(t.stand_in, t.tray_def.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(t.stand_in, t.tray_def.tooltip.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

// ---------------------------------------------------------------------------------------------
// The tray host

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) g_variant_unref(answer);
  TrayEntry* t = linked(data);
  free_link_ref(data);
  if (error == nullptr) return;
  if (t != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    VLOG_WARN(kShellLogTarget, "the tray host refused the tray icon", core::field("id", t->tray_def.id),
              core::field("error", std::string(error->message)));
  }
  g_error_free(error);
}

void on_host_appeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) return;
  t->host_known = true;
  t->host_present = true;
  update_stand_in(*t);
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", t->path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, t->cancel,
                         on_registered, new_link_ref(t->link));
}

void on_host_vanished(GDBusConnection*, const char*, gpointer data) {
  TrayEntry* t = linked(data);
  if (t == nullptr) return;
  t->host_known = true;
  t->host_present = false;
  if (t->on_no_host) t->on_no_host();
  update_stand_in(*t);
}

}  // namespace

std::expected<void, std::string> export_tray_item(TrayEntry& t, GDBusConnection* bus) {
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

void set_tray_item_title(TrayEntry& t, const std::string& title) {
  t.tray_def.tooltip = title;
  emit_item_signal(t, "NewTitle", nullptr);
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
