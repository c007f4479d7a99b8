// Receiving clips and files: names, folders, the final move, progress and
// what the shell hears.
#include "core/transfer/receive.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/history.h"
#include "core/util/text.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

using namespace bramblet;
using namespace bramblet::test;
namespace fs = std::filesystem;

namespace {

// Unit for every size below, so 4 * MiB is the 4194304-byte progress step.
constexpr uint64_t MiB = 1024 * 1024;

// Feeds a stream to receive_transfer the way a connection would.
Result<bool> receive_bytes(Node& node, const Bytes& stream, const KeySet& keys) {
  // The bool is false when the stream fails its key check, as the wrong-key cases below show;
  // other failures come back as errors.
  MemReader reader(stream.data(), stream.size());
  // The header is checked against the current clock and kLanMaxAgeMs, and a header error returns
  // before receive_transfer runs.
  Result<ReadHeader> head = read_transfer_header(reader, now_ms(), kLanMaxAgeMs);
  if (!head) return head.error();
  // The same reader, now past the header, supplies the body, and the raw header bytes go along
  // with the parsed one.
  return receive_transfer(node.engine(), keys, head->header, head->raw, reader, "lan");
}

// Lists folders as well as files, so stray part files and extra folders show up in the
// comparisons.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error_code a missing folder gives an empty list instead of throwing. Default options
  // do not follow directory links, so a link appears as one entry and its target is not listed.
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Receiving : public ::testing::Test {
 protected:
  // Files with no paired sender are labelled with the header's name, "Sender" in the results
  // below.
  Node node{"Receiver", kPairKey, "00000000-0000-4000-8000-0000000000b0"};
  // Streams made with these keys pass the receiver's check; the dereference needs the node to hold
  // a key.
  KeySet keys = *current_keys(node.engine());
};

}  // namespace

TEST(CleanFileName, Table) {
  // 296 'a' plus ".txt" is 300 bytes. Every long case below comes out at 240 bytes, such as 236 +
  // 4 here and 220 + 1 + 19 in the split case.
  const std::string long_a(296, 'a');
  std::string e_acute;
  // 150 two-byte characters, 300 bytes, so a 236- or 240-byte cut keeps 118 or 120 whole
  // characters.
  for (int i = 0; i < 150; ++i) e_acute += "\xC3\xA9";
  // Folder parts are dropped with either slash, ':' and control characters and '?' become '_',
  // outer spaces and trailing dots go, nothing left means "file", and a reserved device name gains
  // a leading '_'.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b:c", "b_c"},
      {"  report.pdf. ", "report.pdf"},
      {"...", "file"},
      {"", "file"},
      {"CON.txt", "_CON.txt"},
      {"nul", "_nul"},
      {"tab\there?", "tab_here_"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {long_a + ".txt", std::string(236, 'a') + ".txt"},
      {"x." + std::string(300, 'b'), "x." + std::string(238, 'b')},
      // The extension is cut until it is short enough to keep; then the stem.
      {std::string(230, 'a') + "." + std::string(30, 'b'),
       std::string(220, 'a') + "." + std::string(19, 'b')},
      // Whole characters go, never half of one.
      {e_acute + ".txt", e_acute.substr(0, 236) + ".txt"},
      {e_acute, e_acute.substr(0, 240)},
  };
  // Streaming the input names the failing case.
  for (auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;
}

TEST(ReservedDeviceName, Table) {
  // Case does not matter, and neither does anything after the first dot or a trailing space. A
  // leading space, a longer word, COM10 or a letter suffix is not reserved.
  struct Case {
    std::string text;
    bool reserved;
  } cases[] = {
      {"con.txt", true},       {"nul ", true},        {"lpt\xC2\xB9.log", true},
      {"COM0", true},          {"com9.tar.gz", true}, {"CONOUT$", true},
      {"con\xC4\xB1n$", true},  // dotless i upper-cases to I
      {"CONSOLE", false},      {"COM10", false},      {"COM", false},
      {"xcon", false},         {" con", false},       {"LPTa", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_reserved_device_name(c.text), c.reserved) << c.text;
}

TEST(SafeSubfolder, RefusesUnsafeNamesAndLinks) {
  TempDir d;
  fs::path dl = d / "dl";
  fs::create_directories(dl);
  // Each shape is refused: absolute, empty part, trailing slash, "..", ".", trailing space, a
  // reserved name in any part, ':', a control character, and a 256-byte part.
  for (std::string dir :
       std::vector<std::string>{"/abs", "a//b", "a/", "a/../b", "a/.", "a ", "aux", "x/COM1.txt",
                                "a:b", "a\x01", std::string(256, 'p')}) {
    Result<fs::path> r = safe_subfolder(dl, dir);
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_EQ(r.error().text, "Unsafe folder name") << dir;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  }
  // An empty folder name means the downloads folder itself.
  EXPECT_EQ(*safe_subfolder(dl, ""), dl);
  EXPECT_EQ(*safe_subfolder(dl, "Photos/2024"), dl / "Photos" / "2024");
  // A 255-byte part passes where 256 did not.
  EXPECT_EQ(*safe_subfolder(dl, std::string(255, 'p')), dl / std::string(255, 'p'));

  fs::create_directories(d / "elsewhere");
  // The link sits on an existing part, so the check applies whether it is the whole path or a
  // prefix of it.
  fs::create_directory_symlink(d / "elsewhere", dl / "Photos");
  for (std::string dir : {"Photos", "Photos/2024"}) {
    Result<fs::path> r = safe_subfolder(dl, dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "A folder is a link to somewhere else");
  }
}

TEST(FormatSize, Table) {
  // Below 1024 the count is exact. KB and MB get one decimal, so 1280 (1.25) shows 1.2 and 1792
  // (1.75) shows 1.8. 1048575 still reads 1024.0 KB, and GB gets two decimals.
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1792, "1.8 KB"},
      {1048575, "1024.0 KB"},
      {10 * MiB, "10.0 MB"},
      {1024 * MiB, "1.00 GB"},
      {1536 * MiB, "1.50 GB"},
  };
  for (auto& c : cases) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

TEST(ClaimFinalName, NumbersEqualNamesAndLeavesNoPlaceholder) {
  TempDir d;
  int counter = 0;
  // Each claim gets its own numbered part file, so no two claims move the same temporary file.
  auto temp_with = [&](const std::string& content) {
    fs::path t = d / (std::to_string(counter++) + ".bramblet-part");
    write_file(t, content);
    return t;
  };
  auto claim = [&](const std::string& name, const std::string& content = "x") {
    Result<fs::path> r = claim_final_name(temp_with(content), d.path(), name);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text);
    // A failed claim returns "", which fails the equality with the name printed.
    return r.ok() ? r->filename().string() : "";
  };
  EXPECT_EQ(claim("photo.jpg", "one"), "photo.jpg");
  EXPECT_EQ(claim("photo.jpg", "two"), "photo (1).jpg");
  EXPECT_EQ(claim("photo.jpg", "three"), "photo (2).jpg");
  // The second content went to "(1)", so the first photo.jpg was not overwritten.
  EXPECT_EQ(read_file(d / "photo (1).jpg"), "two");
  EXPECT_EQ(claim("archive.tar.gz"), "archive.tar.gz");
  // The number goes before the last extension only.
  EXPECT_EQ(claim("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(claim(".profile"), ".profile");
  // A leading dot does not start an extension, so the number is appended.
  EXPECT_EQ(claim(".profile"), ".profile (1)");
  // A dangling link is a taken name, and is left alone.
  fs::create_symlink(d / "nowhere", d / "link.txt");
  EXPECT_EQ(claim("link.txt"), "link (1).txt");
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  // Every part file was moved to its final name, not copied.
  for (auto& e : folder_entries(d.path()))
    EXPECT_EQ(e.find(".bramblet-part"), std::string::npos) << e;
}

TEST(ClaimFinalName, GivesUpAfterTenThousandNames) {
  TempDir d;
  write_file(d / "many", "");
  // With the plain name, this takes kMaxNameCandidates names in all, so no candidate is free.
  for (int n = 1; n < kMaxNameCandidates; ++n) write_file(d / strf("many (%d)", n), "");
  fs::path temp = d / "t.bramblet-part";
  write_file(temp, "data");
  Result<fs::path> r = claim_final_name(temp, d.path(), "many");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Too many files with that name");
  EXPECT_EQ(r.error().kind, IoKind::Other);
  // On giving up, the part file stays in place with its data.
  EXPECT_EQ(read_file(temp), "data");
}

TEST_F(Receiving, FileLandsInItsFolderWithProgressEveryFourMiB) {
  Bytes body = pattern_bytes(10 * MiB);
  ASSERT_TRUE(
      *receive_bytes(node, make_stream(keys, file_header("a.jpg", "Photos/2024"), body), keys));

  fs::path final_path = node.downloads() / "Photos" / "2024" / "a.jpg";
  EXPECT_EQ(read_file(final_path), std::string(body.begin(), body.end()));
  // Both folders were made, and no part file is left.
  EXPECT_EQ(folder_entries(node.downloads()),
            (std::vector<std::string>{"Photos", "Photos/2024", "Photos/2024/a.jpg"}));

  std::vector<std::tuple<uint64_t, uint64_t, bool>> progress;
  for (auto& p : node.log().of<ev::Progress>()) {
    EXPECT_EQ(p.label, "Receiving a.jpg from Sender");
    progress.emplace_back(p.done, p.total, p.finished);
  }
  // Reports come at each 4 MiB and at the end, and a separate finished report follows.
  EXPECT_EQ(progress,
            (std::vector<std::tuple<uint64_t, uint64_t, bool>>{{4 * MiB, 10 * MiB, false},
                                                               {8 * MiB, 10 * MiB, false},
                                                               {10 * MiB, 10 * MiB, false},
                                                               {10 * MiB, 10 * MiB, true}}));

  auto history = node.log().of<ev::History>();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].entry.kind, "received");
  // The text carries the folder path and format_size of the body.
  EXPECT_EQ(history[0].entry.text, "Received Photos/2024/a.jpg (10.0 MB) from Sender");
  EXPECT_EQ(history[0].entry.path, final_path.string());

  auto transfers = node.log().of<ev::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].kind, "file");
  EXPECT_EQ(transfers[0].direction, "receive");
  EXPECT_EQ(transfers[0].transport, "lan");
  EXPECT_EQ(transfers[0].size, 10 * MiB);
  EXPECT_TRUE(transfers[0].ok);

  auto files = node.log().of<ev::FileReceived>();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].from, "Sender");
  EXPECT_EQ(files[0].path, final_path);
}

TEST_F(Receiving, PairedSenderIsNamedAsStoredAndEmptyFileGetsOnlyTheFinalProgress) {
  // Once paired, the sender goes by its stored name instead of the header's.
  pair(node, Peer{"00000000-0000-4000-8000-000000000001", "Laptop", "linux", "", 0});
  ASSERT_TRUE(*receive_bytes(node, make_stream(keys, file_header("empty.txt"), {}), keys));
  EXPECT_EQ(read_file(node.downloads() / "empty.txt"), "");
  auto progress = node.log().of<ev::Progress>();
  // An empty body gives no step reports, only the finished one.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].finished);
  EXPECT_EQ(progress[0].label, "Receiving empty.txt from Laptop");
  EXPECT_EQ(history_texts(node, "received"),
            std::vector<std::string>{"Received empty.txt (0 B) from Laptop"});
}

TEST_F(Receiving, FailedFilesLeaveNothingBehind) {
  KeySet other = derive_keys("SOME-OTHER-KEY-777");
  Bytes body = pattern_bytes(MiB);
  Bytes wrong_tag = make_stream(other, file_header("a.bin"), body);
  Bytes cut = make_stream(keys, file_header("b.bin"), body);
  // Trimming 32 + 1000 bytes from the end leaves the stream short inside the body.
  cut.resize(cut.size() - 32 - 1000);  // ends inside the body

  Result<bool> r = receive_bytes(node, wrong_tag, keys);
  ASSERT_TRUE(r.ok());
  // A stream under another key is not an error, only false.
  EXPECT_FALSE(*r);
  r = receive_bytes(node, cut, keys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Connection dropped");

  // Neither failure left a part file or a folder.
  EXPECT_EQ(folder_entries(node.downloads()), std::vector<std::string>{});
  auto progress = node.log().of<ev::Progress>();
  ASSERT_FALSE(progress.empty());
  // Even a failed file closes its progress with a finished report.
  EXPECT_TRUE(progress.back().finished);
  auto transfers = node.log().of<ev::Transfer>();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_FALSE(transfers[0].ok);
  EXPECT_FALSE(transfers[1].ok);
  EXPECT_TRUE(node.log().of<ev::FileReceived>().empty());
  EXPECT_TRUE(node.log().of<ev::History>().empty());
}

TEST_F(Receiving, RefusedFolderCreatesNothingAndReportsNothing) {
  // The folder is refused before the body is read.
  Result<bool> r =
      receive_bytes(node, make_stream(keys, file_header("a", "a/../b"), bytes_of("x")), keys);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Unsafe folder name");
  // Not even the downloads folder is made, and no event at all is sent, not even a failed
  // Transfer.
  EXPECT_FALSE(fs::exists(node.downloads()));
  EXPECT_TRUE(node.log().events().empty());
}

TEST_F(Receiving, LinkPlantedWhileTheBodyArrivesIsCaught) {
  TempDir elsewhere;
  fs::create_directories(node.downloads());
  bool planted = false;
  // The first progress report comes after the folder was made and before the final move, so the
  // link must be caught when the file is put in place.
  node.on_event([&](const EngineEvent& e) {
    // The flag plants the link once; a second create would throw because the path exists.
    if (std::holds_alternative<ev::Progress>(e) && !planted) {
      planted = true;
      fs::create_directory_symlink(elsewhere.path(), node.downloads() / "Photos");
    }
  });
  Result<bool> r = receive_bytes(
      node, make_stream(keys, file_header("a.jpg", "Photos/2024"), pattern_bytes(10 * MiB)), keys);
  ASSERT_TRUE(planted);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "A folder is a link to somewhere else");
  // Nothing was written through the link.
  EXPECT_EQ(folder_entries(elsewhere.path()), std::vector<std::string>{});
  // Only the link remains, and the iterator does not follow it.
  EXPECT_EQ(folder_entries(node.downloads()), std::vector<std::string>{"Photos"});
  auto transfers = node.log().of<ev::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].ok);
}

TEST_F(Receiving, ClipsGoToTheShellWithTheirKind) {
  Header text;
  text.type = "clip";
  text.from_name = "Phone";
  // Copies the text header and adds a mime; the text one carries none, and it arrives as
  // "text/plain".
  Header image = text;
  image.mime = "image/png";

  ASSERT_TRUE(*receive_bytes(node, make_stream(keys, text, bytes_of("hello")), keys));
  ASSERT_TRUE(*receive_bytes(node, make_stream(keys, image, bytes_of("\x89PNG")), keys));
  auto clips = node.log().of<ev::ClipReceived>();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].from, "Phone");
  EXPECT_EQ(clips[0].mime, "text/plain");
  EXPECT_EQ(clips[0].data, bytes_of("hello"));
  EXPECT_EQ(clips[1].mime, "image/png");
  auto transfers = node.log().of<ev::Transfer>();
  ASSERT_EQ(transfers.size(), 2u);
  // The kind follows the mime.
  EXPECT_EQ(transfers[0].kind, "clipboard_text");
  EXPECT_EQ(transfers[1].kind, "clipboard_image");
  // The size is the body length, the 4 bytes of the image.
  EXPECT_EQ(transfers[1].size, 4u);
  // Clips send no progress.
  EXPECT_TRUE(node.log().of<ev::Progress>().empty());

  // A clip under another key: false, and not a single event.
  size_t before = node.log().events().size();
  Result<bool> r = receive_bytes(
      node, make_stream(derive_keys("SOME-OTHER-KEY-777"), text, bytes_of("x")), keys);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // Unlike a failed file, a rejected clip does not even log a failed Transfer.
  EXPECT_EQ(node.log().events().size(), before);
}

namespace {

// Allocation failure on demand: the n-th allocation of this thread after
// arming throws, as it would when memory runs out.
thread_local long allocations_until_failure = -1;

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// ThreadSanitizer brings its own operator new, which cannot be replaced.
#ifdef BRAMBLET_TEST_TSAN
#define BRAMBLET_NO_NEW_REPLACEMENT 1
#endif

#ifndef BRAMBLET_NO_NEW_REPLACEMENT
// The counter is checked before it is decremented, so a value of 0 throws on the next allocation
// and leaves -1, firing once. A value of 3 lets three more allocations through.
void* operator new(size_t n) {
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) throw std::bad_alloc();
  // malloc(0) may return null, so zero-size requests ask for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes pair with the malloc above; the sized form is needed because the compiler may call
// either.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#endif

// A folder in memory: the rounds below flush files hundreds of times.
std::unique_ptr<TempDir> memory_temp_dir() {
  // TempDir is made with TMPDIR pointed at /dev/shm, and the old value is restored or removed
  // afterwards so later code sees the usual setting.
  const char* old = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // Without a writable /dev/shm the usual temp folder is used.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TempDir>();
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  return dir;
}

TEST(ReceivingWithoutMemory, FailedAllocationAnywhereLeavesNoPartFileAndNoPoisonedLock) {
#ifdef BRAMBLET_NO_NEW_REPLACEMENT
  GTEST_SKIP() << "allocation failures cannot be injected under ThreadSanitizer";
#endif
  std::unique_ptr<TempDir> in_memory = memory_temp_dir();
  const TempDir& dir = *in_memory;
  const fs::path downloads = dir / "Downloads";
  const KeySet keys = fixed_keys();
  // A small file is written directly, a large one through the writer thread.
  for (size_t size : {size_t{1000}, size_t{2 * MiB}}) {
    Bytes stream = make_stream(keys, file_header("a.bin"), pattern_bytes(size));
    bool reached_the_end = false;
    // Round n fails the n-th allocation after arming. Rounds go on until one reaches the finished
    // report with the counter still armed, so every allocation up to that point has been failed
    // once.
    for (long n = 0; !reached_the_end; ++n) {
      // Other locks may rightly stay poisoned by a failure inside them; each
      // round starts with a fresh engine.
      fs::remove_all(downloads);
      Engine engine;
      engine.data_dir = dir.path();
      // Each round starts with no downloads folder and its own engine and lock.
      engine.settings.lock()->download_folder = downloads.string();
      // Up to the final progress report: the file is then in place or gone.
      // (What follows is reporting, whose JSON cannot fail cleanly.)
      long left_at_finish = -2;
      engine.event_sink = [&](EngineEvent e) {
        if (auto* p = std::get_if<ev::Progress>(&e); p && p->finished) {
          left_at_finish = allocations_until_failure;
          // Disarming here keeps the reporting after the finish out of the injected failures.
          allocations_until_failure = -1;
        }
      };
      MemReader reader(stream.data(), stream.size());
      Result<ReadHeader> head = read_transfer_header(reader, now_ms(), kLanMaxAgeMs);
      ASSERT_TRUE(head.ok());
      // Stays empty if the call threw.
      std::optional<Result<bool>> r;
      bool threw = false;
      // Armed only around receive_transfer, after the header has been read.
      allocations_until_failure = n;
      try {
        r.emplace(receive_transfer(engine, keys, head->header, head->raw, reader, "lan"));
      } catch (...) {
        threw = true;
      }
      reached_the_end = left_at_finish >= 0;
      // Disarmed before the checks, which allocate themselves.
      allocations_until_failure = -1;
      EXPECT_FALSE(threw) << "allocation " << n;
      // A failed round must say "out of memory"; a round the failure never reached succeeds.
      if (r && !r->ok()) {
        EXPECT_EQ(r->error().text, "out of memory") << "allocation " << n;
      }
      for (const std::string& e : folder_entries(downloads))
        EXPECT_FALSE(e.ends_with(kPartSuffix)) << "allocation " << n << ": " << e;
      // Taking the lock must not throw, so a failure inside the claim left it usable.
      EXPECT_NO_THROW((void)engine.claim_lock.lock()) << "allocation " << n;
      // Stops at the first bad round instead of repeating it for every later allocation.
      if (HasFailure()) return;
    }
  }
}

TEST_F(Receiving, ReaderFailingWithAnExceptionIsAReportedFailure) {
  struct ThrowingReader : ByteReader {
    // Any read throws, not just a failing one.
    Result<size_t> read_some(uint8_t*, size_t) override { throw std::bad_alloc(); }
  } reader;
  Header h = file_header("a.bin");
  Bytes stream = make_stream(keys, h, pattern_bytes(100));
  // The header comes from a separate reader, so only the body read meets the exception.
  MemReader head_reader(stream.data(), stream.size());
  Result<ReadHeader> head = read_transfer_header(head_reader, now_ms(), kLanMaxAgeMs);
  ASSERT_TRUE(head.ok());
  Result<bool> r = receive_transfer(node.engine(), keys, head->header, head->raw, reader, "lan");
  ASSERT_FALSE(r.ok());
  // The exception is turned into a reported error, not thrown on.
  EXPECT_EQ(r.error().text, "out of memory");
  EXPECT_EQ(folder_entries(node.downloads()), std::vector<std::string>{});
  auto progress = node.log().of<ev::Progress>();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].finished);
  auto transfers = node.log().of<ev::Transfer>();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].ok);
  // A later file is received as usual.
  EXPECT_TRUE(*receive_bytes(node, make_stream(keys, file_header("b.txt"), bytes_of("b")), keys));
}

TEST(ReceivingIntoADropBox, FolderThatCannotBeReadKeepsTheFile) {
  // A folder others may drop files into but not list (mode 0333). Root reads
  // it all the same, so the receive runs as another user.
  TempDir d;
  // Mode 0333 gives everyone write and search but no read, so the folder cannot be listed.
  fs::path box = d / "box";
  fs::create_directory(box);
  fs::path data = d / "data";
  fs::create_directory(data);
  KeySet keys = fixed_keys();
  // Made before the fork, so the child uses a copy of it.
  auto engine = std::make_shared<Engine>();
  engine->data_dir = data;
  engine->settings.lock()->download_folder = box.string();
  Bytes stream = make_stream(keys, file_header("dropped.txt"), bytes_of("kept"));
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // When running as root, the receive runs as "nobody". The parent folder is opened to others for
  // search, and box and data are handed to that user.
  if (uid == 0) {
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user to run as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    fs::permissions(d.path(), fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(chown(box.c_str(), uid, gid), 0);
    ASSERT_EQ(chown(data.c_str(), uid, gid), 0);
  }
  // Set after the ownership change, so it holds for the user who receives.
  fs::permissions(box, fs::perms(0333));

  // Only the child changes user, so this process keeps its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 77 means the user could not be switched; a non-root run already is the user and skips the
    // switch.
    if (geteuid() != uid && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(77);
    MemReader reader(stream.data(), stream.size());
    Result<ReadHeader> head = read_transfer_header(reader, now_ms(), kLanMaxAgeMs);
    // _exit leaves the child without running the exit handlers or the test framework's teardown. 3
    // is a header failure, 1 an error with its text on stderr, 2 a rejected stream, 0 success.
    if (!head) _exit(3);
    Result<bool> r = receive_transfer(*engine, keys, head->header, head->raw, reader, "lan");
    if (!r.ok()) {
      std::fprintf(stderr, "receive failed: %s\n", r.error().text.c_str());
      _exit(1);
    }
    _exit(*r ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read access comes back so the listing and the cleanup can see the file.
  fs::permissions(box, fs::perms::owner_all);
  EXPECT_EQ(folder_entries(box), std::vector<std::string>{"dropped.txt"});
  EXPECT_EQ(read_file(box / "dropped.txt"), "kept");
}
