// The rows of the graphics library, sys_rsx and the display libraries: each
// firmware function and named runtime hook stands in the generated list as a
// main-table row under the NID its library's table gives.
#include <gtest/gtest.h>

#include <cstring>

#include "core/hle.h"
#include "core/nid.h"

namespace {

// Checks the generated row list against NIDs written out in two tables. The lookup finds a row by
// its exact name, walking the list up to the entry with a null name; the two table tests then
// compare that row's NID with the listed one and require raw to be 0, the mark of a main-table
// row. They need neither guest memory nor an initialised library, since the list is read directly
// and no row is called. The last test leaves the list aside and checks the NIDs that nid_from_name
// computes from a name.
const hle_generated_row* row_named(const char* name) {
  // A null name ends the list, so no count has to be kept beside it. If a name occurred twice, the
  // first row would be the one returned.
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++)
    if (std::strcmp(r->name, name) == 0) return r;
  // Callers must test for null before they read a row.
  return nullptr;
}

// A game imports a firmware function by its NID, not by its name, so a row with the right name
// under a wrong NID would not serve the import.
TEST(GcmRows, every_function_and_hook_has_its_row_under_the_listed_nid) {
  struct {
    // The full name as it stands in the list; strcmp tells case and a leading underscore apart.
    const char* name;
    // A literal, not a result of nid_from_name, so an error in that function cannot hide the same
    // error in the list.
    uint32_t nid;
  } listed[] = {
      {"cellGcm_iomap_generation", 0x06e9e5f7u},
      {"cellGcm_display_buffer_count", 0xb4198636u},
      {"cellGcm_replay_display_buffers_to_engine", 0xd90d9497u},
      {"cellGcmOffsetIsDisplay", 0x00e536bfu},
      {"cellGcmResolveOffset", 0xade97e01u},
      {"cellGcmResolveIO", 0x0ede3658u},
      {"cellGcmResolveLocated", 0xae830cc7u},
      {"cellGcm_syscall_bringup", 0x2d99a80eu},
      {"cellGcm_control_guest_addr", 0x43e9f6e1u},
      {"cellGcm_syscall_iomap", 0xb362f22fu},
      {"cellGcm_syscall_iounmap", 0xcff1548eu},
      {"cellGcm_syscall_set_fifo", 0xad27624cu},
      {"cellGcmInit", 0xb477f06au},
      {"cellGcmSetupContext", 0xb16e457du},
      {"cellGcmGetConfiguration", 0xe315a0b2u},
      {"cellGcmGetControlRegister", 0xa547addeu},
      {"cellGcmGetCurrentField", 0xc8f3bd09u},
      {"cellGcmSetDisplayBuffer", 0xa53d12aeu},
      {"cellGcmGetOffsetTable", 0x2922aed0u},
      {"cellGcmAddressToOffset", 0x21ac3697u},
      {"cellGcmMapMainMemory", 0xa114ec67u},
      {"cellGcmMapEaIoAddress", 0x63441cb4u},
      {"cellGcmMapEaIoAddressWithFlags", 0x626e8518u},
      {"cellGcmUnmapEaIoAddress", 0xefd00f54u},
      {"cellGcmUnmapIoAddress", 0xdb23e867u},
      {"cellGcmIoOffsetToAddress", 0x2a6fba9cu},
      {"cellGcmMapLocalMemory", 0xdb769b32u},
      {"cellGcmGetMaxIoMapSize", 0xfb81c03eu},
      {"cellGcmReserveIoMapSize", 0xa7ede268u},
      {"cellGcmUnreserveIoMapSize", 0x3b9bd5bdu},
      {"cellGcmGetLabelAddress", 0xf80196c1u},
      {"cellGcmGetNotifyDataAddress", 0x21cee035u},
      {"cellGcmGetReport", 0x99d397acu},
      {"cellGcmGetReportDataLocation", 0xa6b180acu},
      {"cellGcmGetTimeStamp", 0x5a41c10fu},
      {"cellGcmGetTimeStampLocation", 0x2ad4951bu},
      {"cellGcmGetReportDataAddress", 0x9a0159afu},
      {"cellGcmGetReportDataAddressLocation", 0x8572bce2u},
      {"cellGcmSetTile", 0xd0b1d189u},
      {"cellGcmSetTileInfo", 0xbd100dbcu},
      {"cellGcmBindTile", 0x4524cccdu},
      {"cellGcmUnbindTile", 0xd9b7653eu},
      {"cellGcmSetInvalidateTile", 0xbd6d60d9u},
      {"cellGcmGetTileInfo", 0x657571f7u},
      {"cellGcmSetZcull", 0xd34a420du},
      {"cellGcmBindZcull", 0x9dc04436u},
      {"cellGcmUnbindZcull", 0xa75640e8u},
      {"cellGcmGetZcullInfo", 0xd9a0a879u},
      {"cellGcmGetDisplayInfo", 0x0e6b0daeu},
      {"cellGcmGetTiledPitchSize", 0x055bd74du},
      {"cellGcmSetDefaultCommandBuffer", 0xbc982946u},
      {"cellGcmInitDefaultFifoMode", 0xcaabd992u},
      {"cellGcmSetDefaultFifoSize", 0x9ba451e4u},
      {"cellGcmGetDefaultCommandWordSize", 0x5e2ee0f0u},
      {"cellGcmGetDefaultSegmentWordSize", 0x8cdf8c70u},
      {"cellGcmSetDebugOutputLevel", 0x51c9d62bu},
      {"cellGcmDumpGraphicsError", 0x1f61b3ffu},
      {"cellGcmCallback", 0x8dd39c9cu},
      {"cellGcmSortRemapEaIoAddress", 0x25b40ab4u},
      {"cellGcmTerminate", 0x527c6439u},
      {"cellAudioOutGetSoundAvailability", 0xc01b4e7cu},
      {"cellAudioOutGetSoundAvailability2", 0x2beac488u},
      {"cellAudioOutGetDeviceInfo", 0x7663e368u},
      {"cellAudioOutGetConfiguration", 0xed5d96afu},
      {"cellAudioOutGetState", 0xf4e3caa0u},
      {"cellAudioOutSetCopyControl", 0xc96e89e9u},
      {"cellAudioOutGetNumberOfDevice", 0xe5e2b09du},
      {"cellAudioOutConfigure", 0x4692ab35u},
      {"cellVideoOutGetGamma", 0x655a0364u},
      {"cellVideoOutSetGamma", 0xc7020f62u},
      {"cellAvconfExt_display_gamma", 0x9b534dbau},
      {"cellRescInit", 0x516ee89eu},
      {"cellRescExit", 0x2ea3061eu},
      {"cellRescSetDisplayMode", 0x23134710u},
      {"cellRescGetDisplayMode", 0xb520255bu},
      {"cellRescGetNumColorBuffers", 0x0a2069c7u},
      {"cellRescGetBufferSize", 0x5a338cdbu},
      {"cellRescSetBufferAddress", 0x8107277cu},
      {"cellRescSetSrc", 0x6cd0f95fu},
      {"cellRescSetDsts", 0x10db5b1au},
      {"cellRescSetConvertAndFlip", 0x25c107e6u},
      {"cellRescSetFlipHandler", 0x2ea94661u},
      {"cellRescSetVBlankHandler", 0xd3758645u},
      {"cellRescGetLastFlipTime", 0x66f5e388u},
      {"cellRescResetFlipStatus", 0x129922a0u},
      {"cellRescGetFlipStatus", 0xc47c5c22u},
      {"cellRescSetPalInterpolateDropFlexRatio", 0x19a2a967u},
      {"cellRescCreateInterlaceTable", 0xe0cef79eu},
      {"cellRescAdjustAspectRatio", 0x22ae06d8u},
      {"cellVideoOutGetState", 0x887572d5u},
      {"cellVideoOutGetResolution", 0xe558748du},
      {"cellVideoOutConfigure", 0x0bae8772u},
      {"cellVideoOutGetConfiguration", 0x15b0b0cdu},
      {"cellVideoOutGetDeviceInfo", 0x1e930eefu},
      {"cellVideoOutGetNumberOfDevice", 0x75bbb672u},
      {"cellVideoOutGetResolutionAvailability", 0xa322db75u},
      {"cellVideoOut_set_resolution", 0x46aefcf1u},
      {"sys_rsx_init", 0x101682a1u},
  };
  for (const auto& l : listed) {
    const hle_generated_row* r = row_named(l.name);
    // An ASSERT, because the lines below read through r. A missing name ends the test here and
    // leaves later entries unchecked, while a wrong NID or raw value lets the loop go on and
    // report further ones.
    ASSERT_NE(r, nullptr) << l.name << " has no row";
    EXPECT_EQ(r->nid, l.nid) << l.name;
    EXPECT_EQ(r->raw, 0) << l.name;
  }
  // Ties the table to its size, so an entry dropped or added by accident fails here. Change the
  // number together with the table.
  EXPECT_EQ(sizeof listed / sizeof listed[0], 98u);
}

// Makes the same checks for a second group of names. Some differ by a prefix or suffix alone and
// still have NIDs of their own: cellGcmSetFlipCommand is 0x5c770579 and _cellGcmSetFlipCommand is
// 0x21397818, so names must be copied exactly.
TEST(GcmRows, the_flip_vblank_and_pump_rows_stand_under_their_listed_nids) {
  struct {
    const char* name;
    uint32_t nid;
  } listed[] = {
      {"cellGcm_flip_request_count", 0x0f2a6298u},
      {"cellGcm_take_flip_pending", 0x3b39a7afu},
      {"cellGcm_take_flip_pending_synced", 0xe0252286u},
      {"cellGcm_request_tick", 0x37c6880du},
      {"cellGcmTickVBlank", 0x519386b9u},
      {"cellGcmTickFlip", 0x23bb5407u},
      {"cellGcm_fifo_kick_event", 0xad1f71fcu},
      {"cellGcm_fifo_kick_wait", 0x9d310e99u},
      {"cellGcmGetCurrentDisplayBufferId", 0x93806525u},
      {"cellGcmSetFlipMode", 0x4ae8d215u},
      {"cellGcmSetWaitFlip", 0x983fb9aau},
      {"cellGcmSetWaitFlipUnsafe", 0xdf6476bdu},
      {"cellGcmResetFlipStatus", 0xb2e761d4u},
      {"cellGcmGetFlipStatus", 0x72a577ceu},
      {"cellGcmSetFlipStatus", 0xa47c09ffu},
      {"cellGcmSetFlipCommand", 0x5c770579u},
      {"cellGcmSetFlip", 0xdc09357eu},
      {"cellGcmSetFlipImmediate", 0xacee8542u},
      {"_cellGcmSetFlipCommand", 0x21397818u},
      {"_cellGcmSetFlipCommandWithWaitLabel", 0xd8f88e1au},
      {"cellGcmSetFlipCommandWithWaitLabel", 0x2b827690u},
      {"cellGcmSetPrepareFlip", 0x0b4b62d5u},
      {"cellGcmGetDisplayBufferByFlipIndex", 0x371674cfu},
      {"cellGcmGetLastFlipTime", 0x63387071u},
      {"cellGcmGetVBlankCount", 0x723bbc7eu},
      {"cellGcmSetFlipHandler", 0xa41ef7e8u},
      {"cellGcmSetVBlankHandler", 0xa91b0402u},
      {"cellGcmSetUserHandler", 0x06edea9eu},
      {"cellGcmSetSecondVHandler", 0xdc494430u},
      {"cellGcmSetGraphicsHandler", 0xd01b570du},
      {"cellGcmSetQueueHandler", 0x0a862772u},
      {"cellGcmSetVBlankFrequency", 0xffe0160eu},
      {"cellGcmSetSecondVFrequency", 0x4d7ce993u},
      {"cellGcmSetUserCommand", 0x8bde5ebfu},
      {"cellGcmQueueUserCommand", 0xabd838a5u},
  };
  // Each lookup starts at the head of the list again, so the order of this table need not follow
  // the order of the list.
  for (const auto& l : listed) {
    const hle_generated_row* r = row_named(l.name);
    ASSERT_NE(r, nullptr) << l.name << " has no row";
    EXPECT_EQ(r->nid, l.nid) << l.name;
    EXPECT_EQ(r->raw, 0) << l.name;
  }
}

// These NIDs are computed from the name at run time, in the way call() of the graphics tests gets
// the key it hands to hle_call. A change in nid_from_name would move the rows registered by name,
// so two known results are pinned.
TEST(GcmRows, the_raw_rows_registered_by_name_carry_their_listed_nids) {
  // The leading underscore belongs to the name and goes into the computation; leaving it out would
  // ask for a different function.
  EXPECT_EQ(nid_from_name("_cellGcmInitBody"), 0x15bae46bu);
  // The first test expects this same NID in the generated row, so for this name the computed and
  // the generated value are shown to agree.
  EXPECT_EQ(nid_from_name("cellVideoOutSetGamma"), 0xc7020f62u);
}

}  // namespace
