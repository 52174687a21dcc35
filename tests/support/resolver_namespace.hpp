#pragma once

// Name lookups through the machine's own resolver (the C library's: the hosts file, the name
// service switch, resolv.conf with its options), with a resolv.conf and a hosts file of the
// test's own and no test option in the program: the test's body runs again in a child of this
// program, in a network and a mount namespace of its own (a user namespace too where the caller
// is no root or the kernel wants one), where loopback is up, a pair of virtual interfaces has an
// address of each family and a link-local one, and the test's files are mounted over
// /etc/resolv.conf and /etc/hosts. The test's name server listens on 127.0.0.1:53 and [::1]:53
// there; what the child starts (veltrom-ipc) is in the same namespaces.
//
//   TEST(Lookups, Case) {
//     VELTROM_IN_RESOLVER_NAMESPACE();   // the parent: runs the case in the child, checks it passed
//     ... the case, in the child ...
//   }

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/deadlines.hpp"

namespace veltrom::test {

// Called by main once GoogleTest has read its arguments: in the child (its mode is its
// "--resolver-namespace=DIR" argument), brings loopback up and mounts DIR's resolv.conf and
// hosts over /etc's; a failure ends the child with the reason on standard error.
void enter_resolver_namespace(int argc, char** argv);

// Whether this process is the child.
bool in_resolver_namespace();

// In the child: a link-local address of an interface of its own, for a name server listening there.
inline constexpr const char* kLinkLocalAddress = "fe80::53%v0";

// In the child: the folder of the test's files (resolv.conf, hosts). Written in place, so that the
// C library, which looks at the files it has read before each lookup, reads them again.
const std::filesystem::path& resolver_files();
void write_resolver_file(const std::string& name, const std::string& text);

// In the parent: runs the current test in the child and waits for it at most `deadline`. Empty:
// it passed; else why not (its output included, and for a child that did not end in time the
// backtraces of its threads), or, starting with "skip: ", why it could not run.
std::string run_current_test_in_resolver_namespace(std::chrono::milliseconds deadline);

}  // namespace veltrom::test

#define VELTROM_IN_RESOLVER_NAMESPACE()                                                                 \
  do {                                                                                                  \
    if (!::veltrom::test::in_resolver_namespace()) {                                                    \
      const std::string veltrom_why =                                                                   \
          ::veltrom::test::run_current_test_in_resolver_namespace(::veltrom::test::kNamespaceDeadline); \
      if (veltrom_why.starts_with("skip: ")) GTEST_SKIP() << veltrom_why.substr(6);                     \
      EXPECT_EQ(veltrom_why, "") << "the case in its own namespaces";                                   \
      return;                                                                                           \
    }                                                                                                   \
  } while (false)

namespace veltrom::test {
// How long a case in its own namespaces has before it is called hung: its waits are bounded by
// the C library's time-outs (whole seconds, up to a minute a case) and by links opened and closed
// by the hundred, a few hang bounds' worth on a loaded machine.
inline constexpr std::chrono::milliseconds kNamespaceDeadline = 4 * kHangBound;
}  // namespace veltrom::test
