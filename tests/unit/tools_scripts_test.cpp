// The scripts in tools/: starting the program installs what building and
// running need and nothing that only the tests use; the test script installs
// everything. Run against stand-ins for the package tools, the build and the
// programs, so nothing is installed or built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(BRAMBLET_TEST_FAKES).parent_path().parent_path();

void stub(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The packages the script asked apt-get to install, as one line.
std::string installed_by(const std::string& script) {
  test::TempDir dir;
  fs::path repo = dir / "repo";
  fs::create_directories(repo / "tools");
  for (const char* f : {"run.sh", "test.sh", "install-deps.sh"})
    fs::copy_file(kSource / "tools" / f, repo / "tools" / f);
  fs::path bin = dir / "bin";
  fs::path log = dir / "apt.log";
  stub(bin / "dpkg-query", "exit 1");  // nothing is installed yet
  stub(bin / "apt-get", "echo \"$*\" >> '" + log.string() + "'");
  stub(bin / "sudo", "exec \"$@\"");
  stub(bin / "cmake", "exit 0");
  stub(bin / "xvfb-run", "exit 0");
  stub(bin / "npm", "exit 0");  // node ships its own here
  stub(dir / "build" / "bramblet", "exit 0");
  std::string cmd = "cd '" + repo.string() + "' && BRAMBLET_QUICK=1 PATH='" + bin.string() +
                    ":/usr/bin:/bin' BUILD_DIR='" + (dir / "build").string() + "' bash tools/" +
                    script + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
  std::string out;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (line.find("install") != std::string::npos) out += line + " ";
  return " " + out;
}

TEST(Tools, RunInstallsOnlyWhatBuildingAndRunningNeed) {
  const char* build_and_run[] = {
      "cmake",  "libgtk-3-dev", "libwebkit2gtk-4.1-dev", "libayatana-appindicator3-1",
      "brotli", "bubblewrap"};
  const char* tests_only[] = {
      "clang-14", "libclang-rt-14-dev", "xvfb",  "xclip",    "xdotool",
      "dunst",    "imagemagick",        "socat", "chromium", "python3-aiohttp"};
  std::string run = installed_by("run.sh");
  std::string all = installed_by("test.sh");
  for (const char* p : build_and_run) {
    EXPECT_NE(run.find(std::string(" ") + p + " "), std::string::npos) << p;
    EXPECT_NE(all.find(std::string(" ") + p + " "), std::string::npos) << p;
  }
  for (const char* p : tests_only) {
    EXPECT_EQ(run.find(std::string(" ") + p + " "), std::string::npos) << p;
    EXPECT_NE(all.find(std::string(" ") + p + " "), std::string::npos) << p;
  }
  // Where npm is on the path, node is not installed again.
  EXPECT_EQ(all.find(" nodejs "), std::string::npos);
}

}  // namespace
}  // namespace bramblet
