// Build-time packer: turns files into C++ arrays.
//
//   pack_assets assets OUT.cpp BROTLI ROOT FILE...
//     Every FILE (under ROOT) is compressed with the brotli program (quality
//     11, 22-bit window) and written into the asset table, keyed by its path
//     below ROOT with a leading "/". The SHA-256 of ROOT/app.js goes out in
//     CSP hash-source form.
//   pack_assets blob OUT.cpp SYMBOL FILE
//     FILE's bytes as `extern const std::span<const uint8_t> SYMBOL`.
//
// Needs nothing of the program itself, so it builds before everything else.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text) {
  fprintf(stderr, "pack_assets: %s\n", text.c_str());
  exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `brotli -q 11 -w 22 -c FILE` and returns what it printed.
std::string brotli_compress(const std::string& brotli, const fs::path& file) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string path = file.string();
  std::vector<char*> argv = {const_cast<char*>(brotli.c_str()),
                             const_cast<char*>("-q"),
                             const_cast<char*>("11"),
                             const_cast<char*>("-w"),
                             const_cast<char*>("22"),
                             const_cast<char*>("-c"),
                             const_cast<char*>("--"),
                             path.data(),
                             nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, brotli.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) die("cannot start " + brotli + ": " + strerror(rc));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("brotli failed on " + path);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) const uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << unsigned(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec) && read_all(out) == text) return;
  fs::create_directories(out.parent_path(), ec);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("cannot write " + out.string());
}

int pack_assets(int argc, char** argv) {
  if (argc < 5) die("usage: pack_assets assets OUT.cpp BROTLI ROOT FILE...");
  fs::path out = argv[2];
  std::string brotli = argv[3];
  fs::path root = fs::weakly_canonical(argv[4]);
  struct Item {
    std::string key, plain, packed;
  };
  std::vector<Item> items;
  for (int i = 5; i < argc; i++) {
    fs::path file = fs::weakly_canonical(argv[i]);
    if (!fs::is_regular_file(file)) continue;
    fs::path rel = file.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") die(file.string() + " is not under " + root.string());
    items.push_back({"/" + rel.generic_string(), read_all(file), brotli_compress(brotli, file)});
  }
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.key < b.key; });
  std::string digest;
  for (auto& it : items)
    if (it.key == "/app.js") digest = sha256_source(it.plain);

  std::ostringstream o;
  o << "// Generated by tools/pack_assets.cpp from ui/. Do not edit.\n"
    << "#include \"app/assets_gen.h\"\n\nnamespace bramblet {\nnamespace {\n";
  for (size_t i = 0; i < items.size(); i++)
    write_array(o, "a" + std::to_string(i), items[i].packed);
  o << "const shell::Asset kAssets[] = {\n";
  for (size_t i = 0; i < items.size(); i++)
    o << "  {" << cpp_string(items[i].key) << ", {a" << i << ", " << items[i].packed.size() << "}, "
      << items[i].plain.size() << "},\n";
  if (items.empty()) o << "  {\"\", {}, 0},\n";
  o << "};\n}  // namespace\n\n"
    << "const shell::AssetTable kEmbeddedAssets{kAssets, " << items.size() << "};\n"
    << "const char* const kAppJsDigest = " << cpp_string(digest) << ";\n"
    << "}  // namespace bramblet\n";
  write_if_changed(out, o.str());
  return 0;
}

int pack_blob(int argc, char** argv) {
  if (argc != 5) die("usage: pack_assets blob OUT.cpp SYMBOL FILE");
  std::string symbol = argv[3];
  std::string bytes = read_all(argv[4]);
  std::ostringstream o;
  o << "// Generated by tools/pack_assets.cpp. Do not edit.\n"
    << "#include <cstdint>\n#include <span>\n\nnamespace bramblet {\nnamespace {\n";
  write_array(o, "bytes", bytes);
  o << "}  // namespace\nextern const std::span<const uint8_t> " << symbol << ";\n"
    << "const std::span<const uint8_t> " << symbol << "{bytes, " << bytes.size() << "};\n"
    << "}  // namespace bramblet\n";
  write_if_changed(argv[2], o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "assets") == 0) return pack_assets(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "blob") == 0) return pack_blob(argc, argv);
  die("usage: pack_assets assets|blob ...");
}
