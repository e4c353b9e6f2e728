// Readiness under a service manager: the real binary with NOTIFY_SOCKET
// naming a datagram socket this test holds, as systemd's would be, and on
// a socket passed to it as systemd passes its socket units'.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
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

// A connector tool that may not run shows in the line, and the line drops
// it once that is mended.
TEST(Notify, StatusDropsAMendedTool) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to nobody";
  TempDir dir;
  NotifySocket sock(dir);
  dir.write("bin/ip",
            "#!/bin/sh\ncase \"$*\" in\n"
            "route) echo '100.64.0.0/12 dev VantorelleZELK scope link' ;;\n"
            "rule) printf '0:\\tfrom all lookup local\\n' ;;\n"
            "esac\n",
            0755);
  const std::string pkg = dir.mkdir("pkg");
  const std::string lib = dir.mkdir("pkg/app/lib");
  ASSERT_EQ(lchown(lib.c_str(), 65534, 65534), 0);
  Sleeper daemon(pkg + "/app/bin/zelk-svc");
  dir.write("pkg/app/cache/zelk-svc.pid", daemon.id() + "\n");
  Service::Options opts;
  opts.args = {"-pkg", pkg};
  opts.env = {sock.env(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin"};
  Service svc(opts);
  const std::string files = "STATUS=listening on " + svc.address() + "; package " + pkg +
                            "; package env file " + pkg +
                            "/app/.env: no such file or directory; secrets file " + dir.path() +
                            "/config/secrets.env: no such file or directory; run log: not set";
  const std::string probed =
      "; daemon zelk-svc: pid " + daemon.id() + " (pid file); routing: taken over";
  EXPECT_NE(sock.receive(10000), "") << "READY=1";

  EXPECT_EQ(svc.get("/metrics").status, 200);
  EXPECT_EQ(sock.receive(10000),
            files + "; connector tool: not run: " + pkg +
                "/app/lib can be changed by user nobody (give the loader, the tool and every "
                "directory above them to root, writable by root alone: chown root:root, chmod "
                "go-w)" +
                probed);
  ASSERT_EQ(lchown(lib.c_str(), 0, 0), 0);
  EXPECT_EQ(svc.get("/metrics").status, 200);
  EXPECT_EQ(sock.receive(10000), files + probed);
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

// systemd-socket-activate stands in for systemd's socket unit: it listens on
// each -l address and, at the first connection, runs the service with the
// sockets passed as systemd passes them (LISTEN_FDS). The connection that
// starts it is returned, open.
std::optional<Connection> activate(int port) {
  for (int i = 0; i < 200; ++i) {
    try {
      return std::optional<Connection>(std::in_place, port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return std::nullopt;
}

// The service serves the socket it was passed, ready with the same status
// line as on a socket of its own; a SIGTERM while a request's probe is
// under way ends it only once that request is answered, with status 0.
TEST(Notify, PassedSocketDrainsOnStop) {
  TempDir dir;
  NotifySocket sock(dir);
  // An `ip` that is slow, and says when a probe has started it.
  dir.write("bin/ip", "#!/bin/sh\n: >>" + dir.path() + "/probing\nsleep 1\n", 0755);
  const std::string pkg = dir.mkdir("pkg");
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Child service({"systemd-socket-activate", "-l", address, "-E", sock.env(), "-E",
                 "PATH=" + dir.path() + "/bin:/usr/bin:/bin", VMESH_STATUS_BIN, "-listen",
                 address, "-pkg", pkg},
                {.program = "", .env = {}, .out = "/dev/null", .err = "", .stopSignal = SIGKILL,
                 .ownGroup = false});
  std::optional<Connection> c = activate(port);
  ASSERT_TRUE(c) << "nothing listens on " << address;
  ASSERT_TRUE(c->send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(sock.receive(10000),
            "READY=1\nSTATUS=listening on " + address + "; package " + pkg +
                "; package env file " + pkg + "/app/.env: no such file or directory"
                "; secrets file " + dir.path() +
                "/config/secrets.env: no such file or directory; run log: not set; "
                "no probe yet");
  for (int i = 0; i < 200 && ::access((dir.path() + "/probing").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  Reply reply;
  ASSERT_TRUE(c->read(&reply)) << "the request under way at SIGTERM was dropped";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// A passed socket the service cannot take: exit status 1, and why.
TEST(Notify, PassedSocketRefused) {
  const int port = freePort(), other = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port),
                    elsewhere = "127.0.0.1:" + std::to_string(other);
  static const struct {
    std::vector<std::string> sockets;  // -l addresses; the first starts it
    std::string listen;
    std::string want;  // standard error, $A and $E standing for the addresses
  } kCases[] = {
      {{"$E"}, "$A",
       "listen tcp $A: the socket systemd passed listens on $E; after changing the address "
       "run systemctl daemon-reload, then systemctl restart vmesh-status.socket vmesh-status.service\n"},
      {{"$A", "$E"}, "$A", "listen tcp $A: systemd passed 2 sockets, not one\n"},
  };
  const auto fill = [&](std::string text) {
    for (size_t at; (at = text.find('$')) != std::string::npos;)
      text.replace(at, 2, text[at + 1] == 'A' ? address : elsewhere);
    return text;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    std::vector<std::string> argv = {"systemd-socket-activate"};
    for (const std::string& s : c.sockets) argv.insert(argv.end(), {"-l", fill(s)});
    argv.insert(argv.end(), {VMESH_STATUS_BIN, "-listen", fill(c.listen)});
    Child service(argv, {.program = "", .env = {}, .out = dir.path() + "/out", .err = "",
                         .stopSignal = SIGKILL, .ownGroup = false});
    std::optional<Connection> first = activate(c.sockets[0] == "$A" ? port : other);
    ASSERT_TRUE(first);
    EXPECT_EQ(service.wait(std::chrono::seconds(10)), 1);
    std::string out = readFile(dir.path() + "/out");
    EXPECT_EQ(out.substr(out.find('\n', out.find("Execing")) + 1), fill(c.want));
  }
}

}  // namespace
}  // namespace e2e
