#include "okey/protocol.hpp"

#include "json/write.hpp"

namespace veltrom::okey {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // for compilers without aggregate deduction

}  // namespace

void write_control(json::Writer& w, const Control& control) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const Control::Human& h) { w.member("kind", "human").member("conn", h.conn); },
                 [&](const Control::Bot& b) {
                   w.member("kind", "bot").member("offered", b.offered).member("handback", b.handback);
                 },
             },
             control.value);
  w.end_object();
}

void write_control(const Control& control, std::string& out) {
  json::Writer w(out);
  write_control(w, control);
}

const char* reject_reason_tag(const RejectReason& reason) {
  static constexpr const char* kTags[] = {"stale_epoch", "version_mismatch", "not_host", "rule_violation",
                                          "bad_request"};
  return kTags[reason.value.index()];
}

}  // namespace veltrom::okey
