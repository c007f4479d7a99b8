// Reading and writing the clipboard of a display of the test's own, with
// xclip and small X clients of the test as the other side: text and images
// both ways (INCR included), the markers, the limits, hostile owners and
// hostile images.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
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

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::FakeOwner;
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
std::string png_of(uint32_t w, uint32_t h, uint32_t seed = 0) {
  RgbaImage im{w, h, test::test_pixels(w, h, seed)};
  auto png = encode_png(im);
  return png ? std::string(png->begin(), png->end()) : std::string();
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
  auto decoded = decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size());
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
  auto decoded = decode_png(reinterpret_cast<const uint8_t*>(png.data()), png.size());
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
  auto back = decode_png(reinterpret_cast<const uint8_t*>(served->data()), served->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, decoded->pixels);
  EXPECT_EQ(test::xclip_targets(), "TARGETS\nimage/png\n");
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
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * shell::kSelectionOwnerTimeout);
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
    EXPECT_FALSE(decode_png(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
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
