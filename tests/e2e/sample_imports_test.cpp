// The sample title's import stubs carry NIDs as constants, as generated stubs do;
// each must be the NID of its firmware name.
#include <gtest/gtest.h>

#include "core/hle.h"
#include "core/nid.h"
#include "sample/sample_layout.h"
#include "sample/step_atrac.h"
#include "sample/step_blit.h"
#include "sample/step_draw.h"
#include "sample/step_audio.h"
#include "sample/step_frame_clock.h"
#include "sample/step_http.h"
#include "sample/step_net.h"
#include "sample/step_keyboard.h"
#include "sample/step_np.h"
#include "sample/step_pad.h"
#include "sample/step_raw_spu.h"
#include "sample/step_save_data.h"
#include "sample/step_utility.h"
#include "sample/step_spurs.h"
#include "sample/step_spurs_task.h"

namespace {

// Scans hle_generated_rows from the start until an entry with a null name, which marks the end of
// the table; no count is kept. The first row with the NID wins, so the callers compare its name as
// well. The answer points into the table itself, and is null when no row has the NID, which the
// callers rule out before they read a field.
const hle_generated_row* generated_row(uint32_t nid) {
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++)
    if (r->nid == nid) return r;
  return nullptr;
}

// Works out each NID again from its firmware name and compares it with the constant that a sample
// step uses. The imports in rows and the HTTP ones may also be looked up in the generated list;
// the audio ones are checked by NID alone. Each step has its own constants, so one name can stand
// in several rows: cellGcmAddressToOffset has three and cellSysutilCheckCallback four, and each
// copy is checked separately.
TEST(SampleImports, StubNidsAreTheNidsOfTheirNames) {
  // Nothing ties this table's length to the step headers, so a constant added to a step is checked
  // only once a row is written for it here. The audio and HTTP tables further down take their
  // length from the step's own kStubCount instead.
  struct row {
    const char* name;
    uint32_t nid;
    bool main_row;  // answered by a row of the generated list (the others by raw rows registered at start-up)
  } rows[] = {
      {"sys_process_getpid", sample::kNidSysProcessGetpid, true},
      {"sys_ppu_thread_once", sample::kNidSysPpuThreadOnce, true},
      {"_sys_snprintf", sample::kNidSysSnprintf, true},
      {"sys_process_exit", sample::kNidSysProcessExit, true},
      {"sys_lwmutex_create", sample::kNidSysLwmutexCreate, false},
      {"sys_lwmutex_lock", sample::kNidSysLwmutexLock, false},
      {"sys_lwmutex_unlock", sample::kNidSysLwmutexUnlock, false},
      {"sys_lwmutex_destroy", sample::kNidSysLwmutexDestroy, false},
      {"sys_lwcond_create", sample::kNidSysLwcondCreate, false},
      {"sys_lwcond_wait", sample::kNidSysLwcondWait, false},
      {"sys_lwcond_signal_all", sample::kNidSysLwcondSignalAll, false},
      {"sys_lwcond_destroy", sample::kNidSysLwcondDestroy, false},
      {"_cellGcmInitBody", sample::kNidGcmInitBody, false},
      {"cellGcmGetConfiguration", sample::kNidGcmGetConfiguration, true},
      {"cellGcmAddressToOffset", sample::kNidGcmAddressToOffset, true},
      {"cellGcmSetDisplayBuffer", sample::kNidGcmSetDisplayBuffer, true},
      {"cellVideoOutGetResolution", sample::kNidVideoOutGetResolution, true},
      {"cellFsOpen", sample::kNidFsOpen, false},
      {"cellFsFstat", sample::kNidFsFstat, false},
      {"cellFsRead", sample::kNidFsRead, false},
      {"cellFsLseek", sample::kNidFsLseek, false},
      {"cellFsClose", sample::kNidFsClose, false},
      {"cellFsOpendir", sample::kNidFsOpendir, false},
      {"cellFsReaddir", sample::kNidFsReaddir, false},
      {"cellFsClosedir", sample::kNidFsClosedir, false},
      {"cellGameBootCheck", sample::kNidGameBootCheck, true},
      {"cellGameGetParamString", sample::kNidGameGetParamString, true},
      {"cellSysutilRegisterCallback", sample::kNidSysutilRegisterCallback, true},
      {"cellSysutilCheckCallback", sample::kNidSysutilCheckCallback, true},
      {"cellGcmSetVBlankHandler", sample::frame_clock::kNidSetVBlankHandler, true},
      {"cellGcmSetFlipHandler", sample::frame_clock::kNidSetFlipHandler, true},
      {"cellGcmSetFlipImmediate", sample::frame_clock::kNidSetFlipImmediate, true},
      {"cellGcmGetFlipStatus", sample::frame_clock::kNidGetFlipStatus, true},
      {"cellGcmGetVBlankCount", sample::frame_clock::kNidGetVBlankCount, true},
      {"cellSaveDataAutoSave2", sample::save_data::kNidAutoSave2, true},
      {"cellSaveDataAutoLoad2", sample::save_data::kNidAutoLoad2, true},
      {"cellGcmAddressToOffset", sample::draw::kNidAddressToOffset, true},
      {"cellGcmGetControlRegister", sample::draw::kNidGetControlRegister, true},
      {"cellMsgDialogOpen2", sample::utility::kNidMsgDialogOpen2, true},
      {"cellSysutilCheckCallback", sample::utility::kNidCheckCallback, true},
      {"cellSysmoduleLoadModule", sample::utility::kNidSysmoduleLoadModule, true},
      {"cellSysmoduleIsLoaded", sample::utility::kNidSysmoduleIsLoaded, true},
      {"cellSysmoduleUnloadModule", sample::utility::kNidSysmoduleUnloadModule, true},
      {"cellRtcGetCurrentTick", sample::utility::kNidRtcGetCurrentTick, true},
      {"cellRtcFormatRfc3339", sample::utility::kNidRtcFormatRfc3339, true},
      {"cellSysutilRegisterCallback", sample::keyboard::kNidRegisterCallback, true},
      {"cellSysutilCheckCallback", sample::keyboard::kNidCheckCallback, true},
      {"cellOskDialogLoadAsync", sample::keyboard::kNidOskLoadAsync, true},
      {"cellOskDialogUnloadAsync", sample::keyboard::kNidOskUnloadAsync, true},
      {"cellSysutilUnregisterCallback", sample::keyboard::kNidUnregisterCallback, true},
      {"cellPadInit", sample::pad::kNidPadInit, true},
      {"cellPadGetInfo2", sample::pad::kNidPadGetInfo2, true},
      {"cellPadGetData", sample::pad::kNidPadGetData, true},
      {"cellPadEnd", sample::pad::kNidPadEnd, true},
      {"cellKbInit", sample::pad::kNidKbInit, true},
      {"cellKbGetInfo", sample::pad::kNidKbGetInfo, true},
      {"cellKbGetData", sample::pad::kNidKbGetData, true},
      {"cellKbEnd", sample::pad::kNidKbEnd, true},
      {"cellSpursInitialize", sample::spurs::kNidInitialize, true},
      {"cellSpursAddWorkload", sample::spurs::kNidAddWorkload, true},
      {"cellSpursReadyCountStore", sample::spurs::kNidReadyCountStore, true},
      {"cellSpursRemoveWorkload", sample::spurs::kNidRemoveWorkload, true},
      {"cellSpursFinalize", sample::spurs::kNidFinalize, true},
      {"cellSpursAttachLv2EventQueue", sample::spurs::kNidAttachQueue, true},
      {"cellSpursCreateJobChain", sample::spurs::kNidCreateJobChain, true},
      {"cellSpursRunJobChain", sample::spurs::kNidRunJobChain, true},
      {"cellSpursJoinJobChain", sample::spurs::kNidJoinJobChain, true},
      {"cellSpursCreateTaskset", sample::spurs_task::kNidCreateTaskset, true},
      {"cellSpursCreateTask", sample::spurs_task::kNidCreateTask, true},
      {"_cellSpursEventFlagInitialize", sample::spurs_task::kNidEventFlagInitialize, true},
      {"cellSpursEventFlagWait", sample::spurs_task::kNidEventFlagWait, true},
      {"_cellSpursSendSignal", sample::spurs_task::kNidSendSignal, true},
      {"cellGcmAddressToOffset", sample::blit::kNidAddressToOffset, true},
      {"cellGcmGetControlRegister", sample::blit::kNidGetControlRegister, true},
      {"cellGcmGetLabelAddress", sample::blit::kNidGetLabelAddress, true},
      {"sys_spu_image_import", sample::raw_spu::kNidSpuImageImport, false},
      {"sys_raw_spu_image_load", sample::raw_spu::kNidRawSpuImageLoad, false},
      {"_sys_net_errno_loc", sample::net::kNidErrnoLoc, false},
      {"sys_net_initialize_network_ex", sample::net::kNidInitialize, false},
      {"socket", sample::net::kNidSocket, false},
      {"bind", sample::net::kNidBind, false},
      {"getsockname", sample::net::kNidGetsockname, false},
      {"sendto", sample::net::kNidSendto, false},
      {"recvfrom", sample::net::kNidRecvfrom, false},
      {"listen", sample::net::kNidListen, false},
      {"connect", sample::net::kNidConnect, false},
      {"accept", sample::net::kNidAccept, false},
      {"send", sample::net::kNidSend, false},
      {"recv", sample::net::kNidRecv, false},
      {"socketclose", sample::net::kNidSocketclose, false},
      {"sys_net_finalize_network", sample::net::kNidFinalize, false},
      {"sceNpInit", sample::np::kNidNpInit, true},
      {"sceNpManagerGetOnlineId", sample::np::kNidManagerGetOnlineId, true},
      {"cellNetCtlInit", sample::np::kNidNetCtlInit, true},
      {"cellNetCtlGetState", sample::np::kNidNetCtlGetState, true},
      {"sceNpEulaCheckEulaStatus", sample::np::kNidEulaCheck, true},
      {"cellSysutilCheckCallback", sample::np::kNidCheckCallback, true},
      {"sceNpTrophyInit", sample::np::kNidTrophyInit, true},
      {"sceNpTrophyCreateContext", sample::np::kNidTrophyCreateContext, true},
      {"sceNpTrophyCreateHandle", sample::np::kNidTrophyCreateHandle, true},
      {"sceNpTrophyRegisterContext", sample::np::kNidTrophyRegisterContext, true},
      {"sceNpTrophyUnlockTrophy", sample::np::kNidTrophyUnlock, true},
      {"sceNpTrophyDestroyContext", sample::np::kNidTrophyDestroyContext, true},
      {"sceNpTrophyGetTrophyUnlockState", sample::np::kNidTrophyUnlockState, true},
      {"sceNpTrophyTerm", sample::np::kNidTrophyTerm, true},
      {"cellNetCtlTerm", sample::np::kNidNetCtlTerm, true},
      {"sceNpTerm", sample::np::kNidNpTerm, true},
      {"cellAtracSetDataAndGetMemSize", sample::atrac::kNidSetData, true},
      {"cellAtracCreateDecoder", sample::atrac::kNidCreateDecoder, true},
      {"cellAtracDecode", sample::atrac::kNidDecode, true},
      {"cellAtracDeleteDecoder", sample::atrac::kNidDeleteDecoder, true},
  };
  // The names must stand in the order of kStubNids, because the loop pairs the two by index:
  // cellAudioInit is compared with kStubNids[0], cellAudioQuit with kStubNids[1]. Sizing the array
  // by kStubCount makes a surplus name a compile error, but a count raised without a new name
  // leaves a null pointer at the end, which would go to nid_from_name.
  const char* const audio_names[sample::audio::kStubCount] = {
      "cellAudioInit",       "cellAudioQuit", "cellAudioPortOpen",      "cellAudioPortClose",
      "cellAudioPortStart",  "cellAudioPortStop", "cellAudioGetPortConfig", "cellAudioCreateNotifyEventQueue",
      "cellAudioRemoveNotifyEventQueue"};
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong audio constant,
  // each by its name.
  for (uint32_t i = 0; i < sample::audio::kStubCount; ++i)
    EXPECT_EQ(nid_from_name(audio_names[i]), sample::audio::kStubNids[i]) << audio_names[i];
  namespace h = sample::http;
  // Paired with kStubNids by index like the audio names, so a stub added or moved in the step
  // needs the same change here. Two swapped names would fail at both of their places.
  const char* const http_names[h::kStubCount] = {
      "cellHttpInit", "cellHttpEnd", "cellHttpCreateClient", "cellHttpCreateTransaction", "cellHttpSendRequest",
      "cellHttpRecvResponse", "cellHttpResponseGetStatusCode", "cellHttpResponseGetContentLength",
      "cellHttpDestroyTransaction", "cellHttpDestroyClient", "cellHttpUtilBase64Encode", "cellHttpUtilBase64Decode",
      "cellHttpUtilEscapeUri", "cellHttpUtilUnescapeUri"};
  // Unlike the audio stubs, each of these must also have a row of its own in the generated list.
  for (uint32_t i = 0; i < h::kStubCount; ++i) {
    EXPECT_EQ(nid_from_name(http_names[i]), h::kStubNids[i]) << http_names[i];
    // The lookup uses the stub's constant, not the NID worked out from the name, so it follows
    // what the sample really imports. A constant that belongs to some other listed function still
    // finds a row, and the name comparison then fails and shows which function it was.
    const hle_generated_row* g = generated_row(h::kStubNids[i]);
    // g is dereferenced next, so a missing row has to stop here. ASSERT leaves the whole test,
    // which means the checks of rows below do not run in that case.
    ASSERT_NE(g, nullptr) << http_names[i];
    // Compares the characters, since equal names held by the table and by this test need not share
    // an address.
    EXPECT_STREQ(g->name, http_names[i]);
  }
  // Takes two steps for each row: the constant against its name, then, for main rows, the constant
  // against the generated list.
  for (const row& r : rows) {
    // Runs for both kinds of row and does not stop the loop, so a wrong constant in a row that is
    // skipped next is still reported.
    EXPECT_EQ(nid_from_name(r.name), r.nid) << r.name;
    // For the other rows the generated list is not consulted at all: the test neither requires nor
    // forbids an entry there. Moving a function between the two kinds therefore means changing its
    // flag in the table above.
    if (!r.main_row) continue;
    const hle_generated_row* g = generated_row(r.nid);
    // A main row without an entry ends the test here, before g is read; the rows after it stay
    // unchecked until it is mended.
    ASSERT_NE(g, nullptr) << r.name << " has no row in the generated list";
    EXPECT_STREQ(g->name, r.name);
    // Finding the name is not enough for a main row: its entry must also have raw at zero. The
    // HTTP loop makes no such demand.
    EXPECT_EQ(g->raw, 0) << r.name;
  }
}

}  // namespace
