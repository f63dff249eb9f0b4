#!/usr/bin/env bash
# Makes the test media into the directory given as the only argument.
#
# Every file comes from FFmpeg's lavfi sources with fixed parameters and
# bit-exact flags, so the same bytes come out on every run; a run rewrites
# every file. Each block below makes one file and depends on nothing but
# the blocks it names. Keep it a flat list of independent blocks.
set -euo pipefail

out=${1:?usage: make_fixtures.sh <outdir>}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Flags that keep encoder and muxer output free of version strings.
exact=(-bitexact -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -threads 1)
x264=(-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1)

# av.mp4: H.264 320x240, 25 fps, 2 s = 50 pictures, B-frames (-bf 2),
# plus AAC 44100 Hz stereo of a 440 Hz tone; moov at the front, metadata
# title "kavo fixture" and artist "kavo".
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=2 \
   -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 \
   "${x264[@]}" -c:a aac -b:a 96k -ac 2 "${exact[@]}" \
   -metadata title="kavo fixture" -metadata artist="kavo" -movflags +faststart av.mp4

# aac48k.m4a: AAC audio only, 48000 Hz stereo, 660 Hz, 2 s.
ff -f lavfi -i sine=frequency=660:sample_rate=48000:duration=2 \
   -c:a aac -b:a 96k -ac 2 "${exact[@]}" aac48k.m4a

# tone.mp3: MP3 audio only, 32000 Hz mono, 880 Hz, 2 s.
ff -f lavfi -i sine=frequency=880:sample_rate=32000:duration=2 \
   -c:a libmp3lame -b:a 64k -ac 1 "${exact[@]}" tone.mp3

# video_only.mp4: H.264 320x240, 25 fps, 1 s = 25 pictures, no audio.
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=1 \
   "${x264[@]}" "${exact[@]}" video_only.mp4

# two_audio.mkv: stream 0 H.264 160x120 25 fps 2 s, stream 1 AAC 440 Hz,
# stream 2 AAC 1000 Hz (both 44100 Hz stereo), stream 3 SubRip subtitles.
cat > two_audio.srt <<'SRT'
1
00:00:00,000 --> 00:00:01,000
first line

2
00:00:01,000 --> 00:00:02,000
second line
SRT
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
   -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 \
   -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 \
   -i two_audio.srt \
   -map 0:v -map 1:a -map 2:a -map 3:s "${x264[@]}" -c:a aac -b:a 96k -ac 2 -c:s srt \
   "${exact[@]}" two_audio.mkv
rm -f two_audio.srt

# many_streams.mkv: 12 streams. Streams 0-9 AAC 440 Hz mono, stream 10
# H.264 160x120 25 fps 1 s = 25 pictures, stream 11 AAC 1000 Hz mono,
# the only audio stream marked default (so it is the best audio stream).
args=()
maps=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  args+=(-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1)
  maps+=(-map "$i:a")
done
ff "${args[@]}" \
   -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
   -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1 \
   "${maps[@]}" -map 10:v -map 11:a "${x264[@]}" -c:a aac -b:a 48k -ac 1 \
   -disposition:a 0 -disposition:a:10 default "${exact[@]}" many_streams.mkv

# padded.mp4: H.264 1030x72, 25 fps, 10 pictures; decoded lines are
# longer than the width.
ff -f lavfi -i testsrc=size=1030x72:rate=25 -frames:v 10 \
   "${x264[@]}" "${exact[@]}" padded.mp4

# yuv444.mkv: H.264 High 4:4:4 160x120, 10 pictures, 25 fps; decoded as
# YUV444P, so the decoder converts it.
ff -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 10 \
   -c:v libx264 -preset veryfast -pix_fmt yuv444p -x264-params threads=1 "${exact[@]}" yuv444.mkv

# nv12.nut: raw NV12 video 64x48, 5 pictures, 25 fps; decoded as NV12.
ff -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 5 \
   -c:v rawvideo -pix_fmt nv12 "${exact[@]}" nv12.nut

# truncated.mp4: the first 40% of av.mp4 (needs av.mp4); its index is
# complete, its media data ends early.
size=$(stat -c %s av.mp4)
head -c $((size * 2 / 5)) av.mp4 > truncated.mp4

# random.bin: 64 KiB of white noise from a fixed seed; no container.
ff -f lavfi -i anoisesrc=duration=1:color=white:seed=12345:amplitude=1:sample_rate=32768 \
   -ac 1 -f s16le random.bin

# subs_only.srt: a SubRip file, one subtitle stream and neither audio nor
# video.
printf '1\n00:00:00,000 --> 00:00:01,000\nonly text\n' > subs_only.srt

# head_only.mp4: the first 2 KiB of video_only.mp4 (needs video_only.mp4),
# whose index sits at its end: no index, the container cannot be opened.
head -c 2048 video_only.mp4 > head_only.mp4

# song.mp3: MP3 128 kbit/s 44100 Hz stereo of a 440 Hz tone, 3 s, with
# ID3v2.3 tags (title, artist) and a 64x64 JPEG cover as an attached
# picture, as songs come.
ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 \
   -f lavfi -i color=red:size=64x64:duration=1 -map 0:a -map 1:v \
   -c:a libmp3lame -b:a 128k -ac 2 -c:v mjpeg -frames:v 1 -disposition:v attached_pic \
   -id3v2_version 3 -metadata title="kavo song" -metadata artist="kavo" "${exact[@]}" song.mp3

# ac3.ts: AC-3 192 kbit/s 48000 Hz stereo of a 440 Hz tone, 1.5 s, in
# MPEG-TS (its times start at 1.4 s).
ff -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.5 \
   -c:a ac3 -b:a 192k -ac 2 "${exact[@]}" -f mpegts ac3.ts

# tone.aac: AAC in ADTS, 44100 Hz stereo, 440 Hz, 2 s.
ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 \
   -c:a aac -b:a 96k -ac 2 "${exact[@]}" tone.aac

# avi_mp3.avi: MPEG-4 part 2 160x120 25 fps 2 s, plus MP3 128 kbit/s
# 44100 Hz stereo of a 440 Hz tone, in AVI.
ff -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
   -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 \
   -c:v mpeg4 -c:a libmp3lame -b:a 128k -ac 2 "${exact[@]}" avi_mp3.avi

# quadrants.mp4: H.264 160x120 25 fps, 5 pictures of four flat quadrants
# (red top left, green top right, blue bottom left, yellow bottom right),
# no audio. rotated.mp4 and rotated270.mp4: the same packets with a display
# matrix (tag rotate=90: FFmpeg turns the picture 270 degrees clockwise to
# show it; rotate=270: 90 degrees). anamorphic.mp4: the same pictures coded
# with a sample aspect ratio of 2:1 (shown 320x120).
quadrants="color=c=red:s=160x120:r=25:d=0.2,drawbox=x=80:y=0:w=80:h=60:c=lime:t=fill"
quadrants+=",drawbox=x=0:y=60:w=80:h=60:c=blue:t=fill,drawbox=x=80:y=60:w=80:h=60:c=yellow:t=fill"
ff -f lavfi -i "$quadrants" "${x264[@]}" "${exact[@]}" quadrants.mp4
ff -i quadrants.mp4 -c copy -metadata:s:v:0 rotate=90 "${exact[@]}" rotated.mp4
ff -i quadrants.mp4 -c copy -metadata:s:v:0 rotate=270 "${exact[@]}" rotated270.mp4
ff -f lavfi -i "$quadrants,setsar=2/1" "${x264[@]}" "${exact[@]}" anamorphic.mp4

# voice_av.mp4: H.264 64x48 25 fps 6 s, plus AAC 128 kbit/s 44100 Hz
# stereo of a "voice": a rising chirp (a little apart in each channel) in
# bursts of 0.8 s with 90 ms ramps, every 1.67 s from 0 s; matches itself
# at one lag only.
voice="0.35*clip(3*sin(2*PI*0.6*t)\\,0\\,1)"
ff -f lavfi -i testsrc=size=64x48:rate=25:duration=6 \
   -f lavfi -i "aevalsrc=${voice}*sin(2*PI*(300*t+60*t*t))|${voice}*sin(2*PI*(310*t+55*t*t)):s=44100:d=6" \
   "${x264[@]}" -c:a aac -b:a 128k "${exact[@]}" voice_av.mp4

# bed.m4a: AAC 128 kbit/s 44100 Hz stereo, 6 s of a "music bed": two
# tones with slow vibrato, steady in level.
ff -f lavfi -i "aevalsrc=0.2*sin(2*PI*(220*t+4*sin(2*PI*0.5*t)))+0.1*sin(2*PI*(330*t+3*sin(2*PI*0.7*t)))|0.2*sin(2*PI*(277*t+4*sin(2*PI*0.4*t)))+0.1*sin(2*PI*(415*t+3*sin(2*PI*0.6*t))):s=44100:d=6" \
   -c:a aac -b:a 128k "${exact[@]}" bed.m4a

# Loudness media. loud_sine.flac: 1 kHz at amplitude 0.25, 48000 Hz
# stereo, 4 s. loud_pink.flac: pink noise (seed 7, amplitude 0.4),
# 44100 Hz mono, 4 s. loud_silence.flac: digital silence, 44100 Hz
# stereo, 3 s. loud_channels.flac: 44100 Hz stereo, 4 s, left 500 Hz at
# amplitude 0.5 and right 3 kHz at 0.05 (the channels differ by 20 dB).
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=4,volume=2,pan=stereo|c0=c0|c1=c0" \
   -c:a flac "${exact[@]}" loud_sine.flac
ff -f lavfi -i "anoisesrc=color=pink:seed=7:amplitude=0.4:sample_rate=44100:duration=4" \
   -c:a flac -sample_fmt s16 "${exact[@]}" loud_pink.flac
ff -f lavfi -i "anullsrc=channel_layout=stereo:sample_rate=44100" -t 3 \
   -c:a flac -sample_fmt s16 "${exact[@]}" loud_silence.flac
ff -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=4,volume=4" \
   -f lavfi -i "sine=frequency=3000:sample_rate=44100:duration=4,volume=0.4" \
   -filter_complex "[0:a][1:a]join=inputs=2:channel_layout=stereo" \
   -c:a flac "${exact[@]}" loud_channels.flac

# key_av.mp4: H.264 64x48 25 fps 4 s, plus AAC 128 kbit/s 44100 Hz stereo:
# silence, then a 440 Hz tone at half scale from 2.000 s (an onset to time).
ff -f lavfi -i testsrc=size=64x48:rate=25:duration=4 \
   -f lavfi -i "aevalsrc=0.5*gte(t\\,2)*sin(2*PI*440*(t-2)):s=44100:d=4" \
   "${x264[@]}" -c:a aac -b:a 128k -ac 2 "${exact[@]}" key_av.mp4

# key_tone.wav: 16-bit PCM 44100 Hz stereo, 3 s: silence, then a 440 Hz
# tone at half scale from 1.000 s.
ff -f lavfi -i "aevalsrc=0.5*gte(t\\,1)*sin(2*PI*440*(t-1)):s=44100:d=3" \
   -ac 2 -c:a pcm_s16le "${exact[@]}" key_tone.wav
