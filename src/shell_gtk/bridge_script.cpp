#include <string>

#include "shell_gtk/shell.hpp"

namespace veltrom::shell_gtk {

namespace {

// Runs at document start in the top frame of app pages only, before any page script. It keeps
// the message channel and the token in its closure, so later scripts of the page cannot swap
// them and frames (which do not get this script) have no token.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__VELTROM_IPC__) return;
  var token = "@TOKEN@";
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veltrom;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var P = Promise;
  var listeners = new Map();

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({token: token, cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (e) {
      return P.reject(String(e));
    }
    return post(text).then(function (answer) {
      var m = parse(answer);
      if (m[0] === true) return m[1];
      throw m[1];
    });
  }

  function listen(event, handler) {
    event = String(event);
    if (typeof handler !== "function") return P.reject("listen needs a handler function");
    return invoke("plugin:event|listen", {event: event, target: {kind: "Any"}, handler: 0})
      .then(function (id) {
        var set = listeners.get(event);
        if (!set) { set = new Map(); listeners.set(event, set); }
        set.set(id, handler);
        return function unlisten() {
          var s = listeners.get(event);
          if (!s || !s.delete(id)) return P.resolve();
          if (s.size === 0) listeners.delete(event);
          return invoke("plugin:event|unlisten", {event: event, eventId: id});
        };
      });
  }

  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    set.forEach(function (handler, id) {
      try {
        handler({event: event, id: id, payload: payload});
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, "__VELTROM_IPC__", {
    value: Object.freeze({invoke: invoke, listen: listen, deliver: deliver}),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kBridgeScript);
  auto at = s.find("@TOKEN@");
  s.replace(at, 7, token);
  return s;
}

}  // namespace veltrom::shell_gtk
