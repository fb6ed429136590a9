// Save directories: root, parameter record, PARAM.SFO image and PARAM.PFD.
#include "system/save_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "system/param_sfo.h"

namespace {
void put_text(char* dst, size_t field, const char* src, size_t max_chars) {
  size_t n = strnlen(src, std::min(field - 1, max_chars));
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, field - n);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Guards the four root variables below. decide_root expects the caller to hold it and does not
// lock by itself.
std::mutex g_root_mu;
bool g_root_decided = false;
std::string g_root_text;
host_fd g_root;
bool g_root_ok = false;
}  // namespace

void save_params_from_guest(const uint8_t* rec, save_params* out) {
  *out = save_params{};
  auto text = [&](char* dst, size_t field, const uint8_t* src) {
    // The guest text may fill its field with no zero byte, so the scan stops at the field's end; a
    // title with all 128 bytes used keeps 127 characters and a terminator.
    put_text(dst, field, std::string(reinterpret_cast<const char*>(src), strnlen(reinterpret_cast<const char*>(src), field)).c_str(), field - 1);
  };
  text(out->title, 128, rec + 0);
  text(out->subtitle, 128, rec + 128);
  text(out->detail, 1024, rec + 256);
  out->attribute = be32(rec + 1280);
  // Bytes 1284 to 1287 lie between attribute and list_param and are not read, nor is anything from
  // 1296 on.
  text(out->list_param, 8, rec + 1288);
}

void save_params_to_guest(const save_params& p, uint8_t* rec) {
  // Clearing first makes the bytes that no field covers reach the guest as zero instead of what
  // the buffer held before.
  std::memset(rec, 0, kSaveParamsSize);
  put_text(reinterpret_cast<char*>(rec), 128, p.title, 127);
  put_text(reinterpret_cast<char*>(rec + 128), 128, p.subtitle, 127);
  put_text(reinterpret_cast<char*>(rec + 256), 1024, p.detail, 1023);
  rec[1280] = uint8_t(p.attribute >> 24), rec[1281] = uint8_t(p.attribute >> 16);
  rec[1282] = uint8_t(p.attribute >> 8), rec[1283] = uint8_t(p.attribute);
  put_text(reinterpret_cast<char*>(rec + 1288), 8, p.list_param, 7);
}

// ---- the save root ----

namespace {
void decide_root() {
  if (g_root_decided) return;
  // Set before the work, so a failure is remembered too: later calls return at once and the
  // message is printed once.
  g_root_decided = true;
  const char* base = env_nonempty("PS3_GAMEDATA_ROOT") ? env_str("PS3_GAMEDATA_ROOT") : "./gamedata";
  g_root_text = std::string(base) + "/dev_hdd0/home/00000001/savedata";
  // The text stays set on this path, so save_root_text still answers while save_root gives null.
  if (g_root_text.size() > 1023) {
    std::fprintf(stderr, "[cellSaveData] save root longer than 1023 characters: '%s'\n", g_root_text.c_str());
    return;
  }
  host_fs_status s = host_fs_open_root(g_root_text.c_str(), true, &g_root);
  g_root_ok = s == host_fs_status::ok;
  if (!g_root_ok)
    std::fprintf(stderr, "[cellSaveData] save root '%s' not usable: %s\n", g_root_text.c_str(), host_fs_status_text(s));
}
}  // namespace

const std::string& save_root_text() {
  std::lock_guard<std::mutex> lk(g_root_mu);
  decide_root();
  return g_root_text;
}

const host_fd* save_root() {
  std::lock_guard<std::mutex> lk(g_root_mu);
  decide_root();
  return g_root_ok ? &g_root : nullptr;
}

// save_root and save_root_text hand out a pointer and a reference to these globals that outlive
// the lock, so this must not run while a caller still uses one.
void save_root_reset_for_tests() {
  std::lock_guard<std::mutex> lk(g_root_mu);
  g_root_decided = g_root_ok = false;
  g_root_text.clear();
  g_root = host_fd();
}

// Lets a name stand for exactly one component below an open directory. The length is counted in
// bytes.
bool save_name_ok(const std::string& name, size_t max) {
  return !name.empty() && name.size() <= max && name.find_first_of("/\\") == std::string::npos && name != "." &&
         name != "..";
}

// ---- PARAM.SFO ----

namespace {
struct sfo_row {
  const char* key;
  uint16_t key_off, format;
  uint32_t max, data_off;
};
// Each offset is the running sum of the sizes before it: "ACCOUNT_ID" and its zero byte take 11,
// so the next key starts at 11. save_sfo_image chooses values by row number, so moving a row means
// changing its switch as well.
constexpr sfo_row kRows[11] = {
    {"ACCOUNT_ID", 0, 0x0004, 16, 0},          {"ATTRIBUTE", 11, 0x0404, 4, 16},
    {"CATEGORY", 21, 0x0204, 4, 20},           {"DETAIL", 30, 0x0204, 1024, 24},
    {"PARAMS", 37, 0x0004, 1024, 1048},        {"PARAMS2", 44, 0x0004, 12, 2072},
    {"PARENTAL_LEVEL", 52, 0x0404, 4, 2084},   {"SAVEDATA_DIRECTORY", 67, 0x0204, 64, 2088},
    {"SAVEDATA_LIST_PARAM", 86, 0x0204, 8, 2152}, {"SUB_TITLE", 106, 0x0204, 128, 2160},
    {"TITLE", 116, 0x0204, 128, 2288},
};
// The index ends at 20 + 11 * 16 = 196 = 0xC4, where the keys begin; their 122 bytes end at 318
// and the data starts at 320 = 0x140. The values take 2416 bytes, which gives the 2736 of
// kSaveSfoImageSize. Adding a row shifts all of these.
constexpr uint32_t kKeyTable = 0xC4, kDataTable = 0x140;

void le32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24); }
void le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
}  // namespace

std::array<uint8_t, kSaveSfoImageSize> save_sfo_image(const save_params& p, const std::string& dir_value) {
  std::array<uint8_t, kSaveSfoImageSize> img{};
  uint8_t* b = img.data();
  b[0] = 0, b[1] = 'P', b[2] = 'S', b[3] = 'F';
  le32(b + 4, 0x00000101);
  le32(b + 8, kKeyTable);
  le32(b + 12, kDataTable);
  le32(b + 16, 11);
  for (int i = 0; i < 11; i++) {
    const sfo_row& r = kRows[i];
    std::memcpy(b + kKeyTable + r.key_off, r.key, std::strlen(r.key) + 1);
    uint8_t* v = b + kDataTable + r.data_off;
    // Rows that are not text report their whole field as length. The text helper lowers it to the
    // characters plus the zero byte, which the zeroed image already holds: "SD" gives 3 and an
    // empty text gives 1.
    uint32_t len = r.max;
    auto text = [&](const char* s) {
      size_t n = strnlen(s, r.max - 1);
      std::memcpy(v, s, n);
      len = uint32_t(n + 1);
    };
    switch (i) {
      case 0: std::memset(v, '0', 16); break;
      case 1: le32(v, p.attribute); break;
      case 2: text("SD"); break;
      case 3: text(p.detail); break;
      case 4: v[0] = 1; break;
      case 7: text(dir_value.c_str()); break;
      case 8: text(p.list_param); break;
      case 9: text(p.subtitle); break;
      case 10: text(p.title); break;
      default: break;  // PARAMS2 and PARENTAL_LEVEL stay zero
    }
    uint8_t* e = b + 20 + 16 * i;
    le16(e, r.key_off);
    le16(e + 2, r.format);
    le32(e + 4, len);
    le32(e + 8, r.max);
    le32(e + 12, r.data_off);
  }
  return img;
}

bool save_sfo_write(const host_fd& dir, const save_params& p, const std::string& dir_value) {
  std::array<uint8_t, kSaveSfoImageSize> img = save_sfo_image(p, dir_value);
  return host_fs_replace(dir, "PARAM.SFO", 0, img.data(), img.size(), false) == host_fs_status::ok;
}

namespace {
// At most max bytes of a file of the directory (empty when it cannot be read).
std::string read_small(const host_fd& dir, const char* name, size_t max) {
  std::string out;
  host_fd f;
  if (host_fs_open(dir, name, host_open_read, &f) != host_fs_status::ok) return out;
  FILE* s = host_file_stream(&f, "rb");
  if (!s) return out;
  // Sized for the largest read, then cut to the bytes that came; a longer file loses its tail
  // without notice.
  out.resize(max);
  out.resize(std::fread(out.data(), 1, max, s));
  std::fclose(s);
  return out;
}
}  // namespace

void save_sfo_read(const host_fd& dir, save_params* p) {
  *p = save_params{};
  // The limit leaves ample room for the 2736-byte image that save_sfo_image builds.
  std::string bytes = read_small(dir, "PARAM.SFO", 8192);
  sfo_save_fields f;
  paramsfo_read_b(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &f);
  put_text(p->title, sizeof p->title, f.title.c_str(), 127);
  put_text(p->subtitle, sizeof p->subtitle, f.subtitle.c_str(), 127);
  put_text(p->detail, sizeof p->detail, f.detail.c_str(), 1023);
  put_text(p->list_param, sizeof p->list_param, f.list_param.c_str(), 7);
  p->attribute = f.attribute;
}

// ---- PARAM.PFD ----

bool pfd_read(const host_fd& dir, const std::string& name) {
  std::string text = read_small(dir, "PARAM.PFD", size_t(1) << 20);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // The comparison sees at most 63 characters and nothing from the first carriage return on, so
    // lists with either line ending match. A last line without a line feed counts too.
    line = line.substr(0, 63);
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    if (line == name) return true;
  }
  return false;
}

bool pfd_append(const host_fd& dir, const std::string& name) {
  if (pfd_read(dir, name)) return true;
  // A missing list reads as empty, so the new one then starts with this name.
  std::string text = read_small(dir, "PARAM.PFD", size_t(1) << 20);
  // Without this, a last line "A.BIN" lacking its line feed would join the new name into one
  // entry.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += name + "\n";
  return host_fs_replace(dir, "PARAM.PFD", 0, text.data(), text.size(), false) == host_fs_status::ok;
}
