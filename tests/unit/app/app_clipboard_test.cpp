// Reading and writing the clipboard of a display of the test's own, with
// xclip and small X clients of the test as the other side: text and images
// both ways (INCR included), the markers, the limits, hostile owners and
// hostile images.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <random>

#include "app/app_state.h"
#include "app/clipboard.h"
#include "app/png_codec.h"
#include "app/shell/x11_clipboard.h"
#include "core/keys.h"
#include "support/private_display.h"
#include "support/test_support.h"
// Xlib (through the tools) last.
#include "support/clipboard_tools.h"

// Xlib's flush also reads whatever has arrived into its queue. Held up here
// the way a busy machine may hold a thread up between two calls, it lets in
// the answers that a loop waiting on the connection would then sleep on.
std::atomic<bool> g_slow_flush{false};
extern "C" int XFlush(Display* d) {
  static auto real = reinterpret_cast<int (*)(Display*)>(dlsym(RTLD_NEXT, "XFlush"));
  if (g_slow_flush) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return real(d);
}

// An error of another request, made to come back during the round trip of a
// later property read that deletes what it reads (the clipboard client's):
// `g_error_after` such reads go by first, -1 for none. The request names a
// window that is gone, as a piece written to a requestor that has just
// closed does.
std::atomic<int> g_error_after{-1};
std::atomic<Window> g_gone_window{0};
extern "C" int XGetWindowProperty(Display* d, Window w, Atom prop, long offset, long length,
                                  Bool del, Atom type, Atom* type_out, int* format,
                                  unsigned long* n, unsigned long* after, unsigned char** data) {
  static auto real =
      reinterpret_cast<decltype(&XGetWindowProperty)>(dlsym(RTLD_NEXT, "XGetWindowProperty"));
  if (del && g_error_after >= 0 && g_error_after-- == 0)
    XSelectInput(d, g_gone_window, NoEventMask);
  return real(d, w, prop, offset, length, del, type, type_out, format, n, after, data);
}

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::FakeOwner;
using test::Requestor;
using test::XclipOwner;

class DisplayEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<test::PrivateDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    // Xlib's default handlers stay in place under the program's own: an
    // error that reached them would end this test process.
    shell::init_x_threads();
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test::PrivateDisplay> display_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DisplayEnv);

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::array<uint8_t, 32> sha_of(std::string_view s) {
  return sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::optional<RgbaImage> decode_of(std::string_view png) {
  return decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size());
}
std::string png_of(uint32_t w, uint32_t h, uint32_t seed = 0) {
  RgbaImage im{w, h, test::test_pixels(w, h, seed)};
  auto png = encode_png(im);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::string filler(char c, size_t n) {
  std::string s(n, c);
  for (size_t i = 0; i < n; i += 997) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

class Clipboard : public ::testing::Test {
 protected:
  Clipboard() : app(load_engine(dir / "data", {}), nullptr) {}
  test::TempDir dir;
  App app;
};

TEST_F(Clipboard, TextFromOtherProgramsReadsAsUtf8WithItsDigest) {
  struct Case {
    std::string offered, read;
  };
  const Case cases[] = {
      {"héllo wörld ✓", "héllo wörld ✓"},
      {"a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},     // invalid bytes become U+FFFD
      {"a\r\nb", "a\r\nb"},  // reading keeps line ends
  };
  for (const auto& c : cases) {
    XclipOwner owner("UTF8_STRING", c.offered);
    auto clip = read_clipboard(app, true);
    ASSERT_TRUE(clip) << c.offered;
    EXPECT_EQ(clip->mime, "text/plain");
    EXPECT_EQ(text_of(clip->data), c.read);
    EXPECT_EQ(clip->digest, sha_of(c.read));
  }
}

TEST_F(Clipboard, WrittenTextIsServedToOtherProgramsAndRecorded) {
  struct Case {
    std::string mime, data, served;
  };
  const Case cases[] = {
      {"text/plain", "a\r\nb\rc", "a\nb\rc"},
      {"IMAGE/PNG", "not an image", "not an image"},  // letter case: text
      {"",
       "x\xfe"
       "y",
       "x\xef\xbf\xbdy"},
      {"text/plain", std::string(3 * 1024 * 1024, 'q') + "end", ""},  // INCR to the reader
  };
  for (const auto& c : cases) {
    auto before = mono_now();
    ASSERT_EQ(write_clipboard(app, c.mime, bytes_of(c.data)), std::nullopt) << c.mime;
    std::string expected = c.served.empty() ? c.data : c.served;
    EXPECT_EQ(test::xclip_read("UTF8_STRING"), expected) << c.mime;
    auto last = *app.last_clip.lock();
    EXPECT_EQ(last.fingerprint, sha_of(expected));
    ASSERT_TRUE(last.ignore_until);
    EXPECT_GE(*last.ignore_until, before + 800ms);
    // Our own offer reads back with the same digest (the echo check relies
    // on it).
    auto clip = read_clipboard(app, true);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->digest, last.fingerprint);
  }
  EXPECT_NE(test::xclip_targets().find("UTF8_STRING"), std::string::npos);
}

TEST_F(Clipboard, TextLimitIsExactAndLargeReadsCrossByIncr) {
  std::string at_limit(kClipLimit, 'x');
  {
    XclipOwner owner("UTF8_STRING", at_limit);
    auto clip = read_clipboard(app, true);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->data.size(), kClipLimit);
  }
  at_limit.push_back('y');
  XclipOwner owner("UTF8_STRING", at_limit);
  EXPECT_FALSE(read_clipboard(app, true));
}

TEST_F(Clipboard, MarkersTextFirstAndImages) {
  const std::string png = png_of(64, 48);
  auto decoded = decode_of(png);
  ASSERT_TRUE(decoded);
  auto image_sha = image_digest(*decoded);
  ASSERT_TRUE(image_sha);
  using Offers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Offers offers;
    bool allow_images;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"marker 1",
       {{"UTF8_STRING", "secret"}, {"ExcludeClipboardContentFromMonitorProcessing", ""}},
       true,
       std::nullopt},
      {"marker 2",
       {{"org.nspasteboard.ConcealedType", ""}, {"UTF8_STRING", "secret"}},
       true,
       std::nullopt},
      {"marker 3",
       {{"UTF8_STRING", "secret"}, {"x-kde-passwordManagerHint", "secret"}},
       true,
       std::nullopt},
      {"marker in other case",
       {{"UTF8_STRING", "plain"}, {"X-KDE-PasswordManagerHint", ""}},
       true,
       "text/plain"},
      {"text before image", {{"image/png", png}, {"UTF8_STRING", "caption"}}, true, "text/plain"},
      {"image with others", {{"image/bmp", "BM"}, {"image/png", png}}, true, "image/png"},
      {"images off", {{"image/png", png}}, false, std::nullopt},
      {"undecodable png", {{"image/png", "\x89PNG\r\n\x1a\n garbage"}}, true, std::nullopt},
      {"empty text, no image", {{"UTF8_STRING", ""}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeOwner owner(c.offers);
    auto clip = read_clipboard(app, c.allow_images);
    EXPECT_EQ(clip.has_value(), c.mime.has_value()) << c.what;
    if (!clip || !c.mime) continue;
    EXPECT_EQ(clip->mime, *c.mime) << c.what;
    if (*c.mime == "image/png") {
      // The clip holds our re-encoding; its pixels are the owner's.
      auto again = decode_png(clip->data.data(), clip->data.size());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->pixels, decoded->pixels);
      EXPECT_EQ(clip->digest, *image_sha);
    }
  }
}

// Owners that convert only when asked (GTK and Qt encode a copied picture
// as PNG then) answer TARGETS at once and the content seconds later: it is
// waited for, and read exact.
TEST_F(Clipboard, ContentThatTheOwnerConvertsWhenAskedIsWaitedFor) {
  const std::string png = png_of(300, 200, 3);
  auto decoded = decode_of(png);
  ASSERT_TRUE(decoded);
  const std::string text = filler('s', 2000000);
  struct Case {
    const char* what;
    std::string target, bytes;
  };
  const Case cases[] = {{"text", "UTF8_STRING", text}, {"picture", "image/png", png}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeOwner owner({{c.target, c.bytes}}, FakeOwner::Mode::SlowContent);
    auto start = std::chrono::steady_clock::now();
    auto clip = read_clipboard(app, true);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(clip);
    if (c.target == "image/png")
      EXPECT_EQ(clip->digest, *image_digest(*decoded));
    else
      EXPECT_TRUE(text_of(clip->data) == text) << clip->data.size() << " bytes";
    EXPECT_EQ(owner.requests(), 2);  // TARGETS, then the content: once
  }
}

// Text that is offered but cannot be had (over the limit, refused) reads as
// none: an image offered beside it is never sent in its place.
TEST_F(Clipboard, TextThatCannotBeTakenIsNotReplacedByTheImage) {
  const std::string png = png_of(32, 24);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const unsigned long utf8_atom = XInternAtom(d, "UTF8_STRING", False);
  XCloseDisplay(d);
  using Offers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Offers offers;
    std::vector<unsigned long> refused;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"text at the limit",
       {{"UTF8_STRING", std::string(kClipLimit, 't')}, {"image/png", png}},
       {},
       "text/plain"},
      {"text over the limit",
       {{"UTF8_STRING", std::string(kClipLimit + 1, 't')}, {"image/png", png}},
       {},
       std::nullopt},
      {"text refused", {{"image/png", png}}, {utf8_atom}, std::nullopt},
      {"empty text", {{"UTF8_STRING", ""}, {"image/png", png}}, {}, "image/png"},
  };
  for (const auto& c : cases) {
    FakeOwner owner(c.offers, FakeOwner::Mode::Answer, c.refused);
    auto clip = read_clipboard(app, true);
    EXPECT_EQ(clip.has_value(), c.mime.has_value()) << c.what;
    if (clip && c.mime) {
      EXPECT_EQ(clip->mime, *c.mime) << c.what;
    }
  }
}

// An owner that answers a request after the reader gave up on it: that late
// answer belongs to no later request, which still reads what the owner
// sends for it.
TEST_F(Clipboard, LateAnswerToAnAbandonedRequestLeavesTheNextOneAlone) {
  for (auto mode : {FakeOwner::Mode::LateTargetsRefusal, FakeOwner::Mode::LateTargetsAnswer}) {
    FakeOwner owner({{"UTF8_STRING", "fresh"}}, mode);
    auto clip = read_clipboard(app, true);
    ASSERT_TRUE(clip) << static_cast<int>(mode);
    EXPECT_EQ(text_of(clip->data), "fresh");
    // The first TARGETS (timed out), the second, then the text.
    EXPECT_EQ(owner.requests(), 3);
  }
}

// A late answer to an abandoned request for the text itself, with the same
// target as every later one: neither a late refusal nor the old value may
// complete a later read.
TEST_F(Clipboard, LateAnswerForTheSameTargetNeverCompletesALaterRead) {
  for (auto mode : {FakeOwner::Mode::LateDataRefusal, FakeOwner::Mode::LateDataAnswer}) {
    SCOPED_TRACE(mode == FakeOwner::Mode::LateDataRefusal ? "late refusal" : "late value");
    FakeOwner owner({{"UTF8_STRING", "fresh"}}, mode);
    // The first read gives up on the text it was offered.
    EXPECT_FALSE(read_clipboard(app, true));
    for (int i = 0; i < 2; ++i) {
      auto clip = read_clipboard(app, true);
      EXPECT_EQ(clip ? text_of(clip->data) : "(none)", "fresh") << "read " << i + 2;
    }
    EXPECT_EQ(owner.requests(), 6);
  }
}

TEST_F(Clipboard, LargeImagesCrossByIncrBothWays) {
  // A noisy picture: its PNG is far larger than one X request.
  const std::string png = png_of(900, 700, 7);
  ASSERT_GT(png.size(), 1000000u);
  auto decoded = decode_of(png);
  {
    XclipOwner owner("image/png", png);
    auto clip = read_clipboard(app, true);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->mime, "image/png");
    EXPECT_EQ(clip->digest, *image_digest(*decoded));
  }
  ASSERT_EQ(write_clipboard(app, "image/png", bytes_of(png)), std::nullopt);
  EXPECT_EQ(app.last_clip.lock()->fingerprint, *image_digest(*decoded));
  auto served = test::xclip_read("image/png");
  ASSERT_TRUE(served);
  auto back = decode_of(*served);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, decoded->pixels);
  EXPECT_EQ(test::xclip_targets(), "TARGETS\nTIMESTAMP\nMULTIPLE\nimage/png\n");
}

// A picture of about 1 MB served in pieces by our own client, read again
// and again by our own client: no read is lost to an answer that came in
// while a thread was between two calls.
TEST_F(Clipboard, LargePictureServedInPiecesManyTimesIsNeverLost) {
  auto owner = shell::X11Clipboard::open();
  ASSERT_TRUE(owner);
  std::mt19937 rng(5);
  RgbaImage im{512, 488, Bytes(size_t{512} * 488 * 4)};
  for (auto& px : im.pixels) px = static_cast<uint8_t>(rng());
  auto png = encode_png(im);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 3 * 256 * 1024u);  // four pieces or more
  ASSERT_TRUE(owner->offer("image/png", *png));
  const auto want = *image_digest(im);
  g_slow_flush = true;
  int lost = 0;
  for (int round = 0; round < 40; ++round) {
    auto clip = read_clipboard(app, true);
    if (!clip || clip->digest != want) ++lost;
  }
  g_slow_flush = false;
  EXPECT_EQ(lost, 0);
}

TEST_F(Clipboard, HostileOwnersCostAttemptsNotTheProgram) {
  struct Case {
    const char* what;
    FakeOwner::Mode mode;
    std::vector<unsigned long> extra;
    bool reads;
  };
  const Case cases[] = {
      {"bogus atom among the targets", FakeOwner::Mode::Answer, {0x3ffffff1}, true},
      {"bogus property atom", FakeOwner::Mode::BogusProperty, {}, false},
      {"dies in the middle of INCR", FakeOwner::Mode::DieMidIncr, {}, false},
  };
  for (const auto& c : cases) {
    FakeOwner owner({{"UTF8_STRING", "text"}}, c.mode, c.extra);
    auto clip = read_clipboard(app, true);
    EXPECT_EQ(clip.has_value(), c.reads) << c.what;
  }
  // An owner that never answers: five attempts of the time limit each.
  {
    FakeOwner silent({{"UTF8_STRING", "text"}}, FakeOwner::Mode::Silent);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_clipboard(app, true));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 5 * shell::kSelectionOwnerTimeout);
    // TARGETS keeps the short wait: a hung program holds the reader seconds.
    EXPECT_LT(took, shell::kSelectionAnswerTimeout);
    EXPECT_EQ(silent.requests(), 5);
  }
  // Still working afterwards.
  XclipOwner owner("UTF8_STRING", "after");
  auto clip = read_clipboard(app, true);
  ASSERT_TRUE(clip);
  EXPECT_EQ(text_of(clip->data), "after");
}

TEST_F(Clipboard, EmptyClipboardReadsAsNoneAfterFiveAttempts) {
  { FakeOwner gone({}); }  // its connection closed: nobody owns the clipboard
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_clipboard(app, true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// A PNG whose header declares width × height; the pixel data is a few bytes
// that inflate to little.
std::string png_declaring(uint32_t w, uint32_t h) {
  std::string small = png_of(1, 1);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) small[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  // The header's CRC over "IHDR" and its 13 bytes.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(small[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put32(29, crc ^ 0xffffffffu);
  return small;
}

TEST_F(Clipboard, HugeOrBrokenImagesAreRefusedWithoutTouchingTheRecord) {
  write_clipboard(app, "text/plain", bytes_of("before"));
  LastClip before = *app.last_clip.lock();
  for (const std::string& bad :
       {png_declaring(100000, 100000), png_declaring(11586, 11586), png_declaring(0x7fffffff, 8),
        std::string("GIF89a..."), std::string(), std::string("\x89PNG\r\n\x1a\n")}) {
    EXPECT_FALSE(decode_of(bad));
    EXPECT_EQ(write_clipboard(app, "image/png", bytes_of(bad)), "it is an unreadable image");
  }
  LastClip after = *app.last_clip.lock();
  EXPECT_EQ(after.fingerprint, before.fingerprint);
  EXPECT_EQ(after.ignore_until, before.ignore_until);
}

TEST_F(Clipboard, ImageDigestIsOfPixelsOnly) {
  RgbaImage a{4, 2, test::test_pixels(4, 2)};
  RgbaImage b{2, 4, a.pixels};  // same bytes, other shape
  EXPECT_EQ(image_digest(a), image_digest(b));
  EXPECT_EQ(image_digest(a), sha256(a.pixels.data(), a.pixels.size()));
  EXPECT_FALSE(image_digest(RgbaImage{}));
  auto png = encode_png(a);
  ASSERT_TRUE(png);
  auto back = decode_png(png->data(), png->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(image_digest(*back), image_digest(a));
  EXPECT_EQ(back->width, 4u);
  EXPECT_EQ(back->height, 2u);
}

// A one-row PNG of 16-bit samples (`channels` per pixel: grey, grey and
// alpha, RGB, RGBA) from libpng's own writer, which adds no gamma chunk
// unless given `gamma` (in units of 1/100000) for a gAMA chunk.
std::string png16(int channels, const std::vector<uint16_t>& samples,
                  std::optional<png_fixed_point> gamma = std::nullopt) {
  static const int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                    PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  std::string out;
  std::vector<png_byte> row;
  for (uint16_t v : samples) {
    row.push_back(static_cast<png_byte>(v >> 8));
    row.push_back(static_cast<png_byte>(v & 0xff));
  }
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(
      p, &out,
      [](png_structp w, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(w))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, static_cast<png_uint_32>(samples.size() / channels), 1, 16,
               kColorTypes[channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (gamma) png_set_gAMA_fixed(p, info, *gamma);
  png_write_info(p, info);
  png_write_row(p, row.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// 16-bit files without gamma information hold sRGB-encoded samples, as
// image programs write them: each reads as its high byte. A file that says
// its samples are linear is still converted.
TEST(PngCodec, SixteenBitSamplesReadAsTheyStandUnlessTheFileGivesItsGamma) {
  const std::vector<uint16_t> greys = {0x0000, 0x2020, 0x4040, 0x8080, 0xc0c0, 0xffff};
  struct Case {
    const char* what;
    int channels;
  };
  const Case cases[] = {{"grey", 1}, {"grey and alpha", 2}, {"RGB", 3}, {"RGBA", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pixel: its colour samples from the greys (RGB ones apart), and
    // an alpha of its own.
    std::vector<uint16_t> samples;
    std::vector<std::array<int, 4>> want;
    for (size_t i = 0; i < greys.size(); ++i) {
      std::array<uint16_t, 4> px = {greys[i], greys[(i + 1) % greys.size()],
                                    greys[(i + 2) % greys.size()], greys[(i + 3) % greys.size()]};
      bool colour = c.channels >= 3, alpha = c.channels % 2 == 0;
      if (!colour) px[1] = px[2] = px[0];
      for (int k = 0; k < (colour ? 3 : 1); ++k) samples.push_back(px[k]);
      if (alpha) samples.push_back(px[3]);
      want.push_back({px[0] >> 8, px[1] >> 8, px[2] >> 8, alpha ? px[3] >> 8 : 255});
    }
    const std::string png = png16(c.channels, samples);
    ASSERT_FALSE(png.empty());
    auto image = decode_of(png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, greys.size());
    for (size_t i = 0; i < want.size(); ++i)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(image->pixels[i * 4 + k], want[i][k], 1) << "pixel " << i << ", sample " << k;
  }
  // gAMA 1.0: linear light, encoded for the screen.
  const std::string linear = png16(3, {0x2020, 0x4040, 0x8080}, PNG_FP_1);
  auto image = decode_of(linear);
  ASSERT_TRUE(image);
  for (int k = 0; k < 3; ++k) {
    int v = 0x2020 << k;
    EXPECT_NEAR(image->pixels[k], std::lround(255 * std::pow(v / 65535.0, 1 / 2.2)), 2) << k;
  }
}

// ---- the client itself, against owners and requestors that keep going

// Owners keep sending pieces of a transfer the reader gave up on whenever
// its property is deleted; one that never ends keeps it up for good. Their
// pieces never reach a later read: later reads get the new owner's text or,
// while every property is held by such an owner, nothing; all of it again
// once that owner is gone.
TEST(ClipboardClient, GivenUpTransfersNeverWriteIntoALaterRead) {
  struct Case {
    const char* what;
    FakeOwner::Mode mode;
    bool reads_while_it_lives;
  };
  const Case cases[] = {
      {"an owner that finishes what it started", FakeOwner::Mode::Answer, true},
      {"an owner that never finishes", FakeOwner::Mode::Endless, false},
  };
  const std::string fresh = filler('b', 3000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clip = shell::X11Clipboard::open(nullptr, 500ms);
    ASSERT_TRUE(clip);
    auto first = std::make_unique<FakeOwner>(
        std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", filler('a', 1000000)}},
        c.mode);
    // More give-ups than the client has properties.
    for (int i = 0; i < 70; ++i) ASSERT_FALSE(clip->request("UTF8_STRING", 100)) << i;
    FakeOwner next({{"UTF8_STRING", fresh}}, FakeOwner::Mode::Answer);
    // Past the drain time of the last give-up.
    std::this_thread::sleep_for(1s);
    int right = 0;
    for (int i = 0; i < 10; ++i) {
      auto got = clip->request("UTF8_STRING", kClipLimit);
      if (got) {
        EXPECT_EQ(got->size(), fresh.size()) << "read " << i;
        EXPECT_TRUE(text_of(*got) == fresh) << "read " << i;
      }
      right += got.has_value();
    }
    EXPECT_EQ(right, c.reads_while_it_lives ? 10 : 0);
    first.reset();
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) {
      auto got = clip->request("UTF8_STRING", kClipLimit);
      EXPECT_TRUE(got && text_of(*got) == fresh) << "after the first owner left, read " << i;
    }
  }
}

// A transfer that never ends is given up at the transfer limit; the reader
// then serves later reads, and the owner is left waiting instead of sending
// on.
TEST(ClipboardClient, ATransferThatNeverEndsIsGivenUpAndLeftWaiting) {
  auto clip = shell::X11Clipboard::open(nullptr, 2s);
  ASSERT_TRUE(clip);
  auto endless = std::make_unique<FakeOwner>(
      std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "x"}},
      FakeOwner::Mode::Endless);
  auto start = std::chrono::steady_clock::now();
  auto read =
      std::async(std::launch::async, [&] { return clip->request("UTF8_STRING", kClipLimit); });
  bool ended = read.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the read was still held after 20 s";
  if (!ended) endless.reset();  // its end lets the read go
  EXPECT_FALSE(read.get());
  if (!endless) return;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GT(endless->pieces(), 100);
  {
    FakeOwner next({{"UTF8_STRING", "next"}}, FakeOwner::Mode::Answer);
    auto got = clip->request("UTF8_STRING", kClipLimit);
    EXPECT_EQ(got ? text_of(*got) : "(none)", "next");
  }
  // Past the drain time the owner's piece stays where it is, so it waits.
  std::this_thread::sleep_for(2500ms);
  long pieces = endless->pieces();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(endless->pieces(), pieces);
}

// An error that comes back during a read for another request (a window gone
// under an answer) fails no read, wherever it falls; and an INCR start taken
// but not read (over a read's limit) never hands its property on while the
// owner sends pieces into it. Later reads from another owner stay exact
// while the first one lives.
TEST(ClipboardClient, ErrorsOfOtherRequestsNeitherFailNorCorruptReads) {
  struct Case {
    const char* what;
    size_t size;
    int error_after;  // property reads before the error; -1: none
    size_t max;
  };
  const Case cases[] = {
      {"an error during a plain value", 5000, 0, kClipLimit},
      {"an error during an INCR start", 1000000, 0, kClipLimit},
      {"an error during a piece", 1000000, 2, kClipLimit},
      {"an INCR start over the limit", 1000000, -1, 2},
  };
  Requestor gone;
  ASSERT_TRUE(gone.ok());
  XDestroyWindow(gone.display(), gone.window());
  XSync(gone.display(), False);
  g_gone_window = gone.window();
  auto clip = shell::X11Clipboard::open();
  ASSERT_TRUE(clip);
  const std::string fresh = filler('n', 2000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first_text = filler('f', c.size);
    FakeOwner first({{"UTF8_STRING", first_text}}, FakeOwner::Mode::Answer);
    g_error_after = c.error_after;
    auto got = clip->request("UTF8_STRING", c.max);
    EXPECT_EQ(g_error_after.exchange(-1), -1) << "no error was made";
    if (c.max >= c.size)
      EXPECT_TRUE(got && text_of(*got) == first_text) << (got ? got->size() : 0) << " bytes";
    else
      EXPECT_FALSE(got);
    FakeOwner next({{"UTF8_STRING", fresh}}, FakeOwner::Mode::Answer);
    for (int i = 0; i < 3; ++i) {
      auto again = clip->request("UTF8_STRING", kClipLimit);
      EXPECT_TRUE(again && text_of(*again) == fresh)
          << "later read " << i << ": " << (again ? again->size() : 0) << " bytes";
    }
  }
}

// Owners that serve one transfer to a window at a time, oldest first (GTK
// does): reads given up in the middle of a transfer leave it draining, and
// the reads right after them, to the same owner, still get the whole text.
TEST(ClipboardClient, ReadsWaitForTheDrainOfTheirOwnersEarlierTransfer) {
  auto clip = shell::X11Clipboard::open(nullptr, 5s);
  ASSERT_TRUE(clip);
  const std::string big = filler('g', 4000000);
  FakeOwner owner({{"UTF8_STRING", big}}, FakeOwner::Mode::OneTransferPerWindow);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(clip->request("UTF8_STRING", 100000));
    for (int i = 0; i < 3; ++i) {
      auto got = clip->request("UTF8_STRING", kClipLimit);
      EXPECT_TRUE(got && text_of(*got) == big)
          << "round " << round << ", read " << i << ": " << (got ? got->size() : 0) << " bytes";
    }
  }
}

// A read held for a drain that goes on (an owner that never ends) goes out
// as soon as another program takes the clipboard.
TEST(ClipboardClient, AHeldReadGoesToANewOwnerAtOnce) {
  auto clip = shell::X11Clipboard::open(nullptr, 20s);
  ASSERT_TRUE(clip);
  auto endless = std::make_unique<FakeOwner>(
      std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "x"}},
      FakeOwner::Mode::Endless);
  ASSERT_FALSE(clip->request("UTF8_STRING", 100));  // drained for 20 s from here
  auto read =
      std::async(std::launch::async, [&] { return clip->request("UTF8_STRING", kClipLimit); });
  EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout) << "not held";
  FakeOwner next({{"UTF8_STRING", "next"}}, FakeOwner::Mode::Answer);
  EXPECT_EQ(read.wait_for(10s), std::future_status::ready) << "held past the change of owner";
  auto got = read.get();
  EXPECT_EQ(got ? text_of(*got) : "(none)", "next");
}

// Another program takes the clipboard just before our offer (a server grab
// holds our offer back until it has): the notice that we lost the old offer
// comes after the new one was made, and must leave it served.
TEST(ClipboardOwner, ALossNoticeOlderThanTheOfferLeavesItServed) {
  auto clip = shell::X11Clipboard::open();
  ASSERT_TRUE(clip);
  ASSERT_TRUE(clip->offer("UTF8_STRING", bytes_of("A-value")));
  Requestor other;
  ASSERT_TRUE(other.ok());
  Display* d = other.display();
  XGrabServer(d);
  XSync(d, False);
  auto offered = std::async(std::launch::async,
                            [&] { return clip->offer("UTF8_STRING", bytes_of("B-value")); });
  EXPECT_EQ(offered.wait_for(300ms), std::future_status::timeout) << "not held by the grab";
  XSetSelectionOwner(d, other.atom("CLIPBOARD"), other.window(), CurrentTime);
  XSync(d, False);
  XUngrabServer(d);
  XSync(d, False);
  EXPECT_TRUE(offered.get());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::xclip_read("UTF8_STRING"), "B-value");
  EXPECT_EQ(test::xclip_targets(), "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\nTEXT\n");
}

// One window asks for a large value twice, into two properties: both
// transfers run to their end.
TEST(ClipboardOwner, TwoTransfersToOneWindowBothEnd) {
  auto clip = shell::X11Clipboard::open();
  ASSERT_TRUE(clip);
  const std::string big = filler('t', 6700000);
  ASSERT_TRUE(clip->offer("UTF8_STRING", bytes_of(big)));
  Requestor r;
  ASSERT_TRUE(r.ok());
  Atom one = r.atom("FIRST"), two = r.atom("SECOND"), utf8 = r.atom("UTF8_STRING");
  r.ask(utf8, one);
  r.ask(utf8, two);
  EXPECT_EQ(r.answered(), one);
  EXPECT_EQ(r.answered(), two);
  auto got = r.collect({one, two}, 5s);
  for (Atom p : {one, two}) {
    ASSERT_TRUE(got[p]) << (p == one ? "first" : "second") << " transfer did not end";
    EXPECT_EQ(got[p]->bytes.size(), big.size());
    EXPECT_TRUE(got[p]->bytes == big);
  }
}

// TIMESTAMP (when we took the clipboard), MULTIPLE (each pair as if asked
// alone, a bad list refused) and TEXT (the UTF-8 text), as every owner
// answers them.
TEST(ClipboardOwner, AnswersTimestampMultipleAndText) {
  auto clip = shell::X11Clipboard::open();
  ASSERT_TRUE(clip);
  Requestor r;
  ASSERT_TRUE(r.ok());
  Atom utf8 = r.atom("UTF8_STRING"), text = r.atom("TEXT"), timestamp = r.atom("TIMESTAMP"),
       multiple = r.atom("MULTIPLE"), png = r.atom("image/png"), pair = r.atom("ATOM_PAIR"),
       targets = r.atom("TARGETS"), into = r.atom("INTO");
  const std::string big = filler('m', 1000000);
  Time before = r.server_time();
  ASSERT_TRUE(clip->offer("UTF8_STRING", bytes_of(big)));
  Time after = r.server_time();

  auto stamp = r.get(timestamp, into, 5s);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->type, XA_INTEGER);
  ASSERT_EQ(stamp->items.size(), 1u);
  EXPECT_GE(static_cast<Time>(stamp->items[0]), before);
  EXPECT_LE(static_cast<Time>(stamp->items[0]), after);

  auto as_text = r.get(text, into, 5s);
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->type, utf8);
  EXPECT_TRUE(as_text->bytes == big);

  auto list = r.get(targets, into, 5s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items,
            (std::vector<long>{static_cast<long>(targets), static_cast<long>(timestamp),
                               static_cast<long>(multiple), static_cast<long>(utf8),
                               static_cast<long>(text)}));

  // Each pair as if asked alone: two large values (in pieces, to one
  // window), the time, and a target not offered, refused in the list.
  Atom p1 = r.atom("P1"), p2 = r.atom("P2"), p3 = r.atom("P3"), p4 = r.atom("P4");
  std::vector<long> pairs = {static_cast<long>(utf8),      static_cast<long>(p1),
                             static_cast<long>(timestamp), static_cast<long>(p2),
                             static_cast<long>(png),       static_cast<long>(p3),
                             static_cast<long>(text),      static_cast<long>(p4)};
  XChangeProperty(r.display(), r.window(), into, pair, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  r.ask(multiple, into);
  ASSERT_EQ(r.answered(), into);
  auto back = r.take(into);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, pair);
  auto want = pairs;
  want[5] = None;
  EXPECT_EQ(back->items, want);
  auto values = r.collect({p1, p2, p4}, 5s);
  ASSERT_TRUE(values[p1] && values[p2] && values[p4]);
  EXPECT_TRUE(values[p1]->bytes == big);
  EXPECT_EQ(values[p2]->items, stamp->items);
  EXPECT_TRUE(values[p4]->bytes == big);
  EXPECT_EQ(values[p4]->type, utf8);

  // Lists that are not pairs of atoms are refused.
  struct Bad {
    const char* what;
    Atom type;
    std::vector<long> items;
  };
  const Bad bad[] = {
      {"odd length", pair, {static_cast<long>(utf8)}},
      {"wrong type", XA_ATOM, {static_cast<long>(utf8), static_cast<long>(p1)}},
      {"empty", pair, {}},
  };
  for (const auto& b : bad) {
    XChangeProperty(r.display(), r.window(), into, b.type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(b.items.data()),
                    static_cast<int>(b.items.size()));
    r.ask(multiple, into);
    EXPECT_EQ(r.answered(), None) << b.what;
  }
  XDeleteProperty(r.display(), r.window(), into);
  r.ask(multiple, into);
  EXPECT_EQ(r.answered(), None) << "no list";

  // An image is no text.
  ASSERT_TRUE(clip->offer("image/png", bytes_of(png_of(2, 2))));
  r.ask(text, into);
  EXPECT_EQ(r.answered(), None);
}

TEST(ClipboardConnection, UnavailableWithoutADisplay) {
  test::TempDir dir;
  App app(load_engine(dir / "data", {}), nullptr);
  std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":9999", 1);
  EXPECT_EQ(write_clipboard(app, "text/plain", bytes_of("x")), "the clipboard is not available");
  EXPECT_EQ(app.last_clip.lock()->fingerprint, sha_of("x"));
  EXPECT_FALSE(read_clipboard(app, true));
  // The next use opens it.
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(write_clipboard(app, "text/plain", bytes_of("y")), std::nullopt);
  EXPECT_EQ(test::xclip_read("UTF8_STRING"), "y");
}

}  // namespace
}  // namespace bramblet
