#include "platform/peer_connection_gst.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "core/logging.hpp"
#include "platform/local_address.hpp"
#include "platform/name_resolver.hpp"
#include "platform/peer_connection_gst_channel.hpp"
#include "platform/peer_connection_gst_drain.hpp"
#include "platform/peer_connection_gst_promise.hpp"
#include "platform/peer_connection_gst_sctp.hpp"
#include "platform/peer_connection_gst_state.hpp"
#include "platform/peer_connection_gst_util.hpp"
#include "text/percent_encoding.hpp"

namespace veltrom::platform {
namespace {

using namespace gst;

// ---------------------------------------------------------------------------------------------
// ICE server URLs

// A host name goes to the resolver as given (GLib's looks a name with non-ASCII letters up in its
// ASCII form): any valid text without spaces or control characters, and without the characters
// that end a host in a URL.
std::optional<std::string> host_name_fault(std::string_view host) {
  if (host.empty()) return "its host is empty";
  if (host.front() == '-' || host.front() == '.') return "its host is not a name or an address";
  if (g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr) == FALSE) {
    return "its host is not valid UTF-8";
  }
  for (const char* at = host.data(); at < host.data() + host.size(); at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if (g_unichar_isspace(c) != FALSE || g_unichar_iscntrl(c) != FALSE) {
      return "its host has a space or a control character";
    }
    if (c == '[' || c == ']') return "its host is not a name or an address";
  }
  // What GLib's resolver answers itself, as not found, without asking anyone.
  const std::string text(host);
  if (GInetAddress* address = g_inet_address_new_from_string(text.c_str()); address != nullptr) {
    g_object_unref(address);
    return std::nullopt;
  }
  if (in_addr ipv4{}; inet_aton(text.c_str(), &ipv4) != 0) {
    return "its host is an IPv4 address not written as four decimal numbers, which the resolver refuses";
  }
  if (g_hostname_is_non_ascii(text.c_str()) != FALSE) {
    gchar* ascii = g_hostname_to_ascii(text.c_str());
    if (ascii == nullptr) return "its host has no ASCII form";
    g_free(ascii);
  }
  return std::nullopt;
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

struct ParsedIceUrl {
  std::string scheme;  // stun, turn or turns
  std::string host;    // as written, brackets of an IPv6 address included
  unsigned port = 0;
  std::string transport;  // empty, "udp" or "tcp"
};

// scheme ":" host [":" port] ["?transport=" ("udp" | "tcp")], nothing else; or why not.
std::expected<ParsedIceUrl, std::string> parse_ice_url(std::string_view url) {
  ParsedIceUrl out;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected("it is not a stun:, turn: or turns: URL");
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "turn" && out.scheme != "turns") {
    return std::unexpected("it is not a stun:, turn: or turns: URL");
  }
  std::string_view rest = url.substr(colon + 1);

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (out.scheme == "stun") return std::unexpected("a STUN URL takes no query");
    if (query == "transport=udp") {
      out.transport = "udp";
    } else if (query == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return std::unexpected("its query is not transport=udp or transport=tcp");
    }
  }
  if (rest.find('@') != std::string_view::npos) return std::unexpected("it has a user part");
  if (rest.find_first_of("/#") != std::string_view::npos) return std::unexpected("it has a path");

  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::unexpected("its host is not an IPv6 address");
    const std::string_view inside = rest.substr(1, close - 1);
    const auto zone = inside.find('%');
    for (char c : inside.substr(0, zone)) {
      if (!is_ipv6_char(c)) return std::unexpected("its host is not an IPv6 address");
    }
    // Brackets hold an IPv6 address and nothing else ("[1:2]" or "[::ffff:10.1]" is none, and
    // would go to the resolver as a name, without its brackets).
    if (in6_addr ipv6{}; inet_pton(AF_INET6, std::string(inside.substr(0, zone)).c_str(), &ipv6) != 1) {
      return std::unexpected("its host is not an IPv6 address");
    }
    // The ICE agent reads the address without its zone, and then has no interface to send on.
    if (zone != std::string_view::npos)
      return std::unexpected("its host is an IPv6 address with a zone, which the ICE agent drops");
    out.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected("its host is not an IPv6 address");
      port_text = rest.substr(1);
      if (port_text.empty()) return std::unexpected("its port is empty");
    }
  } else {
    const auto pc = rest.find(':');
    const std::string_view host = rest.substr(0, pc);
    if (auto fault = host_name_fault(host)) return std::unexpected(std::move(*fault));
    out.host = std::string(host);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return std::unexpected("its port is empty");
    }
  }

  if (port_text.empty()) {
    out.port = out.scheme == "turns" ? 5349 : 3478;
  } else {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.size() > 5 || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return std::unexpected("its port is not a number from 1 to 65535");
    }
    out.port = port;
  }
  return out;
}

// A URL as the log shows it: without its user part, if it has one.
std::string shown_url(std::string_view url) {
  const auto at = url.rfind('@');
  return at == std::string_view::npos ? std::string(url) : "...@" + std::string(url.substr(at + 1));
}

// The host as the URI for webrtcbin carries it, which GStreamer reads back percent-decoded.
std::string uri_host(const std::string& host) {
  std::string out;
  for (char c : host) out += c == '%' ? std::string("%25") : std::string(1, c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Server names
//
// The stack is handed each server as map_ice_servers gives it, a host name included: the ICE agent
// looks the name up itself, on every family it has addresses of, through GLib's default resolver,
// and answers on its own main context. Where the program installed the resolver that ends lookups
// on close (NameLookups), the connection's close has it answer what is still pending there once the
// agent is gone (the drainer dispatches the answers), and the connection logs a server whose name
// did not resolve.

constexpr std::string_view kPeerLogTarget = "veltrom_desktop_kesto_lib::platform::peer";

// A server that the agent looks up by name: as it is logged (scheme, host, port and transport; no
// user or credential), and its host in ASCII form, as the resolver is asked for it.
struct NamedServer {
  std::string shown;
  std::string host;
};

// The servers of `handed` that the agent uses, read as webrtcbin reads them (every TURN server, and
// the STUN server unless the link is limited to relays: the agent then asks none): those it looks
// up by name, and whether it is handed any by address.
struct UsedServers {
  std::vector<NamedServer> named;
  bool any_by_address = false;
};

UsedServers servers_used(const WebrtcbinIceServers& handed, bool relay_only) {
  UsedServers out;
  auto add = [&out](const std::string& uri) {
    GstUri* parsed = gst_uri_from_string(uri.c_str());
    if (parsed == nullptr) return;
    const gchar* host = gst_uri_get_host(parsed);
    if (host != nullptr && *host != '\0' && *host != '[' && !g_hostname_is_ip_address(host)) {
      std::string shown =
          std::string(gst_uri_get_scheme(parsed)) + ":" + host + ":" + std::to_string(gst_uri_get_port(parsed));
      if (const gchar* transport = gst_uri_get_query_value(parsed, "transport"); transport != nullptr) {
        shown += std::string("?transport=") + transport;
      }
      // The resolver is asked, and answers, for the name's ASCII form.
      gchar* ascii = g_hostname_to_ascii(host);
      out.named.push_back({std::move(shown), ascii != nullptr ? ascii : host});
      g_free(ascii);
    } else {
      out.any_by_address = true;
    }
    gst_uri_unref(parsed);
  };
  if (handed.stun_server && !relay_only) add(*handed.stun_server);
  for (const std::string& uri : handed.turn_servers) add(uri);
  return out;
}

std::vector<ObjectRef> ice_transports(GstElement* webrtc);

// The agent's lookups of the servers' names, while the connection is open: each server whose name
// did not resolve is logged once, and the one workaround for libnice 0.1.21's gathering.
//
// libnice 0.1.21 ends gathering once no lookup of a server's name and no discovery of a server is
// pending, checking after each discovery ends and after each lookup that found the name; after a
// lookup that failed once gathering has begun it checks nothing. When that lookup was the last
// thing pending (a server by address whose discovery ended first, or nothing else), the agent
// never ends gathering, and a link limited to relays is never told failed. So after such a lookup
// the connection ends gathering itself, on the agent's thread, once nothing is left that would:
// no lookup from the agent's context pending, and every discovery the agent may have started (when
// gathering began, for a server by address, or when a name resolved) past the agent's own
// time-out for it. Where the agent ended gathering meanwhile, nothing is done.
class ServerLookups : public std::enable_shared_from_this<ServerLookups> {
 public:
  ServerLookups(UsedServers servers, GstElement* webrtc, GMainContext* ice_context,
                std::chrono::milliseconds discovery_bound)
      : servers_(std::move(servers.named)),
        any_by_address_(servers.any_by_address),
        logged_(servers_.size(), false),
        webrtc_(GST_ELEMENT(gst_object_ref(webrtc))),
        ice_context_(g_main_context_ref(ice_context)),
        discovery_bound_(discovery_bound) {}

  ~ServerLookups() {
    stop();
    g_main_context_unref(ice_context_);
  }

  ServerLookups(const ServerLookups&) = delete;
  ServerLookups& operator=(const ServerLookups&) = delete;

  // On the resolver's thread, outside its locks.
  void answered(const std::string& name, const std::optional<std::string>& error) {
    std::lock_guard lock(mu_);
    if (!error) {
      found_ = std::chrono::steady_clock::now();
      return;
    }
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (logged_[i] || g_ascii_strcasecmp(servers_[i].host.c_str(), name.c_str()) != 0) continue;
      logged_[i] = true;
      VLOG_WARN(kPeerLogTarget, "ICE server left out: its name did not resolve",
                core::display("server", servers_[i].shown), core::display("error", *error));
    }
    failed_ = true;
    check_later();
  }

  void gathering_begun() {
    std::lock_guard lock(mu_);
    if (begun_) return;
    begun_ = std::chrono::steady_clock::now();
    if (failed_) check_later();
  }

  // Nothing is done to the stack from now on.
  void stop() {
    std::lock_guard lock(mu_);
    drop_check();
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
  }

 private:
  // When every discovery the agent may have started has ended. Under mu_.
  std::chrono::steady_clock::time_point discoveries_over() const {
    std::optional<std::chrono::steady_clock::time_point> last = found_;
    if (any_by_address_ && (!last || *last < *begun_)) last = begun_;
    return last ? *last + discovery_bound_ : *begun_;
  }

  void drop_check() {
    if (check_ == nullptr) return;
    g_source_destroy(check_);
    g_source_unref(check_);
    check_ = nullptr;
  }

  // Under mu_: the check runs on the agent's context once the discoveries are over.
  void check_later() {
    if (!begun_ || webrtc_ == nullptr) return;
    drop_check();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(discoveries_over() - std::chrono::steady_clock::now());
    check_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(
        check_,
        [](gpointer data) -> gboolean {
          gst::held<ServerLookups>(data)->check();
          return G_SOURCE_REMOVE;
        },
        gst::hold(shared_from_this()), gst::release<ServerLookups>);
    g_source_attach(check_, ice_context_);
  }

  // On the agent's thread, where the agent ends gathering itself.
  void check() {
    std::lock_guard lock(mu_);
    // Dropped meanwhile, or replaced by a later check.
    if (webrtc_ == nullptr || check_ == nullptr || g_main_current_source() != check_) return;
    drop_check();
    if (std::chrono::steady_clock::now() < discoveries_over()) return check_later();
    NameLookups* lookups = NameLookups::installed();
    if (lookups != nullptr && lookups->pending(ice_context_) > 0) return;  // its answer checks again
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    for (const ObjectRef& transport : ice_transports(webrtc_)) {
      GstWebRTCICEGatheringState own = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(transport.get(), "gathering-state", &own, nullptr);
      if (own != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        gst_webrtc_ice_transport_gathering_state_change(GST_WEBRTC_ICE_TRANSPORT(transport.get()),
                                                        GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE);
      }
    }
  }

  std::mutex mu_;
  const std::vector<NamedServer> servers_;
  const bool any_by_address_;
  std::vector<bool> logged_;  // of servers_, under mu_
  GstElement* webrtc_;        // held; under mu_, null once the connection is closing
  GMainContext* const ice_context_;
  const std::chrono::milliseconds discovery_bound_;
  std::optional<std::chrono::steady_clock::time_point> begun_;  // under mu_
  std::optional<std::chrono::steady_clock::time_point> found_;  // the latest name found; under mu_
  bool failed_ = false;                                         // under mu_
  GSource* check_ = nullptr;                                    // under mu_
};

void hand_servers(GstElement* webrtc, const WebrtcbinIceServers& servers) {
  if (servers.stun_server) g_object_set(webrtc, "stun-server", servers.stun_server->c_str(), nullptr);
  for (const std::string& uri : servers.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
  }
}

// ---------------------------------------------------------------------------------------------
// GStreamer set-up

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The WebRTC elements log descriptions, candidates and TURN URIs with their credentials;
    // the SDP library logs description attributes (ICE passwords) in the default category.
    const char* debug = std::getenv("VELTROM_WEBRTC_DEBUG");
    if (debug == nullptr || *debug == '\0') {
      for (const char* name : {"webrtc*", "nice*", "dtls*", "sctp*", "srtp*", "default"}) {
        gst_debug_set_threshold_for_name(name, GST_LEVEL_NONE);
      }
    }
  });
}

std::string sdp_text(const GstSDPMessage* sdp) {
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The mid of every media section, indexed by m-line ("" where a section has none).
std::vector<std::string> media_mids(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  const guint n = gst_sdp_message_medias_len(sdp);
  for (guint i = 0; i < n; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

GstWebRTCSDPType gst_sdp_type(SdpType type) {
  return type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

std::expected<GstSDPMessage*, std::string> parse_sdp(std::string_view text) {
  GstSDPMessage* msg = nullptr;
  const std::string copy(text);
  if (gst_sdp_message_new_from_text(copy.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    return std::unexpected(std::string("unreadable session description"));
  }
  return msg;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T>
bool reads_below(std::string_view text, T limit) {
  T value{};
  if (!all_digits(text)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value <= limit;
}

bool is_transport(std::string_view text) {
  if (text.size() != 3) return false;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "udp" || lower == "tcp";
}

// "candidate:" foundation component transport priority address port "typ" type ..., with the
// component 1 to 256, the transport UDP or TCP, the priority a 32-bit number and the port one
// of 0 to 65535: libnice drops anything else without a word.
bool candidate_reads(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto sp = text.find(' ');
    const std::string_view field = text.substr(0, sp);
    if (!field.empty()) fields.push_back(field);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  if (fields.size() < 8 || fields[6] != "typ") return false;
  const std::string_view component = fields[1];
  return reads_below<unsigned>(component, 256) && component != "0" && is_transport(fields[2]) &&
         reads_below<std::uint32_t>(fields[3], 0xFFFFFFFFu) && reads_below<unsigned>(fields[5], 65535);
}

// How long a close lets the work already handed to the stack finish before it answers what is
// left as closed.
constexpr std::chrono::seconds kStackWorkGrace{2};

// ---------------------------------------------------------------------------------------------
// Peer connection

PeerState map_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::created;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::closed;
  }
  return PeerState::connecting;
}

void peer_on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  IceCandidate out;
  out.candidate = candidate != nullptr ? candidate : "";
  if (mline <= 0xFFFF) out.sdp_mline_index = static_cast<std::uint16_t>(mline);
  {
    std::lock_guard lock(shared->mu);
    ++shared->candidates;
    if (mline < shared->local_mids.size() && !shared->local_mids[mline].empty()) {
      out.sdp_mid = shared->local_mids[mline];
    }
  }
  shared->post([shared, out = std::move(out)]() mutable {
    shared->deliver(&PeerShared::on_candidate, std::optional<IceCandidate>(std::move(out)));
  });
}

void peer_on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_NEW) return;
  auto shared = shared_from<PeerShared>(data);
  std::function<void()> begun;
  {
    std::lock_guard lock(shared->mu);
    begun = shared->gathering_begun;
  }
  if (begun) begun();
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  shared->post([shared] { shared->deliver(&PeerShared::on_candidate, std::optional<IceCandidate>()); });
  {
    // A connection that may gather relayed candidates alone and gathered none (no TURN server it
    // could use) can never connect: it fails, which the stack does not tell.
    std::lock_guard lock(shared->mu);
    if (!shared->relay_only || shared->candidates > 0 || shared->failed_told) return;
    shared->failed_told = true;
  }
  shared->post([shared] { shared->deliver(&PeerShared::on_state, PeerState::failed); });
}

void peer_on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto shared = shared_from<PeerShared>(data);
  PeerState mapped = map_state(state);
  {
    // The ICE keep-alive checks of a connection that was up went unanswered: the peer is gone
    // silent, which is told as disconnected.
    std::lock_guard lock(shared->mu);
    if (mapped == PeerState::connected) shared->was_connected = true;
    if (mapped == PeerState::failed && shared->was_connected) mapped = PeerState::disconnected;
    if (mapped == PeerState::failed) {
      if (shared->failed_told) return;  // told once
      shared->failed_told = true;
    }
  }
  shared->post([shared, mapped] { shared->deliver(&PeerShared::on_state, mapped); });
}

// webrtcbin's receive bin sets its nicesrc playing (its state locked) as the bin leaves NULL,
// before the capsfilter after it is active; nicesrc's thread then starts its stream at once. When
// it gets there first, its stream events go to a pad that is still inactive: they fail (flushing),
// and the allocation query that follows them warns that they could not be sent. Its stream events
// are held back while the pad they go to is inactive or flushing: GStreamer keeps them pending and
// sends them, in order, before the next query or buffer that needs them.
GstPadProbeReturn hold_events_for_inactive_peer(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !GST_EVENT_IS_STICKY(event) || GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    return GST_PAD_PROBE_OK;
  }
  GstPad* peer = gst_pad_get_peer(pad);
  if (peer == nullptr) return GST_PAD_PROBE_OK;  // GStreamer sends them once the pad is linked
  GST_OBJECT_LOCK(peer);
  const bool flushing = GST_PAD_IS_FLUSHING(peer);
  GST_OBJECT_UNLOCK(peer);
  gst_object_unref(peer);
  return flushing ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Adds `probe` for the events that leave the static pad "src" of `element`.
void probe_source_events(GstElement* element, GstPadProbeCallback probe, gpointer data) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, probe, data, nullptr);
  gst_object_unref(pad);
}

// An element of the connection's transports, added at any depth: dtlsenc's stream, which it
// starts itself, is given a group of its own; nicesrc's stream events wait for the element after
// it.
void peer_on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (made_by(element, "dtlsenc")) {
    probe_source_events(element, give_stream_group, GUINT_TO_POINTER(gst_util_group_id_next()));
  } else if (made_by(element, "nicesrc")) {
    probe_source_events(element, hold_events_for_inactive_peer, nullptr);
  }
}

void peer_on_element_added(GstBin*, GstElement* element, gpointer data) {
  if (const ElementRef source = channel_source(element)) {
    watch_channel_source(source.get(), shared_from<PeerShared>(data)->life);
    return;
  }
  watch_sctp_element(element, shared_from<PeerShared>(data));
}

// The SCTP association beneath the data channels ended: the connection is told as closed.
void peer_on_sctp_state(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) return;
  auto shared = shared_from<PeerShared>(data);
  shared->post([shared] { shared->deliver(&PeerShared::on_state, PeerState::closed); });
}

void peer_on_sctp_transport(GstElement* webrtc, GParamSpec*, gpointer data) {
  GObject* transport = nullptr;
  g_object_get(webrtc, "sctp-transport", &transport, nullptr);
  if (transport == nullptr) return;
  auto shared = shared_from<PeerShared>(data);
  std::lock_guard lock(shared->mu);
  bool closed = false;
  {
    std::lock_guard life_lock(shared->life->mu);
    closed = shared->life->closed;
  }
  if (shared->sctp != nullptr || closed) {
    g_object_unref(transport);
    return;
  }
  shared->sctp = transport;
  shared->sctp_id = connect_shared(transport, "notify::state", G_CALLBACK(peer_on_sctp_state), shared);
}

// Any data channel of the connection closed, whether wrapped here or not.
void peer_on_channel_closed(GstWebRTCDataChannel*, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  stop_channel_sources(shared->life, shared->post);
}

void peer_on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  connect_shared(channel, "on-close", G_CALLBACK(peer_on_channel_closed), shared);
  g_object_ref(channel);
  std::shared_ptr<DataChannel> wrapped = wrap_data_channel(channel, shared->post, shared->life);
  shared->post([shared, wrapped = std::move(wrapped)]() mutable {
    shared->deliver(&PeerShared::on_channel, std::move(wrapped));
  });
}

// The ICE transports of the connection's DTLS transports: the data channels' and those of the
// media sections a remote offer brought.
std::vector<ObjectRef> ice_transports(GstElement* webrtc) {
  std::vector<ObjectRef> dtls;
  if (ObjectRef sctp = object_property(webrtc, "sctp-transport")) {
    if (ObjectRef transport = object_property(sctp.get(), "transport")) dtls.push_back(std::move(transport));
  }
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* transceiver = g_array_index(transceivers, GObject*, i);
      for (const char* end : {"receiver", "sender"}) {
        const ObjectRef rtp = object_property(transceiver, end);
        if (!rtp) continue;
        if (ObjectRef transport = object_property(rtp.get(), "transport")) dtls.push_back(std::move(transport));
      }
    }
    g_array_unref(transceivers);
  }
  std::vector<ObjectRef> ice;
  for (const ObjectRef& transport : dtls) {
    if (ObjectRef found = object_property(transport.get(), "transport")) ice.push_back(std::move(found));
  }
  return ice;
}

// webrtcbin's receive bins hold their input back while ICE is not connected, and set that hold
// up again at each state change of their ICE transport. The hold keeps a reference to its bin,
// which only the bin's change to NULL gives back: a hold set up after the bin went down (the ICE
// agent's state changing while the connection is closed) would keep the bin, its ICE source, the
// ICE agent and the agent's sockets for the life of the process. So the bins stop listening to
// the transports before they go down.
void stop_receive_bins_listening(GstElement* webrtc) {
  const std::vector<ElementRef> bins = elements_where(webrtc, false, [](GstElement* element) {
    return g_strcmp0(G_OBJECT_TYPE_NAME(element), "TransportReceiveBin") == 0;
  });
  if (bins.empty()) return;
  for (const ObjectRef& transport : ice_transports(webrtc)) {
    for (const ElementRef& bin : bins) g_signal_handlers_disconnect_by_data(transport.get(), bin.get());
  }
}

// Brings every element of the stopped pipeline, at any depth, to NULL, its streaming threads
// joined, before the pipeline is let go. The pipeline's change to NULL passes over what is
// state-locked (the source of a channel stopped on its own) and over what was brought up after it
// had passed (an element webrtcbin's thread added while the change ran); either would be freed
// in PLAYING, its thread still running.
void stop_every_element(GstElement* pipeline) {
  const std::vector<ElementRef> running = elements_where(pipeline, true, [](GstElement* element) {
    GST_OBJECT_LOCK(element);
    const bool up = GST_STATE(element) != GST_STATE_NULL || GST_STATE_PENDING(element) != GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(element);
    return up;
  });
  for (const ElementRef& element : running) gst_element_set_state(element.get(), GST_STATE_NULL);
}

// sctpenc lets go of its channels' inputs as it stops, on the thread that stops it, while
// webrtcbin's own thread, which runs until webrtcbin itself stops (after its elements), lets go of
// the input of each channel that closes, the channels the end of the association closes included:
// both would let go of the same input, and the later one finds it gone (a GStreamer critical). The
// connection's encoders are left out of the pipeline's change to NULL, and stopped once
// webrtcbin's thread is gone (stop_every_element).
void hold_sctp_encoders(GstElement* webrtc) {
  const std::vector<ElementRef> encoders =
      elements_where(webrtc, false, [](GstElement* element) { return made_by(element, "sctpenc"); });
  for (const ElementRef& encoder : encoders) gst_element_set_locked_state(encoder.get(), TRUE);
}

// Nobody reads the pipeline's bus: every message is dropped as it is posted, so none piles up.
// A sync handler that drops a message owns it and must release it; a message holds its source
// element, and a kept one would keep the whole pipeline (sockets, ICE and SCTP threads) alive.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// A connection's ICE agent, held weakly, and its main context, held until the close lets it go.
struct AgentHold {
  AgentHold(GMainContext* held_context, GObject* held_agent, bool named) : context(held_context), by_name(named) {
    g_weak_ref_init(&agent, held_agent);
  }
  ~AgentHold() {
    g_weak_ref_clear(&agent);
    if (context != nullptr) g_main_context_unref(context);
  }
  AgentHold(const AgentHold&) = delete;
  AgentHold& operator=(const AgentHold&) = delete;

  GMainContext* context;  // a reference of ours until the close; null once let go (or without an agent)
  GWeakRef agent;
  const bool by_name;  // a server is named by host, and the program's resolver ends its lookups
};

class GstPeerConnection final : public PeerConnection {
 public:
  // Holds `association_id` until it is closed; waits `close_pause` between the steps of its close.
  // Its close hands `agent_context` (a reference of the caller's), the main context of its ICE
  // agent, to `drainer` once the pipeline is gone, having ended the lookups of its servers' names
  // made from there (where `by_name`).
  GstPeerConnection(GstElement* pipeline, GstElement* webrtc, SerialPost post, guint association_id,
                    std::chrono::milliseconds close_pause, std::function<void(StackCall)> call_pause,
                    GMainContext* agent_context, GObject* agent, bool by_name,
                    std::shared_ptr<IceContextDrainer> drainer)
      : pipeline_(pipeline),
        webrtc_(webrtc),
        shared_(std::make_shared<PeerShared>()),
        agent_(agent_context, agent, by_name),
        drainer_(std::move(drainer)),
        close_pause_(close_pause),
        call_pause_(std::move(call_pause)) {
    shared_->post = std::move(post);
    shared_->association_id = association_id;
    shared_->life->webrtc = webrtc_;
    element_added_id_ = connect_shared(webrtc_, "element-added", G_CALLBACK(peer_on_element_added), shared_);
    ids_.push_back(g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(peer_on_deep_element_added), nullptr));
    ids_.push_back(connect_shared(webrtc_, "notify::sctp-transport", G_CALLBACK(peer_on_sctp_transport), shared_));
    ids_.push_back(connect_shared(webrtc_, "on-ice-candidate", G_CALLBACK(peer_on_ice_candidate), shared_));
    ids_.push_back(
        connect_shared(webrtc_, "notify::ice-gathering-state", G_CALLBACK(peer_on_gathering_state), shared_));
    ids_.push_back(connect_shared(webrtc_, "notify::connection-state", G_CALLBACK(peer_on_connection_state), shared_));
    ids_.push_back(connect_shared(webrtc_, "on-data-channel", G_CALLBACK(peer_on_data_channel), shared_));
  }

  ~GstPeerConnection() override { close(); }

  // Set before it gathers. With `relay_only`, the connection gathers relayed candidates alone:
  // when it gathers none, it is told failed. `lookups`: of its servers' names.
  void set_relay_only(bool relay_only, std::shared_ptr<ServerLookups> lookups) {
    std::lock_guard lock(shared_->mu);
    shared_->relay_only = relay_only;
    lookups_ = std::move(lookups);
    if (lookups_) shared_->gathering_begun = [lookups = lookups_] { lookups->gathering_begun(); };
  }

  GstPeerConnection(const GstPeerConnection&) = delete;
  GstPeerConnection& operator=(const GstPeerConnection&) = delete;

  void set_ice_candidate_handler(std::function<void(std::optional<IceCandidate>)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_candidate = std::move(h);
  }
  void set_state_handler(std::function<void(PeerState)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_state = std::move(h);
  }
  void set_data_channel_handler(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_channel = std::move(h);
  }
  void set_stream_gate(std::function<bool()> gate) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->stream_gate = std::move(gate);
  }

  std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) override {
    // Nothing new is built once a close has begun.
    const InFlight in_flight = enter(StackCall::create_data_channel);
    if (!in_flight) return std::unexpected(std::string("the connection is closed"));
    // Ordered and reliable (no retransmit or lifetime limit), announced in band.
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
      return std::unexpected(std::string("webrtcbin did not create the data channel"));
    }
    connect_shared(channel, "on-close", G_CALLBACK(peer_on_channel_closed), shared_);
    return wrap_data_channel(channel, shared_->post, shared_->life);
  }

  std::expected<SessionDescription, std::string> parse_description(SdpType type, std::string_view sdp) override {
    auto msg = parse_sdp(sdp);
    if (!msg) return std::unexpected(msg.error());
    gst_sdp_message_free(*msg);
    return SessionDescription{type, std::string(sdp)};
  }

  void create_offer(Completion<SessionDescription> done) override {
    create_description(StackCall::create_offer, "create-offer", "offer", SdpType::offer, std::move(done));
  }

  void create_answer(Completion<SessionDescription> done) override {
    create_description(StackCall::create_answer, "create-answer", "answer", SdpType::answer, std::move(done));
  }

  void set_local_description(SessionDescription description, Completion<void> done) override {
    set_description(StackCall::set_local_description, "set-local-description", description, std::move(done));
  }

  void set_remote_description(SessionDescription description, Completion<void> done) override {
    set_description(StackCall::set_remote_description, "set-remote-description", description, std::move(done));
  }

  void add_ice_candidate(IceCandidate candidate, Completion<void> done) override {
    add_candidate(candidate, std::move(done));
  }

  std::optional<std::chrono::steady_clock::time_point> last_heard() const override {
    const auto heard = shared_->heard.load();
    if (heard == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard));
  }

  void close() override {
    // A close called meanwhile (the peer's departure and the page's close) returns once the
    // connection is down, not before.
    std::lock_guard closing(close_mu_);
    std::vector<gulong> ids;
    GObject* sctp = nullptr;
    gulong sctp_id = 0;
    std::vector<std::pair<std::shared_ptr<SctpIntake>, GstPad*>> intakes;
    {
      // From here nothing of the peer's is let in and nothing new is built: its association is
      // read no further, no stream of it passes, and nothing leaves through a channel's source
      // (what webrtcbin itself still sends there, a channel's acknowledgement, is dropped).
      std::lock_guard lock(shared_->mu);
      if (closed_) return;
      closed_ = true;
      shared_->stopped = true;
      shared_->life->sources_closed = true;
      for (auto& [intake, input] : shared_->intakes) intake->halted = true;
      intakes.swap(shared_->intakes);
      shared_->on_candidate = nullptr;
      shared_->on_state = nullptr;
      shared_->on_channel = nullptr;
      shared_->stream_gate = nullptr;
      ids.swap(ids_);
      sctp = std::exchange(shared_->sctp, nullptr);
      sctp_id = shared_->sctp_id;
    }
    std::vector<HeldPromise> promises;
    {
      // A call that found the connection open hands its work to the stack first: nothing it uses
      // is taken down under it. Calls made from here on find the connection closed.
      std::unique_lock lock(shared_->mu);
      calls_left_.wait(lock, [this] { return calls_in_flight_ == 0; });
      // The work handed over is let finish (it takes milliseconds): what it builds, the
      // transports of a description, is then in place before anything goes down, not made
      // while the pipeline stops.
      shared_->answered.wait_for(lock, kStackWorkGrace, [this] { return all_answered(promises_); });
      promises.swap(promises_);
    }
    // What the stack has not answered yet is answered now, as closed.
    answer_as_closed(promises);
    {
      std::lock_guard lock(shared_->life->mu);  // after the send in progress, if any
      shared_->life->closed = true;
      shared_->life->webrtc = nullptr;
    }
    pause_between_close_steps();
    // A packet being read finishes first (its reader holds the stream lock of sctpdec's input),
    // with what it had the stack add: a channel source of it is watched like any other.
    for (auto& [intake, input] : intakes) {
      GST_PAD_STREAM_LOCK(input);
      GST_PAD_STREAM_UNLOCK(input);
      gst_object_unref(input);
    }
    pause_between_close_steps();
    if (sctp != nullptr) {
      g_signal_handler_disconnect(sctp, sctp_id);
      g_object_unref(sctp);
    }
    for (gulong id : ids) g_signal_handler_disconnect(webrtc_, id);
    if (lookups_) lookups_->stop();
    pause_between_close_steps();
    stop_channel_sources_now(webrtc_);
    stop_receive_bins_listening(webrtc_);
    hold_sctp_encoders(webrtc_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    stop_receive_bins_listening(webrtc_);
    stop_every_element(pipeline_);
    // A source added while the pipeline went down was watched too.
    g_signal_handler_disconnect(webrtc_, element_added_id_);
    gst_object_unref(pipeline_);
    give_back_association_id(shared_->association_id);
    let_agent_context_go();
  }

 private:
  // A call that hands work to the stack, counted from the moment it found the connection open
  // until it has handed everything over: the close waits for it before it takes anything down.
  class InFlight {
   public:
    explicit InFlight(GstPeerConnection* connection) : connection_(connection) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
      if (connection_ != nullptr) connection_->leave();
    }
    explicit operator bool() const { return connection_ != nullptr; }

   private:
    GstPeerConnection* connection_;  // null: the connection was closed, nothing is counted
  };

  InFlight enter(StackCall call) {
    {
      std::lock_guard lock(shared_->mu);
      if (closed_) return InFlight(nullptr);
      ++calls_in_flight_;
    }
    if (call_pause_) call_pause_(call);
    return InFlight(this);
  }

  void leave() {
    {
      std::lock_guard lock(shared_->mu);
      --calls_in_flight_;
    }
    calls_left_.notify_all();
  }

  void add_candidate(const IceCandidate& candidate, Completion<void> done) {
    auto finish = [this, &done](std::expected<void, std::string> result) {
      shared_->post([done = std::move(done), result = std::move(result)] { done(result); });
    };
    const InFlight in_flight = enter(StackCall::add_ice_candidate);
    if (!in_flight) return finish(std::unexpected(std::string("the connection is closed")));
    // webrtcbin reports nothing about a candidate it cannot use, so what it would drop is
    // refused here.
    if (!candidate_reads(candidate.candidate)) {
      return finish(std::unexpected(std::string("malformed candidate")));
    }
    std::optional<std::vector<std::string>> remote_mids;
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc_, "remote-description", &remote, nullptr);
    if (remote != nullptr) {
      remote_mids = media_mids(remote->sdp);
      gst_webrtc_session_description_free(remote);
    }
    std::optional<guint> mline;
    if (candidate.sdp_mline_index) {
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid && remote_mids) {
      for (std::size_t i = 0; i < remote_mids->size(); ++i) {
        if ((*remote_mids)[i] == *candidate.sdp_mid) mline = static_cast<guint>(i);
      }
    }
    if (!mline) {
      return finish(std::unexpected(std::string("the candidate names no known media section")));
    }
    if (remote_mids && *mline >= remote_mids->size()) {
      return finish(std::unexpected(std::string("the candidate's media section does not exist")));
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, candidate.candidate.c_str());
    finish({});
  }

  // A promise for the stack to answer, held by the connection until the stack has answered it
  // or the close does.
  GstPromise* held_promise(PromiseReply on_reply) { return hold_promise(shared_, promises_, std::move(on_reply)); }

  // The pipeline is gone, and with it (unless something else still holds it) the ICE agent, which
  // stopped its context's loop first: its lookups still pending by name are answered now, as
  // cancelled, where no agent takes them (libnice holds it weakly) and so tells nothing of them,
  // and the drainer dispatches what is left on the context, without the close waiting for it.
  void let_agent_context_go() {
    GMainContext* context = std::exchange(agent_.context, nullptr);
    if (context == nullptr) return;
    GObject* agent = G_OBJECT(g_weak_ref_get(&agent_.agent));
    if (agent == nullptr && agent_.by_name) {
      NameLookups::installed()->end_lookups(context, std::chrono::milliseconds(0));
    }
    drainer_->hand_over(context, agent, agent_.by_name);
    if (agent != nullptr) g_object_unref(agent);
  }

  // The pause a test asks for between the steps of the close, to hold the connection in the state
  // between two of them while the peer acts.
  void pause_between_close_steps() const {
    if (close_pause_ > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(close_pause_);
  }

  void create_description(StackCall call, const char* signal, const char* field, SdpType type,
                          Completion<SessionDescription> done) {
    auto post = shared_->post;
    const InFlight in_flight = enter(call);
    if (!in_flight) {
      post([done = std::move(done)] { done(std::unexpected(std::string("the connection is closed"))); });
      return;
    }
    GstPromise* promise = held_promise(
        [post, done = std::move(done), field, type](const GstStructure* reply, std::optional<std::string> error) {
          std::expected<SessionDescription, std::string> result =
              std::unexpected(std::string("no description in the reply"));
          if (error) {
            result = std::unexpected(std::move(*error));
          } else if (reply != nullptr) {
            GstWebRTCSessionDescription* desc = nullptr;
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (desc != nullptr) {
              result = SessionDescription{type, sdp_text(desc->sdp)};
              gst_webrtc_session_description_free(desc);
            }
          }
          post([done, result = std::move(result)] { done(result); });
        });
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void set_description(StackCall call, const char* signal, const SessionDescription& description,
                       Completion<void> done) {
    auto post = shared_->post;
    const InFlight in_flight = enter(call);
    if (!in_flight) {
      post([done = std::move(done)] { done(std::unexpected(std::string("the connection is closed"))); });
      return;
    }
    auto msg = parse_sdp(description.sdp);
    if (!msg) {
      post([done = std::move(done), error = msg.error()] { done(std::unexpected(error)); });
      return;
    }
    if (call == StackCall::set_local_description) {
      // Local candidates come with an m-line index only; their mid is read from here. Stored
      // before the description is handed over, since gathering starts with it.
      std::lock_guard lock(shared_->mu);
      shared_->local_mids = media_mids(*msg);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(gst_sdp_type(description.type), *msg);
    GstPromise* promise =
        held_promise([post, done = std::move(done)](const GstStructure*, std::optional<std::string> error) {
          std::expected<void, std::string> result;
          if (error) result = std::unexpected(std::move(*error));
          post([done, result = std::move(result)] { done(result); });
        });
    g_signal_emit_by_name(webrtc_, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  }

  GstElement* pipeline_;
  GstElement* webrtc_;  // owned by the pipeline
  std::shared_ptr<PeerShared> shared_;
  std::vector<gulong> ids_;
  gulong element_added_id_ = 0;  // connected until the pipeline is down
  std::mutex close_mu_;
  bool closed_ = false;      // under shared_->mu
  int calls_in_flight_ = 0;  // under shared_->mu
  std::condition_variable calls_left_;
  std::vector<HeldPromise> promises_;           // under shared_->mu
  AgentHold agent_;                             // its context let go by the close, to the drainer
  std::shared_ptr<IceContextDrainer> drainer_;  // drains the agent's context once the pipeline is gone
  std::shared_ptr<ServerLookups> lookups_;      // of the servers' names, set before the connection gathers
  const std::chrono::milliseconds close_pause_;
  const std::function<void(StackCall)> call_pause_;
};

// The connection's ICE agent: keep-alives that need an answer, no port mappings asked of routers,
// and the addresses to gather on. Returns the agent's main context, on which it takes the answers
// of its lookups (it lives as long as the agent), and how long a discovery of a server lasts at
// most by the agent's own time-outs.
struct IceAgentSetUp {
  GMainContext* context = nullptr;  // not a reference of ours
  GObject* agent = nullptr;         // held by the pipeline
  std::chrono::milliseconds discovery_bound{0};
};

// A discovery's request is sent again, each wait twice the one before (the last one shorter), up
// to the agent's count, or waited for once over TCP; a TURN server that asks for credentials has
// the request sent again from the start: twice the longer of the two, and a second to spare.
std::chrono::milliseconds discovery_bound(GObject* agent) {
  guint initial = 0;
  guint retransmissions = 0;
  guint reliable = 0;
  g_object_get(agent, "stun-initial-timeout", &initial, "stun-max-retransmissions", &retransmissions,
               "stun-reliable-timeout", &reliable, nullptr);
  const std::uint64_t unreliable = static_cast<std::uint64_t>(initial) << std::min(retransmissions, 16u);
  return std::chrono::milliseconds(2 * std::max<std::uint64_t>(unreliable, reliable) + 1000);
}

IceAgentSetUp configure_ice(GstElement* webrtc, const GstPeerOptions& options) {
  IceAgentSetUp out;
  GMainContext*& context = out.context;
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return out;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    // Keep-alives become checks that need an answer; libnice fails the connection once they
    // have gone unanswered for its consent time-out (50 s).
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    // Candidates come from the local addresses and the configured STUN and TURN servers alone:
    // the agent neither looks for UPnP routers nor asks them for mappings.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "main-context") != nullptr) {
      g_object_get(agent, "main-context", &context, nullptr);
    }
    out.discovery_bound = discovery_bound(agent);
    out.agent = agent;
    g_object_unref(agent);
  }
  for (const std::string& address : options.local_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
  }
  g_object_unref(ice);
  return out;
}

class GstPeerFactory final : public PeerFactory {
 public:
  explicit GstPeerFactory(GstPeerOptions options)
      : options_(std::move(options)), drainer_(std::make_shared<IceContextDrainer>(options_.agent_drain_bound)) {
    ensure_gst();
  }

  std::expected<std::shared_ptr<PeerConnection>, std::string> create(const PeerConfig& config,
                                                                     SerialPost post) override {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
      if (pipeline != nullptr) gst_object_unref(pipeline);
      if (webrtc != nullptr) gst_object_unref(webrtc);
      return std::unexpected(std::string("the webrtcbin element is not available"));
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);
    const IceAgentSetUp agent = configure_ice(webrtc, options_);
    GMainContext* ice_context = agent.context;
    if (ice_context != nullptr && options_.agent_context_made) options_.agent_context_made(ice_context);
    if (agent.agent != nullptr && options_.agent_made) options_.agent_made(agent.agent);

    // The servers' host names go to the stack as they are; where the program installed the
    // resolver that ends lookups on close, the agent's lookups of them are watched, to log a name
    // that does not resolve, and ended with the connection.
    const bool relay_only = config.ice_transport_policy == IceTransportPolicy::relay;
    const WebrtcbinIceServers handed = map_ice_servers(config.ice_servers);
    for (const WebrtcbinIceServers::LeftOut& left : handed.left_out) {
      VLOG_WARN(kPeerLogTarget, "ICE server left out", core::field("url", left.url),
                core::field("reason", left.reason));
    }
    UsedServers used = servers_used(handed, relay_only);
    NameLookups* name_lookups = NameLookups::installed();
    std::shared_ptr<ServerLookups> lookups;
    const bool by_name = ice_context != nullptr && !used.named.empty() && name_lookups != nullptr;
    if (by_name) {
      lookups = std::make_shared<ServerLookups>(std::move(used), webrtc, ice_context, agent.discovery_bound);
      name_lookups->watch(ice_context, [lookups](const std::string& name, const std::optional<std::string>& error) {
        lookups->answered(name, error);
      });
    }
    hand_servers(webrtc, handed);
    g_object_set(webrtc, "ice-transport-policy",
                 config.ice_transport_policy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                          : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);

    const auto association_id = take_association_id();
    if (!association_id) {
      if (lookups) lookups->stop();
      // Nothing was started: no lookup can be pending.
      if (by_name && !name_lookups->end_lookups(ice_context, std::chrono::milliseconds(0))) {
        VLOG_WARN(kPeerLogTarget, "a lookup of a server's name was pending on a connection never opened");
      }
      gst_object_unref(pipeline);
      return std::unexpected(std::string("every SCTP association id is held by an open connection"));
    }
    auto connection = std::make_shared<GstPeerConnection>(
        pipeline, webrtc, std::move(post), *association_id, options_.close_pause, options_.call_pause,
        ice_context != nullptr ? g_main_context_ref(ice_context) : nullptr, agent.agent, by_name, drainer_);
    connection->set_relay_only(relay_only, lookups);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return std::unexpected(std::string("the webrtcbin pipeline did not start"));
    }
    return connection;
  }

 private:
  GstPeerOptions options_;
  std::shared_ptr<IceContextDrainer> drainer_;  // of the factory's connections, which share it
};

}  // namespace

WebrtcbinIceServers map_ice_servers(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  auto leave_out = [&out](std::string_view url, std::string reason) {
    WebrtcbinIceServers::LeftOut left{shown_url(url), std::move(reason)};
    if (std::ranges::find(out.left_out, left) == out.left_out.end()) out.left_out.push_back(std::move(left));
  };
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const auto parsed = parse_ice_url(url);
      if (!parsed) {
        leave_out(url, parsed.error());
        continue;
      }
      const std::string hostport = uri_host(parsed->host) + ":" + std::to_string(parsed->port);
      if (parsed->scheme == "stun") {
        if (!out.stun_server) {
          out.stun_server = "stun://" + hostport;
        } else {
          leave_out(url, "a link asks one STUN server, the first given");
        }
        continue;
      }
      if (server.username.empty() || server.credential.empty()) {
        leave_out(url, "a TURN server needs a user name and a credential");
        continue;
      }
      std::string uri = parsed->scheme + "://" + text::percent_encode(server.username) + ":" +
                        text::percent_encode(server.credential) + "@" + hostport;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn_servers.push_back(std::move(uri));
    }
  }
  return out;
}

std::shared_ptr<PeerFactory> make_gst_peer_factory(GstPeerOptions options) {
  // The agent reads a scope in index form only ("::1%lo" would be dropped silently).
  for (std::string& address : options.local_addresses) {
    auto usable = check_local_address(address);
    if (!usable) throw std::invalid_argument("local address " + address + ": " + usable.error());
    address = std::move(*usable);
  }
  return std::make_shared<GstPeerFactory>(std::move(options));
}

}  // namespace veltrom::platform
