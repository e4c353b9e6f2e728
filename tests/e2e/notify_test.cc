// Readiness under a service manager: the real binary with NOTIFY_SOCKET
// naming a datagram socket this test holds, as systemd's would be.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// READY=1 comes once the port accepts connections, with the status line.
TEST(Notify, ReadyOnceListening) {
  TempDir dir;
  NotifySocket sock(dir);
  const std::string pkg = dir.mkdir("pkg");
  int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Child service({VMESH_STATUS_BIN, "-listen", address, "-pkg", pkg},
                {.program = "", .env = {sock.env()}, .out = "/dev/null", .err = "",
                 .stopSignal = SIGKILL, .ownGroup = false});
  std::string message = sock.receive(10000);
  EXPECT_NO_THROW(Connection c(port)) << "ready before listening";
  EXPECT_EQ(message, "READY=1\nSTATUS=listening on " + address + "; package " + pkg +
                         "; package env file " + pkg + "/app/.env: no such file or directory"
                         "; secrets file " + dir.path() +
                         "/config/secrets.env: no such file or directory; run log: not set; "
                         "no probe yet");
}

// Every probe sends the status line again when its text changes, and only
// then. The routing comes from a stand-in `ip`, the daemon from its pid
// file, so nothing else on the host shows in the line.
TEST(Notify, StatusFollowsProbes) {
  TempDir dir;
  NotifySocket sock(dir);
  dir.write("bin/ip",
            "#!/bin/sh\ncase \"$*\" in\n"
            "route) echo '100.64.0.0/12 dev VantorelleZELK scope link' ;;\n"
            "rule) printf '0:\\tfrom all lookup local\\n' ;;\n"
            "'route show table 65743') printf 'Error: ipv4: FIB table does not exist.\\n"
            "Dump terminated\\n' >&2; exit 2 ;;\n"
            "esac\n",
            0755);
  const std::string pkg = dir.mkdir("pkg");
  Sleeper daemon(pkg + "/app/bin/zelk-svc");
  dir.write("pkg/app/cache/zelk-svc.pid", daemon.id() + "\n");
  Service::Options opts;
  opts.args = {"-pkg", pkg};
  opts.env = {sock.env(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin"};
  Service svc(opts);
  const std::string files = "STATUS=listening on " + svc.address() + "; package " + pkg +
                            "; package env file " + pkg + "/app/.env: ";
  const std::string rest = "; secrets file " + dir.path() +
                           "/config/secrets.env: no such file or directory; run log: not "
                           "set; daemon zelk-svc: pid " + daemon.id() +
                           " (pid file); routing: taken over";
  EXPECT_EQ(sock.receive(10000), "READY=1\n" + files + "no such file or directory" + rest.substr(0, rest.find("; daemon")) + "; no probe yet");

  EXPECT_EQ(svc.get("/metrics").status, 200);
  EXPECT_EQ(sock.receive(10000), files + "no such file or directory" + rest);
  EXPECT_EQ(svc.get("/api/status").status, 200);
  EXPECT_EQ(sock.receive(500), "") << "sent again unchanged";
  dir.write("pkg/app/.env", "VT_TUNNEL_TOKEN=t\n");
  EXPECT_EQ(svc.get("/").status, 200);
  EXPECT_EQ(sock.receive(10000), files + "readable" + rest);
  // Probes at once on several threads of the service: the line is the same.
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&svc] { EXPECT_EQ(svc.get("/metrics").status, 200); });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(sock.receive(500), "") << "sent again unchanged";

  // What is not known reads as unknown, never as not taken over: an env
  // file that exists but cannot be read (a directory here) may name other
  // mesh ranges, and a hung `ip route` leaves the routes unknown.
  const std::string envFile = pkg + "/app/.env";
  ASSERT_EQ(::unlink(envFile.c_str()), 0);
  dir.mkdir("pkg/app/.env");
  const std::string daemonLine = rest.substr(0, rest.find("; routing"));
  EXPECT_EQ(svc.get("/metrics").status, 200);
  EXPECT_EQ(sock.receive(10000),
            files + "is a directory" + daemonLine +
                "; routing: unknown (mesh ranges unknown: package env file not readable)");
  ASSERT_EQ(::rmdir(envFile.c_str()), 0);
  dir.write("bin/ip",
            "#!/bin/sh\ncase \"$*\" in\n"
            "route) sleep 30 ;;\n"
            "rule) printf '0:\\tfrom all lookup local\\n' ;;\n"
            "'route show table 65743') printf 'Error: ipv4: FIB table does not exist.\\n"
            "Dump terminated\\n' >&2; exit 2 ;;\n"
            "esac\n",
            0755);
  EXPECT_EQ(svc.get("/metrics").status, 200);
  EXPECT_EQ(sock.receive(10000), files + "no such file or directory" + daemonLine +
                                     "; routing: unknown (`ip route` failed)");
}

// Under a watchdog the event loop sends WATCHDOG=1 every half interval,
// and none while it stands still.
TEST(Notify, WatchdogWhileTheLoopTurns) {
  TempDir dir;
  NotifySocket sock(dir);
  const std::string pkg = dir.mkdir("pkg");
  const std::string address = "127.0.0.1:" + std::to_string(freePort());
  Child service({VMESH_STATUS_BIN, "-listen", address, "-pkg", pkg},
                {.program = "", .env = {sock.env(), "WATCHDOG_USEC=400000"}, .out = "/dev/null",
                 .err = "", .stopSignal = SIGKILL, .ownGroup = false});
  ASSERT_TRUE(sock.receive(10000).starts_with("READY=1\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.receive(2000), "WATCHDOG=1") << i;
  ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);
  while (!sock.receive(100).empty()) {
  }
  EXPECT_EQ(sock.receive(1000), "");
  ASSERT_EQ(::kill(service.pid(), SIGCONT), 0);
  EXPECT_EQ(sock.receive(2000), "WATCHDOG=1");
}

// An address in use: exit status 1 as before, and no readiness.
TEST(Notify, NoReadinessWhenListeningFails) {
  TempDir dir;
  NotifySocket sock(dir);
  Service first({});
  std::string out;
  EXPECT_EQ(run({VMESH_STATUS_BIN, "-listen", first.address()}, &out, {sock.env()}), 1);
  EXPECT_EQ(sock.receive(0), "");
}

}  // namespace
}  // namespace e2e
