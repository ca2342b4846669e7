// rasinfo: the facts of each rasterfile named, as the library's inspection
// finds them, one line a file, every fact with -verbose, or JSON.
#include "tools/rasinfo.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sunras/sunras.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {

// The form is chosen once from the options and holds for the whole run; json also changes the
// framing, since every name then yields an array element, failed files included.
enum class report_form { line, verbose, json };

// The oddity bits the library names.
constexpr std::uint32_t kOddityBits[] = {SUNRAS_ODD_LENGTH_ZERO, SUNRAS_ODD_LENGTH_UNENCODED, SUNRAS_ODD_LENGTH_WRONG,
                                         SUNRAS_ODD_PAD_BITS,    SUNRAS_ODD_TRAILING_BYTES,   SUNRAS_ODD_DATA_SHORT,
                                         SUNRAS_ODD_MAP_REMAINDER};

// A library name ("length_zero") as JSON's keys are written, the JavaScript
// package's ("lengthZero").
std::string json_key(const char* name) {
  std::string key;
  for (bool upper = false; *name != '\0'; ++name) {
    if (*name == '_') {
      upper = true;
      continue;
    }
    key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*name))) : *name;
    upper = false;
  }
  return key;
}

void append(std::string& out, const char* format, ...) TVK_PRINTF_FORMAT(2, 3);
void append(std::string& out, const char* format, ...) {
  // One call adds at most 511 bytes and cuts the rest. File names and failure reasons have no such
  // bound, so the callers add them with the string's own append or append_json_string instead.
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, not what it stored, hence the
  // clamp: a result of 600 appends the 511 bytes before the terminator. A negative result, a
  // formatting error, appends nothing.
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1);
}

// The length of the UTF-8 character at the start of `text` (1 to 4), or 0
// where its bytes are not valid UTF-8 (a stray byte, a sequence cut short,
// an overlong form, a surrogate, past U+10FFFF). Its code in *code.
std::size_t utf8_length(std::string_view text, std::uint32_t* code) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = b(0);
  std::size_t n = 0;
  std::uint32_t c = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    c = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    c = c << 6 | (b(i) & 0x3f);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return n;
}

// Whether a character would act on a terminal rather than show: the C0
// and C1 controls and DEL.
bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7f && code < 0xa0); }

// A file name as it is safe to show on a terminal and on one line: as it
// is, unless it holds control characters or bytes that are not UTF-8; then
// those as escapes (\n, \t, \033, \377...) and backslashes doubled, so
// that the name can be told back.
std::string shown_name(std::string_view name) {
  bool plain = true;
  for (std::size_t at = 0; at < name.size() && plain;) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_length(name.substr(at), &code);
    plain = n != 0 && !is_control(code);
    at += n;
  }
  if (plain) return std::string(name);
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    std::uint32_t code = 0;
    std::size_t n = utf8_length(name.substr(at), &code);
    if (n != 0 && !is_control(code)) {
      if (code == '\\') out += '\\';
      out.append(name.substr(at, n));
      at += n;
      continue;
    }
    if (n == 0) n = 1;  // a byte that is not UTF-8
    for (std::size_t i = 0; i < n; ++i, ++at) {
      const auto u = static_cast<unsigned char>(name[at]);
      static constexpr char kNamed[] = "abtnvfr";  // 7 to 13
      if (u >= 7 && u <= 13) {
        out += '\\';
        out += kNamed[u - 7];
      } else {
        append(out, "\\%03o", static_cast<unsigned>(u));
      }
    }
  }
  return out;
}

// A JSON string: quotes, backslashes and control characters escaped, other
// characters as their UTF-8, and bytes that are not UTF-8 each as U+FFFD,
// so that the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_length(text.substr(at), &code);
    if (n == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (is_control(code)) {
      append(out, "\\u%04x", static_cast<unsigned>(code));
    } else {
      out.append(text.substr(at, n));
    }
    at += n;
  }
  out += '"';
}

// "8-bit indexed with a 256-entry map", "24-bit colour"...
std::string picture_words(const sunras_info& info) {
  std::string out;
  append(out, "%d-bit ", static_cast<int>(info.depth));
  switch (info.kind) {
    case SUNRAS_KIND_BILEVEL: out += "bilevel"; break;
    case SUNRAS_KIND_GREY: out += "grey"; break;
    case SUNRAS_KIND_INDEXED:
      append(out, "indexed with a %" PRIu32 "-entry %smap", info.map_entries, info.map_grey ? "grey " : "");
      break;
    default: out += "colour"; break;
  }
  return out;
}

std::string oddity_words(const sunras_info& info) {
  std::string out;
  for (const std::uint32_t bit : kOddityBits) {
    if ((info.oddities & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += sunras_oddity_text(bit);
  }
  return out;
}

void report_line(std::string& out, std::string_view name, const sunras_info& info) {
  out += shown_name(name);
  append(out, ": %dx%d, %s, %s, %" PRIu64 " bytes of image data", static_cast<int>(info.width),
         static_cast<int>(info.height), picture_words(info).c_str(), sunras_type_name(info.type), info.data_bytes);
  if (info.oddities != 0) {
    out += "; ";
    out += oddity_words(info);
  }
  out += '\n';
}

void report_verbose(std::string& out, std::string_view name, const sunras_info& info) {
  out += shown_name(name);
  out += ":\n";
  append(out, "  size:           %dx%d\n", static_cast<int>(info.width), static_cast<int>(info.height));
  append(out, "  depth:          %d\n", static_cast<int>(info.depth));
  append(out, "  picture:        %s\n", picture_words(info).c_str());
  append(out, "  layout:         %s\n", sunras_layout_text(info.layout));
  append(out, "  type:           %d (%s)\n", static_cast<int>(info.type), sunras_type_name(info.type));
  append(out, "  map type:       %d\n", static_cast<int>(info.maptype));
  append(out, "  map length:     %d bytes, %" PRIu32 " entries%s\n", static_cast<int>(info.maplength),
         info.map_entries, info.map_entries != 0 && info.map_grey ? ", all grey" : "");
  append(out, "  length word:    %d\n", static_cast<int>(info.length));
  append(out, "  data offset:    %" PRIu64 "\n", info.data_offset);
  append(out, "  row bytes:      %" PRIu32 "\n", info.row_bytes);
  append(out, "  raster bytes:   %" PRIu64 " (unencoded)\n", info.raster_bytes);
  append(out, "  image data:     %" PRIu64 " bytes\n", info.data_bytes);
  append(out, "  after the data: %" PRIu64 " bytes\n", info.trailing_bytes);
  append(out, "  oddities:       %s\n", info.oddities == 0 ? "none" : oddity_words(info).c_str());
}

void report_json(std::string& out, std::string_view name, const sunras_info& info) {
  out += "{\"file\": ";
  append_json_string(out, name);
  append(out, ", \"width\": %d, \"height\": %d, \"depth\": %d, \"length\": %d, \"type\": %d, \"typeName\": ",
         static_cast<int>(info.width), static_cast<int>(info.height), static_cast<int>(info.depth),
         static_cast<int>(info.length), static_cast<int>(info.type));
  append_json_string(out, sunras_type_name(info.type));
  append(out, ", \"maptype\": %d, \"maplength\": %d, \"mapEntries\": %" PRIu32 ", \"mapGrey\": %s",
         static_cast<int>(info.maptype), static_cast<int>(info.maplength), info.map_entries,
         info.map_grey ? "true" : "false");
  append(out, ", \"kind\": \"%s\", \"layout\": \"%s\"", sunras_kind_name(info.kind), sunras_layout_name(info.layout));
  append(out,
         ", \"dataOffset\": %" PRIu64 ", \"rowBytes\": %" PRIu32 ", \"imageBytes\": %" PRIu64
         ", \"dataBytes\": %" PRIu64 ", \"trailingBytes\": %" PRIu64 ", \"oddities\": [",
         info.data_offset, info.row_bytes, info.raster_bytes, info.data_bytes, info.trailing_bytes);
  bool first = true;
  for (const std::uint32_t bit : kOddityBits) {
    if ((info.oddities & bit) == 0) continue;
    if (!first) out += ", ";
    first = false;
    append(out, "\"%s\"", json_key(sunras_oddity_name(bit)).c_str());
  }
  out += "]}";
}

// Inspects one file ("-": standard input), opened by the library; on
// failure, the reason in *reason (without the file's name, which the
// report gives).
bool inspect_file(sunras_ctx* ctx, const char* name, sunras_info& info, std::string& reason) {
  const bool standard_input = std::strcmp(name, "-") == 0;
  SUNRAS_INIT(sunras_input, in);
  if (standard_input) {
    in.read = sunras_read_file;
    in.user = stdin;
  } else {
    in.path = name;
  }
  const int status = sunras_inspect(ctx, &in, &info);
  if (status == SUNRAS_OK) return true;
  reason = sunras_message(ctx);
  const std::string opening = std::string(name) + ": ";
  if (status == SUNRAS_ERROR_READ && reason.starts_with(opening)) reason.erase(0, opening.size());
  if (reason.empty()) reason = sunras_strerror(status);
  return false;
}

// Writes what is gathered so far; false when standard output fails.
bool flush(std::string& out) {
  const bool ok = out.empty() || std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  // The text is dropped even after a failed write, so the next flush starts with new text only.
  out.clear();
  return ok;
}

}  // namespace

namespace {

// Takes rasinfo's own options out of the arguments. -v is -verbose here
// (the common -version needs "-vers" at least), so they are taken before
// the common ones.
report_form take_own_options(int& argc, char** argv) {
  report_form form = report_form::line;
  int kept = 1;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    const char* a = argv[arg];
    if (tvk_option_match(a, "-verbose", 2) != 0 && tvk_option_match(a, "-version", 5) == 0) {
      form = report_form::verbose;
    } else if (tvk_option_match(a, "-json", 2) != 0) {
      form = report_form::json;
    } else {
      argv[kept++] = argv[arg];
    }
  }
  for (; arg < argc; ++arg) argv[kept++] = argv[arg];
  if (kept < argc) argv[kept] = nullptr;
  argc = kept;
  return form;
}

// One file's report in `form`, added to `out`; false, with `reason`, for a
// file that cannot be inspected (which JSON reports as an entry too).
bool report_file(sunras_ctx* ctx, const char* name, report_form form, bool first, std::string& out,
                 std::string& reason) {
  SUNRAS_INIT(sunras_info, info);
  const bool ok = inspect_file(ctx, name, info, reason);
  if (form == report_form::json) {
    out += first ? "\n  " : ",\n  ";
    if (ok) {
      report_json(out, name, info);
    } else {
      out += "{\"file\": ";
      append_json_string(out, name);
      out += ", \"error\": ";
      append_json_string(out, reason);
      out += "}";
    }
  } else if (ok && form == report_form::verbose) {
    report_verbose(out, name, info);
  } else if (ok) {
    report_line(out, name, info);
  }
  return ok;
}

}  // namespace

int rasinfo_main(int argc, char** argv) {
  const report_form form = take_own_options(argc, argv);
  tvk_set_help(kRasinfoSynopsis, kRasinfoOptionLines);
  tvk_init(&argc, argv);
  int arg = 1;
  if (arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0') tvk_usage(kRasinfoSynopsis);

  std::vector<const char*> names;
  for (; arg < argc; ++arg) names.push_back(argv[arg]);
  if (names.empty()) names.push_back("-");

  sunras_ctx* ctx = sunras_ctx_new();
  if (ctx == nullptr) tvk_fail(kOutOfMemory);
  int status = 0;
  bool output_ok = true;
  std::string out;
  if (form == report_form::json) out += "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string reason;
    const bool ok = report_file(ctx, names[i], form, i == 0, out, reason);
    // Each file's report is out before the next file's message, so that
    // the two streams read in order on a terminal.
    output_ok = flush(out) && output_ok;
    if (!ok) {
      status = 1;
      std::fflush(stdout);
      platform_write_error(std::string(tvk_program_name()) + ": " + shown_name(names[i]) + ": " + reason + "\n");
    }
  }
  if (form == report_form::json) out += "\n]\n";
  output_ok = flush(out) && output_ok;
  sunras_ctx_free(ctx);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !output_ok) tvk_fail(kStdoutWriteFailed);
  return status;
}
