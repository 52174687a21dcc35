#include "shell_gtk/desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/backend.hpp"
#include "app/context_thread.hpp"
#include "app/setup.hpp"
#include "assets/serve.hpp"
#include "core/app_data.hpp"
#include "core/exit_signals.hpp"
#include "core/fault.hpp"
#include "core/identity.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/startup_trace.hpp"
#include "json/parse.hpp"
#include "platform/autostart.hpp"
#include "platform/process_list.hpp"
#include "shell_gtk/desktop_plugins.hpp"
#include "shell_gtk/icon.hpp"
#include "shell_gtk/shell_internal.hpp"

namespace veltrom::shell_gtk {

namespace {

// Where the web views keep their storage and cache.
std::string web_data_dir(const char* base) { return std::string(base) + "/tr.veltrom.desktop.kesto/webview"; }

// The first of the exit signals (also one that came during start-up) asks the application to
// exit as the tray's quit item does.
void watch_exit_signals(GtkShell& shell) {
  const int fd = core::exit_request_fd();
  if (fd < 0) return;
  g_unix_fd_add(
      fd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char drained[16];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        static_cast<GtkShell*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The program's registration on the session bus under the application's id, kept for the run.
struct Instance {
  GApplication* application = nullptr;
  std::string refusal;  // why the bus refused the registration; the program then runs on its own
};

// The action a later launch asks the running program for, with what its launcher gave it to
// end the launch's startup notification and to let the window take the focus: the startup id
// (X11) or the activation token (Wayland), or "".
constexpr char kShowAction[] = "show-window";

std::string launch_startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* id = g_getenv(name);
    if (id != nullptr && *id != '\0' && g_utf8_validate(id, -1, nullptr)) return id;
  }
  return {};
}

// Brings the main window to the person as the tray's "show" item does (app::show_main_window:
// moved to the workspace they are on, shown, unminimized and focused). The launch's startup id is
// given to the window once it is on that workspace and shown, before it is focused: GTK then ends
// the launch's startup notification and takes the launch's time for the focus.
void bring_forward(GtkShell& shell, const std::string& startup_id) {
  if (!startup_id.empty()) {
    if (auto main = shell.main_window(); main != nullptr) {
      (void)main->move_to_current_workspace();
      (void)main->show();
      if (ViewEntry* entry = find_view(shell, "main"); entry != nullptr) {
        gtk_window_set_startup_id(GTK_WINDOW(entry->window), startup_id.c_str());
      }
    }
  }
  app::show_main_window(shell);
}

// What a launch waits on while it registers: the session bus itself, or the program that holds
// the application's id on it. Read by the thread that tells the person why the launch waits.
enum class Awaited { kBus, kHolder };

// How a launch's registration on the session bus went.
struct Registration {
  enum class Kind {
    kPrimary,   // this launch holds the id (or runs without a session bus)
    kHanded,    // a running program holds it and has been given the launch
    kRefused,   // the bus refused the registration, or the running program did not answer
    kTimedOut,  // the launch's deadline came while the bus or the running program had not answered
  };
  Kind kind = Kind::kPrimary;
  GApplication* application = nullptr;  // kPrimary only
  std::string error;                    // kRefused only
  bool unanswered = false;              // kRefused: the id's holder did not answer in time
};

// Whether a registration failed because the program that holds the id did not answer (stopped,
// busy, or ending as it was asked), rather than because of the bus itself.
bool holder_did_not_answer(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      return true;
    default:
      return false;
  }
}

// Notes in `awaited` whether a program holds `app_id` on the session bus: the bus answering the
// question tells it apart from a bus that does not answer. False when `cancellable` was cancelled
// meanwhile. Without a session bus there is nothing to wait on; the registration finds that too.
// `bus` keeps the connection for the registration, which takes the same one.
bool note_the_awaited(const std::string& app_id, GCancellable* cancellable, std::atomic<Awaited>& awaited,
                      GDBusConnection*& bus) {
  awaited = Awaited::kBus;
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (bus != nullptr) {
    GVariant* owned =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, &error);
    // The bus has answered: what the launch then waits on is the program on it, the one that
    // holds the id or the one that holds the folder.
    if (owned != nullptr) {
      awaited = Awaited::kHolder;
      g_variant_unref(owned);
    }
  }
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  return !cancelled;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Registers the program under `app_id`. When a running program holds the id already, it is asked
// to bring its main window forward (not by an autostart launch, a login while it runs), and this
// launch is to end. The running program takes such a request (and GApplication's own activation,
// as `gapplication launch` sends it) while its main loop runs, through `shell`. Every call on the
// bus ends when `cancellable` is cancelled (the launch's deadline); `awaited` tells meanwhile
// whether the bus or the running program is being waited on.
Registration register_instance(const std::string& app_id, bool autostart, std::shared_ptr<GtkShell>& shell,
                               GCancellable* cancellable, std::atomic<Awaited>& awaited) {
  GDBusConnection* connection = nullptr;
  const bool answered = note_the_awaited(app_id, cancellable, awaited, connection);
  const std::unique_ptr<GDBusConnection, ObjectUnref> bus_kept(connection);
  if (!answered) return {Registration::Kind::kTimedOut};
  GApplication* application = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GSimpleAction* show = g_simple_action_new(kShowAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* startup_id, gpointer data) {
                     auto& running = *static_cast<std::shared_ptr<GtkShell>*>(data);
                     if (running) bring_forward(*running, g_variant_get_string(startup_id, nullptr));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show));
  g_object_unref(show);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto& running = *static_cast<std::shared_ptr<GtkShell>*>(data);
                     if (running) bring_forward(*running, {});
                   }),
                   &shell);
  GError* error = nullptr;
  // Without a session bus the registration succeeds for this program alone.
  if (!g_application_register(application, cancellable, &error)) {
    Registration refused{Registration::Kind::kRefused};
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) refused.kind = Registration::Kind::kTimedOut;
    refused.error = error != nullptr ? error->message : "unknown error";
    refused.unanswered = error != nullptr && holder_did_not_answer(error);
    g_clear_error(&error);
    g_object_unref(application);
    return refused;
  }
  if (!g_application_get_is_remote(application)) return {Registration::Kind::kPrimary, application};
  if (!autostart) {
    auto* running = G_ACTION_GROUP(application);
    if (g_action_group_has_action(running, kShowAction)) {
      g_action_group_activate_action(running, kShowAction, g_variant_new_string(launch_startup_id().c_str()));
    } else {
      g_application_activate(application);
    }
  }
  // The request is sent before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    (void)g_dbus_connection_flush_sync(bus, cancellable, nullptr);
  }
  g_object_unref(application);
  return {Registration::Kind::kHanded};
}

// Gives the application's id on the session bus up at once, so that a program started after
// this one (a restart's, or a launch as this one quits) can take it before this process is gone.
void release_instance(const Instance& instance, const std::string& app_id) {
  if (instance.application == nullptr || !instance.refusal.empty()) return;
  GDBusConnection* bus = g_application_get_dbus_connection(instance.application);
  if (bus == nullptr) return;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
}

// How long a launch waits for the running program (or the session bus) to answer before it gives
// up, and how long it waits silently before it says that it waits.
constexpr auto kLaunchWaitBound = std::chrono::seconds(60);
constexpr auto kLaunchWaitNotice = std::chrono::seconds(3);
// How long a launch that holds the id waits for a program still on the app data folder: one that
// gave the id up as it quits ends within moments.
constexpr auto kQuittingWait = std::chrono::seconds(3);

void say(const std::string& text) {
  const std::string line = "veltrom-desktop: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::string wait_bound_text() { return std::to_string(std::chrono::seconds(kLaunchWaitBound).count()) + " s"; }

// Says what `text` gives, once, on standard error when the launch still waits after
// kLaunchWaitNotice: the person who launched the program from a terminal is not left with silence.
// From then on an exit signal (Ctrl-C in that terminal) ends the waiting launch with status 1;
// before, it is kept for the program's main loop, as during any start. At `deadline`, when one is
// given, `cancellable` is cancelled: the launch's calls on the bus end there, however long each
// would block.
class WaitNotice {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitNotice(std::function<std::string()> text, std::optional<Clock::time_point> deadline = std::nullopt,
                      GCancellable* cancellable = nullptr)
      : thread_([this, text = std::move(text), deadline, cancellable] {
          const auto notice_at = Clock::now() + kLaunchWaitNotice;
          const int exit_requests = core::exit_request_fd();
          GCancellable* to_cancel = deadline ? cancellable : nullptr;
          bool noticed = false;
          std::unique_lock lock(mutex_);
          while (!done_) {
            const auto now = Clock::now();
            if (to_cancel != nullptr && now >= *deadline) g_cancellable_cancel(std::exchange(to_cancel, nullptr));
            if (!noticed && now >= notice_at) {
              noticed = true;
              say(text());
            }
            if (noticed && exit_requests >= 0) {
              lock.unlock();
              pollfd request{exit_requests, POLLIN, 0};
              const int ready = ::poll(&request, 1, 100);
              lock.lock();
              if (ready == 1 && !done_) {
                say("asked to exit while it waited; this launch ends");
                std::_Exit(1);
              }
              continue;
            }
            auto wake = noticed ? Clock::time_point::max() : notice_at;
            if (to_cancel != nullptr) wake = std::min(wake, *deadline);
            if (wake == Clock::time_point::max()) {
              done_changed_.wait(lock, [this] { return done_; });
            } else {
              done_changed_.wait_until(lock, wake, [this] { return done_; });
            }
          }
        }) {}
  ~WaitNotice() { stop(); }
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// Takes the lock on the app data folder, waiting up to `bound` while another process holds it.
// The descriptor that holds it, or the errno of the last try. Meanwhile the main context answers
// what this program has on the bus: a launch that found the id taken by it is waiting for it.
std::expected<int, int> lock_app_data_within(const std::filesystem::path& dir, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto lock = core::try_lock_app_data(dir, true);
  while (!lock && lock.error() == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    lock = core::try_lock_app_data(dir, true);
  }
  g_source_remove(tick);
  return lock;
}

// The program a restart ends, as its mark names it ("<pid>:<start time>", restart_mark()).
struct RestartedProgram {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

std::optional<RestartedProgram> parse_restart_mark(std::string_view mark) {
  const auto colon = mark.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  RestartedProgram old;
  const auto pid_text = mark.substr(0, colon);
  const auto start_text = mark.substr(colon + 1);
  const auto pid_read = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), old.pid);
  const auto start_read = std::from_chars(start_text.data(), start_text.data() + start_text.size(), old.start_time);
  if (pid_read.ec != std::errc() || pid_read.ptr != pid_text.data() + pid_text.size() || old.pid <= 0 ||
      start_read.ec != std::errc() || start_read.ptr != start_text.data() + start_text.size()) {
    return std::nullopt;
  }
  return old;
}

// Waits, however long it takes, while the program a restart ends still runs: the process with its
// id and start time (an id alone may be another process's by now). Meanwhile the main context
// answers, as in the other waits of a launch. The process is only looked at, never signalled.
void wait_for_the_end_of(const RestartedProgram& old) {
  const auto runs = [&old] { return platform::process_start_time(old.pid) == old.start_time; };
  if (!runs()) return;
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (runs()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

// What a launch comes to: the program, or an end with a status.
struct Launch {
  std::optional<Instance> instance;  // this launch is the program
  int exit_code = 0;                 // else it ends with this status
  std::string unlocked;              // why the program runs without its app data folder's lock
};

// One program per app data folder, and per session: a launch that finds the application's id
// taken on the session bus hands its launch to the running program and ends, before it opens the
// log, the settings or the session. A launch whose folder another program holds never runs
// beside it: it waits for that program's answer over the bus, up to kLaunchWaitBound, or ends
// with status 1 saying why. A folder whose lock cannot be taken for another reason than another
// holder (a folder or a link in the lock file's place, a read-only folder, a file system without
// locks) does not keep the program from running; it says so (`Launch::unlocked`).
// A restart's new instance (`restart_mark` set) first waits for the program it replaces to be
// gone, however long that takes, so that it does not hand its launch to the program that is
// ending; then it goes on as any launch.
// `profile_lock` receives the descriptor that holds the folder's lock for the program's life.
Launch launch(const std::string& app_id, const std::optional<std::filesystem::path>& data_dir, bool autostart,
              const std::optional<std::string>& restart_mark, std::shared_ptr<GtkShell>& shell, int& profile_lock) {
  if (restart_mark) {
    WaitNotice notice([] { return std::string("waiting for the Veltrom being restarted to end"); });
    if (auto old = parse_restart_mark(*restart_mark)) {
      wait_for_the_end_of(*old);
    } else if (data_dir) {
      // A restart by a program that named no process (an earlier version, before an update): the
      // folder's lock tells when it has left.
      if (auto lock = lock_app_data_within(*data_dir, kLaunchWaitBound)) profile_lock = *lock;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kLaunchWaitBound;
  const std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
  std::atomic<Awaited> awaited{Awaited::kHolder};
  WaitNotice notice(
      [&awaited] {
        return std::string(awaited == Awaited::kBus ? "the session bus" : "the running Veltrom") +
               " does not answer yet; waiting up to " + wait_bound_text() + " for it";
      },
      deadline, cancellable.get());
  if (data_dir && profile_lock < 0) {
    // The folder is only locked here when it exists: a launch handed to a running program makes
    // no folder of its own.
    if (auto lock = core::try_lock_app_data(*data_dir, false)) profile_lock = *lock;
  }
  Registration registration;
  std::string last_error;
  while (true) {
    registration = register_instance(app_id, autostart, shell, cancellable.get(), awaited);
    if (registration.kind == Registration::Kind::kHanded) return {std::nullopt, 0};
    if (registration.kind == Registration::Kind::kPrimary) break;
    if (registration.kind == Registration::Kind::kRefused) {
      last_error = registration.error;
      // The bus itself refused: the program runs on its own when no other holds its folder.
      if (!registration.unanswered) {
        if (profile_lock < 0 && data_dir) {
          auto lock = core::try_lock_app_data(*data_dir, true);
          if (lock) profile_lock = *lock;
          // A lock that cannot be taken holds no program off; it is told below.
          if (!lock && lock.error() != EWOULDBLOCK) break;
        }
        if (profile_lock >= 0 || !data_dir) break;
      }
    }
    if (registration.kind == Registration::Kind::kTimedOut || std::chrono::steady_clock::now() >= deadline) {
      if (awaited == Awaited::kBus) {
        say("the session bus did not answer in " + wait_bound_text() + "; this launch ends");
      } else {
        say("the running Veltrom did not answer in " + wait_bound_text() +
            (last_error.empty() ? "" : " (" + last_error + ")") + "; this launch ends without starting a second one");
      }
      return {std::nullopt, 1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  notice.stop();
  Launch started{Instance{registration.application, registration.error}, 0, {}};
  if (profile_lock < 0 && data_dir) {
    auto lock = lock_app_data_within(*data_dir, kQuittingWait);
    if (!lock && lock.error() == EWOULDBLOCK) {
      say("Veltrom already runs on " + data_dir->string() +
          " and cannot be reached over the session bus; this launch ends");
      return {std::nullopt, 1};
    }
    if (lock) {
      profile_lock = *lock;
    } else {
      // The program runs: the folder's lock is what keeps a second program off it, and whoever
      // started this one is told that it runs without.
      started.unlocked = core::os_error_text(lock.error());
      say("cannot lock the app data folder " + data_dir->string() + " (" + started.unlocked +
          "); Veltrom runs without the lock that keeps a second program off it");
    }
  }
  return started;
}

}  // namespace

std::string restart_mark() {
  const pid_t self = ::getpid();
  const auto start_time = platform::process_start_time(self);
  // Without its start time the mark names no process; the new instance then waits on the folder.
  return start_time ? std::to_string(self) + ":" + std::to_string(*start_time) : "1";
}

DesktopContext generated_context() {
  DesktopContext c;
  c.main_window = main_window_options();
  c.assets = assets::embedded_asset_provider();
  c.window_icon_png = std::string(window_icon_png());
  return c;
}

namespace {

bool dispatch_call(dispatch::Dispatcher& dispatcher, const IpcCall& ipc) {
  dispatch::Call call;
  call.command = ipc.command;
  call.payload = ipc.args;
  call.window = ipc.window_label;
  call.reply = [reply = ipc.reply](dispatch::Answer answer) {
    if (answer) {
      reply->resolve(std::move(*answer));
    } else {
      reply->reject(std::move(answer.error()));
    }
  };
  return dispatcher.invoke(call);
}

}  // namespace

InvokeHandler backend_invoke_handler(app::Backend& backend) {
  return [&backend](const IpcCall& ipc) { return dispatch_call(backend.dispatcher(), ipc); };
}

InvokeHandler dispatcher_invoke_handler(dispatch::Dispatcher& dispatcher) {
  return [&dispatcher](const IpcCall& ipc) { return dispatch_call(dispatcher, ipc); };
}

int run(int argc, char** argv, const RunHooks& hooks) {
  // The program's file is named now, before an update can replace it: the restart, the autostart
  // entry and the updater use this path, which then holds the new version.
  (void)platform::current_executable();
  // A signal that asks the program to exit is kept from here on, before there is anything to
  // give back; the main loop takes it up once it runs.
  core::catch_exit_signals();
  std::vector<std::string> args(argv, argv + argc);

  // The environment is changed here, before any other thread exists, and further on only while
  // the one other thread is GDBus's, which the registration below starts and which reads none.
  auto data_dir = core::app_data_dir();
  if (data_dir) ::setenv("VELTROM_KESTO_APP_DATA", data_dir->c_str(), 1);
  // A restart marks the instance it starts; the mark is this process's alone, not its children's.
  std::optional<std::string> restart_mark;
  if (const char* mark = g_getenv(kRestartedVariable)) restart_mark = mark;
  ::unsetenv(kRestartedVariable);

  const std::string app_id(core::kIdentifier);
  std::shared_ptr<GtkShell> shell;
  int profile_lock = -1;
  auto started = launch(app_id, data_dir, app::has_autostart_flag(args), restart_mark, shell, profile_lock);
  if (!started.instance) return started.exit_code;
  const Instance instance = *started.instance;

  // Logging and the panic hook, the hardware-acceleration flag and its environment variable,
  // the start-up event and the managed state.
  app::BackendOptions backend_options;
  if (hooks.backend_options) hooks.backend_options(backend_options);
  app::Backend backend(std::move(backend_options));
  // A refusal to unblock the exit signals, before main or just above, is told now that there is
  // a log.
  core::log_exit_signals_refusal();
  if (!instance.refusal.empty()) {
    VLOG_WARN(kShellLogTarget, "running without the session bus's single instance",
              core::field("error", instance.refusal));
  }
  if (!started.unlocked.empty()) {
    VLOG_WARN(kShellLogTarget, "running without the app data folder's lock", core::field("path", data_dir->string()),
              core::field("error", started.unlocked));
  }
  core::trace_startup("back end");

  // The autostart entry launches this executable with "--autostart".
  auto exe = platform::current_executable();
  platform::XdgAutostart autostart("Veltrom", exe ? *exe : std::filesystem::path(args.front()), {"--autostart"},
                                   platform::XdgAutostart::default_dir());

  // The windows' class (WM_CLASS, both its parts) and their Wayland app id are the application
  // id, which names the desktop entry: desktop shells tie the windows to their launcher and icon
  // by it. GTK takes the program name as it starts (else the executable's name) and sets the class
  // from it, capitalised; the class is set again once GTK is up, before any window exists.
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(&argc, &argv)) core::fault("error while building kesto application: cannot open the display");
  gdk_set_program_class(app_id.c_str());
  core::trace_startup("gtk");

  std::optional<DesktopContext> context;
  if (app::run_on_context_thread([&] { context = generated_context(); })) {
    static constexpr char kText[] = "the generated Kesto `Context` panicked during creation\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::_Exit(101);
  }
  core::trace_startup("context");

  std::shared_ptr<core::CoreState> core_state = backend.state().core;
  ShellOptions options;
  options.assets = context->assets;
  options.window_icon_png = context->window_icon_png;
  options.hardware_acceleration = core::HARDWARE_ACCELERATION_ACTIVE.load();
  options.data_dir = web_data_dir(g_get_user_data_dir());
  options.cache_dir = web_data_dir(g_get_user_cache_dir());
  options.invoke = backend_invoke_handler(backend);
  options.on_window_event = [](platform::Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = app::on_close_requested(window);
  };
  options.on_run_event = [core_state, &shell](const RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested) {
      app::on_exit_requested(*core_state);
    } else if (shell) {
      app::on_exit(*core_state, *shell);
    }
  };

  shell = std::make_shared<GtkShell>(std::move(options));
  watch_exit_signals(*shell);
  DesktopPluginDeps plugin_deps;
  plugin_deps.autostart = &autostart;
  plugin_deps.argv = args;
  register_desktop_plugins(backend.commands(), *shell, std::move(plugin_deps));
  backend.start(shell, shell.get());
  core::trace_startup("plugins");
  if (auto made = shell->create_window(context->main_window); !made) {
    core::fault("error while building kesto application: " + made.error());
  }
  core::trace_startup("window");

  app::SetupInputs inputs;
  inputs.app_data_dir = data_dir;
  inputs.start_background_tasks = [&backend] { backend.setup(); };
  inputs.tray_icon_png = shell->options().window_icon_png;
  inputs.autostart = &autostart;
  inputs.args = std::move(args);
  int code = shell->run([&] {
    core::trace_startup("setup");
    auto done = app::app_setup(*shell, inputs);
    core::trace_startup("setup complete");
    if (done && hooks.after_setup) hooks.after_setup(shell->options().invoke);
    return done;
  });

  if (hooks.before_release) hooks.before_release();
  // The id goes before the process does; the kernel drops the app data folder's lock as the
  // process ends. Tasks and threads end with the process.
  release_instance(instance, app_id);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace veltrom::shell_gtk
