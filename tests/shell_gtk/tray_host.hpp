#pragma once

// A notification-area host on the session bus, as a desktop panel runs one: it owns the
// StatusNotifierWatcher name, learns the items that register, reads their properties and menus
// and clicks menu items over D-Bus. Turn the default main loop for it to work.
//
// It keeps registrations as the panels' watchers do: a second registration of the same bus name
// and path is taken without a word and changes nothing, and an item is forgotten only when its
// bus name goes. As theirs, its watcher tells whether a host shows the items
// (IsStatusNotifierHostRegistered, StatusNotifierHostRegistered and ...Unregistered); it can run
// without one, as a watcher does in a session without a panel. What it shows of an item it read
// at the registration and reads again only when the item's signals say so.

#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/deadlines.hpp"

namespace veltrom::test {

class TrayHost {
 public:
  // How long a call waits for an item's answer.
  static constexpr int kCallTimeoutMs = static_cast<int>(kHangBound.count());

  struct Item {
    std::string bus_name;
    std::string path;
  };

  struct Options {
    // The host takes the name, but its watcher object answers only once export_watcher() is
    // called: a panel that starts after the program, seen between the two moments.
    bool watcher_exported = true;
    // The number of registrations it refuses first, with an error.
    int refusals = 0;
    // Whether a host that shows the items is registered with the watcher from the start; without
    // one, until register_host().
    bool host_registered = true;
  };

  TrayHost() : TrayHost(Options{}) {}
  explicit TrayHost(Options options) : refusals_left_(options.refusals), host_registered_(options.host_registered) {
    // A connection of its own, so that it can call items of this very process.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const char kXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "<signal name='StatusNotifierHostUnregistered'/>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (options.watcher_exported) export_watcher();
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  void export_watcher() {
    static const GDBusInterfaceVTable vtable = {&TrayHost::on_method, &TrayHost::on_property, nullptr, {}};
    if (registration_ == 0) {
      registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                        this, nullptr, nullptr);
    }
  }

  ~TrayHost() {
    g_cancellable_cancel(cancel_);
    answer_held();
    g_bus_unown_name(owner_);
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
    g_object_unref(cancel_);
  }

  // A host registers with the watcher (a panel starts), or its last one goes; the watcher tells it
  // as it does.
  void register_host() { set_host_registered(true); }
  void unregister_host() { set_host_registered(false); }

  // The items it knows, in the order they registered.
  const std::vector<Item>& items() const { return items_; }

  // What the host shows of an item's property (Status, Title, ToolTip's text, IconName): read at
  // the registration and again on the item's signals; "<unread>" before the first answer.
  std::string shown(const Item& item, const std::string& name) const {
    auto it = shown_.find(key(item) + " " + name);
    return it == shown_.end() ? "<unread>" : it->second;
  }

  // The item's Id as the host read it when the item registered, as a panel reads an item at once
  // (or the error of that read), for each registration in order.
  const std::vector<std::string>& ids_read_at_registration() const { return ids_at_registration_; }

  // From now on the host answers the items' registrations only at answer_held(): a host that
  // answers late.
  void hold_registrations() { hold_ = true; }
  void answer_held() {
    hold_ = false;
    for (GDBusMethodInvocation* invocation : held_) g_dbus_method_invocation_return_value(invocation, nullptr);
    held_.clear();
  }
  std::size_t held() const { return held_.size(); }

  // A property of a registered item (org.kde.StatusNotifierItem).
  GVariant* property(const Item& item, const char* name) {
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  std::string string_property(const Item& item, const char* name) {
    GVariant* v = property(item, name);
    if (v == nullptr) return "<none>";
    std::string s =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : "<other>";
    g_variant_unref(v);
    return s;
  }

  // The labels of the item's top-level menu entries with their ids, in order.
  std::vector<std::pair<int, std::string>> menu(const Item& item) {
    std::vector<std::pair<int, std::string>> out;
    std::string menu_path = string_property(item, "Menu");
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      g_variant_lookup(props, "label", "&s", &label);
      out.emplace_back(id, label ? label : "");
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Clicks the menu entry with this label, as the panel does when the user chooses it.
  bool click(const Item& item, const std::string& label) {
    for (const auto& [id, text] : menu(item)) {
      if (text != label) continue;
      std::string menu_path = string_property(item, "Menu");
      GError* error = nullptr;
      GVariant* r =
          g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (r != nullptr) g_variant_unref(r);
      // An item whose click ends its process may leave without answering.
      if (error != nullptr && g_dbus_error_is_remote_error(error)) {
        char* name = g_dbus_error_get_remote_error(error);
        bool gone = std::string_view(name ? name : "") == "org.freedesktop.DBus.Error.NoReply";
        g_free(name);
        if (gone) {
          g_error_free(error);
          return true;
        }
      }
      if (error != nullptr) {
        std::fprintf(stderr, "tray host: clicking %s failed: %s\n", label.c_str(), error->message);
        g_error_free(error);
      }
      return r != nullptr;
    }
    std::fprintf(stderr, "tray host: no menu entry %s\n", label.c_str());
    return false;
  }

  // A click on the icon as the panel reports it: "Activate" (left), "SecondaryActivate" (middle),
  // "ContextMenu" (right, where the panel shows no menu of its own), at a point of the screen.
  bool click_icon(const Item& item, const char* method, int x = 0, int y = 0) {
    GVariant* r = g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), item.path.c_str(),
                                              "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

  // A call of the item's menu (com.canonical.dbusmenu): its answer, or the D-Bus error's name.
  std::pair<GVariant*, std::string> menu_call(const Item& item, const char* method, GVariant* params) {
    std::string menu_path = string_property(item, "Menu");
    GError* error = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", method,
                                    params, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    std::string name;
    if (error != nullptr) {
      char* remote = g_dbus_error_get_remote_error(error);
      name = remote != nullptr ? remote : error->message;
      g_free(remote);
      g_error_free(error);
    }
    return {r, name};
  }

  // A property of the item's menu object (Version, TextDirection, ...).
  GVariant* menu_object_property(const Item& item, const char* name) {
    std::string menu_path = string_property(item, "Menu");
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), menu_path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

 private:
  static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      if (self->refusals_left_ > 0) {
        --self->refusals_left_;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the host takes no item yet");
        return;
      }
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Item item;
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      // An item it knows already: taken, and nothing changes.
      for (const auto& known : self->items_) {
        if (key(known) == key(item)) {
          g_dbus_method_invocation_return_value(invocation, nullptr);
          return;
        }
      }
      self->items_.push_back(item);
      self->emit("StatusNotifierItemRegistered", g_variant_new("(s)", key(item).c_str()));
      // Answered first (unless held), then the host reads the item, as a panel's watcher tells its
      // host of the item once it took it.
      if (self->hold_) {
        self->held_.push_back(invocation);
      } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
      }
      self->follow(item);
      self->read_id_at_registration(item);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal,
                                  params, nullptr);
  }

  void set_host_registered(bool registered) {
    if (host_registered_ == registered) return;
    host_registered_ = registered;
    emit(registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr);
  }

  static std::string key(const Item& item) { return item.bus_name + item.path; }

  // Reads what it shows of the item and follows the item's signals and its bus name.
  void follow(const Item& item) {
    for (const char* name : {"Status", "Title", "ToolTip", "IconName"}) read_shown(item, name);
    struct Followed {
      TrayHost* host;
      Item item;
    };
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, item.bus_name.c_str(), "org.kde.StatusNotifierItem", nullptr, item.path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
           gpointer data) {
          auto* f = static_cast<Followed*>(data);
          const std::string_view s(signal);
          if (s == "NewStatus") {
            const char* status = nullptr;
            g_variant_get(params, "(&s)", &status);
            f->host->shown_[key(f->item) + " Status"] = status;
          } else if (s == "NewTitle") {
            f->host->read_shown(f->item, "Title");
          } else if (s == "NewToolTip") {
            f->host->read_shown(f->item, "ToolTip");
          } else if (s == "NewIcon") {
            f->host->read_shown(f->item, "IconName");
          }
        },
        new Followed{this, item}, [](gpointer data) { delete static_cast<Followed*>(data); }));
    // The item goes with its bus name, and only then.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        item.bus_name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
          auto* self = static_cast<TrayHost*>(data);
          const char *name = nullptr, *new_owner = nullptr;
          g_variant_get(params, "(&s&s&s)", &name, nullptr, &new_owner);
          if (*new_owner != '\0') return;
          std::erase_if(self->items_, [&](const Item& i) { return i.bus_name == name; });
        },
        this, nullptr));
  }

  // Reads one property of the item as text (of ToolTip, its text) and hands it to `done`, unless
  // the host has gone meanwhile.
  void read_text(const Item& item, const char* name, std::function<void(std::string)> done) {
    using Done = std::function<void(std::string)>;
    g_dbus_connection_call(
        bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the host is gone
          }
          if (r == nullptr) {
            std::string why = std::string("<error: ") + error->message + ">";
            g_error_free(error);
            (*done)(std::move(why));
            return;
          }
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          std::string text = "<other>";
          if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
            text = g_variant_get_string(v, nullptr);
          } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
            const char* title = nullptr;
            g_variant_get_child(v, 2, "&s", &title);
            text = title;
          }
          g_variant_unref(v);
          g_variant_unref(r);
          (*done)(std::move(text));
        },
        new Done(std::move(done)));
  }

  // Reads one property into what it shows.
  void read_shown(const Item& item, const char* name) {
    read_text(item, name, [this, key = key(item) + " " + name](std::string text) { shown_[key] = std::move(text); });
  }

  void read_id_at_registration(const Item& item) {
    const std::size_t index = ids_at_registration_.size();
    ids_at_registration_.emplace_back("<no answer yet>");
    read_text(item, "Id", [this, index](std::string id) { ids_at_registration_[index] = std::move(id); });
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_registered_);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::vector<Item> items_;
  std::map<std::string, std::string> shown_;
  std::vector<guint> subscriptions_;
  int refusals_left_ = 0;
  bool host_registered_ = true;
  std::vector<std::string> ids_at_registration_;
  GCancellable* cancel_ = g_cancellable_new();
  bool hold_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace veltrom::test
