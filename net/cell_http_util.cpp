// cellHttpUtil: URI parsing into the record cellHttp reads and building from it,
// percent-encoding and decoding, form encoding, and Base64, on guest buffers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "net/http_uri.h"

namespace {
constexpr uint32_t kNullArg = 0x80711001, kTooSmall = 0x80711003, kBadBase64 = 0x80711004;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

uint64_t err(uint32_t code) { return lv2_err(code); }
// A buffer or record the guest passes: null, or it must lie in the guest space.
bool range_ok(uint32_t ea, uint64_t n) { return !ea || guest_range_ok(ea, n); }

struct uri_parts {
  std::string scheme, user, password, host, path, query, fragment;
  uint32_t port = 0;
};

uri_parts parse(const std::string& s) {
  uri_parts u;
  size_t at = 0, sep = s.find("://");
  if (sep != std::string::npos) {
    u.scheme = s.substr(0, std::min<size_t>(sep, 15));
    at = sep + 3;
  }
  size_t atsign = s.find('@', at), slash = s.find('/', at);
  if (atsign != std::string::npos && (slash == std::string::npos || slash > atsign)) {
    size_t colon = s.find(':', at);
    if (colon != std::string::npos && colon < atsign) {
      u.user = s.substr(at, std::min<size_t>(colon - at, 63));
      u.password = s.substr(colon + 1, std::min<size_t>(atsign - colon - 1, 63));
    } else {
      u.user = s.substr(at, std::min<size_t>(atsign - at, 63));
    }
    at = atsign + 1;
  }
  size_t end = s.find_first_of("/?#", at);
  if (end == std::string::npos) end = s.size();
  std::string authority = s.substr(at, end - at);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    u.host = authority.substr(0, std::min<size_t>(colon, 255));
    // Every character after the colon adds its value less '0': no digit test.
    for (size_t i = colon + 1; i < authority.size(); ++i) u.port = u.port * 10 + uint32_t(authority[i] - '0');
  } else {
    u.host = authority.substr(0, 255);
    u.port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  }
  at = end;
  if (at < s.size() && s[at] == '/') {
    size_t e = s.find_first_of("?#", at);
    if (e == std::string::npos) e = s.size();
    u.path = s.substr(at, std::min<size_t>(e - at, 1023));
    at = e;
  } else {
    u.path = "/";
  }
  if (at < s.size() && s[at] == '?') {
    size_t e = s.find('#', at);
    if (e == std::string::npos) e = s.size();
    u.query = s.substr(at + 1, std::min<size_t>(e - at - 1, 1023));
    at = e;
  }
  if (at < s.size() && s[at] == '#') u.fragment = s.substr(at + 1, 255);
  return u;
}

bool unreserved(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
// Percent-encodes in into out (room bytes); false when an item finds no room.
bool escape(const uint8_t* in, size_t n, std::string* out, size_t room) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    if (unreserved(c)) {
      if (out->size() + 1 > room) return false;
      out->push_back(char(c));
    } else {
      if (out->size() + 3 > room) return false;
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
  return true;
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The text of an optional pointer (a text without its zero ends at the space's end).
std::string text(uint32_t ea, size_t max) { return guest_read_string(ea, max); }
}  // namespace

// (record, text, pool, pool size, out required). The pool holds scheme, host, path,
// user name and password, each NUL-terminated, in that order; the path carries "?"
// and the query (a transaction sends only the path); the fragment is not kept.
uint64_t cellHttpUtilParseUri(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t rec = uint32_t(r3), src = uint32_t(r4), pool = uint32_t(r5), pool_size = uint32_t(r6);
  uint32_t required_out = uint32_t(r7);
  if (!rec || !src) return err(kNullArg);
  if (!guest_range_ok(rec, http_uri_record::kSize) || !guest_range_ok(src, 1) || !range_ok(pool, pool_size) ||
      !range_ok(required_out, 4))
    return err(kNullArg);
  uri_parts u = parse(text(src, 0x100000));
  std::string path = u.query.empty() ? u.path : u.path + "?" + u.query;
  const std::string* parts[5] = {&u.scheme, &u.host, &path, &u.user, &u.password};
  uint32_t required = 0;
  for (const std::string* p : parts) required += uint32_t(p->size() + 1);
  if (!pool) {
    if (required_out) guest_write32(required_out, required);
    return 0;
  }
  if (pool_size < required) return err(kTooSmall);
  uint32_t at = pool, addr[5];
  for (int i = 0; i < 5; ++i) {
    addr[i] = at;
    guest_write_bytes(at, parts[i]->c_str(), parts[i]->size() + 1);
    at += uint32_t(parts[i]->size() + 1);
  }
  guest_write32(rec + http_uri_record::kScheme, u.scheme.empty() ? 0 : addr[0]);
  guest_write32(rec + http_uri_record::kHost, addr[1]);
  guest_write32(rec + http_uri_record::kUser, u.user.empty() ? 0 : addr[3]);
  guest_write32(rec + http_uri_record::kPassword, u.password.empty() ? 0 : addr[4]);
  guest_write32(rec + http_uri_record::kPath, addr[2]);
  guest_write32(rec + http_uri_record::kPort, u.port);
  if (required_out) guest_write32(required_out, required);
  return 0;
}
TW_HLE_MAIN(cellHttpUtilParseUri, cellHttpUtilParseUri);

// (out buffer, buffer size, record, out length).
uint64_t cellHttpUtilBuildUri(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), rec = uint32_t(r5), len_out = uint32_t(r6);
  if (!out || !rec) return err(kNullArg);
  if (!guest_range_ok(out, size) || !guest_range_ok(rec, http_uri_record::kSize) || !range_ok(len_out, 4))
    return err(kNullArg);
  uint32_t scheme_p = guest_read32(rec + http_uri_record::kScheme), host_p = guest_read32(rec + http_uri_record::kHost);
  uint32_t path_p = guest_read32(rec + http_uri_record::kPath), port = guest_read32(rec + http_uri_record::kPort);
  std::string scheme = scheme_p ? text(scheme_p, 15) : "http";
  std::string uri = scheme + "://" + (host_p ? text(host_p, 255) : std::string());
  uint32_t def = scheme == "https" ? 443 : 80;
  if (port && port != def) uri += ":" + std::to_string(port);
  // The path carries its query as the parser left it.
  uri += path_p ? text(path_p, 2047) : "/";
  if (uri.size() + 1 > size) return err(kTooSmall);
  guest_write_bytes(out, uri.c_str(), uri.size() + 1);
  if (len_out) guest_write32(len_out, uint32_t(uri.size()));
  return 0;
}
TW_HLE_MAIN(cellHttpUtilBuildUri, cellHttpUtilBuildUri);

namespace {
// The encoded text into the guest buffer, a terminator only when a byte is free.
uint64_t put_encoded(uint32_t out, uint32_t size, const std::string& s, uint32_t len_out) {
  guest_write_bytes(out, s.data(), s.size());
  if (s.size() < size) guest_write8(out + uint32_t(s.size()), 0);
  if (len_out) guest_write32(len_out, uint32_t(s.size()));
  return 0;
}
}  // namespace

// (out buffer, buffer size, input bytes, input size, out length).
uint64_t cellHttpUtilEscapeUri(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                               uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), in = uint32_t(r5), n = uint32_t(r6), len_out = uint32_t(r7);
  if (!out || !in) return err(kNullArg);
  if (!guest_range_ok(out, size) || !guest_range_ok(in, n) || !range_ok(len_out, 4)) return err(kNullArg);
  std::vector<uint8_t> bytes(n);
  guest_read_bytes(in, bytes.data(), n);
  std::string s;
  if (!escape(bytes.data(), n, &s, size)) return err(kTooSmall);
  return put_encoded(out, size, s, len_out);
}
TW_HLE_MAIN(cellHttpUtilEscapeUri, cellHttpUtilEscapeUri);

// (out buffer, buffer size, input text, out length); no buffer: count only.
uint64_t cellHttpUtilUnescapeUri(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), in = uint32_t(r5), len_out = uint32_t(r6);
  if (!in || (!out && !len_out)) return err(kNullArg);
  if (!guest_range_ok(in, 1) || (out && !guest_range_ok(out, size)) || !range_ok(len_out, 4)) return err(kNullArg);
  std::string t = text(in, 0x100000), o;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    size_t used = 1;
    // "%" and two hexadecimal digits inside the text; anything else, a lone "%" too, is copied.
    if (c == '%' && i + 2 < t.size() && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
      c = char(hex_value(t[i + 1]) << 4 | hex_value(t[i + 2]));
      used = 3;
    }
    if (out && o.size() + 1 > size) return err(kTooSmall);
    o.push_back(c);
    i += used;
  }
  if (out) guest_write_bytes(out, o.data(), o.size());
  if (len_out) guest_write32(len_out, uint32_t(o.size()));
  return 0;
}
TW_HLE_MAIN(cellHttpUtilUnescapeUri, cellHttpUtilUnescapeUri);

// (out buffer, buffer size, name text, value text, out length).
uint64_t cellHttpUtilFormUrlEncode(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                   uint64_t, uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), name = uint32_t(r5), value = uint32_t(r6), len_out = uint32_t(r7);
  if (!out || !name || !value) return err(kNullArg);
  if (!guest_range_ok(out, size) || !guest_range_ok(name, 1) || !guest_range_ok(value, 1) || !range_ok(len_out, 4))
    return err(kNullArg);
  std::string n = text(name, 0x100000), v = text(value, 0x100000), s;
  if (!escape(reinterpret_cast<const uint8_t*>(n.data()), n.size(), &s, size)) return err(kTooSmall);
  if (s.size() + 1 > size) return err(kTooSmall);
  s.push_back('=');
  if (!escape(reinterpret_cast<const uint8_t*>(v.data()), v.size(), &s, size)) return err(kTooSmall);
  return put_encoded(out, size, s, len_out);
}
TW_HLE_MAIN(cellHttpUtilFormUrlEncode, cellHttpUtilFormUrlEncode);

// (out buffer, buffer size, input bytes, input size, out length).
uint64_t cellHttpUtilBase64Encode(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                  uint64_t, uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), in = uint32_t(r5), n = uint32_t(r6), len_out = uint32_t(r7);
  if (!out || !in) return err(kNullArg);
  if (!guest_range_ok(out, size) || !guest_range_ok(in, n) || !range_ok(len_out, 4)) return err(kNullArg);
  uint64_t need = 4 * ((uint64_t(n) + 2) / 3);
  if (need >= size) return err(kTooSmall);
  std::vector<uint8_t> b(n);
  guest_read_bytes(in, b.data(), n);
  std::string s;
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < n ? uint32_t(b[i + 1]) << 8 : 0) | (i + 2 < n ? b[i + 2] : 0);
    s.push_back(kBase64[v >> 18 & 63]);
    s.push_back(kBase64[v >> 12 & 63]);
    s.push_back(i + 1 < n ? kBase64[v >> 6 & 63] : '=');
    s.push_back(i + 2 < n ? kBase64[v & 63] : '=');
  }
  return put_encoded(out, size, s, len_out);
}
TW_HLE_MAIN(cellHttpUtilBase64Encode, cellHttpUtilBase64Encode);

// (out buffer, buffer size, input text, input size, out length).
uint64_t cellHttpUtilBase64Decode(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                  uint64_t, uint64_t) {
  uint32_t out = uint32_t(r3), size = uint32_t(r4), in = uint32_t(r5), n = uint32_t(r6), len_out = uint32_t(r7);
  if (!out || !in) return err(kNullArg);
  if (!guest_range_ok(out, size) || !guest_range_ok(in, n) || !range_ok(len_out, 4)) return err(kNullArg);
  std::vector<uint8_t> t(n);
  guest_read_bytes(in, t.data(), n);
  auto value = [](uint8_t c) -> int {
    const char* p = c ? std::strchr(kBase64, c) : nullptr;
    return p ? int(p - kBase64) : -1;  // "=" and other characters are absent
  };
  uint32_t written = 0;
  for (uint32_t g = 0; g < n; g += 4) {
    int v[4];
    // A missing second character counts as 0; an absent first or second is bad.
    for (int k = 0; k < 4; ++k) v[k] = g + k < n ? value(t[g + k]) : (k == 1 ? 0 : -1);
    if (v[0] < 0 || v[1] < 0) return err(kBadBase64);
    if (written + 1 > size) return err(kTooSmall);
    guest_write8(out + written++, uint8_t(v[0] << 2 | v[1] >> 4));
    if (v[2] >= 0 && written < size) guest_write8(out + written++, uint8_t((v[1] & 15) << 4 | v[2] >> 2));
    // The fourth character alone gives the third byte: an absent third counts as 0 in it.
    if (v[3] >= 0 && written < size) guest_write8(out + written++, uint8_t((v[2] < 0 ? 0 : v[2] & 3) << 6 | v[3]));
  }
  if (len_out) guest_write32(len_out, written);
  return 0;
}
TW_HLE_MAIN(cellHttpUtilBase64Decode, cellHttpUtilBase64Decode);
