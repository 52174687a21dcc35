#pragma once

// What the files of the webrtcbin peer connection share in their dealings with GLib and
// GStreamer: state held by signal handlers and pad probes across threads, and the elements of a
// bin.

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/thread_handover.hpp"

namespace veltrom::platform::gst {

// The message of `error`, or `fallback` when there is none.
inline std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

// Telling the thread sanitizer of what passes between threads through GLib and GStreamer.
using ::veltrom::platform::hand_over;
using ::veltrom::platform::take_over;

// GLib holds one strong reference to the shared state of a connection or channel per connected
// handler, released when the handler is gone (never while it runs).
template <class T>
gulong connect_shared(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& shared) {
  return g_signal_connect_data(
      instance, signal, callback, new std::shared_ptr<T>(shared),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); }, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> shared_from(gpointer data) {
  return *static_cast<std::shared_ptr<T>*>(data);
}

// Shared state as a pad probe or a signal handler holds it: read on the streaming threads, freed
// with the pad or the handler. GStreamer and GLib pass it between threads where the sanitizer
// cannot see.
template <class T>
gpointer hold(const std::shared_ptr<T>& shared) {
  auto* held = new std::shared_ptr<T>(shared);
  hand_over(held);
  return held;
}

template <class T>
std::shared_ptr<T> held(gpointer data) {
  take_over(data);
  std::shared_ptr<T> shared = *static_cast<const std::shared_ptr<T>*>(data);
  hand_over(data);
  return shared;
}

template <class T>
void release(gpointer data) {
  take_over(data);
  delete static_cast<std::shared_ptr<T>*>(data);
}

// A reference of our own to a GLib object, given back when it goes.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ObjectRef = std::unique_ptr<GObject, ObjectUnref>;

// The object that the property `name` of `object` holds, if it has that property.
inline ObjectRef object_property(gpointer object, const char* name) {
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (property == nullptr || !g_type_is_a(property->value_type, G_TYPE_OBJECT)) return nullptr;
  GObject* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return ObjectRef(value);
}

// A reference of our own to a GStreamer element, given back when it goes.
struct ElementUnref {
  void operator()(GstElement* element) const { gst_object_unref(element); }
};
using ElementRef = std::unique_ptr<GstElement, ElementUnref>;

// The elements of `bin` (at any depth when `recurse`) that `keep` takes. A bin that changes while
// it is read is read again from its start: `keep` may see an element more than once.
template <typename Keep>
std::vector<ElementRef> elements_where(GstElement* bin, bool recurse, Keep keep) {
  std::vector<ElementRef> kept;
  GstIterator* it = recurse ? gst_bin_iterate_recurse(GST_BIN(bin)) : gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult next = gst_iterator_next(it, &item);
    if (next == GST_ITERATOR_RESYNC) {
      kept.clear();
      gst_iterator_resync(it);
      continue;
    }
    if (next != GST_ITERATOR_OK) break;
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (keep(element)) kept.emplace_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return kept;
}

// Whether `element` was made by the factory of that name.
inline bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factory_name) == 0;
}

}  // namespace veltrom::platform::gst
