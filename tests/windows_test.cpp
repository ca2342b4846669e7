// The Windows commands, cross-compiled with mingw-w64 and run under wine,
// against this build's: the same bytes for every image of the forms table,
// bytes that a text-mode stream would change passed through pipes and files
// unchanged, wildcard arguments expanded, names in any script, and the same
// messages for the failures a user meets first.
//
// The tests carry the CTest label `wine` and run apart from the quick suite,
// after `cmake --workflow --preset windows-x64` (and windows-x86) has built
// the commands (.ci/run does both). They skip where wine or the Windows
// build is missing, except under CI, where that is a failure (a 32-bit wine
// included: .ci/run installs one), and the 32-bit build's tests skip where
// the kernel runs no 32-bit programs of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

const std::string kLinux[] = {CSUNRAS_PATH, DSUNRAS_PATH, TINTCUT_PATH, RASINFO_PATH};
enum command { csunras, dsunras, tintcut, rasinfo };
const char* const kExe[] = {"csunras.exe", "dsunras.exe", "tintcut.exe", "rasinfo.exe"};

struct windows_build {
  const char* name;
  const char* dir;                   // the build tree the .exe files are in
  std::vector<std::string> loaders;  // wine's loader for this kind, first found is used
};

const windows_build kBuilds[] = {
    {"x64", SUNRAS_WINDOWS_X64_DIR, {"wine64", "/usr/lib/wine/wine64", "wine"}},
    {"x86", SUNRAS_WINDOWS_X86_DIR, {"/usr/lib/wine/wine", "wine"}},
};

std::string find_loader(const windows_build& b) {
  for (const std::string& name : b.loaders) {
    if (name.front() == '/') {
      if (::access(name.c_str(), X_OK) == 0) return name;
    } else if (std::string path = find_tool(name.c_str()); !path.empty()) {
      return path;
    }
  }
  return {};
}

// Whether this kernel runs the 32-bit program at `path` itself: some
// kernels are built without 32-bit support, and run such programs, if at
// all, only under a user-mode emulator registered with binfmt_misc, where
// wine does not work.
bool kernel_runs_32_bit(const std::string& path) {
  std::FILE* emulator = std::fopen("/proc/sys/fs/binfmt_misc/qemu-i386", "r");
  if (emulator != nullptr) {
    char state[16] = {};
    const bool enabled = std::fgets(state, sizeof state, emulator) != nullptr && std::string_view(state).starts_with("enabled");
    std::fclose(emulator);
    if (enabled) return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(errno == ENOEXEC ? 3 : 4);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// Wine's settings for every run: a prefix of our own in the build tree, no
// debugging output, no offer to install .NET or a browser engine, and a UTF-8
// locale, through which wine passes names in any script.
void set_wine_environment() {
  ::setenv("WINEPREFIX", WINE_PREFIX, 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("DISPLAY");
}

// wine's server for the prefix, beside the loader or on PATH.
std::string find_server(const std::string& loader) {
  const std::string beside = (fs::path(loader).parent_path() / "wineserver").string();
  return ::access(beside.c_str(), X_OK) == 0 ? beside : find_tool("wineserver");
}

// Starts wine's server to stay for a minute after its last program ends
// (started on demand, it may end as the next program connects, which then
// fails), and makes the prefix once, whichever test process comes first.
bool prepare_wine(const std::string& loader) {
  const std::string lock_path = std::string(WINE_PREFIX) + ".lock";
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  if (const std::string server = find_server(loader); !server.empty()) run({server, "-p60"});  // may run already
  const fs::path made = fs::path(WINE_PREFIX) / "made-by-the-tests";
  bool ready = fs::exists(made);
  if (!ready && run({loader, "cmd", "/c", "exit"}).status == 0) {
    std::FILE* f = std::fopen(made.c_str(), "w");
    ready = f != nullptr && std::fclose(f) == 0;
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ready;
}

class Windows : public ::testing::TestWithParam<windows_build> {
 protected:
  void SetUp() override {
    const windows_build& b = GetParam();
    const bool ci = std::getenv("CI") != nullptr;
    dir_ = b.dir;
    for (const char* exe : kExe) {
      if (::access((dir_ + "/" + exe).c_str(), R_OK) != 0) {
        if (ci) FAIL() << dir_ << "/" << exe << " is missing: build it with cmake --workflow --preset windows-" << b.name;
        GTEST_SKIP() << "no Windows build in " << dir_ << ": cmake --workflow --preset windows-" << b.name << " makes it";
      }
    }
    loader_ = find_loader(b);
    const bool is_x86 = std::string(b.name) == "x86";
    if (loader_.empty()) {
      if (ci) FAIL() << "no wine for the " << b.name << " build is installed";
      GTEST_SKIP() << "no wine for the " << b.name << " build; install it to run this test";
    }
    if (is_x86 && loader_.front() == '/' && !kernel_runs_32_bit(loader_)) {
      // Nothing to install can mend that: a skip, under CI too.
      GTEST_SKIP() << "this kernel runs no 32-bit programs of its own, so no 32-bit wine runs here";
    }
    set_wine_environment();
    ASSERT_TRUE(prepare_wine(loader_)) << "wine could not make its prefix in " << WINE_PREFIX;
    if (is_x86) {
      // Where wine runs no 32-bit programs, the loader found cannot start them.
      const run_result probe = windows({csunras}, {"--version"});
      if (probe.status != 0 && ci) FAIL() << "this wine runs no 32-bit programs (wine32:i386): " << probe.err;
      if (probe.status != 0) GTEST_SKIP() << "this wine runs no 32-bit programs: " << probe.err;
    }
  }

  std::vector<std::string> windows_argv(command c, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {loader_, dir_ + "/" + kExe[c]};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A run that wine itself failed (its message, the dynamic loader's
  // complaint as wine's process ends, or a failure with none, which a
  // command never gives) is made once more.
  run_result windows(command c, const std::vector<std::string>& args, const bytes& input = {},
                     const char* stdout_path = nullptr) const {
    run_result r = run(windows_argv(c, args), input, stdout_path);
    if (r.status != 0 && (r.err.empty() || r.err.starts_with("wine") || r.err.starts_with("Inconsistency detected by ld.so"))) {
      r = run(windows_argv(c, args), input, stdout_path);
    }
    return r;
  }

  static run_result linux(command c, const std::vector<std::string>& args, const bytes& input = {},
                          const char* stdout_path = nullptr) {
    std::vector<std::string> argv = {kLinux[c]};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, stdout_path);
  }

  // The Windows command gives what the Linux one gives: status, messages and
  // bytes.
  void expect_same(command c, const std::vector<std::string>& args, const bytes& input = {}) const {
    const run_result want = linux(c, args, input);
    const run_result have = windows(c, args, input);
    EXPECT_EQ(have.status, want.status) << have.err;
    EXPECT_EQ(have.err, want.err);
    EXPECT_EQ(have.out, want.out) << first_difference(have.out, want.out);
  }

  std::string dir_;
  std::string loader_;
};

std::string build_name(const ::testing::TestParamInfo<windows_build>& info) { return info.param.name; }
void PrintTo(const windows_build& b, std::ostream* os) { *os << b.name; }

// A folder of its own for a test's files, removed at the end.
struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string pattern = ::testing::TempDir() + "sunras_windows_XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string put(const std::string& name, const bytes& data) const {
    const std::string file = (path / name).string();
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    return file;
  }
};

// --- The forms table --------------------------------------------------------------

TEST_P(Windows, CsunrasGivesTheSameBytesForEveryImageOfTheFormsTable) {
  const temp_dir dir;
  for (const form_case& f : forms_table()) {
    const std::string pnm = dir.put("image.pnm", f.pnm);
    for (const char* layout : {"-rle", "-standard"}) {
      SCOPED_TRACE(testing::Message() << f.label << " " << layout);
      expect_same(csunras, {layout, pnm});
    }
  }
}

// sunras.dll, through the C examples built against it (pnm2ras.exe and
// ras2pnm.exe beside it): the Linux commands' bytes, messages and status.
TEST_P(Windows, TheLibraryDllConvertsAsTheCommandsDo) {
  const temp_dir dir;
  for (const char* exe : {"sunras.dll", "pnm2ras.exe", "ras2pnm.exe"}) {
    ASSERT_EQ(::access((dir_ + "/" + exe).c_str(), R_OK), 0) << dir_ << "/" << exe << " is missing";
  }
  const auto example = [&](const char* exe, const std::vector<std::string>& args, const bytes& input = {}) {
    std::vector<std::string> argv = {loader_, dir_ + "/" + exe};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run(argv, input);
    if (r.status != 0 && (r.err.empty() || r.err.starts_with("wine"))) r = run(argv, input);
    return r;
  };
  const auto without_names = [](std::string text) {
    for (const char* name : {"csunras: ", "dsunras: ", "pnm2ras: ", "ras2pnm: "}) {
      for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, std::strlen(name));
    }
    return text;
  };
  int n = 0;
  for (const form_case& f : forms_table()) {
    if (n++ % 3 != 0) continue;  // a third of the table: wine starts slowly
    SCOPED_TRACE(f.label);
    const std::string pnm = dir.put("image.pnm", f.pnm);
    const run_result want = linux(csunras, {pnm});
    const run_result have = example("pnm2ras.exe", {pnm});
    EXPECT_EQ(have.status, want.status) << have.err;
    EXPECT_EQ(without_names(have.err), without_names(want.err));
    EXPECT_EQ(have.out, want.out) << first_difference(have.out, want.out);
    const run_result back = example("ras2pnm.exe", {}, want.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, linux(dsunras, {}, want.out).out);
  }
  const run_result refused = example("ras2pnm.exe", {}, to_bytes("P6 1 1 255\nabc"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ras2pnm: bad magic number - not a rasterfile\n");
  EXPECT_TRUE(refused.out.empty());
}

// sunras.dll's sizes in 64 bits: in the 32-bit DLL, rows past its address
// space are SIZE_MAX and refused, never wrapped (tests/wide_rows.c).
TEST_P(Windows, TheLibraryDllNeverWrapsARowSize) {
  const std::string program = dir_ + "/wide_rows.exe";
  ASSERT_EQ(::access(program.c_str(), R_OK), 0) << program << " is missing";
  run_result r = run({loader_, program});
  if (r.status != 0 && (r.err.empty() || r.err.starts_with("wine"))) r = run({loader_, program});
  const std::string out(r.out.begin(), r.out.end());
  EXPECT_EQ(r.status, 0) << out << r.err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

// dsunras reads each rasterfile from standard input: those encoded written as
// raw PNM, those in the standard layout as plain PNM.
TEST_P(Windows, DsunrasGivesTheSameBytesForEveryRasterfileOfTheFormsTable) {
  const temp_dir dir;
  for (const form_case& f : forms_table()) {
    const std::string pnm = dir.put("image.pnm", f.pnm);
    for (const auto& [layout, output] : {std::pair{"-rle", "-quiet"}, {"-standard", "-plain"}}) {
      SCOPED_TRACE(testing::Message() << f.label << " " << layout << " " << output);
      const run_result ras = linux(csunras, {"-quiet", layout, pnm});
      ASSERT_EQ(ras.status, 0) << ras.err;
      expect_same(dsunras, {output}, ras.out);
    }
  }
}

// tintcut reduces each colour image to 16 colours, every other one dithered:
// the palette's floating-point arithmetic and the error diffusion give the
// same bytes.
TEST_P(Windows, TintcutGivesTheSameBytesForEveryColourImageOfTheFormsTable) {
  const temp_dir dir;
  int n = 0;
  for (const form_case& f : forms_table()) {
    if (f.form != 3 && f.form != 6) continue;
    const std::string pnm = dir.put("image.pnm", f.pnm);
    const std::vector<std::string> args = ++n % 2 == 0 ? std::vector<std::string>{"-dither", "16", pnm}
                                                       : std::vector<std::string>{"16", pnm};
    SCOPED_TRACE(testing::Message() << f.label << " " << args.front());
    expect_same(tintcut, args);
  }
}

// --- Bytes that a text-mode stream changes -----------------------------------------

// An image whose header and data hold line feeds, carriage returns and
// Ctrl-Z (which ends a text-mode stream), in every pair: 10 wide and 13
// high, so that the rasterfile's header words hold them too.
bytes text_mode_trap(int form) {
  const std::uint32_t trap[] = {0x0a, 0x0d, 0x1a, 0x0d, 0x0a, 0x0a, 0x1a, 0x1a, 0x0d, 0x0d, 0x1a, 0x0a, 0xff, 0x00};
  std::vector<rgb> px;
  for (std::size_t i = 0; i < 10 * 13; ++i) {
    px.push_back({trap[i % 14], trap[(i + 1) % 14], trap[(i * 5 + 2) % 14]});
  }
  return make_pnm(form, 10, 13, 255, px);
}

// The zip the build makes holds the commands, the library (sunras.dll, its
// import library, the static one, the header), the imaging component's codec
// (sunras_wic.dll) and the licence.
TEST_P(Windows, TheZipHoldsTheCommandsTheLibraryAndTheLicence) {
  std::string zip;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".zip") zip = entry.path().string();
  }
  ASSERT_FALSE(zip.empty()) << "no zip in " << dir_ << ": cmake --workflow --preset windows-" << GetParam().name;
  const std::string unzip = find_tool("unzip");
  if (unzip.empty()) GTEST_SKIP() << "unzip is not installed";
  const run_result listing = run({unzip, "-Z1", zip});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::string names(listing.out.begin(), listing.out.end());
  for (const char* file : {"csunras.exe", "dsunras.exe", "tintcut.exe", "rasinfo.exe", "sunras.dll", "sunras_wic.dll", "lib/libsunras.dll.a",
                           "lib/libsunras.a", "include/sunras/sunras.h", "LICENSE.txt", "README.txt", "csunras.txt",
                           "dsunras.txt", "tintcut.txt", "rasinfo.txt", "sunras-format.txt", "sunras-api.txt"}) {
    EXPECT_NE(names.find(std::string("/") + file + "\n"), std::string::npos) << file << " is not in " << zip;
  }
  // Windows text files: the licence, the Windows guide as the README, and
  // the manual pages rendered.
  const std::pair<const char*, const char*> texts[] = {
      {"LICENSE.txt", "MIT License\r\n"},
      {"README.txt", "# sunras on Windows\r\n"},
      {"sunras-api.txt", "SUNRAS(3)"},
      {"sunras-format.txt", "SUNRAS(5)"},
  };
  for (const auto& [file, start] : texts) {
    const run_result r = run({unzip, "-p", zip, std::string("*/") + file});
    const std::string text(r.out.begin(), r.out.end());
    EXPECT_TRUE(text.starts_with(start)) << file << " starts " << text.substr(0, 40);
    bool bare_line_feed = false;
    for (std::size_t i = 0; i < text.size(); ++i) bare_line_feed = bare_line_feed || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    EXPECT_FALSE(bare_line_feed) << file << " has a line end that is not CR LF";
  }
}

// The batch file the Windows guide gives converts every PPM image of a
// folder, run by wine's cmd with the commands on its PATH.
TEST_P(Windows, TheGuidesBatchFileConvertsAFolder) {
  const bytes guide = read_file(WINDOWS_GUIDE);
  const std::string text(guide.begin(), guide.end());
  const std::size_t start = text.find("```bat\n@echo off\n");
  ASSERT_NE(start, std::string::npos) << "no batch file in the guide";
  const std::size_t body = start + std::string_view("```bat\n").size();
  const std::string batch = text.substr(body, text.find("```", body) - body);
  ASSERT_NE(batch.find("%%f"), std::string::npos) << batch;

  const temp_dir dir;
  std::string crlf;
  for (const char ch : batch) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  dir.put("convert.bat", bytes(crlf.begin(), crlf.end()));
  const bytes ppm = make_pnm(6, 2, 3, 255, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {255, 255, 255}});
  const bytes other = make_pnm(4, 3, 3, 255, {{0, 0, 0}, {9, 9, 9}});
  const std::string one = dir.put("one.ppm", ppm);
  const std::string two = dir.put("two words.ppm", other);
  std::string path = "Z:" + dir_;
  std::replace(path.begin(), path.end(), '/', '\\');
  const run_result r = run({"/bin/sh", "-c", "cd \"$1\" && WINEPATH=\"$2\" \"$3\" cmd /c convert.bat", "sh",
                            dir.path.string(), path, loader_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file((dir.path / "one.ras").string()), linux(csunras, {"-q", one}).out);
  EXPECT_EQ(read_file((dir.path / "two words.ras").string()), linux(csunras, {"-q", two}).out);
}

TEST_P(Windows, TextModeBytesPassThroughPipesAndFilesUnchanged) {
  const temp_dir dir;
  for (const int form : {5, 6}) {
    SCOPED_TRACE(testing::Message() << "P" << form);
    const bytes pnm = text_mode_trap(form);
    const std::string pnm_file = dir.put("trap.pnm", pnm);
    const bytes ras = linux(csunras, {"-q", "-standard", pnm_file}).out;
    const std::string ras_file = dir.put("trap.ras", ras);
    const bytes back = linux(dsunras, {"-q", ras_file}).out;
    ASSERT_EQ(pnm_pixels(back), pnm_pixels(pnm));

    // Standard input and output as pipes: cat | command | cat.
    auto piped = [&](command c, const std::string& in) {
      const std::string line = "cat \"$1\" | \"$2\" \"$3\" " + std::string(c == csunras ? "-q -standard" : "-q") + " | cat";
      const std::vector<std::string> argv = windows_argv(c, {});
      return run({"/bin/sh", "-c", line, "sh", in, argv[0], argv[1]});
    };
    const run_result encoded = piped(csunras, pnm_file);
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_EQ(encoded.out, ras) << first_difference(encoded.out, ras);
    const run_result decoded = piped(dsunras, ras_file);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, back) << first_difference(decoded.out, back);

    // Named files in, standard output to a file.
    const std::string out_file = dir.put("out", {});
    EXPECT_EQ(windows(csunras, {"-q", "-standard", pnm_file}, {}, out_file.c_str()).status, 0);
    EXPECT_EQ(read_file(out_file), ras);
    EXPECT_EQ(windows(dsunras, {"-q", ras_file}, {}, out_file.c_str()).status, 0);
    EXPECT_EQ(read_file(out_file), back);
  }
}

// --- Arguments ------------------------------------------------------------------------

// The shell expands wildcards on Linux; on Windows the commands do. A
// pattern that matches one file converts it, two are a usage error as two
// names are, and one that matches nothing is kept and named as missing. An
// argument wine quotes (it holds a space) is not expanded, though a file
// matches it.
TEST_P(Windows, WildcardArgumentsAreExpanded) {
  const temp_dir dir;
  const std::string d = dir.path.string() + "/";
  const bytes pgm = make_pnm(5, 3, 2, 255, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}});
  dir.put("one.pgm", pgm);
  dir.put("two-b.pgm", pgm);
  dir.put("two-a.pgm", pgm);
  dir.put("with space.pgm", pgm);

  const run_result want_one = linux(csunras, {"-q", d + "one.pgm"});
  const run_result one = windows(csunras, {"-q", d + "o*.pg?"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, want_one.out);

  // The names in sorted order: tintcut's usage error takes at most one.
  const run_result want_two = linux(tintcut, {"4", d + "two-a.pgm", d + "two-b.pgm"});
  ASSERT_EQ(want_two.status, 1);
  const run_result two = windows(tintcut, {"4", d + "two-*.pgm"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, want_two.err);
  EXPECT_TRUE(two.out.empty());

  // rasinfo reports each file a pattern matches, in sorted order.
  const bytes ras = linux(csunras, {"-q", d + "one.pgm"}).out;
  dir.put("scan-b.ras", ras);
  dir.put("scan-a.ras", ras);
  const run_result want_both = linux(rasinfo, {"-json", d + "scan-a.ras", d + "scan-b.ras"});
  const run_result both = windows(rasinfo, {"-json", d + "scan-*.ras"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, want_both.out);

  for (const std::string& pattern : {d + "none*.pgm", d + "with sp*.pgm", d + "?"}) {
    SCOPED_TRACE(pattern);
    expect_same(csunras, {pattern});
    EXPECT_EQ(windows(csunras, {pattern}).err, "csunras: " + pattern + ": No such file or directory\n");
  }
}

// Names in Cyrillic and CJK open, straight and through a wildcard, and
// messages show them as typed.
TEST_P(Windows, NamesInAnyScript) {
  const temp_dir dir;
  const std::string d = dir.path.string() + "/";
  const bytes ppm = make_pnm(6, 2, 2, 255, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {255, 255, 255}});
  const std::string cyrillic = dir.put("Привет.ppm", ppm);
  const std::string cjk = dir.put("画像ファイル.ppm", ppm);
  expect_same(csunras, {cyrillic});
  expect_same(tintcut, {"2", cjk});
  const run_result want = linux(csunras, {cjk});
  const run_result through_wildcard = windows(csunras, {d + "画像*.ppm"});
  EXPECT_EQ(through_wildcard.status, 0) << through_wildcard.err;
  EXPECT_EQ(through_wildcard.out, want.out);

  const std::string ras = dir.put("Растр.ras", linux(csunras, {"-q", cyrillic}).out);
  expect_same(dsunras, {ras});
  for (const std::string& missing : {d + "Нет.ppm", d + "無い.ppm"}) {
    expect_same(csunras, {missing});
    EXPECT_EQ(windows(csunras, {missing}).err, "csunras: " + missing + ": No such file or directory\n");
  }
}

// --- Failures -------------------------------------------------------------------------

TEST_P(Windows, FailuresGiveTheSameMessagesAndStatus) {
  const temp_dir dir;
  const std::string missing = (dir.path / "missing.pnm").string();
  const std::string folder = dir.path.string();
  for (const auto& [c, args] : std::vector<std::pair<command, std::vector<std::string>>>{
           {csunras, {missing}}, {csunras, {folder}}, {dsunras, {missing}}, {dsunras, {folder}},
           {tintcut, {"8", missing}}, {tintcut, {"8", folder}}, {csunras, {"-x"}}, {dsunras, {"-standard"}},
           {tintcut, {}}, {csunras, {"-help"}}, {dsunras, {"--version"}}, {rasinfo, {missing, folder}},
           {rasinfo, {"-v"}}, {rasinfo, {"-x"}}}) {
    SCOPED_TRACE(testing::Message() << kExe[c] << " " << (args.empty() ? "" : args.back()));
    expect_same(c, args);
  }

  // A reader that has gone: "error writing ..." and status 1.
  const std::string pnm = dir.put("image.ppm", make_pnm(6, 300, 300, 255, pattern(300, 300, 255, 1000)));
  for (const auto& [c, args] : std::vector<std::pair<command, std::vector<std::string>>>{
           {csunras, {"-q", pnm}}, {tintcut, {"-q", "4", pnm}}}) {
    SCOPED_TRACE(kExe[c]);
    const run_result want = linux(c, args, {}, kClosedPipe);
    const run_result have = windows(c, args, {}, kClosedPipe);
    EXPECT_EQ(want.status, 1);
    EXPECT_EQ(have.status, want.status);
    EXPECT_EQ(have.err, want.err);
  }
  const bytes ras = linux(csunras, {"-q", pnm}).out;
  const run_result want = linux(dsunras, {}, ras, kClosedPipe);
  const run_result have = windows(dsunras, {}, ras, kClosedPipe);
  EXPECT_EQ(want.status, 1);
  EXPECT_EQ(have.status, want.status);
  EXPECT_EQ(have.err, want.err);
}

// --- Files past 2 GiB -------------------------------------------------------------------

// Whether two files hold the same bytes, read a few MB at a time.
bool same_files(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> x(std::size_t{4} << 20), y(x.size());
  while (same) {
    const std::size_t n = std::fread(x.data(), 1, x.size(), fa);
    same = std::fread(y.data(), 1, y.size(), fb) == n && std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
    if (n < x.size()) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

// A raw PPM of `side` x `side` pixels of many colours, written a row at a
// time: `wide` for two bytes a sample.
void write_large_ppm(const std::string& path, std::size_t side, bool wide) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fprintf(f, "P6\n%zu %zu\n%d\n", side, side, wide ? 65535 : 255);
  const std::size_t sample_bytes = wide ? 2 : 1;
  std::vector<std::uint8_t> row(side * 3 * sample_bytes);
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      const std::uint32_t samples[3] = {static_cast<std::uint32_t>(r * 7 + c * 13), static_cast<std::uint32_t>(r * 3 + c),
                                        static_cast<std::uint32_t>((r ^ c) * 5)};
      for (std::size_t s = 0; s < 3; ++s) {
        std::uint8_t* at = row.data() + (c * 3 + s) * sample_bytes;
        if (wide) {
          at[0] = static_cast<std::uint8_t>(samples[s] >> 8 ^ samples[s]);
          at[1] = static_cast<std::uint8_t>(samples[s]);
        } else {
          at[0] = static_cast<std::uint8_t>(samples[s]);
        }
      }
    }
    ASSERT_EQ(std::fwrite(row.data(), 1, row.size(), f), row.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// The large images and what the Linux csunras writes for them, made once for
// both builds and removed at the end: a 19000x19000 16-bit photo (2.17 GB,
// read in passes past 2 GiB) and a 26000x26000 photo (its rasterfile the
// largest 24-bit raster the format holds, 2.03 GB).
struct large_images {
  temp_dir dir;
  std::vector<std::pair<std::string, std::string>> files;  // image, Linux rasterfile
  large_images() {
    for (const auto& [name, side, wide] : {std::tuple{"photo19k16.ppm", 19000, true}, {"photo26k.ppm", 26000, false}}) {
      const std::string image = (dir.path / name).string();
      write_large_ppm(image, static_cast<std::size_t>(side), wide);
      const std::string ras = image + ".ras";
      const run_result r = run({kLinux[csunras], "-quiet", image}, {}, ras.c_str());
      EXPECT_EQ(r.status, 0) << r.err;
      files.emplace_back(image, ras);
    }
  }
};

TEST_P(Windows, FilesPast2GiBGiveTheLinuxBytes) {
  static const large_images large;
  const temp_dir out;
  for (const auto& [image, want] : large.files) {
    SCOPED_TRACE(image);
    const std::string have = (out.path / "have.ras").string();
    const run_result r = windows(csunras, {"-quiet", image}, {}, have.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(fs::file_size(want), std::uintmax_t{1} << 30);
    EXPECT_TRUE(same_files(have, want)) << fs::file_size(have) << " bytes, not " << fs::file_size(want);
    fs::remove(have);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, Windows, ::testing::ValuesIn(kBuilds), build_name);

}  // namespace
