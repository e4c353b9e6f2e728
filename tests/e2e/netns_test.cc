// The real `ip` tool inside a private network namespace: the service reports
// the mesh interface's addresses and the host's routing state as the kernel
// holds them, taken over or not.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Exit status of the namespace child when it may not make a namespace.
constexpr int kNoNamespace = 77;

// The routing states, each set up on top of the previous one.
struct Step {
  const char* what;
  const char* script;  // run with sh; must succeed
  const char* env;     // package env file content
};

const Step kSteps[] = {
    // A table that never existed makes ip print an error, which counts as
    // an empty table.
    {"taken over, table 65743 never made",
     "ip link add VantorelleZELK type veth peer name zelkpeer\n"
     "ip link set zelkpeer up\n"
     "ip link set VantorelleZELK up\n"
     "ip addr add 100.96.0.7/32 dev VantorelleZELK\n"
     "ip -6 addr add fd00::7/128 dev VantorelleZELK nodad\n"
     "ip route add 100.64.0.0/12 dev VantorelleZELK\n",
     ""},
    {"taken over",
     "ip route add unreachable default table 65743\n"
     "ip route flush table 65743\n"
     // The link-local address appears once the link is up.
     "for i in $(seq 100); do\n"
     "  ip addr show VantorelleZELK | grep -q 'inet6 fe80:' && exit 0\n"
     "  sleep 0.1\n"
     "done\n"
     "exit 1\n",
     ""},
    {"not taken over",
     "ip rule add pref 219 lookup 65743\n"
     "ip route add 100.64.0.0/12 dev VantorelleZELK table 65743\n",
     ""},
    {"two ranges, one routed",
     "ip rule del pref 219\n"
     "ip route flush table 65743\n",
     "VTMESH_MESH_CIDRS=100.64.0.0/12, 10.0.0.0/8\n"},
    {"two ranges, both routed",
     "ip route add 10.0.0.0/8 dev VantorelleZELK\n",
     "VTMESH_MESH_CIDRS=100.64.0.0/12, 10.0.0.0/8\n"},
};

void writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the namespace child: sets up each step and writes the "/api/status"
// body that follows it to out, each body ended by a NUL. Returns the exit
// status for the child.
int runSteps(const e2e::TempDir& pkg, int out) {
  if (unshare(CLONE_NEWNET) != 0) {
    writeAll(out, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    return kNoNamespace;
  }
  // The service's port is on the namespace's own loopback.
  if (std::system("ip link set lo up") != 0) {
    writeAll(out, "set-up failed: loopback");
    return 1;
  }
  e2e::Service::Options options;
  options.args = {"-pkg", pkg.path()};
  e2e::Service service(options);
  for (const Step& step : kSteps) {
    pkg.write("app/.env", step.env);
    if (std::system(("set -e\n" + std::string(step.script)).c_str()) != 0) {
      writeAll(out, std::string("set-up failed: ") + step.what);
      return 1;
    }
    writeAll(out, service.get("/api/status").body + service.get("/metrics").body + '\0');
  }
  return 0;
}

TEST(NetNamespace, RealIp) {
  e2e::TempDir pkg;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    int code = runSteps(pkg, fds[1]);
    _exit(code);  // the parent owns pkg and removes it
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << got;
  if (WEXITSTATUS(status) == kNoNamespace)
    GTEST_SKIP() << "needs root to make a network namespace: " << got;
  ASSERT_EQ(WEXITSTATUS(status), 0) << got;

  std::vector<std::string> bodies;
  for (size_t start = 0, end; (end = got.find('\0', start)) != std::string::npos;
       start = end + 1)
    bodies.push_back(got.substr(start, end - start));
  ASSERT_EQ(bodies.size(), std::size(kSteps)) << got;

  const struct {
    std::vector<std::string> has;
  } kWant[] = {
      {{"\"route_takeover_ok\":true", "\"table_65743_empty\":true",
        "\nvmesh_table65743_state{state=\"missing\"} 1\n",
        "\nvmesh_mesh_range_routed{range=\"100.64.0.0/12\"} 1\n"}},
      {{"\"mesh_ipv4\":\"100.96.0.7/32\"", "\"mesh_ipv6\":\"fd00::7/128\"",
        "\"route_takeover_ok\":true", "\"has_pref_219\":false",
        "\"table_65743_empty\":true",
        "\"routes\":[\"100.64.0.0/12 dev VantorelleZELK scope link\"]",
        "\"rules\":[\"0:\\tfrom all lookup local\"",
        "\nvmesh_table65743_state{state=\"empty\"} 1\n"}},
      {{"\"route_takeover_ok\":false", "\"has_pref_219\":true",
        "\"table_65743_empty\":false", "\"219:\\tfrom all lookup 65743\"",
        "\nvmesh_table65743_state{state=\"routes\"} 1\n"}},
      {{"\"route_takeover_ok\":false", "\"has_pref_219\":false",
        "\"table_65743_empty\":true",
        "\nvmesh_mesh_range_routed{range=\"100.64.0.0/12\"} 1\n",
        "\nvmesh_mesh_range_routed{range=\"10.0.0.0/8\"} 0\n"}},
      {{"\"route_takeover_ok\":true", "\"10.0.0.0/8 dev VantorelleZELK",
        "\nvmesh_mesh_range_routed{range=\"10.0.0.0/8\"} 1\n"}},
  };
  for (size_t i = 0; i < bodies.size(); ++i)
    for (const std::string& want : kWant[i].has)
      EXPECT_NE(bodies[i].find(want), std::string::npos)
          << kSteps[i].what << ": " << want << "\n" << bodies[i];
}

}  // namespace
