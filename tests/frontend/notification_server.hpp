/*
 * Exports one D-Bus object whose calls all reach a single static handler, which appends to a plain
 * list that the test reads. Construction opens a connection, registers the object and then asks
 * for the bus name. The name is granted later, from the main loop, so a test has to see owned()
 * turn true before it expects notifications to arrive. Handler and callback run in the main
 * context of the constructing thread, which is why the list has no lock. Both keep a pointer to
 * the server, so it must stay at the same address while it lives.
 */
#pragma once

// A desktop notification server on the session bus, as a desktop runs one: it owns
// org.freedesktop.Notifications and records every notification it is sent. Turn the default
// main loop for it to answer.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace veltrom::test {

class NotificationServer {
 public:
  // The texts of one Notify call; its actions, hints and timeout are not kept.
  struct Note {
    std::string app_name, summary, body, icon;
  };

  NotificationServer() {
    // GDBus checks incoming arguments against these signatures before it calls the handler, so the
    // unpacking in on_method relies on Notify being declared with exactly these types.
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the process-wide shared one, so a client in the same process
    // still talks to the server across the bus. The message bus flag makes it say hello to the
    // bus, without which it could not own a name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The interface declares no properties, so the getter and setter stay null.
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method, nullptr, nullptr, {}};
    // Registered before the name is requested: whoever finds the name owned also finds the object
    // there.
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const char*, gpointer data) { static_cast<NotificationServer*>(data)->owned_ = true; },
        nullptr, this, nullptr);
  }

  ~NotificationServer() {
    // Undone in reverse order: the name goes first so that no new caller is drawn here, then the
    // object, and the connection last because both depend on it.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  bool owned() const { return owned_; }
  const std::vector<Note>& notes() const { return notes_; }

 private:
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string m(method);
    if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 timeout;
      // The &s strings are borrowed from params and stay valid only as long as it does, so the
      // note copies them. The two @ values come with a reference of their own, which has to be
      // released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      // The order differs from the wire, where the icon comes before the summary. A call that
      // replaces an earlier note is appended like any other.
      self->notes_.push_back({app, summary, body, icon});
      g_variant_unref(actions);
      g_variant_unref(hints);
      // The id is the list's size after the append, so the first note gets 1 and the second 2; it
      // is never 0.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u)", static_cast<guint32>(self->notes_.size())));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "veltrom", "1", "1.2"));
    } else {
      // A null value sends an empty reply, which suits CloseNotification. Each branch must answer
      // its invocation, or the caller would wait until its call times out.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Note> notes_;
};

}  // namespace veltrom::test
