#pragma once

// Objects built as maps: REST request bodies, the service's answers, the results the page
// receives and the objects nested in them.
//
// A map is an ordinary object `Value` whose members stand in ascending byte order of their keys,
// each key once. Whatever the order of assembly, it is written in that order by the compact
// writer, so the bytes of a body never depend on how the code that built it was arranged.
// (Records are different: they keep their declared member order and are written with
// `json::Writer` or `json::obj`.)
//
//   json::Value body = json::map({{"content", text}, {"nonce", nonce}});   // any order
//   if (reply_to) json::put(body, "messageReference", *reply_to);          // goes to its place
//   co_await http::http_request_json(http::Method::Post, path, std::move(body), token);
//   // sends {"content":"..","messageReference":..,"nonce":".."}
//
// `map` copies the values of its list (an initializer list cannot be moved from); `put` takes its
// value by move, so large members (a long text, a tree handed on) are best put. A key given twice
// keeps its last value, as with any map. Answers read from the service come
// back in map form (`to_map_form` after parsing), so `find` and the typed readers of read.hpp
// apply to them directly, and handing them on to the page writes them in byte order again.
// Values put into a map are taken as they are: nest maps built with `map`/`put` (or a value
// brought into map form) to keep the order at every level; `to_map_form` mends a whole tree.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace veltrom::json {

// An object with the given members in byte order of their keys; of a repeated key the last
// value stays.
Value map(std::initializer_list<std::pair<std::string_view, Value>> members);

// Sets `key` of the map `object` (which must be an object): replaces the value of a key already
// there, otherwise inserts the member at its place in the order. Returns the stored value.
Value& put(Value& object, std::string_view key, Value value);

// Brings every object of the tree into map form: members ordered by the bytes of their keys,
// and of a repeated key only the last member kept. Objects already in map form are left as
// they are (one pass over their keys).
void to_map_form(Value& v);

}  // namespace veltrom::json
