// System-call numbers, named after the calls. The one list below gives both the
// constants (lv2sc::sys_mutex_lock, ...) that the family rows and the tests use and
// the names that the traces print; a name listed twice does not compile.
// Calls without a known platform name are named by what they do; stubs whose
// call is unknown keep their number in the name.
#pragma once
#include <cstdint>

// Holds the single list from which system-call numbers and their names are generated, as an
// X-macro: a user passes a macro X taking a number and a name, and each entry expands through it.
// Here the list becomes the lv2sc constants, which the rows of the family tables use through
// TW_LV2_ROW. An entry only names a number; a call gets its handler from a family's row. Numbers
// must stay below kSyscallSlots, 1024, to have a slot in the table; the highest here is 988. Notes
// inside the list must be block comments, since a line comment would swallow the continued lines
// after it.
#define TW_LV2_SYSCALL_LIST(X)                                        \
  /* process, terminal, identity */                                   \
  X(1, sys_process_getpid)                                            \
  X(3, sys_process_exit)                                              \
  X(14, sys_process_is_spu_lock_line_reservation_address)             \
  X(22, _sys_process_exit)                                            \
  X(25, sys_process_get_sdk_version)                                  \
  X(402, sys_tty_read)                                                \
  X(403, sys_tty_write)                                               \
  X(988, sys_console_write)                                           \
  X(540, lv2_clear_outs_and_pause)                                    \
  X(872, sys_ss_get_open_psid)                                        \
  /* PPU threads */                                                   \
  X(41, sys_ppu_thread_create)                                        \
  X(42, sys_ppu_thread_exit)                                          \
  X(43, sys_ppu_thread_yield)                                         \
  X(44, sys_ppu_thread_join)                                          \
  X(45, sys_ppu_thread_detach)                                        \
  X(46, sys_ppu_thread_get_join_state)                                \
  X(47, sys_ppu_thread_set_priority)                                  \
  X(48, sys_ppu_thread_get_priority)                                  \
  X(49, sys_ppu_thread_get_stack_information)                         \
  X(56, sys_ppu_thread_rename)                                        \
  /* timers */                                                        \
  X(70, sys_timer_create)                                             \
  X(71, sys_timer_destroy)                                            \
  X(73, sys_timer_start)                                              \
  X(74, sys_timer_stop)                                               \
  X(75, sys_timer_connect_event_queue)                                \
  X(76, sys_timer_disconnect_event_queue)                             \
  /* sleeps and time */                                               \
  X(141, sys_timer_usleep)                                            \
  X(142, sys_timer_sleep)                                             \
  X(144, sys_time_get_timezone)                                       \
  X(145, sys_time_get_current_time)                                   \
  X(147, sys_time_get_timebase_frequency)                             \
  /* event flags, queues and ports */                                 \
  X(82, sys_event_flag_create)                                        \
  X(83, sys_event_flag_destroy)                                       \
  X(85, sys_event_flag_wait)                                          \
  X(86, sys_event_flag_trywait)                                       \
  X(87, sys_event_flag_set)                                           \
  X(118, sys_event_flag_clear)                                        \
  X(139, sys_event_flag_get)                                          \
  X(128, sys_event_queue_create)                                      \
  X(129, sys_event_queue_destroy)                                     \
  X(130, sys_event_queue_receive)                                     \
  X(131, sys_event_queue_tryreceive)                                  \
  X(133, sys_event_queue_drain)                                       \
  X(134, sys_event_port_create)                                       \
  X(135, sys_event_port_destroy)                                      \
  X(136, sys_event_port_connect_local)                                \
  X(137, sys_event_port_disconnect)                                   \
  X(138, sys_event_port_send)                                         \
  /* semaphores, mutexes, condition variables, reader-writer locks */ \
  X(90, sys_semaphore_create)                                         \
  X(91, sys_semaphore_destroy)                                        \
  X(92, sys_semaphore_wait)                                           \
  X(93, sys_semaphore_trywait)                                        \
  X(94, sys_semaphore_post)                                           \
  X(114, sys_semaphore_get_value)                                     \
  X(100, sys_mutex_create)                                            \
  X(101, sys_mutex_destroy)                                           \
  X(102, sys_mutex_lock)                                              \
  X(103, sys_mutex_trylock)                                           \
  X(104, sys_mutex_unlock)                                            \
  X(105, sys_cond_create)                                             \
  X(106, sys_cond_destroy)                                            \
  X(107, sys_cond_wait)                                               \
  X(108, sys_cond_signal)                                             \
  X(109, sys_cond_signal_all)                                         \
  X(110, sys_cond_signal_to)                                          \
  X(120, sys_rwlock_create)                                           \
  X(121, sys_rwlock_destroy)                                          \
  X(122, sys_rwlock_rlock)                                            \
  X(123, sys_rwlock_tryrlock)                                         \
  X(124, sys_rwlock_runlock)                                          \
  X(125, sys_rwlock_wlock)                                            \
  X(127, sys_rwlock_wunlock)                                          \
  X(148, sys_rwlock_trywlock)                                         \
  /* raw SPUs and interrupts */                                       \
  X(84, sys_interrupt_thread_establish)                               \
  X(88, sys_interrupt_thread_eoi)                                     \
  X(89, sys_interrupt_thread_disestablish)                            \
  X(150, sys_raw_spu_create_interrupt_tag)                            \
  X(151, sys_raw_spu_set_int_mask)                                    \
  X(152, sys_raw_spu_get_int_mask)                                    \
  X(153, sys_raw_spu_set_int_stat)                                    \
  X(154, sys_raw_spu_get_int_stat)                                    \
  X(160, sys_raw_spu_create)                                          \
  X(161, sys_raw_spu_destroy)                                         \
  X(163, sys_raw_spu_read_puint_mb)                                   \
  /* SPU images, thread groups and threads */                         \
  X(156, sys_spu_image_open)                                          \
  X(157, sys_spu_image_import)                                        \
  X(165, sys_spu_thread_get_exit_status)                              \
  X(166, sys_spu_thread_set_argument)                                 \
  X(169, sys_spu_initialize)                                          \
  X(170, sys_spu_thread_group_create)                                 \
  X(171, sys_spu_thread_group_destroy)                                \
  X(172, sys_spu_thread_initialize)                                   \
  X(173, sys_spu_thread_group_start)                                  \
  X(177, sys_spu_thread_group_terminate)                              \
  X(178, sys_spu_thread_group_join)                                   \
  /* SPU thread events, mailboxes and local-store access */           \
  X(181, sys_spu_thread_write_ls)                                     \
  X(182, sys_spu_thread_read_ls)                                      \
  X(184, sys_spu_thread_write_snr)                                    \
  X(185, sys_spu_thread_group_connect_event)                          \
  X(186, sys_spu_thread_group_disconnect_event)                       \
  X(187, sys_spu_thread_set_spu_cfg)                                  \
  X(188, sys_spu_thread_get_spu_cfg)                                  \
  X(190, sys_spu_thread_write_spu_mb)                                 \
  X(191, sys_spu_thread_connect_event)                                \
  X(251, sys_spu_thread_group_connect_event_all_threads)              \
  /* SPU stubs that answer 0 */                                       \
  X(158, lv2_spu_stub_158)                                            \
  X(174, lv2_spu_stub_174)                                            \
  X(175, lv2_spu_stub_175)                                            \
  X(176, lv2_spu_stub_176)                                            \
  X(192, lv2_spu_stub_192)                                            \
  X(193, lv2_spu_stub_193)                                            \
  X(194, lv2_spu_stub_194)                                            \
  /* virtual memory */                                                \
  X(300, sys_vm_memory_map)                                           \
  X(301, sys_vm_unmap)                                                \
  X(302, sys_vm_append_memory)                                        \
  X(303, sys_vm_return_memory)                                        \
  X(304, sys_vm_lock)                                                 \
  X(305, sys_vm_unlock)                                               \
  X(306, sys_vm_touch)                                                \
  X(307, sys_vm_flush)                                                \
  X(308, sys_vm_invalidate)                                           \
  X(309, sys_vm_store)                                                \
  X(310, sys_vm_sync)                                                 \
  X(313, sys_vm_memory_map_different)                                 \
  /* memory, containers and the memory mapper */                      \
  X(324, sys_memory_container_create)                                 \
  X(325, sys_memory_container_destroy)                                \
  X(330, sys_mmapper_allocate_address)                                \
  X(331, sys_mmapper_free_address)                                    \
  X(332, sys_mmapper_allocate_shared_memory)                          \
  X(334, sys_mmapper_map_shared_memory)                               \
  X(337, sys_mmapper_search_and_map)                                  \
  X(341, sys_mmapper_allocate_fresh_address)                          \
  X(342, lv2_mmapper_stub_342)                                        \
  X(343, sys_memory_container_get_size)                               \
  X(348, sys_memory_allocate)                                         \
  X(349, sys_memory_free)                                             \
  X(351, sys_memory_get_page_attribute)                               \
  X(352, sys_memory_get_user_memory_size)                             \
  /* file system */                                                   \
  X(801, sys_fs_open)                                                 \
  X(802, sys_fs_read)                                                 \
  X(803, sys_fs_write)                                                \
  X(804, sys_fs_close)                                                \
  X(805, sys_fs_opendir)                                              \
  X(806, sys_fs_readdir)                                              \
  X(807, sys_fs_closedir)                                             \
  X(808, sys_fs_stat)                                                 \
  X(809, sys_fs_fstat)                                                \
  X(811, sys_fs_mkdir)                                                \
  X(812, sys_fs_rename)                                               \
  X(813, sys_fs_rmdir)                                                \
  X(814, sys_fs_unlink)                                               \
  X(818, sys_fs_lseek)                                                \
  X(820, sys_fs_ftruncate)                                            \
  /* graphics kernel calls */                                         \
  X(666, sys_rsx_device_open)                                         \
  X(667, sys_rsx_device_close)                                        \
  X(668, sys_rsx_memory_allocate)                                     \
  X(669, sys_rsx_memory_free)                                         \
  X(670, sys_rsx_context_allocate)                                    \
  X(671, sys_rsx_context_free)                                        \
  X(672, sys_rsx_context_iomap)                                       \
  X(673, sys_rsx_context_iounmap)                                     \
  X(674, sys_rsx_context_attribute)                                   \
  X(675, sys_rsx_device_map)                                          \
  X(676, sys_rsx_device_unmap)                                        \
  X(677, sys_rsx_attribute)

namespace lv2sc {
// The namespace is needed because handlers such as sys_timer_usleep are global functions with the
// same names as their constants; without it the two declarations would clash. The fixed uint32_t
// type matches the number field of lv2_syscall_row, so a constant goes into a row without a
// narrowing conversion. The enum rejects a repeated name but accepts a repeated number, so two
// names for one number would compile, and rows built from them would compete for one slot, the
// later stored one winning.
enum : uint32_t {
// Turns one list entry into one enumerator: X(141, sys_timer_usleep) becomes sys_timer_usleep =
// 141, with its comma. The comma after the last entry is allowed in an enum. The name is pasted as
// an identifier, so it must be a valid one and must not itself be defined as a macro.
#define TW_LV2_SYSCALL_ENUM(n, name) name = n,
  // Each enumerator carries its own value, so the order of the list and the gaps between numbers
  // have no effect: 988 may stand before 540, and entries can be regrouped freely. The helper
  // macro is undefined straight afterwards, so files that include this header can define their own
  // X for the same list without meeting a leftover.
  TW_LV2_SYSCALL_LIST(TW_LV2_SYSCALL_ENUM)
#undef TW_LV2_SYSCALL_ENUM
};
}  // namespace lv2sc

// The name of a system call, or nullptr for a number the list does not name.
const char* lv2_syscall_name(uint64_t number);
