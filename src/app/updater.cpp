#include "app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>

#include "app/command.hpp"
#include "app/minisign.hpp"
#include "app/plugins.hpp"
#include "config/identity.hpp"
#include "config/target.hpp"
#include "config/updater.hpp"
#include "core/app_data.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/autostart.hpp"
#include "session/http/endpoint.hpp"

namespace veltrom::app {

namespace {

constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr curl_off_t kMaxPackageBytes = curl_off_t{1} << 30;

// ---- semantic versions ----------------------------------------------------------------------

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// ---- https ----------------------------------------------------------------------------------

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

struct Transfer {
  std::function<bool(const char*, std::size_t)> sink;
  std::size_t max_bytes;
  std::size_t received = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  return t->sink(data, n) ? n : 0;
}

// GET over https only (redirects too), verified against `trust_anchors`. The body goes to
// `sink`; a status other than 2xx is an error.
std::expected<void, std::string> https_get(const std::string& url, const std::string& trust_anchors,
                                           std::size_t max_bytes, std::function<bool(const char*, std::size_t)> sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!is_https(url)) return std::unexpected("not an https address: " + url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("cannot start an HTTP transfer"));
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t{std::move(sink), max_bytes};
  curl_blob blob{const_cast<char*>(trust_anchors.data()), trust_anchors.size(), CURL_BLOB_COPY};
  const std::string agent = std::string(config::kProductName) + "/" + std::string(config::kVersion);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stalls for a minute is given up; a slow one may take as long as it needs.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.too_large) return std::unexpected("more than " + std::to_string(max_bytes) + " bytes from " + url);
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)) + " (" + url + ")");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected("HTTP " + std::to_string(status) + " from " + url);
  return {};
}

// ---- the feed -------------------------------------------------------------------------------

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json::Value platforms;
};

json::Result<Release> read_release(const json::Value& v) {
  Release r;
  json::Record rec(v, "struct RemoteRelease");
  rec.object_only()
      .field("version", r.version)
      .optional_field("notes", r.notes)
      .optional_field("pub_date", r.pub_date)
      .field("platforms", r.platforms);
  return rec.finish(std::move(r));
}

struct PlatformEntry {
  std::string url;
  std::string signature;
};

json::Result<PlatformEntry> read_platform(const json::Value& v) {
  PlatformEntry p;
  json::Record rec(v, "struct ReleaseManifestPlatform");
  rec.object_only().field("url", p.url).field("signature", p.signature);
  return rec.finish(std::move(p));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string os_error(int err) { return core::os_error_text(err); }

}  // namespace

// ---- semantic versions ------------------------------------------------------------------------

std::optional<SemVer> parse_semver(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && !numeric(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release is newer than any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    int c = 0;
    if (xn && yn) {
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      c = cmp(x.compare(y), 0);
    }
    if (c) return c;
  }
  return cmp(a.pre.size(), b.pre.size());
}

// ---- settings -------------------------------------------------------------------------------

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  const json::Value config = config::plugin_configuration();
  const json::Value& entry = *config.find("updater");
  for (const auto& e : entry.find("endpoints")->as_array()) s.endpoints.push_back(e.as_string());
  s.pubkey = entry.find("pubkey")->as_string();
  s.current_version = std::string(config::kVersion);
  s.target = std::string(config::update_target());
  if (auto exe = platform::current_executable()) s.executable = *exe;
  s.trust_anchors = session::http::trust_anchors();
  std::error_code ec;
  s.temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) s.temp_root = "/tmp";
  return s;
}

// ---- the updater ----------------------------------------------------------------------------

struct Updater::Pending {
  std::mutex mu;
  std::string version;
  std::string url;
  std::string signature;
  std::filesystem::path folder;  // the download folder, once made
  bool verified = false;         // the package in it passed the signature check
  bool installed = false;

  void remove_folder() {
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    folder.clear();
    verified = false;
  }
};

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Updater::~Updater() {
  for (auto& [rid, p] : pending_) {
    std::lock_guard lock(p->mu);
    p->remove_folder();
  }
}

std::shared_ptr<Updater::Pending> Updater::find(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(rid);
  return it == pending_.end() ? nullptr : it->second;
}

std::expected<json::Value, std::string> Updater::check() {
  auto current = parse_semver(settings_.current_version);
  if (!current) return std::unexpected("the installed version is not a semantic version: " + settings_.current_version);
  if (settings_.endpoints.empty()) return std::unexpected(std::string("no update feed is configured"));

  std::string failure;
  for (const std::string& endpoint : settings_.endpoints) {
    std::string url = replace_all(endpoint, "{{current_version}}", settings_.current_version);
    url = replace_all(std::move(url), "{{target}}", config::kTargetOs);
    url = replace_all(std::move(url), "{{arch}}", config::kTargetArch);
    url = replace_all(std::move(url), "{{bundle_type}}", "bin");
    std::string body;
    auto fetched = https_get(url, settings_.trust_anchors, kMaxFeedBytes, [&](const char* d, std::size_t n) {
      body.append(d, n);
      return true;
    });
    if (!fetched) {
      failure = "the update feed cannot be read: " + fetched.error();
      continue;
    }
    auto parsed = json::parse(body);
    if (!parsed) {
      failure = "the update feed is not a release description: " + parsed.error().text();
      continue;
    }
    auto release = read_release(*parsed);
    if (!release) {
      failure = "the update feed is not a release description: " + release.error().text;
      continue;
    }
    auto offered = parse_semver(release->version);
    if (!offered) return std::unexpected("the update feed names no semantic version: " + release->version);
    if (compare_semver(*offered, *current) <= 0) return json::Value(nullptr);

    const json::Value* entry = release->platforms.is_object() ? release->platforms.find(settings_.target) : nullptr;
    if (entry == nullptr) return std::unexpected("the update feed has no package for " + settings_.target);
    auto platform = read_platform(*entry);
    if (!platform) return std::unexpected("the update feed's package for " + settings_.target + ": " + platform.error().text);

    auto pending = std::make_shared<Pending>();
    pending->version = release->version;
    pending->url = platform->url;
    pending->signature = platform->signature;
    std::uint32_t rid = 0;
    {
      std::lock_guard lock(mu_);
      rid = ++next_rid_;
      pending_.emplace(rid, pending);
    }
    auto text_or_null = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
    return json::obj({{"rid", rid},
                      {"currentVersion", settings_.current_version},
                      {"version", release->version},
                      {"date", text_or_null(release->pub_date)},
                      {"body", text_or_null(release->notes)},
                      {"rawJson", std::move(*parsed)}});
  }
  return std::unexpected(failure);
}

std::expected<void, std::string> Updater::download(std::uint32_t rid) {
  auto p = find(rid);
  if (!p) return std::unexpected("no update with rid " + std::to_string(rid));
  std::lock_guard lock(p->mu);
  if (p->installed) return std::unexpected(std::string("the update is already installed"));
  if (p->verified) return {};

  auto key_text = decode_base64(settings_.pubkey);
  if (!key_text) return std::unexpected(std::string("the configured update key is not base64"));
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected("the configured update key: " + key.error());
  auto sig_text = decode_base64(p->signature);
  if (!sig_text) return std::unexpected(std::string("the package's signature is not base64"));
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) return std::unexpected("the package's signature: " + signature.error());
  if (!is_https(p->url)) return std::unexpected("the package must be fetched over https: " + p->url);

  std::string folder = (settings_.temp_root / "veltrom-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("download failed: " + os_error(errno));
  p->folder = folder;  // mode 0700
  const std::filesystem::path file = p->folder / "package";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    p->remove_folder();
    return std::unexpected("download failed: " + os_error(err));
  }
  int write_error = 0;
  auto fetched = https_get(p->url, settings_.trust_anchors, kMaxPackageBytes, [&](const char* d, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, d, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = w < 0 ? errno : EIO;
        return false;
      }
      d += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  });
  if (fetched && ::fsync(fd) != 0) write_error = errno;
  ::close(fd);
  if (!fetched || write_error != 0) {
    p->remove_folder();
    return std::unexpected("download failed: " + (write_error != 0 ? os_error(write_error) : fetched.error()));
  }
  // Nothing unverified stays on disk.
  if (auto verified = minisign_verify_file(file, *signature, *key); !verified) {
    p->remove_folder();
    return std::unexpected("signature verification failed: " + verified.error());
  }
  p->verified = true;
  return {};
}

std::expected<void, std::string> Updater::install(std::uint32_t rid) {
  auto p = find(rid);
  if (!p) return std::unexpected("no update with rid " + std::to_string(rid));
  std::unique_lock lock(p->mu);
  if (p->installed) return std::unexpected(std::string("the update is already installed"));
  if (!p->verified) return std::unexpected(std::string("the update has not been downloaded"));
  if (settings_.executable.empty()) return std::unexpected(std::string("install failed: the executable is unknown"));

  // The file itself, where the executable is reached through a link.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(settings_.executable, ec);
  if (ec) target = settings_.executable;
  const std::filesystem::path package = p->folder / "package";

  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected("install failed: " + os_error(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(out);
    ::unlink(temp.c_str());
    return std::unexpected("install failed: " + os_error(err));
  };
  const int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      return fail(err);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = w < 0 ? errno : EIO;
        ::close(in);
        return fail(err);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fchmod(out, 0755) != 0 || ::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("install failed: " + os_error(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("install failed: " + os_error(err));
  }
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  p->installed = true;
  p->remove_folder();
  lock.unlock();
  std::lock_guard map_lock(mu_);
  pending_.erase(rid);
  return {};
}

std::expected<void, std::string> Updater::download_and_install(std::uint32_t rid) {
  if (auto done = download(rid); !done) return done;
  return install(rid);
}

namespace {

// One command over arguments already taken apart; an argument that cannot be read throws
// ArgumentError.
std::expected<std::string, std::string> updater_command(Updater& updater, std::string_view command, const Args& args) {
  if (command == "plugin:updater|check") {
    auto found = updater.check();
    if (!found) return std::unexpected(std::move(found.error()));
    return json::to_compact(*found);
  }
  const auto rid = args.read("rid", json::read<std::uint32_t>);
  std::expected<void, std::string> done;
  if (command == "plugin:updater|download") {
    done = updater.download(rid);
  } else if (command == "plugin:updater|install") {
    done = updater.install(rid);
  } else if (command == "plugin:updater|download_and_install") {
    done = updater.download_and_install(rid);
  } else {
    return std::unexpected("Command " + std::string(command) + " not found");
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string("null");
}

}  // namespace

std::expected<std::string, std::string> run_updater_command(Updater& updater, std::string_view command,
                                                            const json::Value& args) {
  try {
    const Payload payload = args;
    return updater_command(updater, command, Args(command, payload));
  } catch (const ArgumentError& e) {
    return std::unexpected(e.text);
  }
}

void add_updater_plugin(PluginRegistry& plugins, std::shared_ptr<Updater> updater) {
  for (std::string_view name : kUpdaterCommands) {
    plugins.add(std::string(name), [updater](const PluginInvocation& call) -> PluginResult {
      auto answer = updater_command(*updater, call.command, call.args);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return JsonText::raw(std::move(*answer));
    });
  }
}

}  // namespace veltrom::app
