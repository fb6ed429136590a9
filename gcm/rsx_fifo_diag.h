// The drain's diagnostic switches, all off by default and read once, and the taps
// the drain calls: at its start, for each word of the walk, for each subchannel-0
// header, for each method word of the general path, and at its end. Only the drain
// thread calls them (under fifo_lock).
#pragma once
#include <cstdint>
#include <string>

struct FifoDiagSwitches {
  bool rate, ctxdbg, draindbg, scanref, ring_dbg, tconst_fifo;
  bool subch7, objdbg, gate, val_watch, live_feed_dbg, word_stats, method_hist;
  uint32_t draindbg_every, fifo_snap, word_stats_s, method_hist_s, val_watch_value;  // periods in s (at least 1)
  std::string gate_path;
  // Which taps the drain calls.
  bool start, words, headers, methods, end;
};
const FifoDiagSwitches& fifo_diag();

// Prologue: counts the drain (GCM_RATE), then the start lines once the command buffer exists.
void fifo_diag_count_drain();
void fifo_diag_start(uint32_t put);
// A word the walk read at IO offset get.
void fifo_diag_word(uint32_t get, uint32_t w, uint32_t put);
// A subchannel-0 header with its data word count (TCONST_FIFO).
void fifo_diag_header(uint32_t method, uint32_t n);
// A method word of the general path, before the live-draw feed.
void fifo_diag_method(uint32_t sub, uint32_t method, uint32_t value);
// Epilogue: the drain-end line and the periodic statistics.
void fifo_diag_end(const char* reason, uint32_t start_get, uint32_t put);
