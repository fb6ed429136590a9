// Writes the sample title's PPU executable and its data file:
//   make_eboot <path of EBOOT.BIN> [<hdd0 root>]
// With an hdd0 root, also the title's PARAM.SFO at <root>/game/<title id>/PARAM.SFO,
// where the boot configuration reads it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sample/sample_layout.h"
#include "sample/sample_spu_image.h"
#include "sample/step_drain.h"
#include "sample/step_live_draw.h"
#include "sample/step_live_draw_draws.h"
#include "sample/step_live_textures.h"
#include "sample/step_scene.h"
#include "sample/step_live_depth.h"
#include "sample/step_null_write.h"
#include "sample/step_frame_clock.h"
#include "sample/step_blit.h"
#include "sample/step_draw.h"
#include "sample/step_spurs.h"
#include "sample/step_spurs_task.h"
#include "sample/step_net.h"
#include "sample/step_matching.h"
#include "sample/step_np.h"
#include "sample/step_raw_spu.h"
#include "sample/step_spu_group.h"
#include "sample/step_save_data.h"
#include "sample/step_atrac.h"
#include "sample/step_audio.h"
#include "sample/sample_coach_names.h"
#include "sample/step_extra_masters.h"
#include "sample/step_vdec.h"
#include "sample/step_game_layer.h"
#include "sample/step_cheats.h"
#include "sample/step_code_switches.h"
#include "sample/step_overlay.h"
#include "sample/step_loader_cb.h"
#include "sample/step_http.h"
#include "sample/step_picture.h"
#include "sample/step_smoothing.h"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop
#include "sample/step_utility.h"
#include "sample/step_keyboard.h"
#include "sample/step_pad.h"
#include "tools/ppu_elf_builder.h"

using namespace sample;

namespace {
// Appends the low byte first whatever the host's byte order: 0x101 becomes 01 01 00 00. The
// guest's own records go through ppu_image instead, which writes in guest order.
void le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void le16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A PARAM.SFO of text parameters (keys in ascending order), values padded to 4 bytes.
std::vector<uint8_t> param_sfo(const std::vector<std::pair<std::string, std::string>>& texts) {
  // The index rows, key names and values grow side by side in three buffers. A row's offsets are
  // the sizes of the key and value buffers before its own text is appended, so the rows must be
  // written before the appends below.
  std::string keys;
  std::vector<uint8_t> data, index;
  for (const auto& [key, value] : texts) {
    // len counts the terminating zero and max rounds it up to a multiple of 4: "01.03" has 5
    // characters, so len is 6 and max is 8; "DG" gives 3 and 4.
    uint32_t len = uint32_t(value.size() + 1), max = (len + 3) & ~3u;
    // The key's offset within the key table, held in 16 bits. With the keys used below, APP_VER is
    // at 0 and CATEGORY at 8, after seven letters and a zero.
    le16(index, uint16_t(keys.size()));
    le16(index, 0x0204);
    le32(index, len);
    le32(index, max);
    le32(index, uint32_t(data.size()));
    keys += key;
    keys.push_back('\0');
    data.insert(data.end(), value.begin(), value.end());
    // Adds the terminator and the padding in one go. max is at least one more than the text's
    // length, so there is at least one zero: "DG" gets two, which brings the value to 4 bytes.
    data.resize(data.size() + (max - value.size()), 0);
  }
  while (keys.size() % 4) keys.push_back('\0');
  // Offsets count from the start of the file: 20 bytes of header, then 16 bytes for each index
  // row. Five parameters give a key table at 20 + 80 = 100, and their 40 bytes of keys put the
  // data table at 140. The keys are padded before this point, so the data table starts on a
  // multiple of 4.
  uint32_t key_table = uint32_t(20 + index.size()), data_table = uint32_t(key_table + keys.size());
  std::vector<uint8_t> out = {0x00, 0x50, 0x53, 0x46};
  le32(out, 0x101);
  le32(out, key_table);
  le32(out, data_table);
  le32(out, uint32_t(texts.size()));
  // The three parts must follow the header in this order, since key_table and data_table were
  // worked out for it.
  out.insert(out.end(), index.begin(), index.end());
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Writes the title's parameters below the hdd0 root. An error from making the directories is not
// looked at by itself: if the folder is missing, opening the file fails and the function returns
// false.
bool write_param_sfo(const std::string& hdd0) {
  std::string dir = hdd0 + "/game/" + kSampleTitleId;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // param_sfo keeps the order it is given and does not sort, so a new key has to be put in its
  // alphabetical place here.
  std::vector<uint8_t> sfo = param_sfo({{"APP_VER", "01.03"},
                                        {"CATEGORY", "DG"},
                                        {"TITLE", "tarnwheel sample"},
                                        {"TITLE_ID", kSampleTitleId},
                                        {"VERSION", "01.00"}});
  FILE* f = std::fopen((dir + "/PARAM.SFO").c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(sfo.data(), 1, sfo.size(), f) == sfo.size();
  // fclose stands first so that the file is closed even after a short write; it also reports an
  // error from flushing the last buffered bytes.
  return std::fclose(f) == 0 && ok;
}
// The coach name table in the static text archive: a count of tables, twelve bytes,
// the tables' offsets from the end of that list; a table is a u16, a u16 count, then
// {id, offset of the name from the end of the records} each, a name being its byte
// length and UTF-16 units, all little-endian. The other tables are one empty table.
std::vector<uint8_t> coach_name_archive() {
  using namespace sample::coach_names;
  // Built in two passes over the names: the first writes the fixed-size records and adds up where
  // each name will lie, the second writes the names themselves in the same order.
  std::vector<uint8_t> b;
  auto put16 = [&](uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put32(kTableCount);
  put32(0), put32(0), put32(0);
  // Offsets count from the end of this list. The empty table comes first, at 0, and takes 4 bytes
  // (a u16 and a zero count), so the coach table starts at 4; every other index shares the empty
  // one.
  for (uint32_t i = 0; i < kTableCount; ++i) put32(i == kCoachTable ? 4 : 0);
  put32(0);  // the empty table
  put16(0);
  put16(uint32_t(std::size(kNames)));
  std::vector<std::u16string> names;
  // Running offset of the next name, counted from the end of the records. A name takes 2 bytes for
  // its length and 2 for each unit, so after a first name of three characters the second starts at
  // 8.
  uint32_t at = 0;
  for (const coach_name& n : kNames) {
    std::u16string u;
    for (const char* p = n.name; *p;) {  // three-byte UTF-8 only: katakana
      const auto c = uint8_t(p[0]);
      // Joins 4, 6 and 6 bits from the three bytes: E3 82 A2 gives 0x3000, 0x80 and 0x22, together
      // U+30A2. The loop steps by three without looking at the lead byte, so a name in the table
      // may hold nothing but three-byte sequences; an ASCII letter would break the step.
      u.push_back(char16_t((c & 0x0F) << 12 | (uint8_t(p[1]) & 0x3F) << 6 | (uint8_t(p[2]) & 0x3F)));
      p += 3;
    }
    put32(n.id);
    put32(at);
    at += 2 + 2 * uint32_t(u.size());
    names.push_back(u);
  }
  // Must keep the order of the records, whose offsets were added up in that order. The length is
  // in bytes, not units: three characters are written as 6.
  for (const std::u16string& u : names) {
    put16(2 * uint32_t(u.size()));
    for (char16_t c : u) put16(c);
  }
  return b;
}

bool write_coach_names(const std::string& hdd0) {
  // The archive path is joined to the root without a separator, so it has to bring its own leading
  // slash.
  const std::filesystem::path path = hdd0 + sample::coach_names::kArchivePath;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::vector<uint8_t> b = coach_name_archive();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}
// The cheats and code-switch steps' files: the cheat list and the title set's
// enabled.txt, players.txt and teamcolor.txt, in the folder "cheats" of the
// runner's working directory. The save sets copied from an earlier build's title
// set go, so that every set starts from these files.
bool write_cheat_files(const std::string& dir) {
  // One error code serves both calls and is not read: removing a folder that does not exist is no
  // error, and if the folder could not be made, the first fopen below fails.
  std::error_code ec;
  std::filesystem::remove_all(dir + "/saves", ec);
  std::filesystem::create_directories(dir, ec);
  // The two steps share one list and one enabled.txt. The second text is joined directly to the
  // first, so any line break between them has to be part of the first.
  const std::string list = std::string(cheats::kList) + code_switches::kList;
  const std::string enabled = std::string(cheats::kEnabled) + code_switches::kEnabled;
  // The array holds plain pointers into list and enabled, which must therefore stay alive and
  // unchanged until the loop has written the files.
  const std::pair<const char*, const char*> files[] = {{"TRUV58310.txt", list.c_str()},
                                                       {"enabled.txt", enabled.c_str()},
                                                       {"players.txt", cheats::kPlayers},
                                                       {"teamcolor.txt", code_switches::kTeamColor}};
  for (const auto& [name, text] : files) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    bool ok = std::fputs(text, f) >= 0;
    // fclose is evaluated before ok, so the file is closed also when fputs failed. The first
    // failure ends the loop and leaves the files written before it in place.
    if (std::fclose(f) != 0 || !ok) return false;
  }
  return true;
}
}  // namespace

// Writes the optional title files first, then builds the guest memory images, joins them into one
// ELF and writes it, and last puts the data files beside it. It returns 2 for a wrong argument
// count and 1 for a failure, so a build step can stop on either; files written before the failure
// stay.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <EBOOT.BIN> [<hdd0 root> [<cheats folder>]]\n", argv[0]);
    return 2;
  }
  // Each optional argument needs the one before it: the cheats folder can be given only after an
  // hdd0 root. With the executable's path alone, neither this nor the next block writes anything.
  if (argc >= 3 && !(write_param_sfo(argv[2]) && write_coach_names(argv[2]))) {
    std::fprintf(stderr, "make_eboot: cannot write the PARAM.SFO or the coach names under %s\n", argv[2]);
    return 1;
  }
  if (argc == 4 && !write_cheat_files(argv[3])) {
    std::fprintf(stderr, "make_eboot: cannot write the cheat files under %s\n", argv[3]);
    return 1;
  }

  // The functions run as host code; the text keeps a return at each entry point
  // and no-ops between them, as a stand-in for the machine code they came from.
  ppu_image text(kText);
  // Fills the whole text first, one 4-byte instruction at a time. This also gives the image its
  // full size, which is what the load call below takes as the segment's size. The returns have to
  // be written after it, or the fill would overwrite them.
  for (uint32_t a = kText; a < kText + kTextSize; a += 4) text.put32(a, 0x60000000);  // nop
  // The main file's own functions. An entry point left out of these lists would keep its nop, so
  // the text there would run on to the next return instead of ending at once.
  for (uint32_t fn : {kFnEntry, kFnCheckArgs, kFnCheckTls, kFnCheckMemory, kFnDoubleThenTail, kFnAddTwo,
                      kFnMultiply, kFnPuts, kFnLineBegin, kFnLineStr, kFnLineU32, kFnLineEnd, kFnStepThreads,
                      kFnCounterWorker, kFnStepEvents, kFnReceiveEvent, kFnEventProducer, kFnStepImport,
                      kFnStepCallback, kFnOnceInit, kFnStepPrintf, kFnStubGetpid, kFnStubThreadOnce,
                      kFnStubSnprintf, kFnStubProcessExit, kFnStepSync, kFnSyncWorker, kFnStubLwmutexCreate,
                      kFnStubLwmutexLock, kFnStubLwmutexUnlock, kFnStubLwmutexDestroy, kFnStubLwcondCreate,
                      kFnStubLwcondWait, kFnStubLwcondSignalAll, kFnStubLwcondDestroy, kFnStepGcm,
                      kFnStubGcmInitBody, kFnStubGcmGetConfiguration, kFnStubGcmAddressToOffset,
                      kFnStubGcmSetDisplayBuffer, kFnStubVideoOutGetResolution, kFnStepFs, kFnStubFsOpen,
                      kFnStubFsFstat, kFnStubFsRead, kFnStubFsLseek, kFnStubFsClose, kFnStubFsOpendir,
                      kFnStubFsReaddir, kFnStubFsClosedir, kFnStepSysutil, kFnSysutilCallback,
                      kFnStubGameBootCheck, kFnStubGameGetParamString, kFnStubSysutilRegisterCallback,
                      kFnStubSysutilCheckCallback})
    text.put32(fn, 0x4E800020);  // blr
  // The steps with their own header list their entry points in kFunctions, so a function added to
  // such a list gets its return here without a change. A new step needs a loop of its own, on the
  // image that covers its addresses: text here, ext_text further down.
  for (uint32_t fn : frame_clock::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : save_data::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : draw::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : utility::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : picture::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : game_layer::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : loader_cb::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : smoothing::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : audio::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : http::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : keyboard::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : extra_masters::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : spurs::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : spurs_task::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : net::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : np::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : blit::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : raw_spu::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : spu_group::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : drain::kFunctions) text.put32(fn, 0x4E800020);
  for (uint32_t fn : null_write::kFunctions) text.put32(fn, 0x4E800020);
  // The extension area's text, laid out as the main text is.
  ppu_image ext_text(kExtText);
  // As with the main text, the fill comes before every return written to this image, including
  // those of the cheats, code-switch and overlay functions further down.
  for (uint32_t a = kExtText; a < kExtText + kExtTextSize; a += 4) ext_text.put32(a, 0x60000000);  // nop
  for (uint32_t fn : atrac::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : pad::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : matching::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : vdec::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : live_draw::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : live_draw_draws::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : live_textures::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : scene::kFunctions) ext_text.put32(fn, 0x4E800020);
  for (uint32_t fn : live_depth::kFunctions) ext_text.put32(fn, 0x4E800020);

  ppu_image data(kData);
  // The extension area's data: its steps' OPDs, strings and records; zero elsewhere.
  ppu_image ext_data(kExtData);
  // Writing the last byte first stretches the image to its full size, so the records below can be
  // put in any order and the gaps between them are zero.
  ext_data.put8(kExtData + kExtDataSize - 1, 0);
  {
    using namespace scene;
    // Each row is a record's address in the extension data, the offset it is copied to and its
    // length in bytes. The lengths must cover exactly what is stored at the three records below.
    const uint32_t copies[kCopyRows][3] = {{kVertexRec, kVertexOffset, kVertexCount * kVertexStride},
                                           {kTexelRec, kTexelOffset, kTexSize * kTexSize * 4},
                                           {kFragmentRec, kFragmentOffset, sizeof kFragmentPrograms}};
    // Rows are 12 bytes of three words: the offset in row 1 lies at kCopyTable + 12 + 4, that is
    // 16 bytes in.
    for (uint32_t r = 0; r < kCopyRows; r++)
      for (uint32_t k = 0; k < 3; k++) ext_data.put32(kCopyTable + 12 * r + 4 * k, copies[r][k]);
    // Floats are stored as their bit patterns, so that put32 can write them in guest order like
    // other words; 1.0 becomes 0x3F800000.
    for (uint32_t i = 0; i < kVertices.size(); i++) ext_data.put32(kVertexRec + 4 * i, float_bits(kVertices[i]));
    // kTexels is kept row by row, while the record holds the texels in the order morton4 gives.
    // The reordering is done here, so the guest can copy the record as one plain block of bytes.
    for (uint32_t y = 0; y < kTexSize; y++)
      for (uint32_t x = 0; x < kTexSize; x++) ext_data.put32(kTexelRec + 4 * morton4(x, y), kTexels[y * kTexSize + x]);
    // Copied byte for byte, without put32's ordering, so the array must already hold the program
    // in the order the guest memory needs.
    ext_data.put_bytes(kFragmentRec, kFragmentPrograms, sizeof kFragmentPrograms);
    for (uint32_t i = 0; i < kCommands.count; i++) ext_data.put32(kCommandRec + 4 * i, kCommands.words[i]);
    ext_data.put_string(kStrLine, kLine);
    ext_data.put_string(kStrFailed, "sample: scene check failed\n");
  }
  for (uint32_t fn : cheats::kFunctions) ext_text.put32(fn, 0x4E800020);
  ext_data.put_string(cheats::kStrLine, cheats::kLine);
  ext_data.put_string(cheats::kStrComma, ", ");
  ext_data.put_string(cheats::kStrBounded, cheats::kLineBounded);
  ext_data.put_string(cheats::kStrDisabled, cheats::kLineDisabled);
  ext_data.put_string(cheats::kStrFailed, "sample: cheats check failed\n");
  for (uint32_t fn : code_switches::kFunctions) ext_text.put32(fn, 0x4E800020);
  // The overlay fixture's entry (not a step: fixtures copy the executable with it as entry).
  for (uint32_t fn : overlay::kFunctions) ext_text.put32(fn, 0x4E800020);
  // A descriptor pairs the function's address with the TOC value. It is the descriptor's address,
  // not the function's, that stands for a function wherever the guest keeps a pointer to one.
  ext_data.put_opd(overlay::kOpdFlipLoop, overlay::kFnFlipLoop, kToc);
  ext_data.put_string(code_switches::kStrLine, code_switches::kLine);
  ext_data.put_string(code_switches::kStrTurned, " turned ");
  ext_data.put_string(code_switches::kStrInto, " into ");
  ext_data.put_string(code_switches::kStrAttend, ", attendance ");
  ext_data.put_string(code_switches::kStrArrow, " -> ");
  ext_data.put_string(code_switches::kStrFit, "; the colour fit gave colour ");
  ext_data.put_string(code_switches::kStrWith, " with ");
  ext_data.put_string(code_switches::kStrChanged, " style changed");
  ext_data.put_string(code_switches::kStrFailed, "sample: code switches check failed\n");
  ext_data.put_opd(matching::kOpdContextCb, matching::kFnContextCb, kToc);
  ext_data.put_opd(matching::kOpdRequestCb, matching::kFnRequestCb, kToc);
  // The callback is named by its descriptor, which is why the address of the OPD put just above is
  // stored here and not kFnRequestCb.
  ext_data.put32(matching::kOptParam, matching::kOpdRequestCb);
  ext_data.put_string(matching::kCommId, matching::kCommIdText);  // then the zero and number 0
  {
    // AF_INET P2P address: length 16, family 2, the game's P2P port, virtual port 1.
    const uint8_t sa[16] = {16, 2, 0x0E, 0x4A, 0, 0, 0, 0, 0, 1};
    // The port is in bytes 2 and 3, high byte first: 0x0E4A is 3658. The address in bytes 4 to 7
    // is zero, the virtual port 1 is in bytes 8 and 9, and the elements not listed are zero by the
    // rules of array initialisation.
    ext_data.put_bytes(matching::kSockaddr, sa, sizeof sa);
  }
  // Only the fields that differ from zero are written into the request records; the rest keep the
  // zeros the extension data was stretched with.
  ext_data.put32(matching::kRoomReq + 16, matching::kRoomSlots);
  ext_data.put16(matching::kRoomAttr, matching::kRoomAttrId);
  ext_data.put32(matching::kRoomAttr + 4, matching::kRoomAttrValue);
  // The list is a guest address followed by a count: one entry, the record at kRoomAttr, with its
  // id in the first two bytes and its value at offset 4.
  ext_data.put32(matching::kRoomReq + 32, matching::kRoomAttr);  // searchable integer list
  ext_data.put32(matching::kRoomReq + 36, 1);
  ext_data.put32(matching::kSearchReq + 16, 1);
  ext_data.put32(matching::kSearchReq + 20, 10);
  ext_data.put_string(matching::kStrRoom, matching::kRoom);
  ext_data.put_string(matching::kStrAsMember, matching::kAsMember);
  ext_data.put_string(matching::kStrOpen, matching::kOpen);
  ext_data.put_string(matching::kStrSlash, matching::kSlash);
  ext_data.put_string(matching::kStrFound, matching::kFound);
  ext_data.put_string(matching::kStrRecorded, matching::kRecorded);
  ext_data.put_string(matching::kStrOf, matching::kOf);
  ext_data.put_string(matching::kStrOffline, matching::kOffline);
  ext_data.put_string(matching::kStrFailed, matching::kFailed);
  data.put_opd(kOpdEntry, kFnEntry, kToc);
  data.put_opd(kOpdMultiply, kFnMultiply, kToc);
  // Holds the descriptor of the multiply function, so that a call through this table loads both
  // the code address and the TOC, as an indirect call on this platform does.
  data.put32(kFnPtrTable, kOpdMultiply);
  data.put_opd(kOpdCounterWorker, kFnCounterWorker, kToc);
  data.put_opd(kOpdEventProducer, kFnEventProducer, kToc);
  data.put_opd(kOpdOnceInit, kFnOnceInit, kToc);
  data.put_opd(kOpdSyncWorker, kFnSyncWorker, kToc);
  // Word i holds i + 1: the table reads 1, 2, 3 and so on up to kWordTableCount.
  for (uint32_t i = 0; i < kWordTableCount; i++) data.put32(kWordTable + 4 * i, i + 1);
  data.put_string(kStrBootPath, "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN");
  data.put_string(kStrPassed, "sample: all checks passed\n");
  data.put_string(kStrArgsFailed, "sample: argv check failed\n");
  data.put_string(kStrTlsFailed, "sample: TLS check failed\n");
  data.put_string(kStrMemoryFailed, "sample: memory check failed\n");
  data.put_string(kStrCallsFailed, "sample: call check failed\n");
  // The initial contents of thread-local storage. The elf.tls call near the end points the TLS
  // header at this address, so these words must lie within the data segment and within the first
  // kTlsFileSize bytes of the template.
  data.put32(kTlsTemplate + 0, kTlsMagic);
  data.put32(kTlsTemplate + 4, 1);
  data.put32(kTlsTemplate + 8, 2);
  data.put32(kTlsTemplate + 12, 3);

  // The steps, in the order the entry runs them.
  const uint32_t steps[][2] = {
      {kOpdStepThreads, kFnStepThreads},
      {kOpdStepEvents, kFnStepEvents},
      {kOpdStepImport, kFnStepImport},
      {kOpdStepCallback, kFnStepCallback},
      {kOpdStepSync, kFnStepSync},
      {kOpdStepPrintf, kFnStepPrintf},
      {kOpdStepGcm, kFnStepGcm},
      {kOpdStepFs, kFnStepFs},
      {frame_clock::kOpdStep, frame_clock::kFnStep},
      {save_data::kOpdStep, save_data::kFnStep},
      {draw::kOpdStep, draw::kFnStep},
      {scene::kOpdStep, scene::kFnStep},
      {utility::kOpdStep, utility::kFnStep},
      {blit::kOpdStep, blit::kFnStep},
      {spu_group::kOpdStep, spu_group::kFnStep},
      {raw_spu::kOpdStep, raw_spu::kFnStep},
      {drain::kOpdStep, drain::kFnStep},
      {null_write::kOpdStep, null_write::kFnStep},
      {spurs::kOpdStep, spurs::kFnStep},
      {spurs_task::kOpdStep, spurs_task::kFnStep},
      {picture::kOpdStep, picture::kFnStep},
      {game_layer::kOpdStep, game_layer::kFnStep},
      {loader_cb::kOpdStep, loader_cb::kFnStep},
      {net::kOpdStep, net::kFnStep},
      {np::kOpdStep, np::kFnStep},
      {smoothing::kOpdStep, smoothing::kFnStep},
      {audio::kOpdStep, audio::kFnStep},
      {http::kOpdStep, http::kFnStep},
      {keyboard::kOpdStep, keyboard::kFnStep},
      {extra_masters::kOpdStep, extra_masters::kFnStep},
      {atrac::kOpdStep, atrac::kFnStep},
      {pad::kOpdStep, pad::kFnStep},
      {matching::kOpdStep, matching::kFnStep},
      {vdec::kOpdStep, vdec::kFnStep},
      {live_draw::kOpdStep, live_draw::kFnStep},
      {live_draw_draws::kOpdStep, live_draw_draws::kFnStep},
      {live_depth::kOpdStep, live_depth::kFnStep},
      {cheats::kOpdStep, cheats::kFnStep},
      {code_switches::kOpdStep, code_switches::kFnStep},
      {live_textures::kOpdStep, live_textures::kFnStep},
      {kOpdStepSysutil, kFnStepSysutil},
  };
  // Strictly less, because the table also needs a row for the closing zero: the 41 steps listed
  // here need at least 42 rows.
  static_assert(sizeof steps / sizeof steps[0] < kStepTableRows);
  uint32_t row = kStepTable;
  // Writes each step's descriptor and a table row with its address. The descriptor goes to the
  // extension data when its address is at or above kExtData and to the main data otherwise, while
  // the row itself stays in the main data for both kinds.
  for (const auto& s : steps) {
    (s[0] >= kExtData ? ext_data : data).put_opd(s[0], s[1], kToc);
    data.put32(row, s[0]);
    row += 4;
  }
  // A zero row ends the table, so the reader needs no count and a step can be added in the list
  // alone, as long as the assertion above holds.
  data.put32(row, 0);
  // Event queue attribute: FIFO protocol, PPU queue type, name.
  data.put32(kEventQueueAttr + 0, 1);
  data.put32(kEventQueueAttr + 4, 1);
  // The name field is 8 bytes. Here the literal's own zero fills the last one, since "sampleq" has
  // 7 letters.
  data.put_bytes(kEventQueueAttr + 8, "sampleq", 8);
  // Lightweight mutex attribute: priority protocol, not recursive, name.
  data.put32(kLwMutexAttr + 0, 2);
  data.put32(kLwMutexAttr + 4, 0x20);
  // Eight letters fill the field exactly and leave no room for a terminator. put_bytes with a
  // fixed length keeps a ninth byte from being written behind the record; the condition variable
  // and semaphore names below are the same.
  data.put_bytes(kLwMutexAttr + 8, "samplemx", 8);
  data.put_bytes(kLwCondAttr, "samplecv", 8);
  // Semaphore attribute: FIFO protocol, not shared, name.
  data.put32(kSemaphoreAttr + 0, 1);
  data.put32(kSemaphoreAttr + 4, 0x200);
  data.put_bytes(kSemaphoreAttr + 8, "samplsem", 8);

  data.put_string(kStrWorkerName, "sample worker");
  // Many output lines are kept in pieces, with the numbers the guest works out printed between
  // them. The blanks at the ends of the pieces are part of the line, and a piece without a newline
  // is not the end of it.
  data.put_string(kStrThreadsLine, "sample: 2 threads counted to ");
  data.put_string(kStrThreadsFailed, "sample: thread check failed\n");
  data.put_string(kStrProducerName, "sample producer");
  data.put_string(kStrEventsLine, "sample: event queue order:");
  data.put_string(kStrEventTimer, " timer");
  data.put_string(kStrEventThread, " thread");
  data.put_string(kStrEventsFailed, "sample: event check failed\n");
  data.put_string(kStrImportLine, "sample: sys_process_getpid import answered ");
  data.put_string(kStrImportFailed, "sample: import check failed\n");
  data.put_string(kStrCallbackLine, "sample: 2 sys_ppu_thread_once calls ran the init ");
  data.put_string(kStrCallbackLineEnd, " time through a host-to-guest call");
  data.put_string(kStrCallbackFailed, "sample: callback check failed\n");
  // Unlike the lines kept in pieces, this one is a whole format string: the imported _sys_snprintf
  // fills in both numbers, so the conversions must match the arguments the step passes.
  data.put_string(kStrPrintfFormat, "sample: sys_memory_allocate gave %u KiB at 0x%08X, formatted by _sys_snprintf\n");
  data.put_string(kStrPrintfFailed, "sample: memory and printf check failed\n");
  data.put_string(kStrSyncWorkerName, "sample sharer");
  data.put_string(kStrSyncLine, "sample: 2 threads took ");
  data.put_string(kStrSyncLineMid, " items under an lwmutex and lwcond; ");
  data.put_string(kStrSyncLineSum, " semaphore waits; sum ");
  data.put_string(kStrSyncFailed, "sample: sync check failed\n");
  data.put_string(kStrGcmLine, "sample: cellGcm local memory ");
  data.put_string(kStrGcmLineIo, " MiB, main memory auto-mapped to IO page ");
  data.put_string(kStrGcmLineBuffers, ", ");
  data.put_string(kStrGcmLineResolution, " display buffers, resolution 2 is ");
  data.put_string(kStrGcmLineBy, " x ");
  data.put_string(kStrGcmFailed, "sample: graphics check failed\n");
  data.put_opd(kOpdSysutilCallback, kFnSysutilCallback, kToc);
  data.put_string(kStrSysutilLine, "sample: cellGame boot type ");
  data.put_string(kStrSysutilLineId, ", title id ");
  data.put_string(kStrSysutilWaiting, "sample: waiting for the quit request\n");
  data.put_string(kStrSysutilQuit, "sample: REQUEST_EXITGAME arrived, exiting\n");
  data.put_string(kStrSysutilFailed, "sample: game content or sysutil check failed\n");
  data.put_string(kStrWaitQuit, "wait-quit");

  // The guest asks for DATA/SAMPLE.DAT in capitals, while the end of main writes Data/Sample.DAT
  // on the host. On a host that tells the cases apart, the file opens only if the path lookup
  // ignores letter case, so keep the two spellings different.
  data.put_string(kStrFsPath, "/dev_bdvd/PS3_GAME/USRDIR/DATA/SAMPLE.DAT");
  data.put_string(kStrFsDir, "/dev_bdvd/PS3_GAME/USRDIR/DATA");
  data.put_string(kStrFsFailed, "sample: file check failed\n");
  data.put_string(kStrFsLine, "sample: cellFs read ");
  data.put_string(kStrFsLinePieces, " bytes in 2 reads around an lseek, checksum ");
  data.put_string(kStrFsLineList, ", directory entries ");

  // The frame-clock step.
  data.put_opd(frame_clock::kOpdVblankHandler, frame_clock::kFnVblankHandler, kToc);
  data.put_opd(frame_clock::kOpdFlipHandler, frame_clock::kFnFlipHandler, kToc);
  data.put_string(frame_clock::kStrLine, frame_clock::kLine);
  data.put_string(frame_clock::kStrFailed, "sample: flip check failed\n");

  // The save-data step: its callbacks, the set-up record (no directory list, room
  // for 8 files), the names and the icon.
  data.put_opd(save_data::kOpdSaveStat, save_data::kFnSaveStat, kToc);
  data.put_opd(save_data::kOpdSaveFile, save_data::kFnSaveFile, kToc);
  data.put_opd(save_data::kOpdLoadStat, save_data::kFnLoadStat, kToc);
  data.put_opd(save_data::kOpdLoadFile, save_data::kFnLoadFile, kToc);
  data.put32(save_data::kSetBuf + 0, 0);
  data.put32(save_data::kSetBuf + 4, save_data::kSetBufFiles);
  data.put32(save_data::kSetBuf + 36, 0);
  data.put_string(save_data::kStrDirName, save_data::kDirName);
  data.put_string(save_data::kStrFileName, save_data::kFileName);
  data.put_string(save_data::kStrTitle, save_data::kTitle);
  // Raw bytes with an explicit size: an image may contain zeros, so it cannot go through a string.
  data.put_bytes(save_data::kIcon, save_data::kIconBytes, save_data::kIconSize);
  data.put_string(save_data::kStrLine, save_data::kLine);
  data.put_string(save_data::kStrLineNew, save_data::kLineNew);
  data.put_string(save_data::kStrYes, "yes");
  data.put_string(save_data::kStrNo, "no");
  data.put_string(save_data::kStrLineEnd, save_data::kLineEnd);
  data.put_string(save_data::kStrFailed, "sample: save data check failed\n");

  // The draw step: the fragment program (guest order), the vertices and the commands.
  data.put_bytes(draw::kFragmentRec, kFragmentProgram, sizeof kFragmentProgram);
  // Each float takes one word, stored as its bit pattern, so vertex component i is at kVertexRec +
  // 4 * i.
  for (uint32_t i = 0; i < draw::kVertexFloats; i++)
    data.put32(draw::kVertexRec + 4 * i, draw::float_bits(draw::kVertices[i]));
  for (uint32_t i = 0; i < draw::kCommandWords; i++) data.put32(draw::kCommandRec + 4 * i, draw::kCommands[i]);
  data.put_string(draw::kStrLine, draw::kLine);
  data.put_string(draw::kStrLineConstants, draw::kLineConstants);
  data.put_string(draw::kStrLineDraw, draw::kLineDraw);
  data.put_string(draw::kStrLineEnd, draw::kLineEnd);
  data.put_string(draw::kStrFailed, "sample: draw check failed\n");
  // The SPURS step: the policy module's and the job's bytes, two job descriptors
  // ({u64 binary, u16 size / 16}) and the chain's commands (job, job, end).
  for (uint32_t i = 0; i < spurs::kPolicyModuleSize; i++) data.put8(spurs::kPolicyModule + i, spurs::pm_byte(i));
  for (uint32_t i = 0; i < spurs::kJobBinarySize; i++) data.put8(spurs::kJobBinary + i, spurs::job_byte(i));
  // The binary's address is a 64-bit field of which only the low word, at offset 4, is written;
  // the high word stays zero. The size is in units of 16 bytes, so 0x40 bytes would be stored as
  // 4, and the binary's size has to be a multiple of 16 for nothing to be lost in the division.
  for (uint32_t desc : {spurs::kJobDesc0, spurs::kJobDesc1}) {
    data.put32(desc + 4, spurs::kJobBinary);
    data.put16(desc + 8, uint16_t(spurs::kJobBinarySize / 16));
  }
  // Commands are 8 bytes each and the guest is big-endian, so the low words are at offsets 4, 12
  // and 20 and the high words stay zero. Both descriptors name the same job binary.
  data.put32(spurs::kCommandList + 4, spurs::kJobDesc0);
  data.put32(spurs::kCommandList + 12, spurs::kJobDesc1);
  data.put32(spurs::kCommandList + 20, 0x7F);
  data.put_string(spurs::kStrLine, spurs::kLine);
  data.put_string(spurs::kStrLineMid, spurs::kLineMid);
  data.put_string(spurs::kStrLineEnd, spurs::kLineEnd);
  data.put_string(spurs::kStrFailed, "sample: SPURS check failed\n");
  for (uint32_t i = 0; i < spurs_task::kTaskElfSize; i++) data.put8(spurs_task::kTaskElf + i, spurs_task::elf_byte(i));
  data.put_string(spurs_task::kStrLine, spurs_task::kLine);
  data.put_string(spurs_task::kStrLineMid, spurs_task::kLineMid);
  data.put_string(spurs_task::kStrLineEnd, spurs_task::kLineEnd);
  data.put_string(spurs_task::kStrFailed, "sample: SPURS taskset check failed\n");
  // The socket step's datagram and texts.
  data.put_string(net::kStrDatagram, net::kDatagram);
  data.put_string(net::kStrLine, net::kLine);
  data.put_string(net::kStrOffline, net::kOffline);
  data.put_string(net::kStrFailed, "sample: sys_net check failed\n");
  data.put_opd(np::kOpdEulaCallback, np::kFnEulaCallback, kToc);
  data.put_opd(np::kOpdTrophyCallback, np::kFnTrophyCallback, kToc);
  data.put_string(np::kCommId, np::kCommIdText);  // then the zero terminator and number 0
  data.put_string(np::kStrLine, np::kLine);
  data.put_string(np::kStrNetCtl, np::kNetCtl);
  data.put_string(np::kStrIpObtained, np::kIpObtained);
  data.put_string(np::kStrOffline, np::kOffline);
  data.put_string(np::kStrEula, np::kEula);
  data.put_string(np::kStrAccepted, np::kAccepted);
  data.put_string(np::kStrTrophy, np::kTrophy);
  data.put_string(np::kStrFailed, np::kFailed);
  for (uint32_t i = 0; i < blit::kCommandWords; i++) data.put32(blit::kCommandRec + 4 * i, blit::kCommands.words[i]);
  data.put_string(blit::kStrLine, blit::kLine);
  data.put_string(blit::kStrLineEnd, blit::kLineEnd);
  data.put_string(blit::kStrFailed, "sample: blit check failed\n");
  // The raw-SPU step.
  data.put_opd(spu_group::kOpdPpuCounter, spu_group::kFnPpuCounter, kToc);
  // The group attribute begins with the name's length, counted without the terminating zero, then
  // the guest address of the name, which is put in the data two lines below.
  data.put32(spu_group::kGroupAttr, uint32_t(std::strlen(spu_group::kGroupName)));
  data.put32(spu_group::kGroupAttr + 4, spu_group::kStrGroupName);
  data.put32(spu_group::kGroupAttr + 8, 0);
  data.put_string(spu_group::kStrGroupName, spu_group::kGroupName);
  data.put_string(spu_group::kStrPpuName, spu_group::kPpuName);
  data.put_string(spu_group::kStrLine, spu_group::kLine);
  data.put_string(spu_group::kStrFailed, spu_group::kFailed);
  data.put_opd(raw_spu::kOpdHandler, raw_spu::kFnHandler, kToc);
  data.put_string(raw_spu::kStrThreadName, raw_spu::kThreadName);
  data.put_string(raw_spu::kStrLine, raw_spu::kLine);
  data.put_string(raw_spu::kStrLineCode, raw_spu::kLineCode);
  data.put_string(raw_spu::kStrFailed, raw_spu::kFailed);
  data.put_bytes(raw_spu::kElf, raw_spu::kRawSpuElf, raw_spu::kRawSpuElfSize);

  // The system-utility step: the dialog's callback and the texts.
  data.put_opd(utility::kOpdDialogCallback, utility::kFnDialogCallback, kToc);
  data.put_string(utility::kStrMessage, utility::kMessage);
  data.put_string(utility::kStrDialogLine, utility::kDialogLine);
  data.put_string(utility::kStrDialogEnd, utility::kDialogEnd);
  data.put_string(utility::kStrRtcLine, utility::kRtcLine);
  data.put_string(utility::kStrFailed, "sample: utility check failed\n");
  // The picture step.
  data.put_string(picture::kStrPath, picture::kPath);
  data.put_string(picture::kStrFormat, picture::kFormat);
  data.put_string(picture::kStrFailed, "sample: picture check failed\n");
  // The game-layer step.
  data.put_string(game_layer::kStrText, game_layer::kText8);
  data.put_string(game_layer::kStrLine, game_layer::kLine);
  data.put_string(game_layer::kStrPump, game_layer::kPump);
  data.put_string(game_layer::kStrLead, game_layer::kLead);
  data.put_string(game_layer::kStrArrow, game_layer::kArrow);
  data.put_string(game_layer::kStrUtf, game_layer::kUtf);
  data.put_string(game_layer::kStrEnd, game_layer::kEnd);
  data.put_string(game_layer::kStrFailed, "sample: game layer check failed\n");
  data.put_string(loader_cb::kStrLine, loader_cb::kLine);
  data.put_string(loader_cb::kStrTail, loader_cb::kTail);
  data.put_string(loader_cb::kStrFailed, "sample: loader callback check failed\n");
  // The smoothing step.
  for (auto [at, text] : {std::pair{smoothing::kStrOff, smoothing::kOff}, {smoothing::kStrPeriod, smoothing::kPeriod},
                          {smoothing::kStrPeriodOne, smoothing::kPeriodOne}, {smoothing::kStrUs, smoothing::kUs},
                          {smoothing::kStrOf, smoothing::kOf}, {smoothing::kStrRanOff, smoothing::kRanOff},
                          {smoothing::kStrOn, smoothing::kOn}, {smoothing::kStrRanOn, smoothing::kRanOn},
                          {smoothing::kStrDot, smoothing::kDot}, {smoothing::kStrOdd, smoothing::kOdd},
                          {smoothing::kStrBehind, smoothing::kBehind}})
    data.put_string(at, text);
  data.put_string(smoothing::kStrFailed, "sample: smoothing check failed\n");
  // The HTTP step.
  data.put_string(http::kStrScheme, "http");
  data.put_string(http::kStrHost, "127.0.0.1");
  data.put_string(http::kStrPath, "/sample");
  data.put_string(http::kStrGet, "GET");
  data.put_string(http::kStrHead, http::kHead);
  data.put_string(http::kStrPlain, http::kPlain);
  data.put_string(http::kStrLine, http::kLine);
  data.put_string(http::kStrSkipped, http::kSkipped);
  data.put_string(http::kStrFailed, "sample: HTTP check failed\n");
  // The on-screen keyboard step: the callback and the texts (UTF-16 big-endian).
  data.put_opd(keyboard::kOpdCallback, keyboard::kFnCallback, kToc);
  // The first element is spelled std::pair to fix the list's element type; the braces after it
  // convert to that type.
  for (auto [at, text] : {std::pair{keyboard::kPrompt, keyboard::kPromptText}, {keyboard::kInitial, keyboard::kInitialText}}) {
    size_t i = 0;
    // One 16-bit unit for each character, written by put16 in guest order. i lives outside the
    // loop because the terminator follows the last unit: after two characters it is written at
    // offset 4.
    for (; text[i]; i++) data.put16(at + 2 * i, uint16_t(text[i]));
    data.put16(at + 2 * i, 0);
  }
  data.put_string(keyboard::kStrLine, keyboard::kLine);
  data.put_string(keyboard::kStrLineText, keyboard::kLineText);
  data.put_string(keyboard::kStrFailed, "sample: keyboard check failed\n");
  // The pad step: its texts.
  for (auto [at, text] : {std::pair{pad::kStrPad, pad::kLinePad}, {pad::kStrConnected, "connected"},
                          {pad::kStrDisconnected, "disconnected"}, {pad::kStrButtons, pad::kLineButtons},
                          {pad::kStrStick, pad::kLineStick}, {pad::kStrComma, ","}, {pad::kStrKb, pad::kLineKb},
                          {pad::kStrKeys, pad::kLineKeys}, {pad::kStrSep, ", "},
                          {pad::kStrFailed, "sample: pad check failed\n"}, {pad::kHexDigits, "0123456789ABCDEF"}})
    ext_data.put_string(at, text);
  // The audio step: its port parameters and one period of the tone.
  data.put64(audio::kParam, 2);
  data.put64(audio::kParam + 8, audio::kBlocks);
  data.put_string(audio::kStrLine, audio::kLine);
  data.put_string(audio::kStrFailed, "sample: audio check failed\n");
  // Only one period is stored, sample i at kTone + 4 * i, so a reader that goes past the end has
  // to wrap around to the start for the tone to continue.
  for (uint32_t i = 0; i < audio::kPeriod; i++) {
    float f = audio::tone(i);
    uint32_t bits;
    // Takes the float's bit pattern. A plain conversion to an integer would cut the sample's
    // fraction off.
    std::memcpy(&bits, &f, 4);
    data.put32(audio::kTone + 4 * i, bits);
  }

  // The extra-masters step: its file callbacks and texts.
  data.put_opd(extra_masters::kOpdSaveFile, extra_masters::kFnSaveFile, kToc);
  data.put_opd(extra_masters::kOpdLoadFile, extra_masters::kFnLoadFile, kToc);
  data.put_string(extra_masters::kStrDirName, extra_masters::kDirName);
  data.put_string(extra_masters::kStrFileName, extra_masters::kFileName);
  data.put_string(extra_masters::kStrLine, extra_masters::kLine);
  data.put_string(extra_masters::kStrFailed, "sample: extra masters check failed\n");
  // The video step: its callbacks, records and texts.
  ext_data.put_opd(vdec::kOpdVdecCallback, vdec::kFnVdecCallback, kToc);
  ext_data.put_opd(vdec::kOpdSailCallback, vdec::kFnSailCallback, kToc);
  ext_data.put32(vdec::kCallbackRecord, vdec::kOpdVdecCallback);
  ext_data.put32(vdec::kCallbackRecord + 4, vdec::kCallbackArg);
  ext_data.put32(vdec::kAuRecord, vdec::kData + 0xC00);  // not read without a decoder
  ext_data.put32(vdec::kAuRecord + 4, 0x100);
  // The record is two 32-bit words, address and size, followed by two 64-bit fields, which is why
  // these use put64 at offsets 8 and 16.
  ext_data.put64(vdec::kAuRecord + 8, 3003);
  ext_data.put64(vdec::kAuRecord + 16, 0);
  ext_data.put32(vdec::kFormatRecord, 3);
  ext_data.put_string(vdec::kStrFormat, vdec::kFormat);
  ext_data.put_string(vdec::kStrFailed, "sample: video check failed\n");
  // The command-drain step.
  data.put_opd(drain::kOpdFlipHandler, drain::kFnFlipHandler, kToc);
  data.put_string(drain::kStrLine, drain::kLine);
  data.put_string(drain::kStrFailed, "sample: command drain check failed\n");
  ext_data.put_string(live_draw::kStrPath, live_draw::kPath);
  ext_data.put_string(live_draw::kStrLine, live_draw::kLine);
  ext_data.put_string(live_draw::kStrBy, "x");
  ext_data.put_string(live_draw::kStrComma, ", ");
  ext_data.put_string(live_draw::kStrOf, " of ");
  ext_data.put_string(live_draw::kStrPixels, live_draw::kPixels);
  ext_data.put_string(live_draw::kStrFailed, "sample: live-draw check failed\n");
  // The live-draw triangle step.
  {
    using namespace live_draw_draws;
    ext_data.put_string(kStrDumpDir, kDumpDir);
    ext_data.put_string(kStrCacheDir, kCacheDir);
    ext_data.put_string(kStrLine, kLine);
    ext_data.put_string(kStrFailed, "sample: live-draw triangle check failed\n");
    ext_data.put_string(kStrHeader, kHeader);
    for (uint32_t i = 0; i < 3; i++) ext_data.put32(kWeightRec + 4 * i, draw::float_bits(kCentreWeights[i]));
    ext_data.put_bytes(kFragmentRec, kFragmentProgram, sizeof kFragmentProgram);
    // The size in bytes divided by 4 gives the number of floats, so the loop follows the array
    // when vertices are added.
    for (uint32_t i = 0; i < sizeof kVertices / 4; i++) ext_data.put32(kVertexRec + 4 * i, draw::float_bits(kVertices[i]));
    // The command words are worked out here, when the tool runs, so their number is not fixed in
    // the layout. It is stored in front of them for the guest.
    const std::vector<uint32_t> words = commands();
    // Stops the tool before the words can run over what lies behind the record. Nothing in main
    // catches the throw, so the program ends abnormally and the executable is not written.
    if (words.size() > kCommandWordsMax) throw "the triangle step's commands do not fit";
    ext_data.put32(kCommandRec, uint32_t(words.size()));
    // The count takes the first word, so command i is at kCommandRec + 4 + 4 * i: the third one is
    // 12 bytes in.
    for (size_t i = 0; i < words.size(); i++) ext_data.put32(kCommandRec + 4 + 4 * uint32_t(i), words[i]);
  }
  {
    namespace lt = live_textures;
    // One path in each slot of kFramePathBytes, so the path of frame f is found by multiplying.
    // File numbers start at 1: slot 0 holds frame_000001.ppm. The path has 36 characters, so a
    // slot needs at least 37 bytes; snprintf would cut a longer one short.
    for (uint32_t f = 0; f < lt::kFrames; f++) {
      char path[lt::kFramePathBytes];
      std::snprintf(path, sizeof path, "/dev_hdd0/live_draw/frame_%06u.ppm", f + 1);
      ext_data.put_string(lt::kStrFrames + f * lt::kFramePathBytes, path);
    }
    ext_data.put_string(lt::kStrTexPath, lt::kTexPath);
    ext_data.put_string(lt::kStrLine, lt::kLine);
    ext_data.put_string(lt::kStrLineEnd, lt::kLineEnd);
    ext_data.put_string(lt::kStrFailed, "sample: live-draw texture check failed\n");
    // Writes n probes as 12-byte records of x, y and the expected colour; probe 3 starts at offset
    // 36. The array comes in as a pointer, so n must be given by hand and match both the array and
    // the number the guest reads.
    auto probes = [&](uint32_t at, const lt::Probe* p, uint32_t n) {
      for (uint32_t i = 0; i < n; i++) {
        ext_data.put32(at + 12 * i, p[i].x);
        ext_data.put32(at + 12 * i + 4, p[i].y);
        ext_data.put32(at + 12 * i + 8, p[i].rgb);
      }
    };
    probes(lt::kProbeRec, lt::kProbes, 8);
    probes(lt::kRewrittenRec, lt::kRewrittenProbes, 4);
    // The texture's second contents. The file written at the end of main has the same length but
    // comes from kBlocks, so the two differ only in the blocks that dxt_byte reads.
    for (uint32_t i = 0; i < lt::kDxtBytes; i++) ext_data.put8(lt::kRewriteRec + i, lt::dxt_byte(lt::kRewritten, i));
    for (uint32_t i = 0; i < lt::kCommandWords; i++) ext_data.put32(lt::kCommandRec + 4 * i, lt::kCommands[i]);
    for (uint32_t i = 0; i < sizeof lt::kFragmentProgram; i++) ext_data.put8(lt::kFragmentRec + i, lt::kFragmentProgram[i]);
    for (uint32_t i = 0; i < lt::kVertexFloats; i++)
      ext_data.put32(lt::kVertexRec + 4 * i, lt::float_bits(lt::kVertices[i]));
    for (uint32_t i = 0; i < 16; i++) ext_data.put32(lt::kArgbRec + 4 * i, lt::argb_texel(i));
  }
  // The live-draw depth step.
  {
    using namespace live_depth;
    ext_data.put_string(kStrLine, kLine);
    ext_data.put_string(kStrFailed, "sample: live-draw depth check failed\n");
    ext_data.put32(kMovedRec, draw::float_bits(kMovedX));
    // Under, beside, moved: before the move, then after it.
    const uint32_t expect[6] = {kDepthHalf, kDepthFar, kDepthFar, kDepthHalf, kDepthFar, kDepthHalf};
    // Three words for before the move and three for after. The place under the triangle goes from
    // half to far, the one beside it stays far, and the one it moves to goes from far to half, so
    // a picture that did not change fails on words 3 and 5.
    for (uint32_t i = 0; i < 6; i++) ext_data.put32(kExpectRec + 4 * i, expect[i]);
    for (uint32_t i = 0; i < sizeof kVertices / 4; i++) ext_data.put32(kVertexRec + 4 * i, draw::float_bits(kVertices[i]));
    const std::vector<uint32_t> words = commands();
    // The same limit as in the triangle step: the count and the words must fit the room the layout
    // leaves for this record.
    if (words.size() > kCommandWordsMax) throw "the depth step's commands do not fit";
    ext_data.put32(kCommandRec, uint32_t(words.size()));
    for (size_t i = 0; i < words.size(); i++) ext_data.put32(kCommandRec + 4 + 4 * uint32_t(i), words[i]);
  }
  data.put_string(null_write::kStrLine, null_write::kLine);
  data.put_string(null_write::kStrFailed, "sample: null-page check failed\n");
  // The ATRAC step, in the extension area.
  ext_data.put_string(atrac::kStrPath, atrac::kPath);
  ext_data.put_string(atrac::kStrFormat, atrac::kFormat);
  ext_data.put_string(atrac::kStrFailed, "sample: ATRAC check failed\n");

  // The file part runs up to the BSS.
  if (data.bytes.size() < kDataFileSize) data.put8(kData + kDataFileSize - 1, 0);
  // The line above can only make the image longer, up to kDataFileSize. A difference here
  // therefore means that something was put past that limit, into the range the layout keeps for
  // the BSS; the message gives both sizes.
  if (data.bytes.size() != kDataFileSize) {
    std::fprintf(stderr, "make_eboot: data segment is 0x%zX bytes, layout says 0x%X\n", data.bytes.size(),
                 kDataFileSize);
    return 1;
  }

  ppu_image high(kHigh);
  // Only these two words are in the file. The segment is loaded with kHighMemSize as its memory
  // size, and an ELF loader fills what lies beyond the file part with zeros.
  high.put32(kHigh, kHighWord0);
  high.put32(kHigh + 4, kHighWord1);

  // The SPU program, as the game keeps its SPU images in its data.
  ppu_image spu(kSpuImageEa);
  // An image of its own, because it has its own address and is loaded as a read-only segment,
  // apart from the writable data.
  spu.put_bytes(kSpuImageEa, kSpuElf, kSpuElfSize);

  // The task ELF fixture where the title keeps its first SPU task ELF.
  ppu_image task(game_layer::kTaskElf);
  for (uint32_t i = 0; i < game_layer::kTaskElfLength; i++) task.put8(game_layer::kTaskElf + i, game_layer::task_elf_byte(i));

  // The title's player records that its replaced functions use (zero at start).
  ppu_image records(extra_masters::kGameRecords);
  // One zero byte gives the segment a file part; the rest of its kGameRecordsSize bytes comes from
  // the memory size passed to elf.load.
  records.put8(extra_masters::kGameRecords, 0);

  ppu_elf_builder elf;
  // The entry is the descriptor of the entry function, not its code address. The runner reads it
  // the same way: tw_main treats what ppu_load_elf returns as an OPD and passes it to ppu_run.
  elf.entry = kOpdEntry;
  elf.load(text, text.bytes.size(), kPfR | kPfX);
  // The memory size is larger than the file part by the BSS. The returned index is kept because
  // the TLS header has to refer to this segment, which holds the template.
  size_t d = elf.load(data, kDataMemSize, kPfR | kPfW);
  elf.load(spu, spu.bytes.size(), kPfR);
  elf.load(task, task.bytes.size(), kPfR);
  elf.load(records, extra_masters::kGameRecordsSize, kPfR | kPfW);
  // The fill above covered the whole area, so here the memory size is the layout's constant. The
  // flags keep code readable and executable and data readable and writable, as for the main pair.
  elf.load(ext_text, kExtTextSize, kPfR | kPfX);
  elf.load(ext_data, kExtDataSize, kPfR | kPfW);
  // The game's colour rules, its combination table and its attendance record, where
  // the code-switch step lays them out (zero at start).
  for (const auto& [at, size] : {std::pair{code_switches::kComboSeg, code_switches::kComboSegSize},
                                 std::pair{code_switches::kRuleSeg, code_switches::kRuleSegSize},
                                 std::pair{code_switches::kStyleSeg, code_switches::kStyleSegSize},
                                 std::pair{code_switches::kAttendSeg, code_switches::kAttendSegSize}})
    elf.load(at, {0}, size, kPfR | kPfW);
  elf.load(high, kHighMemSize, kPfR | kPfW);
  // Ties the TLS header to the data segment by its index: kTlsFileSize bytes are copied from the
  // template for a thread, and the rest up to kTlsMemSize is zero.
  elf.tls(d, kTlsTemplate, kTlsFileSize, kTlsMemSize);
  // Comes after every load and the TLS header, since the file is made from what the builder has
  // collected so far.
  if (!elf.write(argv[1])) {
    std::fprintf(stderr, "make_eboot: cannot write %s\n", argv[1]);
    return 1;
  }

  // The data file beside the executable, in the letter case the host keeps.
  std::string dir(argv[1]);
  // Cuts the path after its last slash: "out/EBOOT.BIN" becomes "out/". Without a slash
  // find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is erased and the files
  // below go to the current directory.
  dir.erase(dir.find_last_of('/') + 1);
  std::string dat_dir = dir + "Data", dat = dat_dir + "/Sample.DAT";
  std::error_code ec;
  std::filesystem::create_directories(dat_dir, ec);
  // Here the error code is read, which gives a message about the folder itself. A folder that
  // already exists is not an error, so the tool can run again over its earlier output.
  if (ec) {
    std::fprintf(stderr, "make_eboot: cannot make %s\n", dat_dir.c_str());
    return 1;
  }
  FILE* f = std::fopen(dat.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "make_eboot: cannot write %s\n", dat.c_str());
    return 1;
  }
  for (uint32_t i = 0; i < kSampleDatSize; i++) std::fputc(sample_dat_byte(i), f);
  if (std::fclose(f) != 0) return 1;
  // The live-draw texture step's DXT1 texture beside the executable.
  FILE* dxt = std::fopen((dir + live_textures::kTexFile).c_str(), "wb");
  if (!dxt) {
    std::fprintf(stderr, "make_eboot: cannot write %s%s\n", dir.c_str(), live_textures::kTexFile);
    return 1;
  }
  // The contents the texture has when the step starts, made from kBlocks. The replacement for them
  // is already in the extension data, at kRewriteRec.
  for (uint32_t i = 0; i < live_textures::kDxtBytes; i++)
    std::fputc(live_textures::dxt_byte(live_textures::kBlocks, i), dxt);
  if (std::fclose(dxt) != 0) return 1;

  // The picture step's PNG beside the executable.
  std::vector<uint8_t> px(picture::kWidth * picture::kHeight * 4);
  // Four bytes a pixel, row after row with no gap: pixel (3, 0) starts at byte 12. The buffer was
  // sized for exactly width * height of them.
  for (uint32_t y = 0; y < picture::kHeight; y++)
    for (uint32_t x = 0; x < picture::kWidth; x++) picture::pixel(x, y, &px[(y * picture::kWidth + x) * 4]);
  std::string png = dir + "SAMPLE.PNG";
  // The last argument is the distance between rows in bytes, and must match the packing used
  // above. The function returns 0 on failure.
  if (!stbi_write_png(png.c_str(), int(picture::kWidth), int(picture::kHeight), 4, px.data(),
                      int(picture::kWidth * 4))) {
    std::fprintf(stderr, "make_eboot: cannot write %s\n", png.c_str());
    return 1;
  }
  return 0;
}
