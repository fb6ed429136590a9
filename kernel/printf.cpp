// The guest printf formatter. Guest conversions are never handed to the host
// formatter as written: each one is parsed and rebuilt from known flags, width,
// precision and length, and its value passed with the matching host type. Guest
// longs and size_t are 32 bits wide; only "ll" and "q" take a full register.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/guest_mem.h"
#include "kernel/runtime_lib.h"

uint64_t guest_va::take() {
  uint64_t i = next;
  if (i < 8) {
    next++;
    return regs[i];
  }
  // Past the end of the space nothing more is read, and the index stops growing.
  if (i < 0x20000000) next++;
  uint64_t ea = uint64_t(sp) + 48 + 8 * uint64_t(i);
  if (!sp || ea > 0xFFFFFFF8ull || !guest_range_ok(uint32_t(ea), 8)) return 0;
  return guest_read64(uint32_t(ea));
}

namespace {

constexpr size_t kPiece = 1024;   // one conversion's scratch
constexpr int kMaxSpec = 37;      // characters between '%' and the conversion
constexpr int kMaxField = int(kPiece) - 1;

int fmt_char(uint32_t ea) { return guest_range_ok(ea, 1) ? guest_read8(ea) : 0; }

enum class len_mod { none, hh, h, l, ll, L, j, z, t };

struct conv_spec {
  std::string flags;
  bool has_width = false, width_star = false;
  int width = 0;
  bool has_prec = false, prec_star = false;
  int prec = 0;
  len_mod len = len_mod::none;
  bool wide = false;  // "ll" or "q": the whole register
};

// flags* width? ('.' precision?)? length? -- in that order, or the conversion is malformed.
bool parse_spec(const std::string& s, conv_spec* c) {
  size_t i = 1;
  while (i < s.size() && std::strchr("-+ #0", s[i])) {
    if (c->flags.find(s[i]) == std::string::npos) c->flags += s[i];
    i++;
  }
  auto digits = [&](int* v) {
    long long n = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      n = n * 10 + (s[i] - '0');
      if (n > 1000000) n = 1000000;
      i++;
      any = true;
    }
    *v = int(n);
    return any;
  };
  if (i < s.size() && s[i] == '*') {
    c->has_width = c->width_star = true;
    i++;
  } else {
    c->has_width = digits(&c->width);
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    c->has_prec = true;
    if (i < s.size() && s[i] == '*') {
      c->prec_star = true;
      i++;
    } else {
      digits(&c->prec);
    }
  }
  std::string l = s.substr(i);
  if (l.empty()) c->len = len_mod::none;
  else if (l == "hh") c->len = len_mod::hh;
  else if (l == "h") c->len = len_mod::h;
  else if (l == "l") c->len = len_mod::l;
  else if (l == "ll" || l == "q") { c->len = len_mod::ll; c->wide = true; }
  else if (l == "L") c->len = len_mod::L;
  else if (l == "j") c->len = len_mod::j;
  else if (l == "z") c->len = len_mod::z;
  else if (l == "t") c->len = len_mod::t;
  else return false;
  return true;
}

// The rebuilt host conversion: whitelisted flags, bounded width and precision.
std::string host_spec(const conv_spec& c, const char* length, char conv) {
  std::string f = "%" + c.flags;
  if (c.has_width) f += std::to_string(c.width);
  if (c.has_prec) f += "." + std::to_string(c.prec);
  return f + length + conv;
}

// Formats one conversion into piece (kPiece bytes). A conversion it does not know
// prints its text literally and still takes its argument.
void format_one(const std::string& spec, char conv, guest_va& va, char* piece) {
  piece[0] = 0;
  if (conv == '%') {
    std::strcpy(piece, "%");
    return;
  }
  conv_spec c;
  bool ok = parse_spec(spec, &c);
  bool is_int = std::strchr("diouxX", conv) != nullptr;
  bool is_float = std::strchr("eEfFgGaA", conv) != nullptr;
  if (!ok || !(is_int || is_float || conv == 'c' || conv == 's' || conv == 'p' || conv == 'n')) {
    va.take();
    std::snprintf(piece, kPiece, "%s%c", spec.c_str(), conv);
    return;
  }
  if (c.width_star) {
    int w = int(int32_t(uint32_t(va.take())));
    if (w < 0) {
      if (c.flags.find('-') == std::string::npos) c.flags += '-';
      w = w == INT32_MIN ? kMaxField : -w;
    }
    c.width = w;
  }
  if (c.prec_star) {
    int p = int(int32_t(uint32_t(va.take())));
    if (p < 0) c.has_prec = false;
    else c.prec = p;
  }
  // Nothing longer than the piece can show.
  if (c.width > kMaxField) c.width = kMaxField;
  if (c.prec > kMaxField) c.prec = kMaxField;
  uint64_t v = va.take();
  switch (conv) {
    case 'n':
      return;  // never writes through a guest-chosen pointer
    case 'p':
      std::snprintf(piece, kPiece, "0x%08X", uint32_t(v));
      return;
    case 'c': {
      c.has_prec = false;
      std::snprintf(piece, kPiece, host_spec(c, "", 'c').c_str(), int(uint32_t(v)));
      return;
    }
    case 's': {
      uint32_t ea = uint32_t(v);
      size_t max = c.has_prec ? size_t(c.prec) : kPiece;
      std::string str = ea ? guest_read_string(ea, max) : std::string("(null)");
      std::snprintf(piece, kPiece, host_spec(c, "", 's').c_str(), str.c_str());
      return;
    }
    default:
      break;
  }
  if (is_float) {
    double d;
    std::memcpy(&d, &v, 8);
    std::snprintf(piece, kPiece, host_spec(c, "", conv).c_str(), d);
    return;
  }
  uint64_t val = c.wide ? v : uint64_t(uint32_t(v));
  std::string f = host_spec(c, "ll", conv);
  bool is_signed = conv == 'd' || conv == 'i';
  long long sv;
  unsigned long long uv;
  switch (c.len) {
    case len_mod::hh: sv = (signed char)val; uv = (unsigned char)val; break;
    case len_mod::h: sv = (short)val; uv = (unsigned short)val; break;
    case len_mod::ll: case len_mod::j: case len_mod::z: case len_mod::t: sv = (long long)val; uv = val; break;
    default: sv = int32_t(uint32_t(val)); uv = uint32_t(val); break;
  }
  if (is_signed) std::snprintf(piece, kPiece, f.c_str(), sv);
  else std::snprintf(piece, kPiece, f.c_str(), uv);
}

// Output sinks of the formatter: a host buffer, or guest memory written in pieces
// so that a large guest capacity never costs host memory of its size.
struct host_sink {
  char* out;
  size_t pos = 0;
  void put(const char* p, size_t n) {
    std::memcpy(out + pos, p, n);
    pos += n;
  }
  void finish() { out[pos] = 0; }
};

struct guest_sink {
  // Only the staged bytes are ever read, so the stage is not cleared.
  explicit guest_sink(uint32_t d) : dst(d) {}
  uint32_t dst;
  uint64_t pos = 0;
  size_t staged = 0;
  char stage[4096];
  void flush() {
    guest_write_bytes(uint32_t(dst + pos - staged), stage, staged);
    staged = 0;
  }
  void put(const char* p, size_t n) {
    while (n) {
      size_t k = std::min(n, sizeof stage - staged);
      std::memcpy(stage + staged, p, k);
      staged += k;
      pos += k;
      p += k;
      n -= k;
      if (staged == sizeof stage) flush();
    }
  }
  void finish() {
    char z = 0;
    put(&z, 1);
    flush();
    pos--;
  }
};

template <typename Sink>
size_t format_into(Sink& sink, uint64_t cap, uint32_t fmt, guest_va& va) {
  if (!fmt || cap < 2 || fmt_char(fmt) == 0) {
    if (cap) sink.finish();
    return 0;
  }
  uint64_t pos = 0;
  uint64_t p = fmt;
  char piece[kPiece];
  while (pos < cap - 1) {
    int ch = p <= 0xFFFFFFFFull ? fmt_char(uint32_t(p)) : 0;
    if (!ch) break;
    if (ch != '%') {
      // A run of plain characters goes out in one piece.
      char run[256];
      size_t k = 0;
      while (ch && ch != '%' && k < sizeof run && pos + k < cap - 1) {
        run[k++] = char(ch);
        p++;
        ch = p <= 0xFFFFFFFFull ? fmt_char(uint32_t(p)) : 0;
      }
      sink.put(run, k);
      pos += k;
      continue;
    }
    std::string spec = "%";
    uint64_t q = p + 1;
    int conv = 0;
    for (;;) {
      conv = q <= 0xFFFFFFFFull ? fmt_char(uint32_t(q)) : 0;
      if (!conv || int(spec.size()) > kMaxSpec || !std::strchr("-+ #0123456789.*lhLqjzt", conv)) break;
      spec += char(conv);
      q++;
    }
    if (!conv) break;  // a format that ends inside a conversion ends the text
    p = q + 1;
    format_one(spec, char(conv), va, piece);
    uint64_t n = std::strlen(piece);
    if (n > cap - 1 - pos) n = cap - 1 - pos;
    sink.put(piece, size_t(n));
    pos += n;
  }
  sink.finish();
  return size_t(pos);
}

}  // namespace

size_t guest_printf_format(char* out, size_t cap, uint32_t fmt, guest_va& va) {
  host_sink sink{out};
  return format_into(sink, cap, fmt, va);
}

size_t guest_printf_to_guest(uint32_t dst, uint64_t cap, uint32_t fmt, guest_va& va) {
  guest_sink sink{dst};
  return format_into(sink, cap, fmt, va);
}
