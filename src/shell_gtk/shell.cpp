/*
 * Runs the GTK and WebKit side of the application: it opens windows, serves their pages from the
 * asset source, takes commands from page scripts and sends events back. A command passes the token
 * and address checks in on_script_message, goes through route to the invoke callback, and is
 * answered through a PageReply. The views map, keyed by label, ties this together and is meant for
 * the main thread, so replies, events and exit requests from elsewhere are queued with post.
 * Signal handlers hold plain pointers to map entries, so an entry must outlive its signals.
 */
#include "shell_gtk/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "config/security.hpp"
#include "core/fault.hpp"
#include "core/logging.hpp"
#include "core/startup_trace.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "shell_gtk/shell_internal.hpp"
#include "text/hex.hpp"

namespace veltrom::shell_gtk {

namespace {

// The same name is used for the signal detail and for registering the handler in create_window; if
// the two differed, page messages would reach no callback.
constexpr const char* kMessageHandler = "veltrom";

// getrandom may return fewer bytes than asked for, so the loop goes on from the count already
// filled until it has all 32. A call interrupted by a signal is simply repeated.
std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::fault("system randomness unavailable");
    }
    got += static_cast<size_t>(n);
  }
  return text::hex_lower(bytes);
}

// The loop visits each byte and gathers differences in one value instead of stopping at the first
// mismatch, so its length does not tell how much of a token was right. Only a difference in size
// returns early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// substr clamps to the end of the text, so a text shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a web view's document is one of the application's own pages.
bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string origin(kAppOrigin);
  return starts_with(u, origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// This is the rejection text that the page sees when the token or the address of its document is
// wrong.
std::string refusal_text(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// The text as one JSON string.
std::string json_quoted(std::string_view text) {
  std::string out;
  veltrom::json::append_string(out, text);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies to the page

class PageReply final : public IpcReply {
 public:
  // Takes its own references to the reply and the script context, because a command may answer
  // long after the message callback has returned. The shell is held weakly, so a pending answer
  // does not keep it alive.
  PageReply(std::weak_ptr<GtkShell::Impl> impl, WebKitScriptMessageReply* reply, JSCContext* context)
      : impl_(std::move(impl)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~PageReply() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // The pointers are copied into the closure because this object is already gone when a posted
    // release runs.
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    auto impl = impl_.lock();
    // The last owner may be a worker thread, so the release is handed to the main thread while the
    // shell still exists.
    if (impl && !impl->on_main_thread()) {
      impl->post(std::move(release));
    } else {
      release();
    }
  }

  // The text goes into the envelope as it is and must already be valid JSON: 42 becomes [true,42].
  // The first element tells the page whether the call succeeded.
  void resolve(std::string json_text) override { answer("[true," + json_text + "]"); }

  // Takes plain text, unlike resolve, and quotes it here: no becomes [false,"no"].
  void reject(std::string text) override { answer("[false," + json_quoted(text) + "]"); }

 private:
  void answer(std::string envelope) {
    // The exchange is atomic, so when two threads answer at once, one wins and the later answer is
    // ignored. The same holds for a resolve followed by a reject.
    if (done_.exchange(true)) return;
    auto impl = impl_.lock();
    if (!impl) return;
    // Keep the WebKit objects alive until the answer is delivered on the main thread.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    auto deliver = [reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (impl->on_main_thread()) {
      deliver();
    } else {
      impl->post(std::move(deliver));
    }
  }

  std::weak_ptr<GtkShell::Impl> impl_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

// ---------------------------------------------------------------------------------------------
// Impl

ViewEntry* find_view(GtkShell& shell, std::string_view label) {
  // A window that has been destroyed may still have an entry until the queued cleanup runs. Such
  // an entry counts as not found.
  auto& views = shell.internals().views;
  auto it = views.find(label);
  return it == views.end() || it->second->window == nullptr ? nullptr : it->second.get();
}

// The main thread is the one that constructed the shell.
bool GtkShell::Impl::on_main_thread() const { return std::this_thread::get_id() == main_thread; }

// Queues the function for the main loop and returns at once, even when called on the main thread,
// so the caller must not expect its effect yet. It can be called from any thread, as GLib locks
// its source list.
void GtkShell::Impl::post(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function is moved to the heap. The destroy notify
  // deletes it, which also covers a source that is removed before it has run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the function run once; otherwise the loop would call it again
        // and again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Must run on the main thread. A view without a listener for this event is skipped before any
// script is built.
void GtkShell::Impl::deliver(ViewEntry& e, std::string_view event, const std::string& payload_json) {
  auto it = e.subscriptions.find(event);
  if (it == e.subscriptions.end() || it->second.empty()) return;
  // Events go to the application's own pages only.
  if (!is_app_uri(webkit_web_view_get_uri(e.view))) return;
  // The event name is quoted, but the payload is pasted in as a script expression and must be JSON
  // text. Event saved with payload {"n":1} gives deliver("saved",{"n":1}). The test in front makes
  // the script do nothing in a page that has no bridge object.
  std::string script =
      "window.__VELTROM_IPC__&&window.__VELTROM_IPC__.deliver(" + json_quoted(event) + "," + payload_json + ");";
  webkit_web_view_evaluate_javascript(e.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// Answers one request for the application's scheme. The flag for tracing is read once, so the
// start time and the report at the end always go together.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  const bool traced = core::startup_trace_enabled();
  const auto began = traced ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::string origin(kAppOrigin);
  std::optional<assets::AssetResponse> answer;
  // Unlike is_app_uri, this also accepts a query or a fragment directly after the origin, since a
  // request may carry one without a path.
  if (starts_with(uri, origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                   uri[origin.size()] == '?' || uri[origin.size()] == '#')) {
    std::string target(uri.substr(origin.size()));
    // The asset source is given a target that begins with a slash: a bare origin becomes /, and an
    // origin followed by ?x=1 becomes /?x=1.
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    if (impl->options.assets) answer = impl->options.assets->serve(target);
  }
  // Covers a foreign origin, a shell without an asset source and an asset that was not found. The
  // request must be finished in each case or the page would keep waiting.
  if (!answer) {
    answer = assets::AssetResponse{404, "text/plain", {}, "not found"};
  }
  // g_bytes_new copies the body, so the stream stays valid after answer goes out of scope. The
  // stream keeps its own reference, which is why bytes can be released right away.
  auto* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  if (traced) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    core::trace_startup("scheme request", core::field("uri", uri), core::field("status", answer->status),
                        core::field("bytes", answer->body.size()),
                        core::field("serve_us", static_cast<std::int64_t>(took.count())));
  }
}

// Checks a message from page script and turns it into a routed command. TRUE tells WebKit that the
// reply is taken care of, now or later through PageReply; FALSE leaves the message unhandled.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  auto impl = entry->impl.lock();
  if (!impl) return FALSE;

  // The message is read once: the arguments reach the command as read, and as the very text the
  // page sent.
  std::string text;
  // Starts out as an error, so a message that is not a string takes the same refusal path as text
  // that does not parse.
  std::expected<veltrom::json::Value, veltrom::json::ParseError> message = std::unexpected(veltrom::json::ParseError{});
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
    message = veltrom::json::parse(text);
  }
  const veltrom::json::Value* cmd = message && message->is_object() ? message->find("cmd") : nullptr;
  const veltrom::json::Value* token = message && message->is_object() ? message->find("token") : nullptr;
  if (cmd == nullptr || !cmd->is_string() || token == nullptr || !token->is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid IPC message");
    return TRUE;
  }
  const std::string& command = cmd->as_string();
  // Only the top frame of an app page holds the token; anything else is refused.
  if (!equal_constant_time(token->as_string(), entry->token) || !is_app_uri(webkit_web_view_get_uri(entry->view))) {
    webkit_script_message_reply_return_error_message(reply, refusal_text(command).c_str());
    return TRUE;
  }

  // Set only after the checks, so a refused message does not count as the first command.
  if (!impl->first_command_traced) {
    impl->first_command_traced = true;
    core::trace_startup("first command", core::field("command", command), core::field("window", entry->label));
  }
  IpcCall call;
  call.command = command;
  // The lookup is not const so that the arguments can be moved out. Their source text is cut
  // first, while the value still holds its positions. If they began at 20 and ended at 27, seven
  // characters would be copied.
  if (veltrom::json::Value* args = message->find("args")) {
    call.args_json = text.substr(args->source_begin(), args->source_end() - args->source_begin());
    call.args = std::move(*args);
  } else {
    // Commands without arguments see an empty object in both forms, so handlers need no special
    // case.
    call.args_json = "{}";
    call.args = veltrom::json::Value::object();
  }
  call.window_label = entry->label;
  call.reply = std::make_shared<PageReply>(impl, reply, jsc_value_get_context(value));
  // The reply is shared, so a handler may keep it and answer after this function has returned.
  impl->self->route(call);
  return TRUE;
}

// Where a web view may go. Any frame may load the application's own pages, https pages (frames of
// other sites, which the content security policy admits) and inline content (srcdoc, data: URIs);
// every other address (the file: URI of a dropped file, plain http, about:blank, other schemes)
// is refused at once. A top-level page of another origin is refused when its answer arrives,
// before it can replace the app page: external pages open in the user's browser through
// `open_external_url`.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Returning FALSE hands the decision back to WebKit, which goes on with the load. An https
    // address passes here even for the top frame, because only the response stage below can tell
    // the main page from a frame's content.
    if (is_app_uri(uri) || starts_with(uri, "https://") || starts_with(uri, "data:") ||
        std::string_view(uri) == "about:srcdoc") {
      return FALSE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Content for frames and subresources passes. Only the main resource of the top frame has to
    // come from the application's origin.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
        is_app_uri(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)))) {
      return FALSE;
    }
  } else {
    return FALSE;
  }
  // Both kinds of refusal arrive here. TRUE tells WebKit that the decision has been made, so its
  // default handling does not run.
  webkit_policy_decision_ignore(decision);
  ++entry->refused_navigations;
  return TRUE;
}

// A top-level page of another origin that failed to load leaves the app page in place, with no
// error page over it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  // A failed application page keeps WebKit's normal error handling.
  if (is_app_uri(uri)) return FALSE;
  ++static_cast<ViewEntry*>(data)->refused_navigations;
  return TRUE;
}

// Things dragged onto a window from elsewhere (files from a file manager, links, text) are
// refused; the page's own drag and drop inside its web view works as usual.
bool dragged_from_elsewhere(GtkWidget* view, GdkDragContext* context) {
  // GTK gives a null source widget for a drag that began in another application, so that case
  // differs from the view as well.
  return gtk_drag_get_source_widget(context) != view;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!dragged_from_elsewhere(view, context)) return FALSE;
  // An action of zero tells the drag source that nothing can be dropped here. Returning TRUE keeps
  // the web view from seeing the motion.
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!dragged_from_elsewhere(view, context)) return FALSE;
  // The drag still has to be finished so that the source can clean up. The two FALSE values report
  // failure and tell it not to delete its data.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// This signal has no return value to stop it with, so the emission is stopped by name. Otherwise
// the web view would handle the end of a drag whose motion was kept from it.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  if (dragged_from_elsewhere(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

// Lets the application veto a close. With prevent_close set, TRUE ends the handling and the window
// stays; otherwise GTK goes on to destroy it, which leads to on_destroy.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  auto impl = entry->impl.lock();
  if (!impl || !impl->options.on_window_event) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  auto handle = impl->self->window(entry->label);
  if (!handle) return FALSE;
  impl->options.on_window_event(*handle, event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  auto impl = entry->impl.lock();
  if (!impl) return;
  if (impl->options.on_window_event) {
    // The handle must be fetched before the window pointer is cleared below, because window()
    // returns null for an entry without one.
    if (auto handle = impl->self->window(entry->label)) {
      WindowEvent event{WindowEvent::Kind::Destroyed};
      impl->options.on_window_event(*handle, event);
    }
  }
  // From here on lookups and events skip this entry, and its destructor will not destroy the
  // widget a second time.
  entry->window = nullptr;
  std::string label = entry->label;
  uint64_t id = entry->id;
  // Drop the entry once GTK is done with the destroy signal.
  impl->post([weak = std::weak_ptr<GtkShell::Impl>(impl), label, id] {
    if (auto impl = weak.lock()) {
      auto it = impl->views.find(label);
      if (it != impl->views.end() && it->second->id == id) impl->views.erase(it);
    }
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The order must match WebKitLoadEvent, whose values run from 0 for started to 3 for finished,
  // since the event is the index.
  static constexpr const char* kNames[] = {"page load started", "page load redirected", "page load committed",
                                           "page load finished"};
  core::trace_startup(kNames[event], core::field("window", static_cast<ViewEntry*>(data)->label));
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  core::trace_startup("window mapped", core::field("window", static_cast<ViewEntry*>(data)->label));
  return FALSE;
}

// Keeps the entry's size in step with the real window. FALSE lets GTK carry on with its own
// handling.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* entry = static_cast<ViewEntry*>(data);
  entry->width = event->width;
  entry->height = event->height;
  return FALSE;
}

}  // namespace

// The handlers are disconnected first because they hold a pointer to this entry. Destroying the
// window therefore does not call on_destroy, and no Destroyed event is sent on this path.
ViewEntry::~ViewEntry() {
  if (ucm != nullptr) {
    g_signal_handlers_disconnect_by_data(ucm, this);
    g_object_unref(ucm);
  }
  if (window != nullptr) {
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
  }
}

// ---------------------------------------------------------------------------------------------
// GtkShell

WindowOptions main_window_options() {
  WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "Veltrom";
  o.width = 520;
  o.height = 360;
  o.center = true;
  o.resizable = false;
  o.decorations = false;
  o.visible = false;
  return o;
}

// Prepares what the windows share: the web context, its scheme and the icon. It must run on the
// thread that will run the main loop, as that thread is recorded here as the main one.
GtkShell::GtkShell(ShellOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->main_thread = std::this_thread::get_id();

  // Without a data directory nothing from the web views is kept on disk, and the cache directory
  // is not used either.
  WebKitWebsiteDataManager* data =
      impl_->options.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", impl_->options.data_dir.c_str(),
                                            "base-cache-directory", impl_->options.cache_dir.c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The string is built to get the terminating zero that the C function needs. The handler
  // receives a plain pointer to the shared state.
  webkit_web_context_register_uri_scheme(impl_->context, std::string(kAppScheme).c_str(), on_scheme_request,
                                         impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Marking the scheme as secure lets its pages use features that WebKit limits to secure
  // contexts, and the CORS setting lets cross-origin requests to it take part in the CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (core::startup_trace_enabled()) {
    g_signal_connect(impl_->context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { core::trace_startup("web process launch"); }),
                     nullptr);
  }
  core::trace_startup("web context");

  if (impl_->options.window_icon_png) {
    GInputStream* in = g_memory_input_stream_new_from_data(
        impl_->options.window_icon_png->data(), static_cast<gssize>(impl_->options.window_icon_png->size()), nullptr);
    GError* error = nullptr;
    impl_->icon = gdk_pixbuf_new_from_stream(in, nullptr, &error);
    g_object_unref(in);
    if (impl_->icon == nullptr) {
      // Windows and the tray icon go without an image.
      std::string text = "failed to load the default window icon from the application icon resource: ";
      text += error != nullptr ? error->message : "unknown error";
      VLOG_WARN(kShellLogTarget, text);
      if (error != nullptr) g_error_free(error);
      // Clearing the option makes later readers see that there is no icon, in line with the null
      // image.
      impl_->options.window_icon_png.reset();
    }
  }
}

GtkShell::~GtkShell() {
  // Windows and trays go first, while the icon, the bus connection and the web context they may
  // use still exist.
  impl_->views.clear();
  impl_->trays.clear();
  if (impl_->icon != nullptr) g_object_unref(impl_->icon);
  if (impl_->session_bus != nullptr) g_object_unref(impl_->session_bus);
  g_object_unref(impl_->context);
  impl_->self = nullptr;
}

const ShellOptions& GtkShell::options() const { return impl_->options; }

// Validates the label and address before anything is created, so those errors leave no trace. The
// entry is put in the map only at the end, once the window is fully set up. Must be called on the
// main thread.
std::expected<std::shared_ptr<platform::Window>, std::string> GtkShell::create_window(const WindowOptions& o) {
  if (o.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (auto it = impl_->views.find(o.label); it != impl_->views.end() && it->second->window == nullptr) {
    impl_->views.erase(it);  // destroyed; its entry was waiting to be dropped
  }
  if (impl_->views.contains(o.label)) {
    return std::unexpected("a window with label `" + o.label + "` already exists");
  }
  // An address with a scheme must belong to the application. Anything else is a path below its
  // origin: settings.html and /settings.html both end as the origin followed by /settings.html.
  std::string url = o.url.empty() ? std::string("index.html") : o.url;
  if (url.find("://") != std::string::npos) {
    if (!is_app_uri(url.c_str())) return std::unexpected("windows show the application's own pages only: " + url);
  } else {
    if (url.front() != '/') url.insert(0, "/");
    url.insert(0, kAppOrigin);
  }

  // The signals below keep this raw address. Moving the unique_ptr into the map later does not
  // move the entry itself, so the pointer stays right.
  auto entry = std::make_unique<ViewEntry>();
  entry->impl = impl_;
  entry->label = o.label;
  // Ids are not reused while labels can be, which lets the late cleanup in on_destroy tell two
  // windows with the same label apart.
  entry->id = ++impl_->next_window_id;
  entry->token = random_token();
  entry->width = static_cast<int>(std::lround(o.width));
  entry->height = static_cast<int>(std::lround(o.height));
  entry->resizable = o.resizable;
  // Zero stands for no minimum.
  entry->min_width = o.min_width ? static_cast<int>(std::lround(*o.min_width)) : 0;
  entry->min_height = o.min_height ? static_cast<int>(std::lround(*o.min_height)) : 0;
  entry->keep_above = o.always_on_top;

  entry->ucm = webkit_user_content_manager_new();
  // Added ahead of the bridge script, since user scripts with the same injection time run in the
  // order they were added.
  if (config::kFreezePrototype) {
    // Before any script of any page or frame.
    WebKitUserScript* freeze = webkit_user_script_new(std::string(config::kFreezePrototypeScript).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry->ucm, freeze);
    webkit_user_script_unref(freeze);
  }
  // The bridge script contains this window's token, so it is limited to top frames whose address
  // matches this pattern. The list ends with a null pointer.
  const char* allow[] = {"app://*/*", nullptr};
  std::string script = bridge_script(entry->token);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(entry->ucm, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(entry->ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(entry->ucm, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // With hardware acceleration off, web views render in software only (the counterpart of
  // --disable-gpu); otherwise WebKit decides.
  if (!impl_->options.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }
  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed here and not through setters.
  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", entry->ucm, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  gtk_window_set_default_size(GTK_WINDOW(window), entry->width, entry->height);
  // One minimum is enough to set the hints; the other side then stays at zero. The flag makes GTK
  // ignore the remaining fields.
  if (entry->min_width > 0 || entry->min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = entry->min_width;
    hints.min_height = entry->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Works from the entry alone, so the sizes and the resizable flag must be filled in before this.
  apply_size_request(*entry);
  gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), o.focus);
  if (impl_->icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), impl_->icon);
  // Centring wins over a position, and a position needs both coordinates. The cast drops
  // fractions, so 10.9 becomes 10, while the sizes above are rounded to 11.
  if (o.center) {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  } else if (o.x && o.y) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(*o.x), static_cast<int>(*o.y));
  }
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (o.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  // Showing a window does not show its child, so the view is made visible here even if the window
  // stays hidden.
  gtk_widget_show(GTK_WIDGET(entry->view));

  // Connected before the load starts, so that the first navigation already passes through the
  // policy check.
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
  g_signal_connect(entry->view, "load-failed", G_CALLBACK(on_load_failed), entry.get());
  g_signal_connect(entry->view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(entry->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(entry->view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), entry.get());
  if (core::startup_trace_enabled()) {
    g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
    g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), entry.get());
  }

  // The page loads even if the window is hidden, so it can be ready before it is shown.
  webkit_web_view_load_uri(entry->view, url.c_str());
  if (o.visible) gtk_widget_show(window);

  // Made before the move below, after which entry is empty.
  auto handle = window_handle(impl_, *entry);
  impl_->views.emplace(o.label, std::move(entry));
  return handle;
}

// A missing callback and a callback that returns false both mean an unknown command. The page then
// gets a rejection and does not wait for an answer that would not come.
void GtkShell::route(const IpcCall& call) {
  if (!impl_->options.invoke || !impl_->options.invoke(call)) {
    call.reply->reject("Command " + call.command + " not found");
  }
}

bool GtkShell::on_main_thread() const { return impl_->on_main_thread(); }

std::shared_ptr<platform::Window> GtkShell::main_window() { return window("main"); }

std::shared_ptr<platform::Window> GtkShell::window(std::string_view label) {
  auto it = impl_->views.find(label);
  if (it == impl_->views.end() || it->second->window == nullptr) return nullptr;
  return window_handle(impl_, *it->second);
}

// Never runs the function inline, and drops it if the shell is gone by the time its turn comes.
void GtkShell::run_on_main(std::function<void()> fn) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  std::weak_ptr<Impl> weak = impl_;
  // The event name is copied because the caller's view may no longer be valid when the queue
  // reaches this.
  impl_->post([weak, event = std::string(event), payload = std::move(payload_json)] {
    auto impl = weak.lock();
    if (!impl) return;
    for (auto& [label, entry] : impl->views) {
      if (entry->window != nullptr) impl->deliver(*entry, event, payload);
    }
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
    auto impl = weak.lock();
    if (!impl) return;
    // The label is looked up on delivery, not when the call is made. A window that closes in
    // between just misses the event.
    auto it = impl->views.find(label);
    if (it != impl->views.end() && it->second->window != nullptr) impl->deliver(*it->second, event, payload);
  });
}

// Changes the map at once without post, so it belongs on the main thread. Ids come from one
// counter for all windows, and an unknown label still gets an id, though nothing is stored for it.
int GtkShell::listen(std::string_view label, std::string event) {
  auto it = impl_->views.find(label);
  int id = ++impl_->next_listener_id;
  if (it != impl_->views.end()) it->second->subscriptions[std::move(event)].insert(id);
  return id;
}

void GtkShell::unlisten(std::string_view label, std::string_view event, int id) {
  auto it = impl_->views.find(label);
  if (it == impl_->views.end()) return;
  auto sub = it->second->subscriptions.find(event);
  if (sub == it->second->subscriptions.end()) return;
  sub->second.erase(id);
  // Removes the event with its last listener, so closed subscriptions do not pile up. Unknown
  // labels, events and ids are ignored.
  if (sub->second.empty()) it->second->subscriptions.erase(sub);
}

void GtkShell::request_exit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, code] {
    auto impl = weak.lock();
    if (!impl) return;
    // The callback is told before the code is stored, and it has no result that could stop the
    // exit.
    if (impl->options.on_run_event) impl->options.on_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
    impl->exit_code = code;
    impl->exit_requested = true;
    // The loop is null when a queued request runs outside run(); the flag set above then keeps
    // run() from starting one.
    if (impl->loop != nullptr) g_main_loop_quit(impl->loop);
  });
}

// Setup runs before the loop, so work it posts waits until the loop starts. An exit requested
// during setup is normally still queued then and ends the loop soon after it begins.
int GtkShell::run(const std::function<std::expected<void, std::string>()>& setup) {
  if (setup) {
    auto done = setup();
    if (!done) core::fault("Failed to setup app: " + done.error());
  }
  if (!impl_->exit_requested) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(impl_->loop);
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
  }
  // Sent after the loop has ended, so anything posted from this callback is not run by this loop
  // any more.
  if (impl_->options.on_run_event) impl_->options.on_run_event(RunEvent{RunEvent::Kind::Exit, impl_->exit_code});
  // The process ends without taking the shell down: the icons the page made, and their files,
  // go now.
  impl_->trays.clear();
  return impl_->exit_code;
}

}  // namespace veltrom::shell_gtk
