// sceNpScore through the relay: title and transaction contexts kept locally, each
// score request carried as one relay frame (32 record, 33 ranking by range, 34
// ranks of listed players), replies written into the guest's arrays by whichever
// thread runs the relay pump. Without a connection every transaction completes at
// once with the server-error result.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hle.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/net_clock.h"
#include "net/net_services.h"
#include "net/np.h"
#include "net/ubra.h"

namespace {

// Title slots and transaction slots are handed out as ids counting from one. A request stores its
// guest output addresses in its transaction, then send() marks it pending and passes a frame to
// the relay with a context that names the transaction and the request. The pump later runs a reply
// function, which fills guest memory and calls finish(). Wait and poll drive that pump and read
// the stored result, so a title context must exist before a transaction, and a transaction before
// a request.
constexpr uint32_t kAlready = 0x8002A101, kNotInit = 0x8002A102, kBadId = 0x8002A106, kAborted = 0x8002A10A,
                   kServer = 0x8002A1A1, kNpNotInit = 0x8002AA01, kNoCtx = 0x8002AA04;
// A thousand rounds with a pause of 10 ms give a blocking wait about 10 seconds, plus the time
// spent in the pump.
constexpr uint32_t kMaxEntries = 100, kWaitRounds = 1000, kWaitPauseMs = 10;
// Microseconds from the start of year 1 to the start of 1970: 62135596800 seconds times a million.
constexpr uint64_t kTicksTo1970 = 62135596800000000ull;

// A slot goes from free to created, then to pending and done; a further request takes a done slot
// back to pending. Free is zero, so the zeroed static array starts with every slot free.
enum : uint32_t { kFree = 0, kCreated = 1, kPending = 2, kDone = 3 };

struct npscore_transaction {
  uint32_t state;
  uint32_t title;
  // Zero after a recorded score, the number of rows written after a ranking, or an error code,
  // which is negative as a signed value.
  int32_t result;
  // Guest addresses, except total's neighbour array_size, which counts rows. An address of zero
  // means that the output is not written.
  uint32_t temp_rank, rank_array, comment_array, total, sort_date, array_size;
  // Picks the row layout in ranking_reply: 136 bytes with a leading flag when true, 128 bytes when
  // false.
  bool player_rank;
  uint32_t requests;  // counts every request: a reply counts only for the current one
};

bool initialized = false;
bool title_ctx[8];
npscore_transaction transactions[32];

uint64_t err(uint32_t code) { return lv2_err(code); }

npscore_transaction* transaction_of(uint64_t id) {
  // The range test must come first because it guards the index. It works on all 64 bits, so an id
  // with high bits set is refused and not cut down to a valid one.
  return id >= 1 && id <= 32 && transactions[id - 1].state != kFree ? &transactions[id - 1] : nullptr;
}

// The reply's context: the transaction id and the number of its request.
void* reply_context(uint32_t id, uint32_t request) {
  // Id 5 with request 2 becomes 0x0000000500000002. The value is only carried and never
  // dereferenced, and it needs a 64-bit pointer to keep the id.
  return reinterpret_cast<void*>(uintptr_t(uint64_t(id) << 32 | request));
}
npscore_transaction* replied(void* context) {
  uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(context));
  npscore_transaction* t = transaction_of(v >> 32);
  // Gives null when the transaction was freed, has already finished by abort or timeout, or has
  // started a newer request, so a late reply changes nothing.
  return t && t->state == kPending && t->requests == uint32_t(v) ? t : nullptr;
}

void finish(npscore_transaction* t, int32_t result) {
  t->state = kDone;
  t->result = result;
}

void score_reply(void* context, const ubra_message* m) {
  npscore_transaction* t = replied(context);
  if (!t) return;
  // Another frame type or a payload too short for the rank ends the request with the server error.
  if (m->type != 0xB0 || m->length < 4) return finish(t, int32_t(kServer));
  // The four bytes go to the guest in the order they arrived. An address outside the guest space
  // is skipped and the request still succeeds.
  if (t->temp_rank && guest_range_ok(t->temp_rank, 4)) guest_write_bytes(t->temp_rank, m->payload, 4);
  finish(t, 0);
}

// A rank entry of 128 bytes from one reply entry.
void rank_entry(uint8_t* out, const uint8_t* e, uint64_t date) {
  // Clears the gaps between the fields, so no leftover stack bytes reach the guest.
  std::memset(out, 0, 128);
  std::memcpy(out, e + 4, 16);
  std::memcpy(out + 36, e + 4, 16);
  // The reply holds one rank, which fills three consecutive words.
  for (int k = 0; k < 3; k++) std::memcpy(out + 88 + 4 * k, e, 4);
  std::memcpy(out + 104, e + 20, 8);
  // Seconds since 1970 become microseconds since year 1: a date of 1 gives 62135596801000000. A
  // date of zero stays zero and does not turn into the 1970 tick.
  uint64_t tick = date ? date * 1000000ull + kTicksTo1970 : 0;
  for (int k = 0; k < 8; k++) out[120 + k] = uint8_t(tick >> (56 - 8 * k));
}

// Walks a payload of a 4-byte total, a 2-byte count and then the entries. Each entry has 28 fixed
// bytes, a 2-byte comment length, the comment and an 8-byte date, so its size varies and each
// offset depends on the entry before.
void ranking_reply(void* context, const ubra_message* m) {
  npscore_transaction* t = replied(context);
  if (!t) return;
  if (m->type != 0xB1 || m->length < 6) return finish(t, int32_t(kServer));
  const uint8_t* p = m->payload;
  uint32_t total = get_be32(p), count = uint32_t(p[4]) << 8 | p[5];
  uint32_t off = 6, written = 0;
  for (uint32_t read = 0; written < t->array_size && read < count; read++) {
    // off never passes the payload length, so this subtraction cannot wrap; the test also makes
    // the one after the comment length valid. A truncated entry ends the walk and the earlier rows
    // stand.
    if (m->length - off < 30) break;
    uint32_t clen = uint32_t(p[off + 28]) << 8 | p[off + 29];
    if (m->length - off - 30 < uint64_t(clen) + 8) break;
    const uint8_t* e = p + off;
    uint64_t date = 0;
    for (int k = 0; k < 8; k++) date = date << 8 | e[30 + clen + k];
    uint8_t entry[128];
    rank_entry(entry, e, date);
    // A place outside the guest space ends the walk; what was written counts.
    if (t->player_rank) {
      // The 64-bit sum keeps a large row number from wrapping round to a low guest address.
      uint64_t at = uint64_t(t->rank_array) + uint64_t(written) * 136;
      if (!t->rank_array || !guest_range_ok(at, 136)) break;
      // A big-endian word holding 1 when the rank is not zero, so a listed player without a rank
      // is marked 0. The entry itself starts 8 bytes into the row.
      uint8_t has[4] = {0, 0, 0, uint8_t(get_be32(e) != 0)};
      guest_write_bytes(uint32_t(at), has, 4);
      guest_write_bytes(uint32_t(at) + 8, entry, 128);
    } else {
      uint64_t at = uint64_t(t->rank_array) + uint64_t(written) * 128;
      if (!t->rank_array || !guest_range_ok(at, 128)) break;
      guest_write_bytes(uint32_t(at), entry, 128);
    }
    if (t->comment_array) {
      uint64_t at = uint64_t(t->comment_array) + uint64_t(written) * 64;
      // Stopping here leaves the rank row already in guest memory, but it is not counted, because
      // written grows only after the comment too.
      if (!guest_range_ok(at, 64)) break;
      uint8_t comment[64] = {};
      // At most 63 bytes are copied, so the zeroed buffer always keeps its terminator.
      std::memcpy(comment, e + 30, clen < 63 ? clen : 63);
      guest_write_bytes(uint32_t(at), comment, 64);
    }
    written++;
    // With a 5-byte comment the entry takes 30 + 5 + 8 = 43 bytes, so the second one starts at
    // offset 49. The full length is skipped even when the comment was cut.
    off += 30 + clen + 8;
  }
  if (t->total && guest_range_ok(t->total, 4)) np_put<uint32_t>(t->total, total);
  if (t->sort_date && guest_range_ok(t->sort_date, 8)) np_put<uint64_t>(t->sort_date, 0);
  // The result is the number of complete rows, which can be lower than the total reported by the
  // server.
  finish(t, int32_t(written));
}

// Starts a request on a valid transaction: pending, then sent or done with the
// server error at once.
void send(uint32_t id, uint8_t type, const std::vector<uint8_t>& payload, ubra_reply_fn on_reply) {
  // The id is not checked here; callers must have passed it through transaction_of() first.
  npscore_transaction* t = &transactions[id - 1];
  t->state = kPending;
  // A new number cuts off any reply still due to an earlier request. State and number are set
  // before the frame goes out, because the reply function accepts nothing that does not match
  // both.
  t->requests++;
  if (!ubra_is_connected() ||
      !ubra_request(type, payload.data(), uint32_t(payload.size()), on_reply, reply_context(id, t->requests)))
    finish(t, int32_t(kServer));
}

// Builds a frame of board, a zero byte, the score in 8 bytes, a 2-byte comment length and the
// comment; a comment of 2 characters makes 17 bytes. A return of 0 only means the id was valid: a
// server failure shows up through wait or poll.
uint64_t record(uint64_t id, uint64_t board, uint64_t score, uint64_t comment, uint64_t temp_rank) {
  npscore_transaction* t = transaction_of(id);
  if (!t) return err(kBadId);
  // Stored before the send, since the reply may be handled on another thread as soon as the frame
  // is out.
  t->temp_rank = uint32_t(temp_rank);
  std::string text = comment ? guest_read_string(uint32_t(comment), 63) : "";
  std::vector<uint8_t> p;
  push_be32(p, uint32_t(board));
  p.push_back(0);
  for (int i = 0; i < 8; i++) p.push_back(uint8_t(score >> (56 - 8 * i)));
  p.push_back(uint8_t(text.size() >> 8));
  p.push_back(uint8_t(text.size()));
  p.insert(p.end(), text.begin(), text.end());
  std::printf("[sceNpScore] RecordScore(board %u, %lld)\n", uint32_t(board), static_cast<long long>(score));
  send(uint32_t(id), 32, p, score_reply);
  return 0;
}

// Must run before send(), because ranking_reply reads these fields. Addresses are cut to 32 bits.
void remember(npscore_transaction* t, bool player, uint64_t ranks, uint64_t comments, uint64_t size,
              uint64_t sort_date, uint64_t total) {
  t->player_rank = player;
  t->rank_array = uint32_t(ranks);
  t->comment_array = uint32_t(comments);
  t->array_size = uint32_t(size);
  t->sort_date = uint32_t(sort_date);
  t->total = uint32_t(total);
}

// The stack arguments of a raw row: 8-byte words from r1 + 0x70; false when the
// parameter area leaves the guest space.
bool stack_args(const ppu_context* ctx, uint64_t* out, int n) {
  for (int i = 0; i < n; i++)
    if (!guest_ptr<uint64_t>(uint32_t(ctx->gpr[1]) + 0x70 + 8 * i).get(&out[i])) return false;
  return true;
}

// Pumps the relay itself, so it needs no other thread to make progress. A transaction that is
// already done returns its stored result at once, and repeated waits give the same answer.
uint64_t wait(uint64_t id, uint64_t result_ptr) {
  npscore_transaction* t = transaction_of(id);
  if (!t) return err(kBadId);
  for (uint32_t i = 0; i < kWaitRounds && t->state == kPending; i++) {
    ubra_relay_pump();
    // The second test avoids a needless sleep when the pump has just delivered the reply.
    if (t->state == kPending) net_sleep_ms(kWaitPauseMs);
  }
  // Finishing on timeout also makes replied() drop an answer that comes later.
  if (t->state == kPending) finish(t, int32_t(kServer));
  np_put_opt<int32_t>(result_ptr, t->result);
  // Sign extension gives the guest a 64-bit negative error: 0x8002A1A1 returns as
  // 0xFFFFFFFF8002A1A1.
  return uint64_t(int64_t(t->result));
}

// ByRange: r3 id, r4 board, r5 first rank, r6 ranks, r8 comments; stack: info size,
// array size, last sort date, total.
uint64_t ranking_by_range(ppu_context* ctx) {
  uint64_t s[4];
  npscore_transaction* t = transaction_of(ctx->gpr[3]);
  if (!t) return err(kBadId);
  if (!stack_args(ctx, s, 4)) {
    // Counts as a request of its own, so an earlier outstanding reply no longer matches. The call
    // returns 0 and the failure is read from the transaction.
    t->requests++;
    finish(t, int32_t(kServer));
    return 0;
  }
  remember(t, false, ctx->gpr[6], ctx->gpr[8], s[1], s[2], s[3]);
  // Ranks count from one, so a first rank of zero is taken as 1.
  uint32_t first = uint32_t(ctx->gpr[5]) ? uint32_t(ctx->gpr[5]) : 1;
  // An array of 250 asks for 100 rows, which also lets the count fit in one byte of the frame.
  uint32_t n = t->array_size < kMaxEntries ? t->array_size : kMaxEntries;
  std::vector<uint8_t> p;
  push_be32(p, uint32_t(ctx->gpr[4]));
  push_be32(p, first);
  p.push_back(0);
  p.push_back(uint8_t(n));
  send(uint32_t(ctx->gpr[3]), 33, p, ranking_reply);
  return 0;
}

// ByNpId: r3 id, r4 board, r5 NpId array, r7 ranks, r9 comments; stack: info, info
// size, array size, last sort date, total.
uint64_t ranking_by_npid(ppu_context* ctx) {
  uint64_t s[5];
  npscore_transaction* t = transaction_of(ctx->gpr[3]);
  if (!t) return err(kBadId);
  bool ok = stack_args(ctx, s, 5);
  if (ok) remember(t, true, ctx->gpr[7], ctx->gpr[9], s[2], s[3], s[4]);
  // Without readable stack arguments array_size still belongs to an earlier request, so it is not
  // used.
  uint32_t n = ok ? (t->array_size < kMaxEntries ? t->array_size : kMaxEntries) : 0;
  // The listed players are read before anything is sent; an array outside the
  // guest space ends the transaction at once.
  uint32_t ids = uint32_t(ctx->gpr[5]);
  // Ids lie 36 bytes apart but only 16 bytes of each are read, so three ids need 2 * 36 + 16 = 88
  // bytes. With no rows asked for, the array may be null.
  if (!ok || (n && (!ids || !guest_range_ok(ids, uint64_t(n - 1) * 36 + 16)))) {
    t->requests++;
    finish(t, int32_t(kServer));
    return 0;
  }
  std::vector<uint8_t> p;
  push_be32(p, uint32_t(ctx->gpr[4]));
  p.push_back(0);
  p.push_back(uint8_t(n));
  for (uint32_t i = 0; i < n; i++) {
    uint8_t id[16] = {};
    // The limit of 16 matches the buffer, and shorter names are padded with zeros to a fixed
    // width.
    std::string text = guest_read_string(ids + 36 * i, 16);
    std::memcpy(id, text.data(), text.size());
    p.insert(p.end(), id, id + 16);
  }
  send(uint32_t(ctx->gpr[3]), 34, p, ranking_reply);
  return 0;
}

}  // namespace

uint64_t sceNpScoreInit(TW_HLE_ARGS) {
  if (initialized) return err(kAlready);
  if (!np_initialized()) return err(kNpNotInit);
  initialized = true;
  return 0;
}

uint64_t sceNpScoreTerm(TW_HLE_ARGS) {
  if (!initialized) return err(kNotInit);
  if (!np_initialized()) return err(kNpNotInit);
  initialized = false;
  return 0;
}

uint64_t sceNpScoreCreateTitleCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  for (uint32_t i = 0; i < 8; i++) {
    if (title_ctx[i]) continue;
    title_ctx[i] = true;
    uint8_t rec[11] = {};
    // When the id cannot be read the context is still created, only without opening the connection
    // here.
    if (r3 && guest_range_ok(r3, 11) && guest_read_bytes(uint32_t(r3), rec, 11)) {
      char chars[10] = {};
      std::memcpy(chars, rec, 9);
      char text[16];
      // Nine characters and the number in byte 10 are joined, so "ABCD12345" with 0 becomes
      // "ABCD12345_00". Even a three-digit number fits in the 16 bytes.
      std::snprintf(text, sizeof text, "%s_%02u", chars, unsigned(rec[10]));
      ubra_ensure_connected(text);  // the first call connects and logs in
    }
    return i + 1;
  }
  return err(kNoCtx);
}

uint64_t sceNpScoreDestroyTitleCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  if (r3 < 1 || r3 > 8 || !title_ctx[r3 - 1]) return err(kBadId);
  title_ctx[r3 - 1] = false;
  return 0;
}

uint64_t sceNpScoreCreateTransactionCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  if (r3 < 1 || r3 > 8 || !title_ctx[r3 - 1]) return err(kBadId);
  for (uint32_t i = 0; i < 32; i++) {
    if (transactions[i].state != kFree) continue;
    // The request count survives reuse: a late reply to an earlier owner never matches.
    uint32_t requests = transactions[i].requests;
    // Clears the addresses and result of the previous owner.
    transactions[i] = {};
    transactions[i].state = kCreated;
    transactions[i].title = uint32_t(r3);
    transactions[i].requests = requests;
    return i + 1;
  }
  return err(kNoCtx);
}

uint64_t sceNpScoreDestroyTransactionCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  npscore_transaction* t = transaction_of(r3);
  if (!t) return err(kBadId);
  // A reply still under way finds a free slot and is dropped.
  t->state = kFree;
  return 0;
}

// Stands in for calls that are accepted without effect; the wait length stays fixed by the
// constants above.
uint64_t sceNpScoreOk(TW_HLE_ARGS) { return 0; }

uint64_t sceNpScoreAbortTransaction(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  npscore_transaction* t = transaction_of(r3);
  if (!t) return err(kBadId);
  // Purely local, with nothing sent to the server. A finished transaction keeps its result.
  if (t->state == kPending) finish(t, int32_t(kAborted));
  return 0;
}

uint64_t sceNpScorePollAsync(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  npscore_transaction* t = transaction_of(r3);
  if (!t) return err(kBadId);
  if (t->state == kPending) {
    ubra_relay_pump();
    // 1 means still pending. Poll pumps once and never sleeps, and once done it returns 0 and
    // passes the result only through r4, while wait also returns it.
    if (t->state == kPending) return 1;
  }
  np_put_opt<int32_t>(r4, t->result);
  return 0;
}

uint64_t sceNpScoreWaitAsync(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  return wait(r3, r4);
}

uint64_t sceNpScoreRecordScoreAsync(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8,
                                    uint64_t, uint64_t) {
  return record(r3, r4, r5, r6, r8);
}

uint64_t sceNpScoreRecordScore(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8,
                               uint64_t, uint64_t) {
  uint64_t r = record(r3, r4, r5, r6, r8);
  // An error from record() means no request was started, so there is nothing to wait for.
  return r ? r : wait(r3, 0);
}

TW_HLE_MAIN(sceNpScoreInit, sceNpScoreInit);
TW_HLE_MAIN(sceNpScoreTerm, sceNpScoreTerm);
TW_HLE_MAIN(sceNpScoreCreateTitleCtx, sceNpScoreCreateTitleCtx);
TW_HLE_MAIN(sceNpScoreDestroyTitleCtx, sceNpScoreDestroyTitleCtx);
TW_HLE_MAIN(sceNpScoreCreateTransactionCtx, sceNpScoreCreateTransactionCtx);
TW_HLE_MAIN(sceNpScoreDestroyTransactionCtx, sceNpScoreDestroyTransactionCtx);
TW_HLE_MAIN(sceNpScoreSetTimeout, sceNpScoreOk);
TW_HLE_MAIN(sceNpScoreSetPlayerCharacterId, sceNpScoreOk);
TW_HLE_MAIN(sceNpScoreAbortTransaction, sceNpScoreAbortTransaction);
TW_HLE_MAIN(sceNpScorePollAsync, sceNpScorePollAsync);
TW_HLE_MAIN(sceNpScoreWaitAsync, sceNpScoreWaitAsync);
TW_HLE_MAIN(sceNpScoreRecordScoreAsync, sceNpScoreRecordScoreAsync);
TW_HLE_MAIN(sceNpScoreRecordScore, sceNpScoreRecordScore);

// The four ranking calls take stack arguments: raw rows.
void npscore_by_range_async(ppu_context* ctx) { ctx->gpr[3] = ranking_by_range(ctx); }
void npscore_by_range(ppu_context* ctx) {
  uint64_t r = ranking_by_range(ctx);
  // Register 3 still holds the transaction id here, because it is overwritten only after wait()
  // has returned.
  ctx->gpr[3] = r ? r : wait(ctx->gpr[3], 0);
}
void npscore_by_npid_async(ppu_context* ctx) { ctx->gpr[3] = ranking_by_npid(ctx); }
void npscore_by_npid(ppu_context* ctx) {
  uint64_t r = ranking_by_npid(ctx);
  ctx->gpr[3] = r ? r : wait(ctx->gpr[3], 0);
}

TW_HLE_RAW(npscore_ranking, sceNpScoreGetRankingByRangeAsync, npscore_by_range_async);
TW_HLE_RAW(npscore_ranking, sceNpScoreGetRankingByRange, npscore_by_range);
TW_HLE_RAW(npscore_ranking, sceNpScoreGetRankingByNpIdAsync, npscore_by_npid_async);
TW_HLE_RAW(npscore_ranking, sceNpScoreGetRankingByNpId, npscore_by_npid);

// The name must match the group given in the four rows above.
void npscore_register_ranking() { hle_register_group("npscore_ranking"); }
