// orvane-fake-service: the fake web service as a program, for demos and
// end-to-end tests. Prints "listening on http://127.0.0.1:PORT" first and
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fake_service.h"

namespace {

// Writes to stderr; main calls it both for --help, which then exits 0, and before each usage-error
// exit with status 2.
void usage() {
  std::cerr << "usage: orvane-fake-service [--port N] [--wanted N] [--fault PATH=STATUS]... [--delay PATH=MS]...\n"
               "                           [--auth-polls LIST] [--auth-interval N] [--auth-expires N] [--items FILE]\n"
               "  --port N             port on 127.0.0.1 (0, the default: any free port)\n"
               "  --wanted N           zero bits asked by each proof-of-work challenge (default 16)\n"
               "  --fault PATH=STATUS  answer requests to PATH with STATUS\n"
               "  --delay PATH=MS      wait MS milliseconds before answering requests to PATH\n"
               "  --auth-polls LIST    replies of /auth/device/poll, comma-separated, the last repeating\n"
               "                       (pending, slow_down, complete, complete-no-refresh, denied, expired)\n"
               "  --auth-interval N    \"interval\" of /auth/device/start in seconds (default 5)\n"
               "  --auth-expires N     \"expiresIn\" of /auth/device/start in seconds (default 600)\n"
               "  --items FILE         serve FILE as the item catalog /items.txt\n";
}

// Accepts only a whole base-10 number within [lo, hi]. "12x" fails on the trailing character, a
// value past long's range fails through errno, and "" fails on the empty check. On failure out is
// left untouched.
bool parseInt(const std::string& s, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Splits at the last '=', so the path itself may hold '='. For example "/user/trades=503" gives
// path "/user/trades" and value 503. The text must start with '/', and text without '=' fails.
bool parsePathValue(const std::string& s, long lo, long hi, std::string& path, long& value) {
  const auto eq = s.rfind('=');
  if (eq == std::string::npos || eq == 0 || s[0] != '/') return false;
  path = s.substr(0, eq);
  return parseInt(s.substr(eq + 1), lo, hi, value);
}

}  // namespace

int main(int argc, char** argv) {
  orv::fake::Options opts;
  // Every option except --help takes exactly one following value, consumed by the ++i below.
  // Options apply in order: a later --port overrides an earlier one, and --fault or --delay given
  // twice for one path keeps the last value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    // A flag at the end of the command line with no value is reported here, even when the flag
    // itself is unknown.
    if (i + 1 >= argc) {
      std::cerr << "orvane-fake-service: " << arg << " needs a value\n";
      usage();
      return 2;
    }
    const std::string val = argv[++i];
    long n = 0;
    std::string path;
    // A known option whose value fails its check falls through to the final else and is reported
    // as a bad option.
    if (arg == "--port" && parseInt(val, 0, 65535, n)) {
      opts.port = static_cast<int>(n);
    } else if (arg == "--wanted" && parseInt(val, 0, 256, n)) {
      opts.wantedLength = static_cast<int>(n);
    } else if (arg == "--fault" && parsePathValue(val, 100, 599, path, n)) {
      opts.faultStatus[path] = static_cast<int>(n);
    } else if (arg == "--delay" && parsePathValue(val, 0, 3'600'000, path, n)) {
      opts.delays[path] = std::chrono::milliseconds(n);
    } else if (arg == "--auth-polls" && !val.empty()) {
      // Each --auth-polls replaces the whole list rather than adding to it. Empty items are kept:
      // "pending,,complete" gives three entries, the middle one empty.
      opts.auth.polls.clear();
      for (std::size_t from = 0;;) {
        const auto comma = val.find(',', from);
        // When no comma remains, comma is npos, and substr then takes the rest of the text.
        opts.auth.polls.push_back(val.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (arg == "--auth-interval" && parseInt(val, 0, 3600, n)) {
      opts.auth.interval = static_cast<int>(n);
    } else if (arg == "--auth-expires" && parseInt(val, 0, 86400, n)) {
      opts.auth.expiresIn = static_cast<int>(n);
    } else if (arg == "--items") {
      // Binary mode keeps the file's bytes as they are, so the catalog is served byte for byte.
      std::ifstream in(val, std::ios::binary);
      if (!in) {
        std::cerr << "orvane-fake-service: cannot read " << val << "\n";
        return 2;
      }
      opts.itemsText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      std::cerr << "orvane-fake-service: bad option " << arg << " " << val << "\n";
      usage();
      return 2;
    }
  }

  // Signals are taken by sigwait on this thread; block them before any
  // server thread starts so that those threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  orv::fake::FakeService svc(opts);
  // A start failure exits 1, apart from the usage errors' 2.
  if (auto r = svc.Start(); !r) {
    std::cerr << "orvane-fake-service: " << r.error().message << "\n";
    return 1;
  }
  // std::endl flushes, so a process reading stdout through a pipe sees the address as soon as the
  // server is up.
  std::cout << "listening on " << svc.baseURL() << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives. Both stay blocked, so neither ends the process before
  // Stop runs.
  sigwait(&set, &sig);
  svc.Stop();
  return 0;
}
