#include "support/ipc_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/child_report.hpp"

namespace veltrom::test {

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to veltrom-ipc failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string IpcProcess::binary_path() { return std::string(VELTROM_BINARY_DIR) + "/src/veltrom-ipc"; }

IpcProcess::IpcProcess() : IpcProcess(Options{}) {}

IpcProcess::IpcProcess(Options options) : name_(std::move(options.name)) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string path = options.program.empty() ? binary_path() : options.program;
  if (name_.empty()) name_ = path.substr(path.rfind('/') + 1);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own, whose parent (the test) stays outside it: when the group the
    // test was started in is orphaned (its starting shell gone) while a test holds this process
    // stopped, the kernel would hang up every stopped member of that group.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  // Here too, so that the group is there whichever of the two runs first.
  ::setpgid(pid_, pid_);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  err_reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(err_mu_);
      err_text_.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(err_mu_);
    err_done_ = true;
    err_cv_.notify_all();
  });
}

IpcProcess::~IpcProcess() {
  if (!status_ && pid_ > 0) {
    close_stdin();
    // Give it a moment to end on its own, then make sure.
    for (int i = 0; i < 200 && !status_; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reap(st);
        break;
      }
      ::usleep(10000);
    }
    if (!status_) {
      killed_ = true;
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reap(st);
    }
    // An ending that the test never read is shown unless it is a clean one; a signal the test did
    // not send, or a sanitizer's report, fails the test.
    if (!WIFEXITED(*status_) || WEXITSTATUS(*status_) != 0) show_stderr();
    if (ended_abnormally()) {
      show_stderr();
      ADD_FAILURE() << name_ << " (pid " << pid_ << ") " << ending()
                    << " at its end; its standard error is shown above";
    }
  }
  if (::testing::Test::HasFailure()) show_stderr();
  if (err_reader_.joinable()) err_reader_.join();
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void IpcProcess::send(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  write_all(in_fd_, data);
}

std::optional<std::string> IpcProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

bool IpcProcess::pump(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return false;
  auto v = json::parse(*line);
  if (!v || !v->is_object()) throw std::runtime_error("veltrom-ipc wrote a line that is no JSON object: " + *line);
  if (v->find("event") != nullptr) {
    events_.push_back(std::move(*v));
    return true;
  }
  const json::Value* id = v->find("id");
  if (id == nullptr || !id->is_integer()) {
    // An answer to a line that was no request: kept under kNoId, the latest one.
    answers_.insert_or_assign(kNoId, std::move(*v));
    return true;
  }
  std::int64_t key =
      id->kind() == json::Kind::unsigned_int ? static_cast<std::int64_t>(id->as_u64()) : id->as_negative();
  if (!seen_.insert(key).second) throw std::runtime_error("second answer for one id: " + *line);
  answers_.emplace(key, std::move(*v));
  return true;
}

json::Value IpcProcess::answer(std::int64_t id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!answers_.contains(id)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) {
      throw std::runtime_error("no answer from veltrom-ipc for id " + std::to_string(id) +
                               "; stderr: " + stderr_text());
    }
  }
  return std::move(answers_.extract(id).mapped());
}

json::Value IpcProcess::call(std::int64_t id, std::string_view cmd, std::string_view args_json,
                             std::chrono::milliseconds timeout) {
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":";
  json::append_string(line, cmd);
  line += ",\"args\":";
  line += args_json;
  line += "}";
  send(line);
  return answer(id, timeout);
}

void IpcProcess::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
    input_closed_at_ = std::chrono::steady_clock::now();
  }
}

int IpcProcess::wait(std::chrono::milliseconds bound) { return wait_until(std::chrono::steady_clock::now() + bound); }

int IpcProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!status_) {
    const auto began = std::chrono::steady_clock::now();
    if (const auto ended = wait_child_until(pid_, deadline)) {
      reap(*ended);
      if (ended_abnormally()) show_stderr();
    } else {
      end_hung(input_closed_at_.value_or(began));
    }
  }
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) return 128 + WTERMSIG(*status_);
  return -1;
}

void IpcProcess::end_hung(std::chrono::steady_clock::time_point since) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  hung_ = true;
  // Its threads as they hang, before it goes; then it goes, with whatever it started (its group).
  const std::string backtraces = thread_backtraces(pid_, kBacktraceBound);
  killed_ = true;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reap(st);
  show_child_backtraces(name_, pid_, backtraces);
  show_stderr();
  ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end within " << waited.count() << " ms"
                << (input_closed_at_ ? " of the end of its input" : "")
                << "; the test ended it (SIGKILL). The backtraces of its threads and its standard error are "
                   "shown above";
}

void IpcProcess::reap(int status) {
  status_ = status;
  // The process has ended, but the reader may not have drained the pipe yet (a loaded machine
  // can run it much later). A child the process left behind could keep the pipe open, so the
  // wait for its end is bounded.
  std::unique_lock lock(err_mu_);
  err_cv_.wait_for(lock, kHangBound, [this] { return err_done_; });
}

std::string IpcProcess::ending() const {
  if (!status_) return "is still running";
  if (hung_) return "did not end in time and was ended by the test (SIGKILL)";
  return ending_in_words(*status_, killed_);
}

bool IpcProcess::ended_abnormally() { return status_ && test::ended_abnormally(*status_, killed_, stderr_text()); }

void IpcProcess::kill() {
  if (!status_) {
    killed_ = true;
    ::kill(pid_, SIGKILL);
  }
  wait();
}

std::string IpcProcess::stderr_shown() { return stderr_tail(stderr_text()); }

void IpcProcess::show_stderr() {
  if (shown_) return;
  shown_ = true;
  show_child_stderr(name_, pid_, ending(), stderr_text());
}

std::string IpcProcess::stderr_text() {
  std::lock_guard lock(err_mu_);
  return err_text_;
}

}  // namespace veltrom::test
