// The NID-table generator: reads the row markers of the firmware libraries'
// sources and writes ppu_hle_register_all with each NID computed from its name,
// hle_generated_rows (the same rows as data) and hle_group_rows (the rows that
// start-up registers group by group).
//   nidgen OUTPUT.cpp SOURCE...
// The marker forms are described in core/hle.h. A repeated name, two names with one
// NID, or a malformed marker stops the build with the file and line of the
// offending row.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/nid.h"

namespace {

enum kind { kMain, kRawGen, kRaw, kRawAs, kFast };

struct row {
  kind k;
  std::string group, name, nid_name, handler, where;
  uint32_t nid;
};

bool generated(const row& r) { return r.k == kMain || r.k == kRawGen; }
bool group_raw(const row& r) { return r.k == kRaw || r.k == kRawAs; }

// The handler's type, as the generated file declares it.
const char* handler_decl(kind k) {
  switch (k) {
    case kMain:
      return "uint64_t %s(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);\n";
    case kFast:
      return "int %s(ppu_context*);\n";
    default:
      return "void %s(ppu_context*);\n";
  }
}
int handler_type(kind k) { return k == kMain ? 0 : k == kFast ? 2 : 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nidgen OUTPUT.cpp SOURCE...\n");
    return 2;
  }
  const std::string id = R"(\s*([A-Za-z_][A-Za-z0-9_]*)\s*)";
  const std::regex two(R"(^\s*TW_HLE_(MAIN|RAW_GEN)\()" + id + "," + id + R"(\)\s*;)");
  const std::regex three(R"(^\s*TW_HLE_(RAW|FAST)\()" + id + "," + id + "," + id + R"(\)\s*;)");
  const std::regex four(R"(^\s*TW_HLE_(RAW_AS)\()" + id + "," + id + "," + id + "," + id + R"(\)\s*;)");
  const std::regex looks_like(R"(^\s*TW_HLE_(MAIN|RAW_GEN|RAW|RAW_AS|FAST)\b)");
  std::vector<row> rows;
  int errors = 0;
  for (int i = 2; i < argc; i++) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "nidgen: cannot read %s\n", argv[i]);
      return 1;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
      lineno++;
      std::smatch m;
      std::string where = std::string(argv[i]) + ":" + std::to_string(lineno);
      bool found = true;
      if (std::regex_search(line, m, two)) {
        rows.push_back({m[1] == "MAIN" ? kMain : kRawGen, "", m[2], m[2], m[3], where, 0});
      } else if (std::regex_search(line, m, three)) {
        rows.push_back({m[1] == "RAW" ? kRaw : kFast, m[2], m[3], m[3], m[4], where, 0});
      } else if (std::regex_search(line, m, four)) {
        rows.push_back({kRawAs, m[2], m[3], m[4], m[5], where, 0});
      } else {
        found = false;
        if (std::regex_search(line, looks_like)) {
          std::fprintf(stderr,
                       "nidgen: %s: malformed row marker (want TW_HLE_MAIN(name, handler); or a form of core/hle.h): "
                       "%s\n",
                       where.c_str(), line.c_str());
          errors++;
        }
      }
      if (found) {
        // Only the first marker of a line is read; a second one would be lost.
        if (m.suffix().str().find("TW_HLE_") != std::string::npos) {
          std::fprintf(stderr, "nidgen: %s: more than one row marker on a line (one per line): %s\n", where.c_str(),
                       line.c_str());
          errors++;
        }
      }
    }
  }
  // Uniqueness, each within its list: the generated list (one NID, one row), the
  // raw group rows (a NID twice only through a pin) and the fast-path rows.
  std::map<uint32_t, const row*> gen_nid, raw_nid, fast_nid;
  std::map<std::string, const row*> gen_name, raw_name, fast_name;
  for (row& r : rows) {
    r.nid = nid_from_name(r.nid_name.c_str());
    auto& names = generated(r) ? gen_name : group_raw(r) ? raw_name : fast_name;
    auto& nids = generated(r) ? gen_nid : group_raw(r) ? raw_nid : fast_nid;
    if (auto it = names.find(r.name); it != names.end()) {
      std::fprintf(stderr, "nidgen: %s: %s is listed twice (first at %s)\n", r.where.c_str(), r.name.c_str(),
                   it->second->where.c_str());
      errors++;
      continue;
    }
    if (auto it = nids.find(r.nid); it != nids.end() && !(group_raw(r) && (r.k == kRawAs || it->second->k == kRawAs))) {
      std::fprintf(stderr, "nidgen: %s: NID 0x%08X of %s already belongs to %s (%s)\n", r.where.c_str(), r.nid,
                   r.nid_name.c_str(), it->second->name.c_str(), it->second->where.c_str());
      errors++;
      continue;
    }
    names[r.name] = &r;
    nids.emplace(r.nid, &r);
  }
  if (errors) {
    std::fprintf(stderr, "nidgen: %d error(s); the NID table is not written\n", errors);
    return 1;
  }
  // Main rows first, raw rows of the generated list last.
  std::map<std::string, const row*> declared;
  std::string decls, body_main, body_raw, data, groups;
  char buf[1024];
  for (const row& r : rows) {
    auto d = declared.find(r.handler);
    if (d == declared.end()) {
      declared[r.handler] = &r;
      std::snprintf(buf, sizeof buf, handler_decl(r.k), r.handler.c_str());
      decls += buf;
    } else if (handler_type(d->second->k) != handler_type(r.k)) {
      std::fprintf(stderr, "nidgen: %s: handler %s serves rows of two kinds (also at %s)\n", r.where.c_str(),
                   r.handler.c_str(), d->second->where.c_str());
      return 1;
    }
    if (generated(r)) {
      bool raw = r.k == kRawGen;
      std::snprintf(buf, sizeof buf, "  %s(0x%08Xu, \"%s\", %s);\n", raw ? "hle_register_raw" : "hle_register", r.nid,
                    r.name.c_str(), r.handler.c_str());
      (raw ? body_raw : body_main) += buf;
      std::snprintf(buf, sizeof buf, "    {0x%08Xu, \"%s\", %d},\n", r.nid, r.name.c_str(), raw ? 1 : 0);
      data += buf;
    } else {
      bool fast = r.k == kFast;
      std::snprintf(buf, sizeof buf, "    {\"%s\", 0x%08Xu, \"%s\", %s, %s},\n", r.group.c_str(), r.nid,
                    r.name.c_str(), fast ? "nullptr" : r.handler.c_str(), fast ? r.handler.c_str() : "nullptr");
      groups += buf;
    }
  }
  std::string out = "// Generated by tools/nidgen from the libraries' row markers. Do not edit.\n"
                    "#include <cstdint>\n\n#include \"core/hle.h\"\n\n" +
                    decls + "\nvoid ppu_hle_register_all() {\n" + body_main + body_raw + "}\n\n" +
                    "const hle_generated_row hle_generated_rows[] = {\n" + data + "    {0, nullptr, 0}};\n\n" +
                    "const hle_group_row hle_group_rows[] = {\n" + groups +
                    "    {nullptr, 0, nullptr, nullptr, nullptr}};\n";
  std::ifstream old(argv[1]);
  std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (prev != out) {
    std::ofstream o(argv[1]);
    o << out;
    if (!o) {
      std::fprintf(stderr, "nidgen: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  return 0;
}
