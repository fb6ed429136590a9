// The lifted-image registries: function chains, the wildcard and cross-image
// reports, workloads, fingerprints, task regions and the per-thread caches.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spu/spu_registry.h"
#include "spu/spu_thread_state.h"

namespace {
// Fills the SPU registries through their own calls and checks what comes back. The three empty
// functions are never called: they serve as distinct pointers, so a lookup shows which row
// answered. Function rows take their image from spu_fn_set_current_image, so a test sets the image
// before it registers. Row counts, full tables and once-only reports are compared with exact
// numbers, which needs registries and caches that start out empty. The later tests build on the
// lookup rules: spu_resolve adds the context's region slots to them, and spu_dispatch_cache keeps
// the answers per thread.
void fa(spu_context*) {}
void fb(spu_context*) {}
void fc(spu_context*) {}

// The zero fill gives a context with no region slots in use, an empty local store and serial 0,
// which the cache tests rely on. ls_ptr points into the same object, so the context must stay at
// its heap address; moving the unique_ptr is fine, copying the context by value would leave the
// copy pointing at the old store.
std::unique_ptr<spu_context> make_ctx(int32_t image) {
  auto c = std::make_unique<spu_context>();
  std::memset(static_cast<void*>(c.get()), 0, sizeof(spu_context));
  c->ls_ptr = c->ls;
  c->image_id = image;
  return c;
}
}  // namespace

// A lookup takes the first row, in registration order, whose address matches and whose image fits;
// a row fits when the images are equal or when either side is image 0. So image 7 gets fa at 0x100
// although it has its own row there, because the image-0 row came earlier.
TEST(SpuFnRegistry, LookupRulesTable) {
  // Rows in registration order: image-0 row first at 0x100, then image 7's.
  spu_fn_set_current_image(0);
  spu_fn_register(0x100, fa);
  spu_fn_set_current_image(7);
  spu_fn_register(0x100, fb);
  spu_fn_register(0x200, fc);
  spu_fn_set_current_image(9);
  spu_fn_register(0x300, fa);
  spu_fn_set_current_image(0);
  struct row {
    uint32_t lsa;
    int32_t image;
    spu_fn want;
  } rows[] = {
      {0x100, 7, fa},        // the earlier image-0 row serves image 7
      {0x100, 0, fa},        // image 0: the first row whatever its image
      {0x200, 7, fc},        // exact image
      {0x200, 0, fc},        // image 0 served by image 7's row
      {0x200, 9, nullptr},   // another image: nothing
      {0x300, 7, nullptr},
      {0x300, 9, fa},
      {0x400, 0, nullptr},   // unregistered
  };
  for (const row& r : rows) EXPECT_EQ(spu_fn_lookup(r.lsa, r.image), r.want) << std::hex << r.lsa << " " << r.image;
  // Only the first row at an address counts here: 0x100 gives 0, not 7. -1 stands for no row.
  EXPECT_EQ(spu_fn_image_of(0x100), 0);
  EXPECT_EQ(spu_fn_image_of(0x200), 7);
  EXPECT_EQ(spu_fn_image_of(0x400), -1);
  EXPECT_TRUE(spu_fn_is_registered(0x300));
  EXPECT_FALSE(spu_fn_is_registered(0x400));
  // A second registration of the same address adds a row instead of replacing one, so three
  // addresses give four rows.
  EXPECT_EQ(spu_fn_registry_count(), 4u);
  spu_fn f = nullptr;
  uint32_t lsa = 0;
  // Entries are indexed from 0 in registration order, so index 2 is the third call, fc at 0x200.
  // Index 4 equals the count and is refused with 0.
  EXPECT_EQ(spu_fn_registry_entry(2, &f, &lsa), 1);
  EXPECT_EQ(f, fc);
  EXPECT_EQ(lsa, 0x200u);
  EXPECT_EQ(spu_fn_registry_entry(4, &f, &lsa), 0);
}

// The stored image -1 equals the answer for an address without a row, so neither query can tell
// the two apart.
TEST(SpuFnRegistry, NegativeImageRowIsNotRegistered) {
  spu_fn_set_current_image(-1);
  spu_fn_register(0x500, fa);
  EXPECT_EQ(spu_fn_image_of(0x500), -1);
  EXPECT_FALSE(spu_fn_is_registered(0x500));
}

TEST(SpuFnRegistry, CrossImageReportedOncePerTriple) {
  spu_fn_set_current_image(0);
  spu_fn_register(0x100, fa);
  spu_fn_set_current_image(5);
  spu_fn_register(0x200, fb);
  testing::internal::CaptureStderr();
  // Six lookups make two different combinations of address, asking image and serving image. Each
  // still returns its function on every pass, and only the first pass prints.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(spu_fn_lookup(0x100, 5), fa);
    EXPECT_EQ(spu_fn_lookup(0x200, 0), fb);
  }
  std::string err = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Restarting one character after each hit finds the next occurrence and ends at npos.
    for (size_t p = err.find(needle); p != std::string::npos; p = err.find(needle, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("LS 0x00100 requested by image 5, served by image 0's function"), 1u);
  EXPECT_EQ(count("LS 0x00200 requested by image 0, served by image 5's function"), 1u);
}

TEST(SpuFnRegistry, CrossImageListFullReportsEveryCall) {
  spu_fn_set_current_image(0);
  // One address more than the report list holds: 0x1000 up to 0x1100 in steps of 4.
  for (uint32_t i = 0; i < 65; i++) spu_fn_register(0x1000 + 4 * i, fa);
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 64; i++) spu_fn_lookup(0x1000 + 4 * i, 3);
  // The first 64 lookups each print and fill the list. The 65th address finds no room to be
  // remembered, so both of its calls print. The total is 64 + 2 + 0 = 66.
  spu_fn_lookup(0x1000 + 4 * 64, 3);
  spu_fn_lookup(0x1000 + 4 * 64, 3);
  spu_fn_lookup(0x1000, 3);  // listed: silent
  std::string err = testing::internal::GetCapturedStderr();
  size_t n = 0;
  for (size_t p = err.find("CROSS-IMAGE"); p != std::string::npos; p = err.find("CROSS-IMAGE", p + 1)) n++;
  EXPECT_EQ(n, 66u);
}

TEST(SpuFnRegistry, FullRegistryDropsWithOneReport) {
  spu_fn_set_current_image(0x10000001);
  // The product is taken before the mask, so addresses wrap inside the 256 KiB local store. It has
  // 65536 word addresses, so 262144 rows register each of them four times, 0x12340 included.
  for (uint32_t i = 0; i < SPU_FN_REGISTRY_MAX; i++) spu_fn_register(i * 4 & 0x3FFFC, fa);
  testing::internal::CaptureStderr();
  // Both calls are dropped, but only the first is reported; the check for 0x12344 below proves the
  // second stays silent. The image prints in decimal: 0x10000001 is 268435457.
  spu_fn_register(0x12340, fb);
  spu_fn_register(0x12344, fb);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu] FATAL: SPU function registry full at 262144 entries (SPU_FN_REGISTRY_MAX=262144) -- "
                     "image 268435457 function 0x12340 and all later registrations DROPPED."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("0x12344"), std::string::npos);
  EXPECT_EQ(spu_fn_registry_count(), SPU_FN_REGISTRY_MAX);
  EXPECT_EQ(spu_fn_lookup(0x12340, 0x10000001), fa);  // the first registration still serves
  EXPECT_EQ(spu_fn_lookup(0x3FFFC, 0x10000001), fa);
}

TEST(SpuWorkloadRegistry, ReplaceAppendAndFull) {
  spu_workload_register(1, nullptr, 3, "ignored");
  // The odd start value shows that a failed lookup still writes its output, setting it to 0. The
  // null function above was not stored as a workload.
  int32_t img = -5;
  EXPECT_EQ(spu_workload_lookup(1, &img), nullptr);
  EXPECT_EQ(img, 0);
  // Fingerprints 100 to 355 fill the table, so 9999 and 9998 are new keys with no row to take,
  // while 105 is an existing one.
  for (uint64_t i = 0; i < 256; i++) spu_workload_register(100 + i, fa, 0x10000000 + int32_t(i), "w");
  testing::internal::CaptureStderr();
  spu_workload_register(9999, fb, 1, "late");
  // A null name is accepted and prints as '?'.
  spu_workload_register(9998, fb, 1, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu_workload] registry full (256); dropping 'late'\n"), std::string::npos);
  EXPECT_NE(err.find("dropping '?'\n"), std::string::npos);
  EXPECT_EQ(spu_workload_lookup(9999, &img), nullptr);
  // Re-registering an existing fingerprint when full still replaces the row.
  spu_workload_register(105, fc, 77, "again");
  EXPECT_EQ(spu_workload_lookup(105, &img), fc);
  EXPECT_EQ(img, 77);
}

TEST(SpuFingerprint, PublishedFnvVectorsAndStartValue) {
  struct {
    const char* in;
    uint64_t want;
  } vec[] = {{"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
  // These are the standard 64-bit FNV-1a results. Empty input returns the start value unchanged,
  // which is why the first vector equals the basis.
  for (auto& v : vec) EXPECT_EQ(spu_fnv1a64(v.in, std::strlen(v.in), 0xcbf29ce484222325ull), v.want) << v.in;
  // The program fingerprint uses the same step from a different start value, and a null pointer is
  // accepted with length 0.
  EXPECT_EQ(spu_program_fingerprint(nullptr, 0), 0x14650FB0739D0383ull);
  // One step by hand from the start value.
  uint8_t b = 0x5A;
  // FNV-1a xors the byte in first and multiplies afterwards, wrapping modulo 2^64; the other order
  // would give a different hash.
  EXPECT_EQ(spu_program_fingerprint(&b, 1), (0x14650FB0739D0383ull ^ 0x5A) * 0x100000001B3ull);
}

// The pointer and the length stay the same throughout, so a memo that trusted those two alone
// would return the old hash. Each cached answer is therefore compared with a full recomputation.
TEST(SpuFingerprint, MemoNoticesAnInPlaceChange) {
  for (size_t n : {size_t(7), size_t(64), size_t(100)}) {
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; i++) buf[i] = uint8_t(i * 7 + 1);
    uint64_t a = spu_fingerprint_cached(buf.data(), n);
    EXPECT_EQ(a, spu_program_fingerprint(buf.data(), n));
    EXPECT_EQ(spu_fingerprint_cached(buf.data(), n), a);
    // The changed index is 3, 32 or 50 for the three lengths. The later change hits index 6, 63 or
    // 99.
    buf[n / 2] ^= 0x40;  // inside a block (or the tail for short buffers)
    uint64_t b = spu_fingerprint_cached(buf.data(), n);
    EXPECT_NE(b, a);
    EXPECT_EQ(b, spu_program_fingerprint(buf.data(), n));
    buf[n - 1] ^= 1;  // the tail bytes
    EXPECT_EQ(spu_fingerprint_cached(buf.data(), n), spu_program_fingerprint(buf.data(), n));
  }
}

// A region must lie inside the local store, have a positive image and carry 1 to 8 non-empty
// pieces that fit inside it. For base 0x1000 and size 0x100 the end is 0x1100: a 16-byte piece at
// 0x10F0 ends exactly there and passes, one at 0x10F1 ends at 0x1101 and fails.
TEST(SpuTaskRegion, RegistrationChecksTable) {
  static const uint8_t bytes[16] = {1, 2, 3, 4};
  struct row {
    const char* what;
    uint32_t ls_base, size;
    int32_t image;
    uint32_t count;
    spu_task_piece piece;
    bool pieces_null;
    int want;
  } rows[] = {
      {"ok", 0x1000, 0x100, 0x10000001, 1, {0x1000, 16, bytes}, false, 1},
      {"piece at the very end", 0x1000, 0x100, 0x10000001, 1, {0x10F0, 16, bytes}, false, 1},
      {"piece one byte past", 0x1000, 0x100, 0x10000001, 1, {0x10F1, 16, bytes}, false, 0},
      {"piece below", 0x1000, 0x100, 0x10000001, 1, {0xFF0, 16, bytes}, false, 0},
      {"count 9", 0x1000, 0x100, 0x10000001, 9, {0x1000, 16, bytes}, false, 0},
      {"count 0", 0x1000, 0x100, 0x10000001, 0, {0x1000, 16, bytes}, false, 0},
      {"image 0", 0x1000, 0x100, 0, 1, {0x1000, 16, bytes}, false, 0},
      {"image -1", 0x1000, 0x100, -1, 1, {0x1000, 16, bytes}, false, 0},
      {"base at LS end", 0x40000, 0x10, 0x10000001, 1, {0x40000, 16, bytes}, false, 0},
      {"size 0", 0x1000, 0, 0x10000001, 1, {0x1000, 16, bytes}, false, 0},
      {"size past LS", 0x3FF00, 0x200, 0x10000001, 1, {0x3FF00, 16, bytes}, false, 0},
      {"null bytes", 0x1000, 0x100, 0x10000001, 1, {0x1000, 16, nullptr}, false, 0},
      {"zero length", 0x1000, 0x100, 0x10000001, 1, {0x1000, 0, bytes}, false, 0},
      {"null pieces", 0x1000, 0x100, 0x10000001, 1, {0x1000, 16, bytes}, true, 0},
      {"length above size", 0x1000, 0x8, 0x10000001, 1, {0x1000, 16, bytes}, false, 0},
  };
  uint32_t added = 0;
  for (const row& r : rows) {
    // Nine filled entries let the count-9 row point at real data, so the count alone is the reason
    // for its refusal.
    spu_task_piece pieces[9];
    for (auto& p : pieces) p = r.piece;
    // The source address moves on only after an accepted row. The two good rows get 0x20000000 and
    // 0x20000001, and the refused ones all try 0x20000002.
    int got = spu_task_region_register(0x20000000 + added, r.ls_base, r.size, r.image, r.pieces_null ? nullptr : pieces,
                                       r.count);
    EXPECT_EQ(got, r.want) << r.what;
    added += got;
    EXPECT_EQ(spu_task_region_count(), added) << r.what;
  }
  EXPECT_TRUE(spu_task_source_known(0x20000000));
  EXPECT_TRUE(spu_task_source_known(0x20000001));
  // Every refused registration used this address, so it also proves that a refusal leaves nothing
  // behind.
  EXPECT_FALSE(spu_task_source_known(0x20000002));
  // The row owns a copy of the bytes.
  const spu_task_region_row* row0 = spu_task_region_at(0);
  ASSERT_NE(row0, nullptr);
  EXPECT_NE(row0->pieces[0].bytes, bytes);
  EXPECT_EQ(std::memcmp(row0->pieces[0].bytes, bytes, 16), 0);
}

TEST(SpuTaskRegion, TableHolds128Rows) {
  static const uint8_t bytes[4] = {9, 9, 9, 9};
  spu_task_piece p{0x100, 4, bytes};
  // All rows share one local-store range and differ by source address alone. Source 0 is among
  // them and counts as a valid key.
  for (uint32_t i = 0; i < 128; i++) ASSERT_EQ(spu_task_region_register(0x1000 * i, 0x100, 0x10, 0x10000001, &p, 1), 1);
  EXPECT_EQ(spu_task_region_register(0xABC, 0x100, 0x10, 0x10000001, &p, 1), 0);
  for (uint32_t i = 0; i < 128; i++) EXPECT_TRUE(spu_task_source_known(0x1000 * i));
  EXPECT_FALSE(spu_task_source_known(0xABC));
}

// Both images have a function at 0x2100, so the returned pointer shows whose image was used: fa
// for the context, fb for the slot.
TEST(SpuResolve, RegionSlotCheckDecidesAndMismatchGivesNull) {
  static const uint8_t code[8] = {0x40, 0x20, 0, 0, 0x35, 0, 0, 0};
  spu_task_piece p{0x2000, 8, code};
  ASSERT_EQ(spu_task_region_register(0x30000000, 0x2000, 0x1000, 0x10000002, &p, 1), 1);
  spu_fn_set_current_image(0x10000001);
  spu_fn_register(0x2100, fa);
  spu_fn_register(0x5000, fa);
  spu_fn_set_current_image(0x10000002);
  spu_fn_register(0x2100, fb);
  spu_fn_set_current_image(0);

  auto ctx = make_ctx(0x10000001);
  EXPECT_EQ(spu_resolve(ctx.get(), 0x2100), fa);  // no slot: the context image
  ctx->ls_regions[0] = {0x2000, 0x1000, 0x30000000, 0x10000002, 1, 0};
  // The first resolve inside the slot compares the registered piece with the local store and
  // stores the verdict in check, so the bytes must be in place before it.
  std::memcpy(ctx->ls + 0x2000, code, 8);
  EXPECT_EQ(spu_resolve(ctx.get(), 0x2100), fb);  // matched: the slot's image
  EXPECT_EQ(ctx->ls_regions[0].check, 2u);
  EXPECT_EQ(spu_resolve(ctx.get(), 0x5000), fa);  // outside the slot

  auto other = make_ctx(0x10000001);
  other->ls_regions[1] = {0x2000, 0x1000, 0x30000000, 0x10000002, 1, 0};
  // The zeroed store already differs from the piece, whose first byte is 0x40; this byte adds a
  // second difference. Slot 1 is used, so the search must look past an empty slot 0.
  other->ls[0x2003] = 0xEE;
  // The context's own image has fa at this address, yet a slot that fails its check blocks the
  // lookup. The verdict 3 stays, so the next call gives null as well.
  EXPECT_EQ(spu_resolve(other.get(), 0x2100), nullptr);  // mismatched: no fallback
  EXPECT_EQ(other->ls_regions[1].check, 3u);
  EXPECT_EQ(spu_resolve(other.get(), 0x2100), nullptr);
  EXPECT_EQ(spu_resolve(nullptr, 0x5000), fa);  // no context: image 0 serves any row
}

TEST(SpuResolve, NewRegistrationInvalidatesCachedLookups) {
  auto ctx = make_ctx(0x10000001);
  // The null answer must not outlive the registration that follows, or a function registered late
  // would never be found.
  EXPECT_EQ(spu_resolve(ctx.get(), 0x800), nullptr);  // cached as null
  spu_fn_set_current_image(0x10000001);
  spu_fn_register(0x800, fa);
  EXPECT_EQ(spu_resolve(ctx.get(), 0x800), fa);
  // The dispatch cache keys on the row count as well.
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x900), nullptr);
  // The first cached dispatch gives the context its non-zero serial, which is part of the cache
  // index.
  EXPECT_NE(ctx->serial, 0u);
  spu_fn_register(0x900, fb);
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x900), fb);
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x900), fb);
  // A changed context image misses too.
  ctx->image_id = 0x10000005;
  // Image 0x10000005 has no row at 0x900, so a stale hit would show up as fb.
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x900), nullptr);
}

TEST(SpuResolve, NegativeEntryIsCachedOutsideRegionSlots) {
  auto ctx = make_ctx(0x10000001);
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x700), nullptr);
  spu_thread_state* ts = spu_ts();
  // This repeats the cache's own index formula and must change with it. The serial is read after
  // the call because it is still 0 before. With serial 1, 0x700 gives 0x1C0 ^ 0x1B1 = 0x71.
  const spu_dcache_entry& e = ts->dcache[((0x700u >> 2) ^ (ctx->serial * 433u)) & 0x7FF];
  EXPECT_EQ(e.negative, 1);
  EXPECT_EQ(e.lsa, 0x700u);
  // Inside an in-use region slot a null answer is not cached.
  ctx->ls_regions[0] = {0x3000, 0x100, 0, 0x10000002, 0, 0};
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0x3010), nullptr);
  // The two addresses cannot share an entry: the low 11 bits of their word numbers are 0x404 and
  // 0x1C0, xored with the same serial term. The flag read here is thus not the one set for 0x700.
  const spu_dcache_entry& r = ts->dcache[((0x3010u >> 2) ^ (ctx->serial * 433u)) & 0x7FF];
  EXPECT_EQ(r.negative, 0);
}

TEST(SpuResolve, ShadowModeServesFreshAnswers) {
  // The mode comes from the environment, so it is set before the first cache call.
  setenv("SPU_DISPATCH_CACHE", "shadow", 1);
  spu_fn_set_current_image(0x10000001);
  spu_fn_register(0xA00, fa);
  auto ctx = make_ctx(0x10000001);
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0xA00), fa);
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0xA00), fa);
  // A region change that the key does not see is caught by the shadow compare.
  spu_thread_state* ts = spu_ts();
  spu_dcache_entry& e = ts->dcache[((0xA00u >> 2) ^ (ctx->serial * 433u)) & 0x7FF];
  // Planting the wrong function imitates a stale entry whose key still matches. Shadow mode
  // resolves again, prints the difference and returns the fresh fa.
  e.fn = fb;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0xA00), fa);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu-dcache] shadow mismatch img=268435457 ovl=0 task=0 lsa=0x00A00"), std::string::npos);
  // Null is never cached in shadow mode.
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0xB00), nullptr);
  EXPECT_EQ(ts->dcache[((0xB00u >> 2) ^ (ctx->serial * 433u)) & 0x7FF].negative, 0);
}

TEST(SpuResolve, CacheOffResolvesEveryTime) {
  setenv("SPU_DISPATCH_CACHE", "off", 1);
  auto ctx = make_ctx(0x10000001);
  // The answer comes straight from the resolver, so the context keeps the serial 0 from make_ctx.
  EXPECT_EQ(spu_dispatch_cache(ctx.get(), 0xC00), nullptr);
  EXPECT_EQ(ctx->serial, 0u);  // never keyed
}

TEST(SpuWorkloadMiss, ReportedOncePerFingerprint) {
  testing::internal::CaptureStderr();
  spu_workload_miss("SPURS job", 0x1122334455667788ull, 0x400, 0x00C00000);
  // The same fingerprint stays silent the second time, while the different one below prints again.
  spu_workload_miss("SPURS job", 0x1122334455667788ull, 0x400, 0x00C00000);
  spu_workload_miss("async task", 0x99ull, 16, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu_workload] ERROR: SPURS job dispatch of an SPU program with no lifted image "
                     "(fp=0x1122334455667788 size=1024 owner=0x00C00000)"),
            std::string::npos);
  // The outer search starts one character after the first hit, so npos means there is no second
  // report.
  EXPECT_EQ(err.find("fp=0x1122334455667788", err.find("fp=0x1122334455667788") + 1), std::string::npos);
  EXPECT_NE(err.find("async task dispatch"), std::string::npos);
}
