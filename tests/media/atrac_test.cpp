// cellAtrac on the committed ATRAC3plus tracks (decodable noise, see at3_gen), checked
// sample for sample against ffmpeg and against libavcodec fed the frames in the
// order Decode reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/resv.h"
#include "media/cell_atrac.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kHandle = 0x00A00000, kTrack = 0x01000000, kOut = 0x00A10000, kCount = 0x00A00100,
                   kFinish = 0x00A00104, kRemain = 0x00A00108, kWord = 0x00A0010C;
constexpr uint64_t kAllOut = 0xFFFFFFFF80610331ull;
const std::string kData = std::string(TW_SOURCE_DIR) + "/tests/media/data/";

uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A RIFF track: the fixture's fmt chunk and frames, with the fact and smpl chunks given.
struct track {
  std::vector<uint8_t> fmt;                  // the 48-byte fmt chunk
  std::vector<std::vector<uint8_t>> frames;  // block-align bytes each
  uint32_t channels = 0, block_align = 0;
};
track load_track(const char* name) {
  std::vector<uint8_t> b = read_file(kData + name);
  AtracStreamInfo si;
  EXPECT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
  track t;
  t.fmt.assign(b.begin() + 12, b.begin() + 60);
  t.channels = si.channels;
  t.block_align = si.block_align;
  for (uint32_t k = 0; k < si.data_size / si.block_align; ++k) {
    auto at = b.begin() + si.data_offset + k * si.block_align;
    t.frames.emplace_back(at, at + si.block_align);
  }
  return t;
}
void put32le(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint32_t>& words) {
  b.insert(b.end(), id, id + 4);
  put32le(b, uint32_t(words.size() * 4));
  for (uint32_t w : words) put32le(b, w);
}
// fact = {total, delay[, base]} (empty: none); loop = {start, end} (empty: none).
std::vector<uint8_t> build(const track& t, uint32_t frames, const std::vector<uint32_t>& fact,
                           const std::vector<uint32_t>& loop = {}) {
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  b.insert(b.end(), t.fmt.begin(), t.fmt.end());
  if (!fact.empty()) chunk(b, "fact", fact);
  if (!loop.empty()) {
    std::vector<uint32_t> smpl(15, 0);
    smpl[7] = 1;
    smpl[11] = loop[0];
    smpl[12] = loop[1];
    chunk(b, "smpl", smpl);
  }
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32le(b, frames * t.block_align);
  for (uint32_t k = 0; k < frames; ++k) b.insert(b.end(), t.frames[k].begin(), t.frames[k].end());
  uint32_t riff = uint32_t(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

// ffmpeg's decode of a file as host-order floats, interleaved (empty on failure).
std::vector<uint8_t> ffmpeg_f32le(const std::string& path) {
  const std::string raw = "/tmp/tw_atrac_" + std::to_string(getpid()) + ".raw";
  std::string log;
  int rc = tw_test_run("ffmpeg -v error -y -i " + tw_sh_quote(path) + " -f f32le " + raw, &log);
  EXPECT_EQ(rc, 0) << log;
  std::vector<uint8_t> pcm = rc == 0 ? read_file(raw) : std::vector<uint8_t>{};
  unlink(raw.c_str());
  return pcm;
}

// libavcodec fed the frames in the given order: the planar output, frame after frame.
std::vector<std::vector<float>> reference(const track& t, const std::vector<int>& order) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, int(t.channels));
  ctx->block_align = int(t.block_align);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  std::vector<std::vector<float>> out;
  for (int k : order) {
    std::vector<uint8_t> buf(t.frames[size_t(k)]);
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = buf.data();
    pkt->size = int(t.block_align);
    EXPECT_GE(avcodec_send_packet(ctx, pkt), 0);
    EXPECT_GE(avcodec_receive_frame(ctx, fr), 0);
    std::vector<float> planes(2 * 2048, 0.f);
    for (uint32_t c = 0; c < t.channels; ++c)
      std::memcpy(planes.data() + c * 2048, fr->extended_data[c], 2048 * 4);
    out.push_back(planes);
    av_frame_unref(fr);
  }
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

class Atrac : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    call("cellAtracDeleteDecoder", {kHandle});  // the slot tables outlive a test
  }
  // SetData and CreateDecoder on the bytes placed at kTrack.
  static void open(const std::vector<uint8_t>& bytes) {
    guest_write_bytes(kTrack, bytes.data(), bytes.size());
    ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, bytes.size(), 0, kWord}), 0u);
    EXPECT_EQ(guest_read32(kWord), 4096u);
    ASSERT_EQ(call("cellAtracCreateDecoder", {kHandle, 0, 0, 0}), 0u);
  }
  struct run {
    uint64_t rc;
    uint32_t n, finish;
    std::vector<float> pcm;  // interleaved, host order
  };
  static run decode(uint32_t channels) {
    guest_write32(kFinish, 7);
    run r;
    r.rc = call("cellAtracDecode", {kHandle, kOut, kCount, kFinish, kRemain});
    r.n = guest_read32(kCount);
    r.finish = guest_read32(kFinish);
    for (uint32_t i = 0; r.rc == 0 && i < r.n * channels; ++i) {
      uint32_t bits = guest_read32(kOut + 4 * i);
      float f;
      std::memcpy(&f, &bits, 4);
      r.pcm.push_back(f);
    }
    if (r.rc == 0) {
      EXPECT_EQ(guest_read32(kRemain), 0xFFFFFFFFu);
    }
    return r;
  }
  // Every run until the track is finished, appended.
  static std::vector<float> decode_to_end(uint32_t channels, int max_calls = 64) {
    std::vector<float> all;
    for (int i = 0; i < max_calls; ++i) {
      run r = decode(channels);
      if (r.rc == kAllOut) {
        EXPECT_EQ(r.finish, 1u);
        return all;
      }
      EXPECT_EQ(r.rc, 0u);
      all.insert(all.end(), r.pcm.begin(), r.pcm.end());
    }
    ADD_FAILURE() << "track did not finish";
    return all;
  }
  // Samples [from, from + n) of the reference frames, interleaved.
  static std::vector<float> interleave(const std::vector<std::vector<float>>& frames, uint32_t channels,
                                       size_t from, size_t n) {
    std::vector<float> v;
    for (size_t i = from; i < from + n; ++i)
      for (uint32_t c = 0; c < channels; ++c) v.push_back(frames[i / 2048][c * 2048 + i % 2048]);
    return v;
  }
};

// ---- parsing ----
TEST_F(Atrac, parser_accepts_the_fixtures_as_ffprobe_reads_them) {
  for (const char* name : {"mono.at3", "stereo.at3"}) {
    std::vector<uint8_t> b = read_file(kData + name);
    AtracStreamInfo si;
    ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u) << name;
    std::string out;
    ASSERT_EQ(tw_test_run("ffprobe -v error -show_entries stream=codec_name,channels -show_entries packet=size -of "
                          "default=nw=1 " + tw_sh_quote(kData + name), &out), 0) << out;
    EXPECT_NE(out.find("codec_name=atrac3p"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=" + std::to_string(si.channels)), std::string::npos) << out;
    // ffmpeg's packets are whole frames of the same block align, covering the data chunk.
    uint64_t total = 0;
    for (size_t at = out.find("size="); at != std::string::npos; at = out.find("size=", at + 1)) {
      uint64_t size = std::stoull(out.substr(at + 5));
      EXPECT_EQ(size % si.block_align, 0u) << out;
      total += size;
    }
    EXPECT_EQ(total, si.data_size);
    EXPECT_EQ(si.first_sample, 368);
    EXPECT_EQ(si.end_sample, 30368);
    EXPECT_EQ(si.loop_start, 4368);
    EXPECT_EQ(si.loop_end, 20369);
  }
}

// Tracks built here, as ffprobe reads them: the codec, the channels, the block align
// (the packet of an OMA remux is one frame).
TEST_F(Atrac, parser_accepts_built_tracks_as_ffprobe_reads_them) {
  struct row {
    const char* track;
    uint32_t frames;
    std::vector<uint32_t> fact, loop;
  };
  const row rows[] = {
      {"stereo.at3", 3, {}, {}},
      {"mono.at3", 10, {4096, 0}, {}},
      {"stereo.at3", 16, {30000, 0}, {4000, 20000}},
      {"mono.at3", 5, {9000, 200, 100}, {300, 900}},
  };
  const std::string tmp = "/tmp/tw_atrac_built_" + std::to_string(getpid());
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.track) + " x" + std::to_string(c.frames));
    track t = load_track(c.track);
    std::vector<uint8_t> b = build(t, c.frames, c.fact, c.loop);
    AtracStreamInfo si;
    ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
    std::ofstream(tmp + ".at3", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    std::string probe, packet, log;
    ASSERT_EQ(tw_test_run("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels -of "
                          "default=nw=1 " + tmp + ".at3", &probe), 0) << probe;
    EXPECT_NE(probe.find("codec_name=atrac3p"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=" + std::to_string(si.channels)), std::string::npos) << probe;
    ASSERT_EQ(tw_test_run("ffmpeg -v error -y -i " + tmp + ".at3 -c copy -f oma " + tmp + ".oma", &log), 0) << log;
    ASSERT_EQ(tw_test_run("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " + tmp + ".oma",
                          &packet), 0) << packet;
    EXPECT_EQ(std::stoul(packet), si.block_align) << packet;
  }
  unlink((tmp + ".at3").c_str());
  unlink((tmp + ".oma").c_str());
}

TEST_F(Atrac, parser_refuses_malformed_tracks_and_computes_first_and_end) {
  track t = load_track("stereo.at3");
  auto with = [&](auto edit) {
    std::vector<uint8_t> b = build(t, 3, {});
    edit(b);
    AtracStreamInfo si;
    return cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si);
  };
  EXPECT_EQ(with([](std::vector<uint8_t>& b) {
              b[20] = 1;
              b[21] = 0;
            }),
            0x80610312u);        // format tag 1
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b[22] = 3; }), 0x80610315u);                   // 3 channels
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b[16] = 39; }), 0x80610312u);                  // 39-byte fmt
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b[20 + 24 + 5] ^= 1; }), 0x80610312u);         // a GUID byte
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b[8] = 'X'; }), 0x80610312u);                  // not WAVE
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b[32] = b[33] = 0; }), 0x80610315u);           // block align 0
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b.resize(19); }), 0x80610315u);
  EXPECT_EQ(with([](std::vector<uint8_t>& b) { b.resize(11); }), 0x80610312u);
  // A chunk of size 0xFFFFFFF0 before the data ends the walk: no data chunk.
  EXPECT_EQ(with([](std::vector<uint8_t>& b) {
              std::vector<uint8_t> junk = {'J', 'U', 'N', 'K', 0xF0, 0xFF, 0xFF, 0xFF};
              b.insert(b.begin() + 60, junk.begin(), junk.end());
            }),
            0x80610315u);

  AtracStreamInfo si;
  std::vector<uint8_t> b = build(t, 3, {});
  ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
  EXPECT_EQ(si.first_sample, 368);
  EXPECT_EQ(si.end_sample, 6144);
  EXPECT_EQ(si.loop_start, -1);
  b = build(t, 10, {4096, 0});
  ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
  EXPECT_EQ(si.end_sample, 4464);
  // A loop that starts before the loop base is no loop.
  b = build(t, 10, {8000, 100, 500}, {400, 900});
  ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
  EXPECT_EQ(si.first_sample, 468);
  EXPECT_EQ(si.loop_start, -1);

  // SetData logs and returns the refusal; the slot stays unset.
  b = build(t, 3, {});
  b[20] = 1;
  b[21] = 0;
  guest_write_bytes(kTrack, b.data(), b.size());
  EXPECT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, b.size(), 0, 0}), 0xFFFFFFFF80610312ull);
  EXPECT_EQ(call("cellAtracGetChannel", {kHandle, kWord}), 0xFFFFFFFF80610322ull);
  // A track at the end of the guest space is parsed only as far as the space goes.
  EXPECT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, 0xFFFFFFF8u, 0x1000, 0, 0}), 0xFFFFFFFF80610312ull);
  EXPECT_EQ(call("cellAtracSetDataAndGetMemSize", {0, kTrack, b.size(), 0, 0}), 0xFFFFFFFF80610301ull);
}

// ---- decoding ----
// ffmpeg reads the track through its WAV demuxer (several frames per packet) and, remuxed
// without re-encoding, through its OMA demuxer (one frame per packet): both decodes
// must be what cellAtrac hands out.
TEST_F(Atrac, decode_equals_ffmpeg_bit_for_bit_from_the_first_sample) {
  const std::string tmp = "/tmp/tw_atrac_" + std::to_string(getpid());
  for (const char* name : {"mono.at3", "stereo.at3"}) {
    std::vector<uint8_t> b = read_file(kData + name);
    AtracStreamInfo si;
    ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
    open(b);
    ASSERT_EQ(call("cellAtracGetChannel", {kHandle, kWord}), 0u);
    const uint32_t ch = guest_read32(kWord);
    std::vector<float> got = decode_to_end(ch);
    ASSERT_EQ(got.size(), size_t(30000) * ch) << name;
    ASSERT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);

    std::string log;
    ASSERT_EQ(tw_test_run("ffmpeg -v error -y -i " + tw_sh_quote(kData + name) + " -c copy -f oma " + tmp + ".oma",
                          &log), 0) << log;
    struct source {
      std::string path;
      bool one_frame;  // per packet
    };
    for (const source& src : {source{kData + name, false}, source{tmp + ".oma", true}}) {
      std::string probe;
      ASSERT_EQ(tw_test_run("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " +
                                tw_sh_quote(src.path), &probe), 0) << probe;
      const unsigned long packet = std::stoul(probe);
      EXPECT_EQ(packet % si.block_align, 0u) << src.path << "\n" << probe;
      EXPECT_EQ(packet == si.block_align, src.one_frame) << src.path << "\n" << probe;
      std::vector<uint8_t> ref = ffmpeg_f32le(src.path);
      ASSERT_EQ(ref.size(), size_t(16) * 2048 * ch * 4) << src.path;
      EXPECT_EQ(std::memcmp(got.data(), ref.data() + 368 * ch * 4, got.size() * 4), 0) << src.path;
    }
    unlink((tmp + ".oma").c_str());
  }
}

// A track with a delay: Decode starts at the delay + 368, where ffmpeg's decode of
// the same file (which keeps the delay) is sample for sample the same.
TEST_F(Atrac, decode_of_a_delayed_track_equals_ffmpeg_from_the_delay_plus_368) {
  const std::string tmp = "/tmp/tw_atrac_delay_" + std::to_string(getpid()) + ".at3";
  for (auto [name, delay] : {std::pair{"mono.at3", 200u}, std::pair{"stereo.at3", 1500u}}) {
    SCOPED_TRACE(name);
    track t = load_track(name);
    std::vector<uint8_t> b = build(t, 6, {9000, delay});
    open(b);
    std::vector<float> got = decode_to_end(t.channels);
    ASSERT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);
    ASSERT_EQ(got.size(), size_t(9000) * t.channels);
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    std::vector<uint8_t> ref = ffmpeg_f32le(tmp);
    const size_t from = size_t(delay + 368) * t.channels * 4;
    ASSERT_GE(ref.size(), from + got.size() * 4);
    EXPECT_EQ(std::memcmp(got.data(), ref.data() + from, got.size() * 4), 0);
  }
  unlink(tmp.c_str());
}

TEST_F(Atrac, fact_track_hands_out_runs_up_to_its_end_then_reports_all_out) {
  track t = load_track("stereo.at3");
  open(build(t, 10, {4096, 0}));
  ASSERT_EQ(call("cellAtracGetNextSample", {kHandle, kWord}), 0u);
  EXPECT_EQ(guest_read32(kWord), 2048u - 368u);
  auto ref = reference(t, {0, 1, 2});
  const uint32_t want[3] = {1680, 2048, 368}, flag[3] = {0, 0, 1};
  size_t at = 368;
  for (int i = 0; i < 3; ++i) {
    run r = decode(2);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.n, want[i]);
    EXPECT_EQ(r.finish, flag[i]);
    EXPECT_EQ(r.pcm, interleave(ref, 2, at, r.n));  // channel 0 first
    at += r.n;
  }
  run r = decode(2);
  EXPECT_EQ(r.rc, kAllOut);
  EXPECT_EQ(r.finish, 1u);
  EXPECT_EQ(call("cellAtracGetNextDecodePosition", {kHandle, kWord}), kAllOut);
  ASSERT_EQ(call("cellAtracGetSoundInfo", {kHandle, kWord, kWord + 4, kWord + 8}), 0u);
  EXPECT_EQ(guest_read32(kWord), 4095u);
  EXPECT_EQ(guest_read32(kWord + 4), 0xFFFFFFFFu);
  EXPECT_EQ(call("cellAtracSetLoopNum", {kHandle, 1}), 0xFFFFFFFF80610361ull);
  ASSERT_EQ(call("cellAtracGetBitrate", {kHandle, kWord}), 0u);
  EXPECT_EQ(guest_read32(kWord), 0x230u * 384000u / 2048000u);
}

TEST_F(Atrac, loop_once_jumps_back_then_plays_to_the_end_like_libavcodec_in_decode_order) {
  track t = load_track("stereo.at3");
  open(build(t, 16, {30000, 0}, {4000, 20000}));  // loop [4368, 20369)
  ASSERT_EQ(call("cellAtracSetLoopNum", {kHandle, 1}), 0u);
  ASSERT_EQ(call("cellAtracGetLoopInfo", {kHandle, kWord, kWord + 4}), 0u);
  EXPECT_EQ(guest_read32(kWord), 1u);
  EXPECT_EQ(guest_read32(kWord + 4), 1u);
  std::vector<float> got = decode_to_end(2);
  // Frames 0..9 to the loop end, then the frame before the loop start and on.
  std::vector<int> order;
  for (int k = 0; k <= 9; ++k) order.push_back(k);
  for (int k = 1; k < 16; ++k) order.push_back(k);
  auto ref = reference(t, order);
  std::vector<float> want = interleave(ref, 2, 368, 20369 - 368);
  // Frame 1's second decode is reference frame 10: sample s of it lies at 9 x 2048 + s.
  std::vector<float> tail = interleave(ref, 2, 9 * 2048 + 4368, 30368 - 4368);
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(Atrac, endless_loop_never_finishes_and_reset_play_position_redecodes) {
  track t = load_track("mono.at3");
  open(build(t, 4, {8000, 0}, {1000, 3000}));  // loop [1368, 3369)
  ASSERT_EQ(call("cellAtracSetLoopNum", {kHandle, uint32_t(-1)}), 0u);
  std::vector<run> loops;
  for (int i = 0; i < 40; ++i) {
    loops.push_back(decode(1));
    ASSERT_EQ(loops.back().rc, 0u);
    EXPECT_EQ(loops.back().finish, 0u);
  }
  ASSERT_EQ(call("cellAtracGetNextDecodePosition", {kHandle, kWord}), 0u);
  EXPECT_LE(guest_read32(kWord), 3001u);

  // Back to the first sample: frame 0 decoded again after whatever came before.
  ASSERT_EQ(call("cellAtracSetLoopNum", {kHandle, 0}), 0u);
  ASSERT_EQ(call("cellAtracResetPlayPosition", {kHandle, 0, 0, 0}), 0u);
  run r = decode(1);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.n, 1680u);
  // Forward to sample 5000 (position 5368, frame 2): frames 1 and 2 follow frame 0.
  ASSERT_EQ(call("cellAtracResetPlayPosition", {kHandle, 5000, 0, 0}), 0u);
  run r2 = decode(1);
  ASSERT_EQ(r2.rc, 0u);
  EXPECT_EQ(r2.n, 3 * 2048u - 5368u);
  // Reset keeps the decoder's state: the reference sees every frame in the order decoded.
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) order.insert(order.end(), {0, 1});
  order.insert(order.end(), {0, 1, 2});
  auto ref = reference(t, order);
  // Each pass decodes frame 0 again (the loop start lies in it) and then frame 1.
  for (size_t i = 0; i < loops.size(); ++i) {
    const size_t from = i == 0 ? 368 : i % 2 == 0 ? 1368 : 2048, to = i % 2 == 0 ? 2048 : 3369;
    EXPECT_EQ(loops[i].pcm, interleave(ref, 1, i * 2048 + from % 2048, to - from)) << "run " << i;
  }
  EXPECT_EQ(r.pcm, interleave(ref, 1, 40 * 2048 + 368, r.n));
  EXPECT_EQ(r2.pcm, interleave(ref, 1, 40 * 2048 + 5368, r2.n));
  EXPECT_EQ(call("cellAtracResetPlayPosition", {kHandle, 8000, 0, 0}), 0xFFFFFFFF80610371ull);
  EXPECT_EQ(call("cellAtracResetPlayPosition", {kHandle, uint32_t(-1000), 0, 0}), 0xFFFFFFFF80610371ull);
  // Output outside the guest space: nothing moves.
  EXPECT_EQ(call("cellAtracDecode", {kHandle, 0xFFFFFF00u, 0, 0, 0}), 0xFFFFFFFF80610301ull);
}

TEST_F(Atrac, decoder_lifecycle_errors) {
  track t = load_track("mono.at3");
  std::vector<uint8_t> b = build(t, 3, {});
  guest_write_bytes(kTrack, b.data(), b.size());
  EXPECT_EQ(call("cellAtracCreateDecoder", {kHandle}), 0xFFFFFFFF80610322ull);
  ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, b.size(), 0, 0}), 0u);
  EXPECT_EQ(call("cellAtracDecode", {kHandle, kOut, 0, 0, 0}), 0xFFFFFFFF80610321ull);
  ASSERT_EQ(call("cellAtracCreateDecoderExt", {kHandle}), 0u);
  EXPECT_EQ(call("cellAtracCreateDecoder", {kHandle}), 0xFFFFFFFF80610323ull);
  ASSERT_EQ(call("cellAtracGetRemainFrame", {kHandle, kWord}), 0u);
  EXPECT_EQ(guest_read32(kWord), 0xFFFFFFFFu);
  ASSERT_EQ(call("cellAtracGetMaxSample", {kHandle, kWord}), 0u);
  EXPECT_EQ(guest_read32(kWord), 2048u);
  // SetData again on the same key drops the decoder.
  ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, b.size(), 0, 0}), 0u);
  EXPECT_EQ(call("cellAtracDecode", {kHandle, kOut, 0, 0, 0}), 0xFFFFFFFF80610321ull);
  ASSERT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);
  EXPECT_EQ(call("cellAtracGetChannel", {kHandle, kWord}), 0xFFFFFFFF80610322ull);
  // Fewer bytes on memory than the track: the warning, and decoding goes on.
  ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, 200, 0, 0}), 0u);
}
}  // namespace

namespace {
TEST_F(Atrac, frames_past_the_end_of_the_guest_space_decode_as_silence) {
  const uint32_t at = 0xFFFFFF00u;
  if (!guest_range_ok(at, 256) || !guest_commit_range(at, 256)) GTEST_SKIP() << "top of the guest space not usable";
  track t = load_track("stereo.at3");
  // The header and the first bytes of frame 0 fit; every frame runs past 4 GiB.
  std::vector<uint8_t> b = build(t, 3, {});
  b.resize(256 - 0);
  guest_write_bytes(at, b.data(), b.size());
  ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, at, 256, 0, 0}), 0u);
  ASSERT_EQ(call("cellAtracCreateDecoder", {kHandle}), 0u);
  std::vector<float> got = decode_to_end(2);
  ASSERT_EQ(got.size(), size_t(6144 - 368) * 2);
  EXPECT_EQ(got, std::vector<float>(got.size(), 0.f));
}
}  // namespace

namespace {
struct fake_spu {
  resv_holder h{};
  uint32_t events = 0;
};

// Runs of any length, to any output address, also onto a line an SPU holds: the
// bytes equal the reference and a held line loses its reservation.
TEST_F(Atrac, runs_of_any_length_reach_unaligned_and_reserved_output_as_the_reference_says) {
  struct row {
    const char* track;
    int32_t sample;  // ResetPlayPosition's argument
    uint32_t out_offset;
    bool reserve;
  };
  const row rows[] = {
      {"stereo.at3", 5, 0, false},     {"stereo.at3", 5, 1, false},     {"mono.at3", 2047 - 368, 3, false},
      {"mono.at3", 3, 0, false},       {"stereo.at3", 4101, 2, true},   {"mono.at3", 6, 0, true},
      {"stereo.at3", 1, 2, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.track) + " sample " + std::to_string(c.sample));
    track t = load_track(c.track);
    open(build(t, 4, {}));
    ASSERT_EQ(call("cellAtracResetPlayPosition", {kHandle, uint32_t(c.sample)}), 0u);
    const uint32_t out = kOut + 0x1000 + c.out_offset;
    fake_spu spu;
    if (c.reserve) {
      guest_store_lock();
      resv_holder_register(&spu.h, out + 0x200);
      guest_store_unlock();
      spu.h.event_status = &spu.events;
      ASSERT_EQ(resv_holder_set(&spu.h, out + 0x200), 1);
    }
    guest_fill(out - 4, 0xEE, 2 * 2048 * 4 + 8);
    ASSERT_EQ(call("cellAtracDecode", {kHandle, out, kCount, 0, 0}), 0u);
    const int32_t pos = c.sample + 368, n = 2048 - pos % 2048;
    ASSERT_EQ(guest_read32(kCount), uint32_t(n));
    std::vector<int> order;
    for (int k = 0; k <= pos / 2048; ++k) order.push_back(k);
    std::vector<float> want = interleave(reference(t, order), t.channels, size_t(pos), size_t(n));
    std::vector<float> got(want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      uint32_t bits = guest_read32(out + uint32_t(4 * i));
      std::memcpy(&got[i], &bits, 4);
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(guest_read8(out - 1), 0xEEu);
    EXPECT_EQ(guest_read8(out + uint32_t(4 * want.size())), 0xEEu);
    if (c.reserve) {
      EXPECT_EQ(spu.h.resv_valid, 0);
      EXPECT_TRUE(spu.events & kSpuEventLostReservation);
      resv_holder_unregister(&spu.h);
    }
    ASSERT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);
  }
}
}  // namespace

namespace {
// A fact delay of 0x7FFFFE90 or more puts the first sample past int32: such a track
// is damaged, and nothing of it is ever decoded.
TEST_F(Atrac, tracks_whose_first_sample_passes_int32_are_refused_as_damaged) {
  for (const char* name : {"atrac-negative-first-sample.at3", "atrac-negative-first-sample-stereo.at3"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> b = read_file(kData + name);
    ASSERT_FALSE(b.empty());
    guest_write_bytes(kTrack, b.data(), b.size());
    guest_fill(kOut - 0x100, 0xEE, 0x10000);
    EXPECT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, b.size(), 0, 0}), 0xFFFFFFFF80610315ull);
    EXPECT_EQ(call("cellAtracCreateDecoder", {kHandle}), 0xFFFFFFFF80610322ull);
    EXPECT_EQ(call("cellAtracDecode", {kHandle, kOut, kCount, kFinish, kRemain}), 0xFFFFFFFF80610322ull);
    EXPECT_EQ(guest_read32(kOut), 0xEEEEEEEEu);
    call("cellAtracDeleteDecoder", {kHandle});
  }
  track t = load_track("mono.at3");
  struct row {
    uint32_t delay;
    uint32_t answer;
  } rows[] = {{0x7FFFFE8F, 0}, {0x7FFFFE90, 0x80610315}, {0xFFFFFE8F, 0x80610315}, {0xFFFFFFFF, 0x80610315}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.delay);
    std::vector<uint8_t> b = build(t, 2, {4096, c.delay});
    AtracStreamInfo si;
    ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), c.answer);
    if (!c.answer) {
      EXPECT_EQ(si.first_sample, 0x7FFFFFFF);
    }
  }
}

// A first sample a million frames into the track: the first decode starts there as a
// seek does, not by decoding every frame before it (minutes on one call).
TEST_F(Atrac, a_first_sample_deep_into_the_track_is_reached_without_decoding_the_frames_before) {
  track t = load_track("mono.at3");
  const uint32_t delay = 1000000u * 2048u + 100u - 368u;
  std::vector<uint8_t> b = build(t, 2, {4096, delay});
  AtracStreamInfo si;
  ASSERT_EQ(cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si), 0u);
  // The data chunk claims a million frames more than memory holds (a streamed track).
  const char tag[] = {'d', 'a', 't', 'a'};
  auto at = std::search(b.begin(), b.end(), tag, tag + 4);
  ASSERT_NE(at, b.end());
  const uint32_t claimed = 1000002u * si.block_align;
  for (int i = 0; i < 4; i++) at[4 + i] = uint8_t(claimed >> (8 * i));
  open(b);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("cellAtracDecode", {kHandle, kOut, kCount, kFinish, kRemain}), 0u);
  EXPECT_EQ(guest_read32(kCount), 2048u - 100u);
  // A hang check, not a speed goal: the old walk took a minute and more.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
  EXPECT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);
}

// End and loop words of a track whose sample numbers pass int32 are the low 32 bits of
// the difference, as the guest computes them.
TEST_F(Atrac, sound_info_past_int32_answers_the_low_32_bits) {
  std::vector<uint8_t> b = read_file(kData + "atrac-soundinfo-overflow.at3");
  ASSERT_FALSE(b.empty());
  guest_write_bytes(kTrack, b.data(), b.size());
  ASSERT_EQ(call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, b.size(), 0, 0}), 0u);
  ASSERT_EQ(call("cellAtracGetSoundInfo", {kHandle, kWord, kWord + 4, kWord + 8}), 0u);
  // first 0x70000170, end -2^31, loop [4000 + first, end).
  const uint32_t end = uint32_t(uint64_t(-int64_t(0x80000000) - 0x70000170 - 1));
  EXPECT_EQ(guest_read32(kWord), end);
  EXPECT_EQ(guest_read32(kWord + 4), 4000u);
  EXPECT_EQ(guest_read32(kWord + 8), end);
  EXPECT_EQ(call("cellAtracDeleteDecoder", {kHandle}), 0u);
  // A track of ordinary size answers end - first - 1 as before.
  open(build(load_track("mono.at3"), 10, {4096, 0}, {1000, 3000}));
  ASSERT_EQ(call("cellAtracGetSoundInfo", {kHandle, kWord, kWord + 4, kWord + 8}), 0u);
  EXPECT_EQ(guest_read32(kWord), 4095u);
  EXPECT_EQ(guest_read32(kWord + 4), 1000u);
  EXPECT_EQ(guest_read32(kWord + 8), 3000u);
}
}  // namespace
