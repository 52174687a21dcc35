#include "okey/protocol.hpp"

namespace veltrom::okey {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void append_optional(std::optional<std::uint32_t> value, std::string& out) {
  if (value) {
    out += std::to_string(*value);
  } else {
    out += "null";
  }
}

}  // namespace

void write_control(const Control& control, std::string& out) {
  std::visit(Overloaded{
                 [&](const Control::Human& h) {
                   out += R"({"kind":"human","conn":)";
                   out += std::to_string(h.conn);
                   out += '}';
                 },
                 [&](const Control::Bot& b) {
                   out += R"({"kind":"bot","offered":)";
                   append_optional(b.offered, out);
                   out += R"(,"handback":)";
                   append_optional(b.handback, out);
                   out += '}';
                 },
             },
             control.value);
}

const char* reject_reason_tag(const RejectReason& reason) {
  static constexpr const char* kTags[] = {"stale_epoch", "version_mismatch", "not_host",
                                          "rule_violation", "bad_request"};
  return kTags[reason.value.index()];
}

}  // namespace veltrom::okey
