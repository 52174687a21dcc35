#pragma once

// A notification-area host on the session bus, as a desktop panel runs one: it owns the
// StatusNotifierWatcher name, learns the items that register, reads their properties and menus
// and clicks menu items over D-Bus. Turn the default main loop for it to work.

#include <gio/gio.h>

#include <cstdio>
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

  TrayHost() {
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
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&TrayHost::on_method, &TrayHost::on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  ~TrayHost() {
    g_cancellable_cancel(cancel_);
    answer_held();
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
    g_object_unref(cancel_);
  }

  const std::vector<Item>& items() const { return items_; }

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

  // A click on the icon that the panel reports as the secondary activation.
  bool secondary_activate(const Item& item) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_, item.bus_name.c_str(), item.path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate",
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Item item;
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      self->items_.push_back(item);
      self->read_id_at_registration(item);
      if (self->hold_) {
        self->held_.push_back(invocation);
        return;
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void read_id_at_registration(const Item& item) {
    const std::size_t index = ids_at_registration_.size();
    ids_at_registration_.emplace_back("<no answer yet>");
    struct Read {
      TrayHost* host;
      std::size_t index;
    };
    g_dbus_connection_call(
        bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Read> read(static_cast<Read*>(data));
          GError* error = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the host is gone
          }
          std::string& id = read->host->ids_at_registration_[read->index];
          if (r == nullptr) {
            id = std::string("<error: ") + error->message + ">";
            g_error_free(error);
            return;
          }
          GVariant* v = nullptr;
          g_variant_get(r, "(v)", &v);
          id = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "<other>";
          g_variant_unref(v);
          g_variant_unref(r);
        },
        new Read{this, index});
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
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
  std::vector<std::string> ids_at_registration_;
  GCancellable* cancel_ = g_cancellable_new();
  bool hold_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace veltrom::test
