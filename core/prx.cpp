/*
 * Places a lifted module in guest memory and makes its functions and exports reachable. A load
 * copies the image, passes the functions to the caller's callback, then enters the exports in one
 * process-wide table and routes them through the HLE layer. Lookups and walks read that same
 * table, so an export stays known across later loads until a reset. Guest memory must be set up
 * before the first load.
 */
#include "core/prx.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/vm.h"
#include "host/file.h"

namespace {
struct export_row {
  uint32_t nid;
  uint32_t opd;
};
// Row i here and row i of g_exports describe the same export; the search runs over this array and
// its index is used in the other.
alignas(64) uint32_t g_export_nids[kPrxExportMax];
export_row g_exports[kPrxExportMax];
uint32_t g_export_count = 0;
}  // namespace

uint32_t prx_lookup_export(uint32_t nid) {
  uint32_t i = nid_first_row(g_export_nids, g_export_count, nid);
  return i < g_export_count ? g_exports[i].opd : 0;
}

uint32_t prx_export_count() { return g_export_count; }
void prx_registry_reset() {
  // Old rows stay in the arrays, but nothing reads past the count.
  g_export_count = 0;
  hle_routes_rebuild();
}
void prx_for_each_export(void (*fn)(uint32_t nid, uint32_t opd)) {
  for (uint32_t i = 0; i < g_export_count; i++) fn(g_exports[i].nid, g_exports[i].opd);
}

prx_load_result* prx_load_module(prx_load_result* out, const prx_module_desc* desc,
                                 void (*fn_cb)(uint32_t addr, ppu_fn fn)) {
  *out = {};
  if (!desc || !desc->image || desc->image_len == 0) {
    std::fprintf(stderr, "[prx] load failed: null/empty module\n");
    return out;
  }
  if (!vm_base) {
    std::fprintf(stderr, "[prx] load failed: vm_base not initialized (call vm_init before loading PRX modules)\n");
    return out;
  }
  // Set before the copy, so a failed load can carry them too; only loaded tells success.
  out->guest_base = desc->guest_base;
  out->image_size = desc->image_len;
  // The image is copied as it is: the lifted code was translated at this base.
  if (!guest_write_bytes(desc->guest_base, desc->image, desc->image_len)) {
    std::fprintf(stderr, "[prx] load failed: %s image of %u bytes at 0x%08X does not fit the guest space\n",
                 desc->name ? desc->name : "?", desc->image_len, desc->guest_base);
    return out;
  }
  if (fn_cb && desc->funcs)
    for (uint64_t i = 0; i < desc->func_count; i++) {
      const ppu_func_row& r = desc->funcs[i];
      if (!r.fn) continue;
      fn_cb(uint32_t(r.guest_addr), r.fn);
      out->funcs_registered++;
    }
  uint32_t exports = 0;
  if (desc->exports)
    for (uint32_t i = 0; i < desc->export_count; i++) {
      const prx_export_row& e = desc->exports[i];
      if (e.nid == 0) continue;
      // Counts the rows with a NID, including those that replace an entry or are dropped below, so
      // the logged number can exceed the table's growth.
      exports++;
      // Offset 0x2340 in a module at base 0x01000000 gives 0x01002340.
      uint32_t opd = desc->guest_base + e.opd_offset;
      uint32_t k = nid_first_row(g_export_nids, g_export_count, e.nid);
      // A NID already present takes the newer module's address and its route follows; the count
      // stays.
      if (k < g_export_count) {
        g_exports[k].opd = opd;
        hle_route_export(e.nid, opd);
      } else if (g_export_count < kPrxExportMax) {
        g_export_nids[g_export_count] = e.nid;
        // With 5 rows, the NID and the row both go to index 5, and the count becomes 6.
        g_exports[g_export_count++] = {e.nid, opd};
        hle_route_export(e.nid, opd);
      } else {
        // Such an export gets neither row nor route, yet the load still succeeds.
        std::fprintf(stderr, "[prx] export registry full, dropping NID 0x%08X\n", e.nid);
      }
    }
  out->loaded = 1;
  std::fprintf(stderr, "[prx] loaded %-12s base=0x%08X size=%u (0x%X) funcs=%u/%llu exports=%u\n",
               desc->name ? desc->name : "?", desc->guest_base, desc->image_len, desc->image_len,
               out->funcs_registered, (unsigned long long)desc->func_count, exports);
  return out;
}

uint8_t* prx_read_image(const char* path, uint32_t* size_out) {
  uint64_t size = 0;
  std::string why;
  std::FILE* f = host_open_regular_file(path, &size, &why);
  if (!f) {
    std::fprintf(stderr, "[prx] cannot open image '%s': %s\n", path ? path : "", why.c_str());
    return nullptr;
  }
  // The guest space holds at most 4 GiB; a larger file cannot be an image.
  if (size == 0 || size > 0xFFFFFFFFull) {
    std::fclose(f);
    return nullptr;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(size_t(size)));
  if (!buf) {
    std::fclose(f);
    return nullptr;
  }
  if (std::fread(buf, 1, size_t(size), f) != size_t(size)) {
    std::fprintf(stderr, "[prx] short read on '%s'\n", path);
    std::free(buf);
    std::fclose(f);
    return nullptr;
  }
  std::fclose(f);
  // Written only on success; the limit above keeps the cast from losing bits.
  if (size_out) *size_out = uint32_t(size);
  return buf;
}
