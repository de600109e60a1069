#!/usr/bin/env bash
# Writes the starting inputs of each fuzz target (tests/fuzz/corpus/<target>/): a few KiB cut
# from each fixture stream in tests/fixtures/data, wrapped in the input layout that the target
# reads (see the comment at the top of its source). Re-runnable; it gives the same bytes every
# time. Needs python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 - "$here" <<'PY'
import json, os, struct, sys

here = sys.argv[1]
fixtures = os.path.join(here, "..", "fixtures", "data")
corpus = os.path.join(here, "corpus")

def fixture(name, limit):
    with open(os.path.join(fixtures, name), "rb") as f:
        return f.read(limit)

def write(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

def u16(v): return struct.pack("<H", v & 0xffff)
def u32(v): return struct.pack("<I", v & 0xffffffff)
def u64(v): return struct.pack("<Q", v & 0xffffffffffffffff)

# ---- Streaming targets: operations ---------------------------------------------------------
# A sample: op (low bits 0, bit 4 timed, bit 5 stop, bit 7 sync), 2-byte length, start in ms.
def sample(payload, start_ms=None, sync=True):
    op = 0x80 if sync else 0
    if start_ms is not None: op |= 0x30
    out = bytes([op]) + u16(len(payload))
    if start_ms is not None: out += u32(start_ms)
    return out + payload

def samples(stream, size, first_ms=0, every=None):
    out = b""
    for i in range(0, len(stream), size):
        timed = i == 0 or (every is not None and (i // size) % every == 0)
        out += sample(stream[i:i + size], first_ms + 40 * (i // size) if timed else None)
    return out

DRAIN, BEGIN_FLUSH, END_FLUSH, RESTART, QUALITY = b"\x07", b"\x08", b"\x09", b"\x0a", b"\x0b"

# ---- Video stream: header = shape (row, bit 3 MPEG-1), width - 1, height - 1 -------------------
def video_header(row, width, height, mpeg1=False):
    return bytes([row | (8 if mpeg1 else 0)]) + u16(width - 1) + u16(height - 1)

odd = fixture("m2v_odd.m2v", 12288)
tiny = fixture("m2v_101x61.m2v", 12288)
m1v = fixture("m1v_240p.m1v", 17000)
pal = fixture("m2v_576i.m2v", 12288)
hd = fixture("m2v_1080i.m2v", 12288)
ntsc = fixture("m2v_480p_b.m2v", 12288)
open_gop = fixture("m2v_open_gop.m2v", 32768)

write("fuzz_video_stream", "odd_i420", video_header(0, 100, 60) + samples(odd, 700))
write("fuzz_video_stream", "tiny_yuy2_flush",
      video_header(3, 101, 61) + samples(tiny[:6144], 512) + BEGIN_FLUSH +
      sample(tiny[6144:6656]) + END_FLUSH + samples(tiny[6144:6656], 512, 400) +
      samples(tiny[:6144], 512, 500))
write("fuzz_video_stream", "m1v_rgb32_restart",
      bytes([4 | 8]) + u16(351) + u16(239) + samples(m1v[:14000], 2048) + RESTART +
      samples(m1v[14000:], 1500, 1000) + DRAIN)
write("fuzz_video_stream", "pal_uyvy_other_size_quality",
      video_header(2, 352, 288) + samples(pal[:8192], 4096) + QUALITY + u64(300000000) +
      samples(pal[8192:], 4096, 2000))
write("fuzz_video_stream", "odd_type_change",
      video_header(1, 100, 60) + samples(odd[:4200], 700) + b"\x0c" + u16(100) + u16(60) +
      u16(700) + odd[4200:4900] + b"\x0d" + u16(352) + u16(288) + samples(odd[4900:], 700, 3000))
write("fuzz_video_stream", "hd_partial_frames",
      video_header(0, 360, 288) + samples(hd, 1500, 0, 2))
write("fuzz_video_stream", "ntsc_drain_restart",
      video_header(4, 352, 240) + samples(ntsc[:6000], 3000) + DRAIN + RESTART +
      samples(ntsc[6000:], 3000, 100))
write("fuzz_video_stream", "open_gop_flushes",
      video_header(0, 352, 240) + samples(open_gop[:4096], 1024) + BEGIN_FLUSH + END_FLUSH +
      samples(open_gop[20449:], 1024, 800))

# ---- Audio streams: header = subtype choice, channels, rate choice, bits choice, rest --------
RATE = {48000: 0, 44100: 1, 32000: 2, 24000: 3, 22050: 4, 16000: 5, 11025: 6, 8000: 7}
def audio_header(channels, rate, bits16=True, subtype=0, tag=False):
    return bytes([subtype, channels, RATE[rate], 0 if bits16 else 1, 2 if tag else 0])

def attached(subtype, channels, rate):
    return b"\x0b" + bytes([subtype]) + bytes([channels, RATE[rate], 0, 0])

for name, stream, channels, rate, subtype in [
        ("mp2_48k", "mp2_48k.mp2", 2, 48000, 0), ("mp2_44k", "mp2_44k.mp2", 2, 44100, 1),
        ("mp3_44k", "mp3_44k_stereo.mp3", 2, 44100, 2), ("mp3_22k_mono", "mp3_22k_mono.mp3", 1, 22050, 3),
        ("mp1_48k", "mp1_48k.mp1", 2, 48000, 0)]:
    data = fixture(stream, 4096)
    write("fuzz_audio_mpeg", name, audio_header(channels, rate, subtype=subtype) + samples(data, 576))
mp2 = fixture("mp2_48k.mp2", 6144)
write("fuzz_audio_mpeg", "mp2_flush_restart_rate_change",
      audio_header(2, 48000) + samples(mp2[:2304], 576) + BEGIN_FLUSH + END_FLUSH +
      samples(mp2[2304:4032], 576, 200) + b"\x0a" + attached(0, 1, 22050) + sample(mp2[4032:4608]) +
      samples(mp2[4608:], 576, 900) + DRAIN)

for name, stream, channels in [("ac3_20", "ac3_20.ac3", 2), ("ac3_51", "ac3_51.ac3", 6)]:
    data = fixture(stream, 6144)
    write("fuzz_audio_ac3", name, audio_header(channels, 48000, bits16=False) + samples(data, 768))
ac3 = fixture("ac3_20.ac3", 6144)
write("fuzz_audio_ac3", "ac3_flush_and_type_change",
      audio_header(2, 48000) + samples(ac3[:2048], 512) + BEGIN_FLUSH + sample(ac3[2048:2560]) +
      END_FLUSH + attached(3, 6, 48000) + sample(ac3[2560:3072]) + samples(ac3[3072:], 1000, 700))

lpcm = fixture("lpcm_48k_stereo.pcm", 4096)
write("fuzz_audio_lpcm", "lpcm_48k_stereo", audio_header(2, 48000, tag=True) + samples(lpcm, 1000))
write("fuzz_audio_lpcm", "lpcm_44k_mono_odd_samples",
      audio_header(1, 44100, tag=True) + samples(lpcm, 333))
write("fuzz_audio_lpcm", "lpcm_rate_change_restart",
      audio_header(2, 48000, tag=True) + samples(lpcm[:2000], 500) + attached(5, 2, 32000) +
      sample(lpcm[2000:2500]) + RESTART + samples(lpcm[2500:], 500, 300))

# ---- PCM converter: source format, target format, phase, choices, data -----------------------
# Format shape: bits 0-1 channels (0: 1, 1: 2, 2: 6), bits 2-3 sample bits (0: 8, 1: 16); then
# the rate choice.
CRATE = {44100: 0, 48000: 1, 22050: 2, 32000: 3, 11025: 4, 8000: 5, 96000: 6, 16000: 7}
def cformat(channels, bits, rate):
    return bytes([{1: 0, 2: 1, 6: 2}[channels] | (4 if bits == 16 else 0), CRATE[rate]])
pcm = fixture("lpcm_48k_stereo.pcm", 4096)
for name, src, dst in [("stereo_48k_to_44k", (2, 16, 48000), (2, 16, 44100)),
                       ("mono_22k_to_stereo_44k", (1, 16, 22050), (2, 16, 44100)),
                       ("six_to_two", (6, 16, 48000), (2, 16, 44100)),
                       ("eight_bit_to_sixteen", (2, 8, 11025), (2, 16, 44100)),
                       ("sixteen_to_eight_mono", (2, 16, 44100), (1, 8, 8000))]:
    write("fuzz_pcm_converter", name, cformat(*src) + cformat(*dst) + u16(0) + b"\x02" + pcm)
write("fuzz_pcm_converter", "identical", cformat(2, 16, 44100) * 2 + u16(0x8000) + b"\x01" + pcm[:1024])

# ---- Negotiation: a type is major, subtype, format choice, sizes, sample size, block --------
def block(length, content=b"", header=None):
    out = u16(length) + bytes([1 if header else 0]) + content.ljust(length, b"\0")[:length]
    if header:
        width, height, bits, image = header
        out += u32(width) + u32(height) + bytes([bits]) + u32(image)
    return out

def vtype(major, subtype, formattype, length, header=None):
    return bytes([major, subtype, formattype, 1]) + u32(0) + block(length, header=header)

# Video lists: subtypes MPEG2_VIDEO 0, MPEG1Payload 1, IYUV 2, YUY2 3, UYVY 4, RGB32 5, RGB24 6;
# formats MPEG2Video 0, MPEGVideo 1, VideoInfo 2, VideoInfo2 3.
write("fuzz_video_negotiation", "mpeg2_720x480_iyuv",
      vtype(0, 0, 0, 132, (720, 480, 0, 0)) + vtype(0, 2, 2, 88, (720, 480, 12, 518400)) + b"\x00")
write("fuzz_video_negotiation", "mpeg2_offered_rgb32",
      vtype(0, 0, 0, 132, (352, 240, 0, 0)) + vtype(0, 5, 2, 88, (352, -240, 32, 337920)) + b"\x09")
write("fuzz_video_negotiation", "mpeg1_352x240_yuy2_vih2",
      vtype(0, 1, 1, 100, (352, 240, 0, 0)) + vtype(0, 3, 3, 112, (352, 240, 16, 168960)) + b"\x00")
write("fuzz_video_negotiation", "mpeg2_short_block",
      vtype(0, 0, 0, 100) + vtype(0, 2, 2, 60) + b"\x01")
write("fuzz_video_negotiation", "mpeg1_odd_size_rgb24",
      vtype(0, 1, 0, 132, (101, 61, 0, 0)) + vtype(0, 6, 3, 112, (104, 61, 24, 19032)) + b"\x00")

def atype(subtype, channels, rate, bits, tag=0, formattype=0, length=18):
    wfx = struct.pack("<HHIIHHH", tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits, 0)
    return bytes([0, subtype, formattype, 1]) + u32(0) + block(length, wfx)

# Audio lists: subtypes MPEG2_AUDIO 0 .. DVD_LPCM 5, PCM 6; formats WaveFormatEx 0.
write("fuzz_audio_negotiation", "mpeg_48k_stereo", atype(0, 2, 48000, 16) + atype(6, 2, 44100, 16) + b"\x00")
write("fuzz_audio_negotiation", "ac3_51_no_bits", atype(3, 6, 48000, 0) + atype(6, 2, 44100, 16) + b"\x01")
write("fuzz_audio_negotiation", "lpcm_24bit", atype(5, 2, 48000, 24, 1) + atype(6, 1, 48000, 16) + b"\x01")
write("fuzz_audio_negotiation", "short_wave_format", atype(1, 2, 44100, 16, length=14) + atype(6, 2, 44100, 16) + b"\x00")

# ---- Registry: files as the registry writes them, and damaged ones ----------------------------
registered = {
    "format": "tavrimo-registry", "version": 1,
    "HKEY_CLASSES_ROOT": {"keys": {"CLSID": {"keys": {
        "{EE164541-D509-490F-9FD7-9ACE9B967411}": {
            "values": {"": {"type": "REG_SZ", "data": "Tavrimo MPEG2 Video decoder"}},
            "keys": {"InprocServer32": {"values": {
                "": {"type": "REG_SZ", "data": "/usr/lib/tavrimo/Transform.ax"},
                "ThreadingModel": {"type": "REG_SZ", "data": "Both"}}}}},
        "{EFA575BB-3486-410A-8A7E-459C9C55D540}": {
            "values": {"": {"type": "REG_SZ", "data": "Tavrimo MPEG2 Audio decoder"},
                       "Merit": {"type": "REG_DWORD", "data": 6291456},
                       "FilterData": {"type": "REG_BINARY", "data": "0200000000006000"}},
            "keys": {"InprocServer32": {"values": {
                "": {"type": "REG_EXPAND_SZ", "data": {"codes": [47, 116, 109, 112, 47, 255]}}}}}}}}}},
    "HKEY_CURRENT_USER": {"keys": {"Software": {"values": {"n": {"type": "REG_NONE", "data": ""}}}}},
}
text = json.dumps(registered, indent=2) + "\n"
write("fuzz_registry", "registered", text.encode())
write("fuzz_registry", "empty_registry", b'{"format": "tavrimo-registry", "version": 1}\n')
write("fuzz_registry", "cut_short", text.encode()[:len(text) // 2])
write("fuzz_registry", "wrong_version", text.replace('"version": 1', '"version": 2').encode())
write("fuzz_registry", "names_differ_in_case",
      b'{"format":"tavrimo-registry","version":1,"HKEY_LOCAL_MACHINE":{"keys":{"A":{},"a":{}}}}')
PY
