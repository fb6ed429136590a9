// Decoding of SPU instruction words into operation ids, by instruction format.
#include <cstring>

#include "spu/spu_interp.h"

// The position of a name here is the operation id, and id_of finds it by binary search, so entries
// 1 onward must stay in ascending strcmp order. A new name goes in at its sorted place, which
// shifts the ids after it. Entry 0, ".word", stays outside the search and stands for a word that
// matches no known opcode. The decode tables hold ids in a uint8_t, so the list must stay below
// 256 entries.
const char* const spu_op_names[kSpuOpCount] = {
    ".word", "a", "absdb", "addx", "ah", "ahi", "ai", "and", "andbi", "andc", "andhi", "andi", "avgb", "bg", "bgx",
    "bi", "bihnz", "bihz", "binz", "bisl", "bisled", "biz", "br", "bra", "brasl", "brhnz", "brhz", "brnz", "brsl",
    "brz", "cbd", "cbx", "cdd", "cdx", "ceq", "ceqb", "ceqbi", "ceqh", "ceqhi", "ceqi", "cflts", "cfltu", "cg", "cgt",
    "cgtb", "cgtbi", "cgth", "cgthi", "cgti", "cgx", "chd", "chx", "clgt", "clgtb", "clgtbi", "clgth", "clgthi",
    "clgti", "clz", "cntb", "csflt", "cuflt", "cwd", "cwx", "dfa", "dfceq", "dfcgt", "dfcmeq", "dfcmgt", "dfm",
    "dfma", "dfms", "dfnma", "dfnms", "dfs", "dftsv", "dsync", "eqv", "fa", "fceq", "fcgt", "fcmeq", "fcmgt", "fesd",
    "fi", "fm", "fma", "fms", "fnms", "frds", "frest", "frsqest", "fs", "fscrrd", "fscrwr", "fsm", "fsmb", "fsmbi",
    "fsmh", "gb", "gbb", "gbh", "hbr", "hbra", "hbrr", "heq", "heqi", "hgt", "hgti", "hlgt", "hlgti", "il", "ila",
    "ilh", "ilhu", "iohl", "iret", "lnop", "lqa", "lqd", "lqr", "lqx", "mfspr", "mpy", "mpya", "mpyh", "mpyhh",
    "mpyhha", "mpyhhau", "mpyhhu", "mpyi", "mpys", "mpyu", "mpyui", "mtspr", "nand", "nop", "nor", "or", "orbi", "orc",
    "orhi", "ori", "orx", "rchcnt", "rdch", "rot", "roth", "rothi", "rothm", "rothmi", "roti", "rotm", "rotma",
    "rotmah", "rotmahi", "rotmai", "rotmi", "rotqbi", "rotqbii", "rotqby", "rotqbybi", "rotqbyi", "rotqmbi",
    "rotqmbii", "rotqmby", "rotqmbybi", "rotqmbyi", "selb", "sf", "sfh", "sfhi", "sfi", "sfx", "shl", "shlh", "shlhi",
    "shli", "shlqbi", "shlqbii", "shlqby", "shlqbybi", "shlqbyi", "shufb", "stop", "stopd", "stqa", "stqd", "stqr",
    "stqx", "sumb", "sync", "wrch", "xor", "xorbi", "xorhi", "xori", "xsbh", "xshw", "xswd"};

// Accepts any int: a negative id or one past the end gives "?" instead of reading outside the
// array. The string is static, so the caller must not free it.
const char* spu_op_name(int id) { return id >= 0 && id < kSpuOpCount ? spu_op_names[id] : "?"; }

namespace {

// An opcode is right-aligned at the width of its own format, so equal numbers in two tables are
// different instructions. 0x1D8 is cflts among the 10-bit opcodes, the word 0x76000000, and rotqbi
// among the 11-bit ones, the word 0x3B000000.
struct op_row {
  uint16_t opcode;
  const char* name;
};

// Four-bit opcodes. They all have the top bit set, which is what lets spu_interp_decode separate
// this format with a single test.
const op_row rrr_rows[] = {{0x8, "selb"}, {0xB, "shufb"}, {0xC, "mpya"}, {0xD, "fnms"}, {0xE, "fma"}, {0xF, "fms"}};
const op_row ri18_rows[] = {{0x08, "hbra"}, {0x09, "hbrr"}, {0x21, "ila"}};
const op_row ri16_rows[] = {{0x040, "brz"},  {0x042, "brnz"}, {0x044, "brhz"},  {0x046, "brhnz"}, {0x064, "br"},
                            {0x060, "bra"},  {0x066, "brsl"}, {0x062, "brasl"}, {0x061, "lqa"},   {0x067, "lqr"},
                            {0x041, "stqa"}, {0x047, "stqr"}, {0x065, "fsmbi"}, {0x081, "il"},    {0x083, "ilh"},
                            {0x082, "ilhu"}, {0x0C1, "iohl"}};
// Channel opcodes are 11 bits wide like those in rr_rows, but they have their own table, which is
// consulted earlier.
const op_row ch_rows[] = {{0x00D, "rdch"}, {0x00F, "rchcnt"}, {0x10D, "wrch"}};
const op_row ri10_rows[] = {
    {0x1C, "ai"},    {0x1D, "ahi"},    {0x14, "andi"},   {0x15, "andhi"}, {0x16, "andbi"}, {0x04, "ori"},
    {0x05, "orhi"},  {0x06, "orbi"},   {0x44, "xori"},   {0x45, "xorhi"}, {0x46, "xorbi"}, {0x0C, "sfi"},
    {0x0D, "sfhi"},  {0x7C, "ceqi"},   {0x7D, "ceqhi"},  {0x7E, "ceqbi"}, {0x4C, "cgti"},  {0x4D, "cgthi"},
    {0x4E, "cgtbi"}, {0x5C, "clgti"},  {0x5D, "clgthi"}, {0x5E, "clgtbi"}, {0x7F, "heqi"}, {0x4F, "hgti"},
    {0x5F, "hlgti"}, {0x74, "mpyi"},   {0x75, "mpyui"},  {0x34, "lqd"},   {0x24, "stqd"}};
const op_row ri8_rows[] = {{0x1D8, "cflts"}, {0x1D9, "cfltu"}, {0x1DA, "csflt"}, {0x1DB, "cuflt"}};
// The RR and RI7 forms, split in two tables by the opcode's top bit.
const op_row rr_rows[] = {
    {0x000, "stop"},     {0x001, "lnop"},    {0x002, "sync"},     {0x003, "dsync"},   {0x00C, "mfspr"},
    {0x140, "stopd"},    {0x10C, "mtspr"},   {0x201, "nop"},      {0x1C4, "lqx"},     {0x144, "stqx"},
    {0x1A8, "bi"},       {0x1A9, "bisl"},    {0x1AA, "iret"},     {0x1AB, "bisled"},  {0x128, "biz"},
    {0x129, "binz"},     {0x12A, "bihz"},    {0x12B, "bihnz"},    {0x1AC, "hbr"},     {0x0C0, "a"},
    {0x0C8, "ah"},       {0x040, "sf"},      {0x048, "sfh"},      {0x340, "addx"},    {0x0C2, "cg"},
    {0x342, "cgx"},      {0x341, "sfx"},     {0x042, "bg"},       {0x343, "bgx"},     {0x3C4, "mpy"},
    {0x3CC, "mpyu"},     {0x3C5, "mpyh"},    {0x3C7, "mpys"},     {0x3C6, "mpyhh"},   {0x346, "mpyhha"},
    {0x3CE, "mpyhhu"},   {0x34E, "mpyhhau"}, {0x2A5, "clz"},      {0x2B4, "cntb"},    {0x1B6, "fsmb"},
    {0x1B5, "fsmh"},     {0x1B4, "fsm"},     {0x1B2, "gbb"},      {0x1B1, "gbh"},     {0x1B0, "gb"},
    {0x0D3, "avgb"},     {0x053, "absdb"},   {0x253, "sumb"},     {0x2B6, "xsbh"},    {0x2AE, "xshw"},
    {0x2A6, "xswd"},     {0x0C1, "and"},     {0x2C1, "andc"},     {0x041, "or"},      {0x2C9, "orc"},
    {0x1F0, "orx"},      {0x241, "xor"},     {0x0C9, "nand"},     {0x049, "nor"},     {0x249, "eqv"},
    {0x05F, "shlh"},     {0x07F, "shlhi"},   {0x05B, "shl"},      {0x07B, "shli"},    {0x1DB, "shlqbi"},
    {0x1FB, "shlqbii"},  {0x1DF, "shlqby"},  {0x1FF, "shlqbyi"},  {0x1CF, "shlqbybi"}, {0x05C, "roth"},
    {0x07C, "rothi"},    {0x058, "rot"},     {0x078, "roti"},     {0x1DC, "rotqby"},  {0x1FC, "rotqbyi"},
    {0x1CC, "rotqbybi"}, {0x1D8, "rotqbi"},  {0x1F8, "rotqbii"},  {0x05D, "rothm"},   {0x07D, "rothmi"},
    {0x059, "rotm"},     {0x079, "rotmi"},   {0x1DD, "rotqmby"},  {0x1FD, "rotqmbyi"}, {0x1CD, "rotqmbybi"},
    {0x1D9, "rotqmbi"},  {0x1F9, "rotqmbii"}, {0x05E, "rotmah"},  {0x07E, "rotmahi"}, {0x05A, "rotma"},
    {0x07A, "rotmai"},   {0x1F4, "cbd"},     {0x1D4, "cbx"},      {0x1F5, "chd"},     {0x1D5, "chx"},
    {0x1F6, "cwd"},      {0x1D6, "cwx"},     {0x1F7, "cdd"},      {0x1D7, "cdx"},     {0x3D8, "heq"},
    {0x258, "hgt"},      {0x2D8, "hlgt"},    {0x3D0, "ceqb"},     {0x3C8, "ceqh"},    {0x3C0, "ceq"},
    {0x250, "cgtb"},     {0x248, "cgth"},    {0x240, "cgt"},      {0x2D0, "clgtb"},   {0x2C8, "clgth"},
    {0x2C0, "clgt"},     {0x2C4, "fa"},      {0x2CC, "dfa"},      {0x2C5, "fs"},      {0x2CD, "dfs"},
    {0x2C6, "fm"},       {0x2CE, "dfm"},     {0x35C, "dfma"},     {0x35E, "dfnms"},   {0x35D, "dfms"},
    {0x35F, "dfnma"},    {0x1B8, "frest"},   {0x1B9, "frsqest"},  {0x3D4, "fi"},      {0x3B9, "frds"},
    {0x3B8, "fesd"},     {0x3C2, "fceq"},    {0x3CA, "fcmeq"},    {0x2C2, "fcgt"},    {0x2CA, "fcmgt"},
    {0x3BA, "fscrwr"},   {0x398, "fscrrd"},  {0x3C3, "dfceq"},    {0x3CB, "dfcmeq"},  {0x2C3, "dfcgt"},
    {0x2CB, "dfcmgt"},   {0x3BF, "dftsv"}};

// Turns a name from the row tables into its id. The search starts at 1 so that 0 can mean "not
// found"; a row whose name is spelled differently from spu_op_names therefore decodes as ".word"
// without any message.
int id_of(const char* name) {
  int lo = 1, hi = kSpuOpCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = std::strcmp(spu_op_names[mid], name);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1; else hi = mid - 1;
  }
  return 0;
}

// One direct lookup table per format, with two to the power of the opcode width as its size: 7
// bits give 128 entries, 9 bits give 512. Entries start at 0, and the decoder reads 0 as "not in
// this format", so the zero initialisers are part of the logic.
struct tables {
  uint8_t rrr[16] = {};
  uint8_t ri18[128] = {};
  uint8_t ri16[512] = {};
  uint8_t ri10[256] = {};
  uint8_t ri8[1024] = {};
  uint8_t rr_low[1024] = {};   // 11-bit opcodes 0x000-0x3FF
  uint8_t rr_high[1024] = {};  // 11-bit opcodes 0x400-0x7FF (none assigned)
  uint8_t ch[2048] = {};
  // Rows are stored in order, so if two rows of one format shared an opcode the later one would
  // win. An opcode must fit its table's index width, since nothing checks it here.
  tables() {
    for (const op_row& r : rrr_rows) rrr[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : ri18_rows) ri18[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : ri16_rows) ri16[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : ri10_rows) ri10[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : ri8_rows) ri8[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : ch_rows) ch[r.opcode] = uint8_t(id_of(r.name));
    for (const op_row& r : rr_rows) (r.opcode < 0x400 ? rr_low : rr_high)[r.opcode & 0x3FF] = uint8_t(id_of(r.name));
  }
};
// Filled once during static initialisation from rows and names that are constant data and so
// already in place. After that it is only read, so threads can decode at the same time without a
// lock.
const tables g_tables;

}  // namespace

// Tries the formats in turn, shifting the word right until only that format's opcode bits remain,
// and takes the first nonzero id. For 0x40800000 the 7-bit index is 0x20, which is empty, and the
// 9-bit index is 0x81, which gives il. The all-zero word misses every earlier table and ends at
// 11-bit opcode 0, stop.
int spu_interp_decode(uint32_t w) {
  const tables& t = g_tables;
  // Returns at once even when the entry is 0, so an unassigned opcode such as 0x9 yields ".word"
  // and the other formats are not tried.
  if (w & 0x80000000u) return t.rrr[w >> 28];
  if (int id = t.ri18[w >> 25]) return id;
  if (int id = t.ri16[w >> 23]) return id;
  if (int id = t.ch[w >> 21]) return id;
  if (int id = t.ri10[w >> 24]) return id;
  if (int id = t.ri8[w >> 22]) return id;
  uint32_t op11 = w >> 21;
  return op11 < 0x400 ? t.rr_low[op11] : t.rr_high[op11 & 0x3FF];
}
