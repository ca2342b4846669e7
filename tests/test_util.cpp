/*
 * Supplies what the tests share: child processes with their output collected, and sample images
 * made and decoded independently. A command's input and results travel through temporary files;
 * run writes the input to one and hands over to run_from_file, which forks, feeds the child, waits
 * and reads the results back. PNM images start as pixel lists from pattern or random_pixels and
 * become bytes in make_pnm or awkward_pnm, while forms_table strings these steps together from one
 * seeded generator. In the other direction decode_raster splits a rasterfile, using be32 for the
 * header and rle_decode for encoded data. Failures mostly show as empty results or recorded test
 * failures.
 */
#include "test_util.h"

#include "support/tvk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testutil {

// Splits at white space and parses each word in base 16. A word that does not start as a number
// makes std::stoul throw, and a value above ff keeps only its low eight bits.
bytes hex(std::string_view text) {
  bytes out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string first_difference(const bytes& have, const bytes& want) {
  // The scan stops at the first mismatch or at the end of the shorter string. With {1, 2} against
  // {1, 2, 3} it stops at 2, so "have" dumps nothing and "want" dumps 03.
  std::size_t i = 0;
  while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
  if (i == have.size() && i == want.size()) return "identical";
  auto dump = [i](const bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminating null fill the four bytes exactly.
    char buf[4];
    for (std::size_t k = i; k < b.size() && k < i + 16; ++k) {
      std::snprintf(buf, sizeof buf, "%02x ", b[k]);
      s += buf;
    }
    return s;
  };
  return "contents differ at byte " + std::to_string(i) + " (sizes " + std::to_string(have.size()) +
         " and " + std::to_string(want.size()) + ")\n  have: " + dump(have) + "\n  want: " + dump(want);
}

// The caller closes the stream, which also deletes the file. The rewind puts the position back at
// the start, and C requires such a repositioning between writing and reading one stream.
std::FILE* stream_of(const bytes& data) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return nullptr;
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  return f;
}

bytes drain(std::FILE* stream) {
  bytes out;
  // An int, not a byte: the data byte 0xff must stay distinct from EOF.
  int c;
  while ((c = std::getc(stream)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

std::string temp_file(const bytes& data, const char* suffix) {
  std::string path = ::testing::TempDir() + "sunras_XXXXXX" + suffix;
  // mkstemps replaces the six X's in place and must be told how many characters follow them. The
  // file stays on disk until the caller unlinks it; an empty path means none could be made.
  const int fd = ::mkstemps(path.data(), static_cast<int>(std::string_view(suffix).size()));
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so each pass continues from what is already done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" (5 characters) the entries are 0 to 2 and 3 to 5; start then becomes 6 and the
  // loop ends. Capping find's npos at the size is what lets the last entry, which has no colon
  // after it, be tried.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A file that cannot be opened gives the same empty result as an empty file.
bytes read_file(const std::string& path) {
  bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  std::fclose(f);
  return out;
}

// The input file can be unlinked afterwards because run_from_file returns only once the child has
// ended and the feeding thread is joined.
run_result run(const std::vector<std::string>& argv, const bytes& input, const char* stdout_path,
               std::uint64_t address_limit) {
  const std::string in_path = temp_file(input);
  run_result result = run_from_file(argv, in_path, stdout_path, address_limit);
  ::unlink(in_path.c_str());
  return result;
}

run_result run_from_file(const std::vector<std::string>& argv, const std::string& in_path,
                         const char* stdout_path, std::uint64_t address_limit, stdin_as how) {
  // A reader that stops early makes the feeding thread's writes fail.
  static const bool ignore_broken_pipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  // Set once per process, before the first fork. Ignored signals stay ignored through fork and
  // execv, so the child starts that way too.
  static_cast<void>(ignore_broken_pipes);
  int feed[2] = {-1, -1};
  // Without O_CLOEXEC the started program would inherit feed[1], a writing end of its own standard
  // input, and never see end of file. The dup2 onto descriptor 0 does not carry the flag over, so
  // standard input itself survives the execv.
  if (how == stdin_as::pipe && ::pipe2(feed, O_CLOEXEC) != 0) return {};
  const bool closed_pipe = stdout_path && std::string_view(stdout_path) == kClosedPipe;
  // Three cases: no path for a closed pipe, the caller's file, or a temporary file to capture
  // into.
  const std::string out_path = closed_pipe ? "" : stdout_path ? std::string(stdout_path) : temp_file({});
  const std::string err_path = temp_file({});
  const std::string rss_path = temp_file({});
  int pipe_ends[2] = {-1, -1};
  if (closed_pipe && ::pipe(pipe_ends) == 0) ::close(pipe_ends[0]);  // nobody will read
  run_result result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = how == stdin_as::pipe ? feed[0] : ::open(in_path.c_str(), O_RDONLY);
    const int out = closed_pipe ? pipe_ends[1] : ::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Set just before the execv, so the limit covers the probe program and whatever it starts in
    // turn. Exit status 126 tells a refused limit from 127, a failed execv.
    if (address_limit != 0) {
      const rlimit limit{static_cast<rlim_t>(address_limit), static_cast<rlim_t>(address_limit)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    // The program started is the probe at RSS_PROBE_PATH; its arguments are the file for the
    // memory figure, then the command with its own arguments. execv needs the closing null
    // pointer.
    std::vector<char*> args = {const_cast<char*>(RSS_PROBE_PATH), const_cast<char*>(rss_path.c_str())};
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (closed_pipe) ::close(pipe_ends[1]);
  std::thread feeder;
  // The parent must drop its copy of the reading end. If it stayed open, a child that exits early
  // would leave the feeder blocked on a full pipe instead of failing its write, and the join below
  // would never return.
  if (how == stdin_as::pipe) {
    ::close(feed[0]);
    // A separate thread lets the parent wait for the child while input larger than the pipe's
    // buffer is still going in. Closing the writing end at the finish is what gives the child end
    // of file.
    feeder = std::thread([&in_path, to = feed[1]] {
      const int from = ::open(in_path.c_str(), O_RDONLY);
      std::vector<char> block(std::size_t{1} << 16);
      for (ssize_t n; from >= 0 && (n = ::read(from, block.data(), block.size())) > 0;) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(to, block.data() + done, static_cast<std::size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
      if (from >= 0) ::close(from);
      ::close(to);
    });
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The thread holds in_path by reference, and destroying a std::thread that is still joinable
  // terminates the process, so it has to be joined before returning.
  if (feeder.joinable()) feeder.join();
  // A child killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const bytes rss = read_file(rss_path);
  // The probe's file is read as decimal text; if it is empty, atol gives 0.
  result.max_rss_kb = std::atol(std::string(rss.begin(), rss.end()).c_str());
  ::unlink(rss_path.c_str());
  if (!stdout_path) result.out = read_file(out_path);
  const bytes err = read_file(err_path);
  result.err.assign(err.begin(), err.end());
  // Only the temporary capture file is removed; a file named by the caller stays for it to read.
  if (!stdout_path) ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return result;
}

// Each byte is widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24
// would not fit an int. An offset with fewer than four bytes after it makes at() throw
// std::out_of_range.
std::uint32_t be32(const bytes& b, std::size_t offset) {
  return std::uint32_t{b.at(offset)} << 24 | std::uint32_t{b.at(offset + 1)} << 16 |
         std::uint32_t{b.at(offset + 2)} << 8 | std::uint32_t{b.at(offset + 3)};
}

bytes raster_header_bytes(std::int32_t width, std::int32_t height, std::int32_t depth,
                          std::int32_t length, std::int32_t type, std::int32_t maptype,
                          std::int32_t maplength) {
  bytes out;
  for (const std::int32_t w : {std::int32_t{0x59a66a95}, width, height, depth, length, type, maptype, maplength}) {
    const auto u = static_cast<std::uint32_t>(w);
    // Highest byte first: 10 becomes 00 00 00 0a. Going through unsigned lets negative words be
    // written too, as two's complement.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
  }
  return out;
}

// A byte other than 0x80 stands for itself, 80 00 for a single 0x80, and 80 n v for n + 1 copies
// of v. So 05 80 00 80 02 07 decodes to 05 80 07 07 07.
bytes rle_decode(const bytes& encoded) {
  bytes out;
  for (std::size_t i = 0; i < encoded.size();) {
    if (encoded[i] != 0x80) {
      out.push_back(encoded[i++]);
    } else if (i + 1 < encoded.size() && encoded[i + 1] == 0) {
      out.push_back(0x80);
      i += 2;
    } else {
      EXPECT_LT(i + 2, encoded.size()) << "run cut short at " << i;
      // EXPECT_LT only records the failure, so this break is what keeps the reads below inside the
      // data.
      if (i + 2 >= encoded.size()) break;
      out.insert(out.end(), std::size_t{encoded[i + 1]} + 1, encoded[i + 2]);
      i += 3;
    }
  }
  return out;
}

// gtest's ASSERT macros need a function returning void, so the checks here are EXPECTs, with an
// explicit return where going on would read past the data. After a size mismatch the header fields
// are filled but map and image stay empty.
decoded_raster decode_raster(const bytes& file) {
  decoded_raster r;
  EXPECT_GE(file.size(), 32u);
  if (file.size() < 32) return r;
  EXPECT_EQ(be32(file, 0), 0x59a66a95u);
  auto word = [&](std::size_t i) { return static_cast<std::int32_t>(be32(file, 4 * i)); };
  r.width = word(1);
  r.height = word(2);
  r.depth = word(3);
  r.length = word(4);
  r.type = word(5);
  r.maptype = word(6);
  r.maplength = word(7);
  const auto maplength = static_cast<std::size_t>(r.maplength);
  const auto length = static_cast<std::size_t>(r.length);
  EXPECT_EQ(file.size(), 32 + maplength + length) << "sections and file size disagree";
  if (file.size() != 32 + maplength + length) return r;
  r.map.assign(file.begin() + 32, file.begin() + 32 + static_cast<std::ptrdiff_t>(maplength));
  const bytes data(file.begin() + 32 + static_cast<std::ptrdiff_t>(maplength), file.end());
  r.image = r.type == 2 ? rle_decode(data) : data;
  // Rows are padded to whole 16-bit units: 3 pixels of 8 bits are 24 bits, (24 + 15) / 16 * 2 = 4
  // bytes.
  const std::size_t linebytes = (static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.depth) + 15) / 16 * 2;
  EXPECT_EQ(r.image.size(), linebytes * static_cast<std::size_t>(r.height));
  return r;
}

// An image in one of the six PNM forms. Bilevel images take the pixels' r
// samples as levels (0 black); greyscale images likewise.
bytes make_pnm(int form, int cols, int rows, std::uint32_t maxval, const std::vector<rgb>& px) {
  std::string s = "P";
  s += std::to_string(form);
  s += "\n# made by a test\n";
  s += std::to_string(cols);
  s += ' ';
  s += std::to_string(rows);
  s += '\n';
  // The bilevel forms have no maxval line in their header.
  if (form != 1 && form != 4) {
    s += std::to_string(maxval);
    s += '\n';
  }
  bytes out = to_bytes(s);
  const bool wide = maxval > 255;
  auto raw = [&](std::uint32_t v) {
    if (wide) out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto plain = [&](std::uint32_t v) {
    const std::string t = std::to_string(v);
    out.insert(out.end(), t.begin(), t.end());
    // The separator depends on the length so far, which scatters line breaks through the numbers
    // without regard to rows.
    out.push_back(out.size() % 7 == 0 ? '\n' : ' ');
  };
  for (int r = 0; r < rows; ++r) {
    std::uint8_t bits = 0;
    for (int c = 0; c < cols; ++c) {
      const auto& p = px[static_cast<std::size_t>(r * cols + c)];
      switch (form) {
        case 1: out.push_back(p[0] == 0 ? '1' : '0'); break;  // digits run together
        case 2: plain(p[0]); break;
        case 3: for (auto v : p) plain(v); break;
        case 4:
          // PNM's bilevel forms use 1 for black, the reverse of the levels in px. Bits fill from
          // the high end, and the last column flushes a partial byte: 10 columns give two bytes a
          // row, the second with six zero pad bits.
          if (p[0] == 0) bits |= static_cast<std::uint8_t>(0x80 >> (c % 8));
          if (c % 8 == 7 || c == cols - 1) {
            out.push_back(bits);
            bits = 0;
          }
          break;
        case 5: raw(p[0]); break;
        case 6: for (auto v : p) raw(v); break;
      }
    }
  }
  return out;
}

std::vector<rgb> pattern(int cols, int rows, std::uint32_t maxval,
                                                  std::uint32_t colours) {
  std::vector<rgb> px;
  for (int i = 0; i < cols * rows; ++i) {
    // The first and third samples are the two lowest digits of k in base maxval + 1, so different
    // k give different colours while k is below (maxval + 1) squared. For i = 100, maxval 255 and
    // 1000 colours, k is 733 and the pixel {221, 81, 2}. colours must not be 0.
    const auto k = static_cast<std::uint32_t>(i * 7 + i / 3) % colours;
    px.push_back({k % (maxval + 1), (k * 5) % (maxval + 1), (k / (maxval + 1)) % (maxval + 1)});
  }
  return px;
}

std::vector<rgb> converted_pixels(int form, std::uint32_t maxval, const std::vector<rgb>& px) {
  std::vector<rgb> out;
  for (const rgb& p : px) {
    if (form == 1 || form == 4) {
      out.push_back(p[0] == 0 ? rgb{0, 0, 0} : rgb{255, 255, 255});
    } else if (form == 2 || form == 5) {
      // Truncates where the colour branch rounds: a sample of 1 at maxval 2 gives 127 here and 128
      // there.
      const std::uint32_t v = maxval == 255 ? p[0] : p[0] * 255 / maxval;
      out.push_back({v, v, v});
    } else {
      rgb q = p;
      if (maxval != 255) {
        for (auto& v : q) v = (v * 255 + maxval / 2) / maxval;
      }
      out.push_back(q);
    }
  }
  return out;
}

std::vector<rgb> pnm_pixels(const bytes& pnm, int* format) {
  std::FILE* f = stream_of(pnm);
  int cols = 0, rows = 0, code = 0;
  std::uint32_t maxval = 0;
  pixel_rows image = tvk_read_image(f, &cols, &rows, &maxval, &code);
  std::fclose(f);
  if (format) *format = code;
  std::vector<rgb> out;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const pixel p = image[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      // Colours are truncated here as well, unlike in converted_pixels, so the two can differ by
      // one when maxval is not 255.
      out.push_back({p.r * 255 / maxval, p.g * 255 / maxval, p.b * 255 / maxval});
    }
  }
  return out;
}

std::vector<rgb> random_pixels(std::mt19937& rng, std::size_t n, std::uint32_t maxval, std::size_t colours) {
  const std::uint64_t possible = std::uint64_t{maxval + 1} * (maxval + 1) * (maxval + 1);
  // The cap makes the search below finish: at maxval 1 only 8 colours exist, so a request for 256
  // becomes 8. It also keeps the palette from outgrowing n.
  colours = static_cast<std::size_t>(std::min<std::uint64_t>({colours, possible, n}));
  std::uniform_int_distribution<std::uint32_t> sample(0, maxval);
  std::vector<rgb> palette;
  while (palette.size() < colours) {
    const rgb c{sample(rng), sample(rng), sample(rng)};
    if (std::find(palette.begin(), palette.end(), c) == palette.end()) palette.push_back(c);
  }
  // Starting from the whole palette guarantees that each colour appears; the shuffle then hides
  // that order. n and colours must be at least 1, or pick has no valid range.
  std::vector<rgb> px(palette);
  std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
  while (px.size() < n) px.push_back(palette[pick(rng)]);
  std::shuffle(px.begin(), px.end(), rng);
  return px;
}

bytes awkward_pnm(std::mt19937& rng, int form, int cols, int rows, std::uint32_t maxval,
                  const std::vector<rgb>& px) {
  // The raw grey and colour forms have no pad bits or free spacing to vary, so they come from
  // make_pnm and draw nothing from rng.
  if (form != 4 && form != 1 && form != 2 && form != 3) return make_pnm(form, cols, rows, maxval, px);
  std::string s = "P";
  s += std::to_string(form);
  s += '\n';
  s += std::to_string(cols);
  s += ' ';
  s += std::to_string(rows);
  s += '\n';
  if (form != 1 && form != 4) s += std::to_string(maxval) + "\n";
  bytes out = to_bytes(s);
  const char* const gaps[] = {" ", "\n", "  ", "\t", "\r\n", " # a comment 12 34\n", "\v\f "};
  // Of the 31 equally likely values, 0 to 6 choose an entry of gaps and the rest give a single
  // space; 0 also adds the leading zeros.
  std::uniform_int_distribution<int> gap(0, 30);
  auto plain = [&](std::uint32_t v) {
    const int g = gap(rng);
    std::string t = g == 0 ? "000" + std::to_string(v) : std::to_string(v);  // leading zeros now and then
    t += g < 7 ? gaps[g] : " ";
    out.insert(out.end(), t.begin(), t.end());
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const rgb& p = px[static_cast<std::size_t>(r * cols + c)];
      if (form == 1) {
        out.push_back(p[0] == 0 ? '1' : '0');
        if (gap(rng) < 7) out.push_back(' ');
      } else if (form == 2) {
        plain(p[0]);
      } else if (form == 3) {
        for (const auto v : p) plain(v);
      }
    }
    if (form == 4) {
      std::vector<std::uint8_t> row(static_cast<std::size_t>(cols + 7) / 8, 0);
      for (int c = 0; c < cols; ++c) {
        if (px[static_cast<std::size_t>(r * cols + c)][0] == 0) row[static_cast<std::size_t>(c / 8)] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
      }
      // With 9 columns the mask is 0xff >> 1 = 0x7f, the seven bits after the last pixel. When the
      // width is a multiple of 8 there is no padding, and an unshifted mask would overwrite
      // pixels.
      if (cols % 8 != 0) row.back() |= static_cast<std::uint8_t>(rng() & (0xffu >> (cols % 8)));  // junk pad bits
      out.insert(out.end(), row.begin(), row.end());
    }
  }
  return out;
}

std::vector<form_case> forms_table() {
  // One generator with a fixed seed runs through all the loops, so adding, removing or reordering
  // a case changes the images made after it.
  std::mt19937 rng(12);
  std::vector<form_case> table;
  for (const int form : {1, 2, 3, 4, 5, 6}) {
    const bool bilevel = form == 1 || form == 4;
    const bool color = form == 3 || form == 6;
    for (const std::uint32_t maxval : {1u, 2u, 255u, 256u, 65535u}) {
      if (bilevel && maxval != 1) continue;
      for (const int width : {1, 7, 8, 9, 15, 16, 17, 33}) {
        // Width 33 gives 600 / 33 + 2 = 20 rows, 660 pixels.
        const int height = 600 / width + 2;  // room for 257 colours
        for (const std::size_t colours : color ? std::vector<std::size_t>{2, 256, 257} : std::vector<std::size_t>{300}) {
          const auto n = static_cast<std::size_t>(width * height);
          std::vector<rgb> px = random_pixels(rng, n, maxval, colours);
          if (colours == 2 && color) {  // white and black only
            for (auto& p : px) p.fill(p[0] * 2 > maxval ? maxval : 0);
          }
          form_case f;
          f.form = form;
          f.pnm = awkward_pnm(rng, form, width, height, maxval, px);
          // The label shows the number of colours asked for, which random_pixels may have lowered
          // for a small maxval.
          f.label = "P" + std::to_string(form) + " maxval " + std::to_string(maxval) + " width " +
                    std::to_string(width) + " colours " + std::to_string(colours);
          table.push_back(std::move(f));
        }
      }
    }
  }
  return table;
}

pixel_rows color_rows(const std::vector<pixel>& pixels, std::size_t cols) {
  bool wide = false;
  for (const pixel& p : pixels) wide = wide || p.r > 255 || p.g > 255 || p.b > 255;
  // Pixels left over after the last full row are dropped, and zero columns give no rows instead of
  // a division by zero.
  const std::size_t height = cols == 0 ? 0 : pixels.size() / cols;
  pixel_rows rows(wide ? pixel_form::rgb16 : pixel_form::rgb8, cols, height);
  for (std::size_t r = 0; r < height; ++r) {
    rows.add_row();
    for (std::size_t c = 0; c < cols; ++c) rows[r].set(c, pixels[r * cols + c]);
  }
  return rows;
}

}  // namespace testutil
