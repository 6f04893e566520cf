// A bus daemon of its own in a directory, set as this process's bus
// (QUORVEL_BUS_ADDRESS) while it lives: "open" lets every call and every
// name through (so only a service's own sender check stands); "system" has
// the default policy of a system bus, with or without the shipped policy
// file. Extra lines go into the configuration as they are.
//
// Threads: the test's thread.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "platform/EventService.h"

namespace qvtest {

// The daemons run as root in the system tests, standing in for the service
// user that owns the names on a real system.
inline const char* const kRootOwns = "  <policy user=\"root\"><allow own_prefix=\"com.kestrova.Quorvel\"/></policy>\n";

class TestBus {
 public:
  enum class Kind { kOpen, kSystem, kSystemWithoutShippedPolicy };

  TestBus(const std::string& dir, Kind kind, const std::string& extra = "") {
    const bool system = kind != Kind::kOpen;
    const std::string name = system ? "system" : "open";
    const std::string config = dir + "/" + name + "-bus.conf";
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n  <type>"
        << (system ? "system" : "session") << "</type>\n  <listen>unix:path=" << dir << "/" << name
        << "-bus</listen>\n  <auth>EXTERNAL</auth>\n";
    if (system) {
      out << "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <deny own=\"*\"/>\n"
             "    <deny send_type=\"method_call\"/>\n"
             "    <allow send_type=\"signal\"/>\n"
             "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
             "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
             "    <allow receive_type=\"method_call\"/>\n"
             "    <allow receive_type=\"method_return\"/>\n"
             "    <allow receive_type=\"error\"/>\n"
             "    <allow receive_type=\"signal\"/>\n"
             "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
             "    <allow send_destination=\"org.freedesktop.DBus\" "
             "send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
             "  </policy>\n";
      if (kind == Kind::kSystem) out << "  <include>" << shippedPolicyPath() << "</include>\n";
    } else {
      out << "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n";
    }
    out << extra << "</busconfig>\n";
    out.close();
    mDaemon = std::make_unique<Process>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address=1"},
        dir);
    if (mDaemon->waitForOutput("\n")) mAddress = mDaemon->out().substr(0, mDaemon->out().find('\n'));
    if (!mAddress.empty()) setenv("QUORVEL_BUS_ADDRESS", mAddress.c_str(), 1);
  }
  ~TestBus() {
    // No connection of this process outlives the bus.
    ES_EventSubscriber::shutdown();
    unsetenv("QUORVEL_BUS_ADDRESS");
    mDaemon->signal(SIGTERM);
    mDaemon->wait();
  }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // The bus policy the package installs.
  static std::string shippedPolicyPath() { return std::string(QV_SOURCE_DIR) + "/dbus/com.kestrova.Quorvel.conf"; }

  const std::string& address() const { return mAddress; }
  std::string log() const { return mDaemon->err(); }

 private:
  std::unique_ptr<Process> mDaemon;
  std::string mAddress;
};

}  // namespace qvtest
