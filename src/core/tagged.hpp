#pragma once

// The accessors of a record that holds one of several kinds in a `std::variant` member named
// `value` (an action, a wire message, a note): `is<Kind>()` and `get_if<Kind>()`.
//
//   struct Message : core::Tagged<Message> {
//     struct Ping {};
//     struct Leave {};
//     std::variant<Ping, Leave> value;
//   };
//   if (const auto* ping = message.get_if<Message::Ping>()) ...

#include <variant>

namespace veltrom::core {

template <class Self>
struct Tagged {
  // Records compare by their `value`; the base adds nothing.
  bool operator==(const Tagged&) const = default;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(static_cast<const Self&>(*this).value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&static_cast<const Self&>(*this).value);
  }
};

}  // namespace veltrom::core
