// Reading JSON from outside at the sizes the limits let through:
//   json [--runs N]
// Times the strict reader on one relay text frame of just under 2 MiB with
// 200,750 keys, and the transfer header check on a 64 KiB header of 6,500
// keys (refused: it carries none of the fields a header needs). Prints the
// best of N runs (default 3) in milliseconds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"
#include "core/io.h"
#include "core/json.h"
#include "core/relay/websocket.h"
#include "core/transfer/stream_format.h"

namespace bramblet::bench {
namespace {

// {"0":0,"1":0,...}; with pad_to, the first value becomes a string that
// brings the text to exactly pad_to bytes.
std::string wide_object(size_t keys, size_t pad_to = 0) {
  std::string tail;
  for (size_t i = 1; i < keys; ++i) tail += ",\"" + std::to_string(i) + "\":0";
  tail += '}';
  std::string head = "{\"0\":";
  size_t plain = head.size() + 1 + tail.size();
  if (pad_to > plain + 1) return head + '"' + std::string(pad_to - plain - 1, 'x') + '"' + tail;
  return head + '0' + tail;
}

template <class Fn>
double best_ms(int runs, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    double t0 = seconds_now();
    fn();
    double ms = (seconds_now() - t0) * 1000;
    if (ms < best) best = ms;
  }
  return best;
}

int run_json(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: json [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;

  std::string frame = wide_object(200750);
  if (frame.size() > kRelayMessageMax) {
    std::fprintf(stderr, "frame of %zu bytes is over the message limit\n", frame.size());
    return 1;
  }
  bool frame_ok = true;
  double frame_ms = best_ms(runs, [&] {
    auto j = parse_json_strict(frame);
    frame_ok = frame_ok && j && j->size() == 200750;
  });

  std::string json = wide_object(6500, kMaxHeaderLen);
  std::string stream(kStreamMagic, sizeof kStreamMagic);
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<char>((json.size() >> shift) & 0xff));
  stream += json;
  bool header_refused = true;
  double header_ms = best_ms(runs, [&] {
    MemReader reader(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    header_refused = header_refused && !read_transfer_header(reader, 0, 60000);
  });

  std::printf("relay frame: %zu bytes, 200750 keys, parsed in %.1f ms%s\n", frame.size(), frame_ms,
              frame_ok ? "" : " (NOT PARSED)");
  std::printf("transfer header: %zu bytes, 6500 keys, refused in %.2f ms%s\n", json.size(),
              header_ms, header_refused ? "" : " (NOT REFUSED)");
  return frame_ok && header_refused ? 0 : 1;
}

BenchRegistrar reg("json", run_json);

}  // namespace
}  // namespace bramblet::bench
