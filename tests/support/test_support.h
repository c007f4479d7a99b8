// Shared test fixtures: temporary folders and an event recorder.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/https_client.h"

namespace bramblet::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fixed key set (no key derivation cost); seeds give distinct keys.
KeySet fixed_keys(uint8_t seed = 1);

// A port base whose UDP port and next TCP port are both free on this host.
uint16_t free_port_base();

// Starts a fresh peak resident set (VmHWM) at the current one; returns the
// current one in KiB.
uint64_t restart_peak_rss_kib();
// Peak resident set of this process in KiB since the last restart.
uint64_t peak_rss_kib();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Where the code under test sends HTTPS requests (its authority and the
// local address standing in for every host); by default a closed port.
void set_https_test_route(HttpsTestRoute route);
void reset_https_test_route();
// Relay TLS in this process trusts this authority alone (set before the relay
// starts; empty: the system's store).
void trust_relay_authority(const std::string& ca_file);

// Collects engine events; thread-safe.
class EventLog {
 public:
  EventSink sink();
  std::vector<EngineEvent> events();
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (auto& e : events())
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  // Waits until pred(events) holds or the time runs out.
  bool wait_for(const std::function<bool(const std::vector<EngineEvent>&)>& pred, int timeout_ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EngineEvent> events_;
};

}  // namespace bramblet::test
