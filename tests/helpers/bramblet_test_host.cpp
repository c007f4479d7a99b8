// A headless device for network tests: loads an engine from the data folder
// given as its argument, brings up the network (port base from
// BRAMBLET_PORT_BASE) and reports on standard output, one line each:
//   started ok | started <error text>
//   online <ids of the online peers, sorted, comma-separated>
//   history <kind> <text>
//   clip-received <from>|<mime>|<data>      file-received <from>|<path>
//   clip-sent <devices reached> | clip-failed <text>
//   files-sent <sent> <failed> <first error>
// Commands on standard input, one per line:
//   peers                 print the online line again
//   status                print "relay-status <text>"
//   clip <text>           send the text to every online device
//   file <id> <path>      send a file or folder to one device
// With "--relay URL CA_FILE" after the data folder it runs no LAN at all: only
// the relay threads, against the test's own service and authority.
// The host ends when its standard input closes, so it never outlives the test.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>

#include "core/discovery/presence.h"
#include "core/engine.h"
#include "core/network.h"
#include "core/relay/session.h"
#include "core/transfer/send.h"
#include "support/test_support.h"

using namespace bramblet;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lk(out_mutex);
  std::string l = line;
  std::replace(l.begin(), l.end(), '\n', ' ');
  l += '\n';
  const char* p = l.data();
  size_t left = l.size();
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) _exit(0);  // the test went away
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string online_line(Engine& engine) {
  auto ids = online_peer_ids(engine);
  std::sort(ids.begin(), ids.end());
  std::string line = "online ";
  for (size_t i = 0; i < ids.size(); ++i) line += (i ? "," : "") + ids[i];
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool relay_only = argc == 5 && std::string(argv[2]) == "--relay";
  if (argc != 2 && !relay_only) {
    std::cerr << "usage: bramblet_test_host DATA_DIR [--relay URL CA_FILE]\n";
    return 2;
  }
  if (relay_only) test::trust_relay_authority(argv[4]);
  std::shared_ptr<Engine*> self = std::make_shared<Engine*>(nullptr);
  EnginePtr engine = load_engine(argv[1], [self](EngineEvent e) {
    if (auto* h = std::get_if<ev::History>(&e)) {
      say("history " + h->entry.kind + " " + h->entry.text);
    } else if (std::holds_alternative<ev::PeersChanged>(e)) {
      if (*self) say(online_line(**self));
    } else if (auto* c = std::get_if<ev::ClipReceived>(&e)) {
      say("clip-received " + c->from + "|" + c->mime + "|" +
          std::string(c->data.begin(), c->data.end()));
    } else if (auto* f = std::get_if<ev::FileReceived>(&e)) {
      say("file-received " + f->from + "|" + f->path.string());
    }
  });
  *self = engine.get();

  std::optional<std::string> failure;
  if (relay_only) {
    *engine->relay_url.lock() = argv[3];
    failure = start_relay(engine);
  } else {
    failure = start_network(engine, port_base_from_env());
  }
  say(failure ? "started " + *failure : "started ok");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "peers") {
      say(online_line(*engine));
    } else if (line == "status") {
      say("relay-status " + current_relay_status(*engine));
    } else if (line.rfind("clip ", 0) == 0) {
      Bytes data(line.begin() + 5, line.end());
      auto sent = send_clipboard(*engine, "text/plain", data, online_peer_ids(*engine));
      say(sent ? "clip-sent " + std::to_string(*sent) : "clip-failed " + sent.error().text);
    } else if (line.rfind("file ", 0) == 0) {
      std::string rest = line.substr(5);
      size_t space = rest.find(' ');
      if (space == std::string::npos) continue;
      auto r = send_paths_to_peer(*engine, {rest.substr(space + 1)}, rest.substr(0, space));
      say("files-sent " + std::to_string(r.sent) + " " + std::to_string(r.failed) + " " +
          r.first_error.value_or(""));
    }
  }
  return 0;
}
