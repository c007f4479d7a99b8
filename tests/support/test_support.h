// Shared test fixtures: temporary folders and an event recorder.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine.h"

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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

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
