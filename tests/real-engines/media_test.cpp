// Sound, video and subtitles keep what they hold: every audio and subtitle track a target
// container takes, with languages, titles and chapters; a sound's tags and sample depth; a
// subtitle's text in any of the encodings such files come in. Outputs are judged by ffprobe.
#include <gmock/gmock.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

class MediaTest : public RealEngineTest {
 protected:
  Outcome wrapper(const std::vector<std::string>& args) const {
    return run_program(wrapper_dir() / "ffmpeg-convert", args, dir_, env());
  }
  Outcome convert(const std::string& input, const std::string& target, const std::string& out) const {
    return vantorix({"convert", input, "--to", target, "--out", out, "--origin", origin_.string()});
  }
  // The audio and subtitle tracks of a media file, in order: "codec language title" each,
  // the title being the track's title or (MP4, QuickTime) its handler's name; "-" for none.
  std::string tracks(const std::string& file) const {
    const std::string listing = sh(
        "ffprobe -v error -show_entries stream=index,codec_type,codec_name:stream_tags=language,title,handler_name "
        "-of compact=p=0 '" + file + "'");
    // A transport stream's streams are listed under its programs first, without their tags.
    std::vector<std::string> order;
    std::map<std::string, std::string> described;
    for (const std::string& line : lines_of(listing)) {
      std::map<std::string, std::string> field;
      std::istringstream parts(line);
      for (std::string part; std::getline(parts, part, '|');) {
        const auto equals = part.find('=');
        if (equals != std::string::npos) field[part.substr(0, equals)] = part.substr(equals + 1);
      }
      if (field["codec_type"] != "audio" && field["codec_type"] != "subtitle") continue;
      const auto tag = [&field](const std::string& key) {
        return field.contains("tag:" + key) ? field["tag:" + key] : std::string("-");
      };
      const std::string title = tag("title") != "-" ? tag("title") : tag("handler_name");
      if (!described.contains(field["index"])) order.push_back(field["index"]);
      described[field["index"]] = fmt::format("{} {} {}", field["codec_name"], tag("language"), title);
    }
    std::vector<std::string> tracks;
    for (const std::string& index : order) tracks.push_back(described[index]);
    return fmt::format("{}", fmt::join(tracks, ", "));
  }
  // The number of distinct entries ffprobe lists with WHAT (a transport stream lists each
  // stream twice).
  std::string count(const std::string& what, const std::string& file) const {
    return sh(fmt::format("ffprobe -v error {} -of csv=p=0 '{}' | sort -u | grep -c . || true", what, file));
  }
};

struct VideoCase {
  std::string source;
  std::string target;
  std::string tracks;
  int chapters;
};

// 2-second clips of 64 x 48: an mkv with two Vorbis tracks (English, French), a SubRip track
// (German), a picture subtitle track (PGS, English) and two chapters; a mov with two AAC tracks
// (English, French); an mp4 with a timed-text subtitle track (German); a DVD's vob and a
// broadcast's transport stream, each with the picture subtitles of their kind.
constexpr const char* kVideoSources = R"(set -e
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
video='-f lavfi -i testsrc2=size=64x48:rate=10:duration=2'
printf '1\n00:00:00,000 --> 00:00:01,000\nHallo\n\n2\n00:00:01,000 --> 00:00:02,000\nWelt\n' > subs.srt
printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n' > chapters.txt
# A PGS display set at 0 s showing a 2 x 2 picture, and one at 1 s clearing it.
seg() { printf 'PG'; printf "$1"; printf '\0\0\0\0'; printf "$2"; }
{ seg '\0\0\0\0' '\026\0\023'; printf '\0\100\0\060\020\0\0\200\0\0\001\0\0\0\0\0\0\0\0'
  seg '\0\0\0\0' '\027\0\012'; printf '\001\0\0\0\0\0\0\002\0\002'
  seg '\0\0\0\0' '\024\0\007'; printf '\0\0\001\353\200\200\377'
  seg '\0\0\0\0' '\025\0\023'; printf '\0\0\0\300\0\0\014\0\002\0\002\001\001\0\0\001\001\0\0'
  seg '\0\0\0\0' '\200\0\0'
  seg '\0\001\137\220' '\026\0\013'; printf '\0\100\0\060\020\0\001\0\0\0\0'
  seg '\0\001\137\220' '\027\0\012'; printf '\001\0\0\0\0\0\0\002\0\002'
  seg '\0\001\137\220' '\200\0\0'; } > pictures.sup
ff $video -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=660:duration=2 \
  -i subs.srt -i pictures.sup -i chapters.txt -map 0 -map 1 -map 2 -map 3 -map 4 -map_chapters 5 \
  -c:v libx264 -preset ultrafast -c:a libvorbis -c:s copy \
  -metadata:s:a:0 language=eng -metadata:s:a:0 title=English -metadata:s:a:1 language=fre \
  -metadata:s:a:1 title=French -metadata:s:s:0 language=ger -metadata:s:s:1 language=eng multi.mkv
ff $video -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=660:duration=2 \
  -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac -metadata:s:a:0 language=eng \
  -metadata:s:a:1 language=fra two.mov
ff $video -f lavfi -i sine=frequency=440:duration=2 -i subs.srt -map 0 -map 1 -map 2 \
  -c:v libx264 -preset ultrafast -c:a aac -c:s mov_text -metadata:s:s:0 language=ger subs.mp4
ff -i multi.mkv -map 0:0 -map 0:1 -map 0:4 -c:v mpeg2video -c:a mp2 -c:s dvdsub -f vob dvd.vob
ff -i multi.mkv -map 0:0 -map 0:1 -map 0:4 -c:v libx264 -preset ultrafast -c:a aac -c:s dvbsub dvb.ts
)";

// Every target keeps the first video stream, each audio track and each subtitle track it can
// hold, in a codec of its own; a picture subtitle goes only where its kind may.
TEST_F(MediaTest, VideoKeepsEveryAudioAndSubtitleTrackItsTargetHolds) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh(kVideoSources);
  const VideoCase cases[] = {
      {"multi.mkv", "mp4", "aac eng English, aac fre French, mov_text ger SubtitleHandler", 2},
      {"multi.mkv", "webm", "opus eng English, opus fre French, webvtt ger -", 2},
      {"multi.mkv", "mkv", "opus eng English, opus fre French, subrip ger -, hdmv_pgs_subtitle eng -", 2},
      // QuickTime's own list of languages names French "fra".
      {"multi.mkv", "mov", "aac eng English, aac fra French, mov_text ger SubtitleHandler", 2},
      // A transport stream holds neither chapters nor a PGS track's language.
      {"multi.mkv", "m2ts", "aac eng -, aac fre -, hdmv_pgs_subtitle - -", 0},
      {"two.mov", "mkv", "opus eng -, opus fra -", 0},
      {"subs.mp4", "mkv", "opus - -, subrip ger -", 0},
      {"dvd.vob", "mpg", "mp2 - -, dvd_subtitle - -", 0},
      {"dvb.ts", "ts", "aac eng -, dvb_subtitle eng -", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tracks(out), c.tracks);
    EXPECT_EQ(count("-select_streams V -show_entries stream=index", out), "1");
    EXPECT_EQ(count("-show_chapters", out), std::to_string(c.chapters));
  }
}

// What a video target cannot hold the wrapper says on standard error, and the rest converts:
// subtitles of a kind it lacks, chapters, attachments, the audio tracks past the default one
// of an flv or a sound.
TEST_F(MediaTest, VideoSaysWhatItsTargetCannotHold) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh(kVideoSources);
  // A Matroska file's attachment (a font, here a stand-in) has no place in an mp4.
  sh("printf 'font' > font.ttf && ffmpeg -nostdin -loglevel error -y -i multi.mkv -map 0 -c copy -attach font.ttf "
     "-metadata:s:t mimetype=application/x-truetype-font attached.mkv");
  // An ASS track, whose positions no target but mkv holds.
  sh("printf '[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
     "Dialogue: 0,0:00:00.00,0:00:01.00,Default,{\\pos(10,10)}Oben\n' > styled.ass && "
     "ffmpeg -nostdin -loglevel error -y -i multi.mkv -i styled.ass -map 0:0 -map 0:1 -map 1 -c:v copy -c:a copy "
     "-c:s copy styled.mkv");
  struct Case {
    std::string source, target;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"multi.mkv", "avi",
       {"left out 2 subtitle tracks of multi.mkv: a .avi file written here holds none of their kind; pick mkv to keep them",
        "left out the 2 chapters of multi.mkv: a .avi file written here holds none; pick mkv, mp4 or webm to keep them"}},
      {"multi.mkv", "flv", {"kept the default audio track of multi.mkv and left out 1: a .flv file holds one"}},
      {"attached.mkv", "mp4",
       {"left out 1 subtitle track of attached.mkv",
        "left out 1 attachment of attached.mkv (such as the fonts of styled subtitles): a .mp4 file holds none"}},
      {"multi.mkv", "mp3", {"kept the default audio track of multi.mkv and left out 1: a .mp3 file holds one"}},
      {"styled.mkv", "mp4",
       {"kept the text of 1 styled (ASS) subtitle track of styled.mkv with its bold, italic, underline, colours and "
        "sizes, and left out its positions and fonts: a .mp4 file holds no more; pick mkv to keep them"}},
      {"styled.mkv", "webm",
       {"kept the text of 1 styled (ASS) subtitle track of styled.mkv with its bold, italic and underline, and left "
        "out its colours, sizes, positions and fonts: a .webm file holds no more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& line : c.said) EXPECT_THAT(run.err, HasSubstr("note: " + line));
    EXPECT_EQ(count("-select_streams V -show_entries stream=index", out), c.target == "mp3" ? "0" : "1");
  }
  // A track in the target's own kind of styles says nothing of them.
  const Outcome kept = wrapper({"styled.mkv", "kept.mkv"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.err, Not(HasSubstr("styled (ASS)")));
}

// A video's other video tracks stay where the target holds several, and its cover (a Matroska
// file's picture attachment) stays in mp4 and mkv; elsewhere a note says what was left out.
TEST_F(MediaTest, VideoKeepsItsOtherVideoTracksAndItsCover) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y \"$@\"; } && "
     "ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 cover.jpg && "
     "ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -f lavfi -i testsrc=size=32x24:rate=10:duration=0.5 "
     "-f lavfi -i sine=duration=0.5 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a libvorbis "
     "-attach cover.jpg -metadata:s:t mimetype=image/jpeg -metadata:s:t filename=cover.jpg angles.mkv");
  struct Case {
    std::string target;
    int videos, covers;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"mp4", 2, 1, {}},
      {"mkv", 2, 1, {}},
      {"webm", 2, 0,
       {"left out the cover picture of angles.mkv: a .webm file written here holds none; pick mp4 or mkv to keep it"}},
      {"avi", 1, 0,
       {"kept the first of the 2 video tracks of angles.mkv: a .avi file written here holds one; pick mkv, mp4 or mov "
        "to keep them all",
        "left out the cover picture of angles.mkv: a .avi file written here holds none; pick mp4 or mkv to keep it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = "out." + c.target;
    const Outcome run = wrapper({"angles.mkv", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count("-select_streams V -show_entries stream=index", out), std::to_string(c.videos));
    EXPECT_EQ(sh("ffprobe -v error -select_streams v -show_entries stream_disposition=attached_pic -of csv=p=0 " + out +
                 " | grep -c 1 || true"),
              std::to_string(c.covers));
    for (const std::string& line : c.said) EXPECT_THAT(run.err, HasSubstr("note: " + line));
    if (c.said.empty()) {
      EXPECT_THAT(run.err, Not(HasSubstr("note:")));
    }
  }
  // A resolution asked for scales the video streams; the cover stays as it is.
  auto smaller = env();
  smaller["MC_RESOLUTION"] = "24";
  const Outcome run = run_program(wrapper_dir() / "ffmpeg-convert", {"angles.mkv", "small.mp4"}, dir_, smaller);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sh("ffprobe -v error -select_streams v -show_entries stream=height -of csv=p=0 small.mp4"), "24\n24\n48");
}

// A subtitle track is shown by default in an mp4 or mov only where the source marked it so.
TEST_F(MediaTest, SubtitleTrackIsDefaultOnlyWhereTheSourceSaysSo) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("printf '1\n00:00:00,000 --> 00:00:01,000\nHallo\n' > subs.srt && "
     "ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 \"$@\"; } && "
     "ff -i subs.srt -map 0 -map 1 -c:v libx264 -c:s srt -disposition:s:0 0 none.mkv && "
     "ff -i subs.srt -i subs.srt -map 0 -map 1 -map 2 -c:v libx264 -c:s srt -disposition:s:0 0 "
     "-disposition:s:1 default second.mkv");
  const std::pair<std::string, std::string> cases[] = {
      {"none.mkv", "0"}, {"second.mkv", "0\n1"}};
  for (const auto& [source, defaults] : cases) {
    for (const std::string target : {"mp4", "mov"}) {
      SCOPED_TRACE(source + " -> " + target);
      const std::string out = "out-" + source + "." + target;
      const Outcome run = wrapper({source, out});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(sh("ffprobe -v error -select_streams s -show_entries stream_disposition=default -of csv=p=0 " + out),
                defaults);
    }
  }
}

struct DepthCase {
  std::string source;
  std::string target;
  std::string samples;  // codec and bits a sample, as ffprobe reads them
};

// A lossless target keeps the source's sample size where its format holds it; a lossy source
// has none of its own and gives 16 bits, in flac and wv as in the uncompressed formats.
TEST_F(MediaTest, LosslessSoundKeepsItsSampleDepth) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=1 \"$@\"; } && "
     "ff -ar 96000 -c:a flac -sample_fmt s32 deep.flac && ff -c:a pcm_f32le float.wav && ff tone.mp3");
  const DepthCase cases[] = {
      {"deep.flac", "wav", "pcm_s24le,24"},  {"deep.flac", "flac", "flac,24"},
      {"deep.flac", "aiff", "pcm_s24be,24"}, {"deep.flac", "caf", "pcm_s24le,24"},
      {"deep.flac", "w64", "pcm_s24le,24"},  {"deep.flac", "au", "pcm_s24be,24"},
      {"deep.flac", "wv", "wavpack,24"},     {"float.wav", "aiff", "pcm_f32be,N/A"},
      {"tone.mp3", "wav", "pcm_s16le,N/A"},  {"tone.mp3", "flac", "flac,16"},
      {"tone.mp3", "wv", "wavpack,16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("ffprobe -v error -show_entries stream=codec_name,bits_per_raw_sample -of csv=p=0 " + out),
              c.samples);
  }
}

// An Ogg file's tags belong to its stream; a sound converted carries them as its own.
TEST_F(MediaTest, SoundKeepsItsTags) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=1 -metadata title='Ein Lied' "
     "-metadata artist='Die Künstlerin' \"$@\"; } && ff -c:a libvorbis song.ogg && ff -c:a libopus song.opus && "
     "ff -c:a flac song.flac");
  const std::pair<std::string, std::string> cases[] = {
      {"song.ogg", "mp3"}, {"song.ogg", "m4a"}, {"song.opus", "mp3"}, {"song.ogg", "flac"},
      // AIFF's own chunks hold a title alone; the rest goes in its ID3 chunk.
      {"song.opus", "aiff"},
      // An Ogg file holds them as its stream's, where the comparison finds them too.
      {"song.flac", "ogg"}, {"song.flac", "opus"}};
  for (const auto& [source, target] : cases) {
    SCOPED_TRACE(source + " -> " + target);
    const std::string out = "out-" + source + "." + target;
    const Outcome run = convert(source, target, out);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sh("ffprobe -v error -show_entries format_tags=title,artist:stream_tags=title,artist -of default=nw=1 " +
                 out + " | sort -u"),
              "TAG:artist=Die Künstlerin\nTAG:title=Ein Lied");
    EXPECT_THAT(run.err, Not(HasSubstr("note:")));
  }
}

// A sound's cover pictures stay where the target holds pictures: a JPEG or PNG as it is, a
// BMP made PNG; the front and back covers of a flac both stay, but in an Ogg file, which
// holds the first.
TEST_F(MediaTest, SoundKeepsItsCoverPictures) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y \"$@\"; } && "
     "for p in jpg png bmp; do ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 cover.$p; done && "
     "sound='-f lavfi -i sine=duration=1' && "
     "ff $sound -i cover.jpg -map 0 -map 1 -c:v copy -disposition:v attached_pic jpeg.mp3 && "
     "ff $sound -i cover.bmp -map 0 -map 1 -c:v copy -disposition:v attached_pic bmp.mp3 && "
     "ff $sound -i cover.png -map 0 -map 1 -c:v copy -disposition:v attached_pic -f ipod png.m4a && "
     // An audiobook as the MP4 writer makes it, whose brand (isom) is a video's.
     "ff $sound -i cover.jpg -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic -f mp4 isom.m4b && "
     "ff $sound -i cover.jpg -i cover.png -map 0 -map 1 -map 2 -c:v copy -disposition:v attached_pic "
     "-metadata:s:v:0 comment='Cover (front)' -metadata:s:v:1 comment='Cover (back)' two.flac");
  struct Case {
    std::string source, target, pictures;  // codec,attached_pic of each picture stream
  };
  const Case cases[] = {
      {"jpeg.mp3", "flac", "mjpeg,1"}, {"jpeg.mp3", "m4a", "mjpeg,1"},
      {"jpeg.mp3", "aiff", "mjpeg,1"}, {"bmp.mp3", "m4a", "png,1"},
      {"png.m4a", "mp3", "png,1"},     {"two.flac", "mp3", "mjpeg,1\npng,1"},
      // An Ogg file holds one, as a tag of its own.
      {"jpeg.mp3", "ogg", "mjpeg,1"},  {"bmp.mp3", "opus", "png,1"},
      {"two.flac", "ogg", "mjpeg,1"},
      {"isom.m4b", "mp3", "mjpeg,1"},  {"isom.m4b", "m4a", "mjpeg,1"},
      {"isom.m4b", "ogg", "mjpeg,1"},  {"isom.m4b", "flac", "mjpeg,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("ffprobe -v error -select_streams v -show_entries stream=codec_name:stream_disposition=attached_pic "
                 "-of csv=p=0 " + out),
              c.pictures);
    EXPECT_EQ(sh("ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 " + out), "audio");
  }
  // The kind of cover (front, back) stays where the target names it.
  EXPECT_EQ(sh("ffprobe -v error -select_streams v -show_entries stream_tags=comment -of csv=p=0 out-two.flac.mp3"),
            "Cover (front)\nCover (back)");
}

// What a sound target cannot hold the wrapper says on standard error, and the rest converts:
// a wav's pictures, an Ogg file's picture over 16 MiB, the chapters of a wav or an au, the
// channels past two of an mp3 or past six of an ac3.
TEST_F(MediaTest, SoundSaysWhatItsTargetCannotHold) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y \"$@\"; } && "
     "ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 cover.jpg && "
     "printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=700\\ntitle=A\\n"
     "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=700\\nEND=1000\\ntitle=B\\n' > chapters.txt && "
     "ff -f lavfi -i sine=duration=1 -i cover.jpg -i chapters.txt -map 0 -map 1 -map_chapters 2 -c:v copy "
     "-disposition:v attached_pic book.mp3 && "
     "ff -f lavfi -i sine=duration=1 -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a flac surround.flac && "
     "ff -f lavfi -i sine=duration=1 -af 'pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' eight.wav && "
     "ff -f lavfi -i 'sine=duration=1,aformat=channel_layouts=octagonal' -c:a pcm_s16le octagonal.wav && "
     // A cover of 17 MB (a JPEG and zeros), over the 16 MiB an Ogg file's picture tag is made of.
     "{ cat cover.jpg && head -c 17000000 /dev/zero; } > huge.jpg && "
     "ff -f lavfi -i sine=duration=1 -i huge.jpg -map 0 -map 1 -c:v copy -disposition:v attached_pic huge.mp3");
  struct Case {
    std::string source, target, said;
  };
  const Case cases[] = {
      {"book.mp3", "wav",
       "left out the cover picture of book.mp3: a .wav file written here holds no picture; pick mp3, flac or m4a to "
       "keep it"},
      {"book.mp3", "au",
       "left out the 2 chapters of book.mp3: a .au file written here holds none; pick m4a, m4b, mp3, opus, ogg or flac "
       "to keep them"},
      {"surround.flac", "mp3", "mixed the 6 channels of surround.flac down to 2: a .mp3 file holds at most 2"},
      {"eight.wav", "ac3", "mixed the 8 channels of eight.wav down to 6: a .ac3 file holds at most 6"},
      // A layout without a low-frequency channel too (the encoder's own choice is five).
      {"octagonal.wav", "ac3", "mixed the 8 channels of octagonal.wav down to 6: a .ac3 file holds at most 6"},
      {"huge.mp3", "ogg", "left out the cover picture of huge.mp3: it is over 16 MiB or cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("note: " + c.said));
    EXPECT_EQ(sh("ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 " + out), "audio");
  }
  EXPECT_EQ(sh("ffprobe -v error -show_entries stream=channels -of csv=p=0 out-octagonal.wav.ac3"), "6");
  // A target that holds them keeps them, unsaid, at their times and with their titles: an Ogg
  // or FLAC file as tags of its own (an opus file's were written a second late).
  const std::string chapters = "ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of csv=p=0 ";
  for (const std::string target : {"m4a", "flac", "ogg", "opus"}) {
    SCOPED_TRACE(target);
    const Outcome run = wrapper({"book.mp3", "kept." + target});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("left out")));
    EXPECT_EQ(sh(chapters + "kept." + target), sh(chapters + "kept.m4a"));
    EXPECT_EQ(sh(chapters + "kept." + target + " | grep -c ."), "2");
  }
}

// A subtitle file is read as UTF-8 when it is; by its byte-order mark as UTF-16 or UTF-32;
// else as Windows-1252 (a legacy ISO-8859-9 file's Turkish letters that Windows-1252 shares
// come through as they are, and so does its euro sign, which Latin-1 lacks).
TEST_F(MediaTest, TextSubtitlesAreReadInTheirEncoding) {
  REQUIRE_TOOLS("ffmpeg", "iconv");
  const std::string cue = "1\n00:00:00,000 --> 00:00:01,000\nG\xC3\xBCzel \xC3\x87ocuk\n";
  const std::string euro = "1\n00:00:00,000 --> 00:00:01,000\n\xE2\x82\xAC" "5 G\xC3\xBCzel\n";
  std::ofstream(dir_ / "cue.txt", std::ios::binary) << cue;
  std::ofstream(dir_ / "euro.txt", std::ios::binary) << euro;
  struct Case {
    std::string name, script, text;
  };
  const Case cases[] = {
      {"utf8.srt", "cat cue.txt", "G\xC3\xBCzel \xC3\x87ocuk"},
      {"marked.srt", "printf '\\357\\273\\277' && cat cue.txt", "G\xC3\xBCzel \xC3\x87ocuk"},
      {"turkish.srt", "iconv -f UTF-8 -t ISO-8859-9 cue.txt", "G\xC3\xBCzel \xC3\x87ocuk"},
      {"windows.srt", "iconv -f UTF-8 -t WINDOWS-1252 euro.txt", "\xE2\x82\xAC" "5 G\xC3\xBCzel"},
      {"wide.srt", "iconv -f UTF-8 -t UTF-16 euro.txt", "\xE2\x82\xAC" "5 G\xC3\xBCzel"},
      {"wide-be.srt", "printf '\\376\\377' && iconv -f UTF-8 -t UTF-16BE cue.txt", "G\xC3\xBCzel \xC3\x87ocuk"},
      {"wider.srt", "iconv -f UTF-8 -t UTF-32 cue.txt", "G\xC3\xBCzel \xC3\x87ocuk"},
      {"wider.vtt",
       "printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\nG\\303\\274zel \\303\\207ocuk\\n' | iconv -f UTF-8 -t UTF-32",
       "G\xC3\xBCzel \xC3\x87ocuk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh("{ " + c.script + "; } > " + c.name);
    const std::string target = c.name.ends_with(".vtt") ? "srt" : "vtt";
    const std::string out = "out-" + c.name + "." + target;
    const Outcome run = convert(c.name, target, out);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(read_file(dir_ / out), HasSubstr(c.text));
  }
}

// An ASS file's text stays whole in srt and vtt, each keeping what it holds of the styles
// (italic in both, a style's colour and position in srt), and the wrapper says that the rest
// is left out.
TEST_F(MediaTest, StyledSubtitleKeepsItsTextAndSaysWhatStylesGo) {
  REQUIRE_TOOLS("ffmpeg");
  std::ofstream(dir_ / "styled.ass", std::ios::binary)
      << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic, Alignment\n"
         "Style: Default,Arial,16,&Hffffff,0,0,2\nStyle: Sign,Arial,20,&H00ffff,1,0,8\n\n[Events]\n"
         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
         "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,"
         "{\\i1}\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82{\\i0} \xE6\x97\xA5\xE6\x9C\xAC\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Sign,,0,0,0,,Caf\xC3\xA9\\NZweite\n";
  const std::string italic = "<i>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</i> \xE6\x97\xA5\xE6\x9C\xAC";
  // The note's end: what the target cannot hold, or what the converter does not carry to it.
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {"srt", {italic, "color=\"#ffff00\"", "{\\an8}Caf\xC3\xA9", "Zweite"},
       "left out its exact positions and other styles (fonts, outlines, effects): a .srt file holds no more"},
      {"vtt", {italic, "Caf\xC3\xA9", "Zweite"}, "the converter carries no more to a .vtt file; pick ass to keep them"},
  };
  for (const auto& [target, texts, ending] : cases) {
    SCOPED_TRACE(target);
    const Outcome run = wrapper({"styled.ass", "out." + target});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string written = read_file(dir_ / ("out." + target));
    for (const std::string& text : texts) EXPECT_THAT(written, HasSubstr(text));
    EXPECT_THAT(run.err, HasSubstr("note: kept the text of styled.ass with its bold, italic"));
    EXPECT_THAT(run.err, HasSubstr(ending));
  }
}

// Text read aloud is read by the same rule as subtitles: the same words in UTF-16 or
// Windows-1252 sound as they do in UTF-8 (espeak-ng is deterministic: the same WAV).
TEST_F(MediaTest, SpeechReadsTextInItsEncoding) {
  REQUIRE_TOOLS("espeak-ng", "iconv");
  std::ofstream(dir_ / "words.txt", std::ios::binary) << "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, 5 \xE2\x82\xAC.\n";
  sh("iconv -f UTF-8 -t UTF-16 words.txt > wide.txt && iconv -f UTF-8 -t WINDOWS-1252 words.txt > windows.txt");
  const auto speak = [this](const std::string& text) {
    const Outcome run = run_program(wrapper_dir() / "tts-speak", {text, text + ".wav"}, dir_, env());
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(dir_ / (text + ".wav"));
  };
  const std::string spoken = speak("words.txt");
  ASSERT_GT(spoken.size(), 10000u);
  EXPECT_TRUE(speak("wide.txt") == spoken);
  EXPECT_TRUE(speak("windows.txt") == spoken);
}

// A subtitle whose text would be over 64 MiB as UTF-8 (here 23 MB of euro signs in
// Windows-1252, three bytes each in UTF-8), or that its byte-order mark calls UTF-16 and is
// not, fails with the file's name, and nothing is written.
TEST_F(MediaTest, SubtitleTextThatCannotBeReadFailsClearly) {
  REQUIRE_TOOLS("ffmpeg");
  const std::pair<std::string, std::string> cases[] = {
      {"printf '1\\n00:00:00,000 --> 00:00:01,000\\n' && head -c 23000000 /dev/zero | tr '\\0' '\\200'",
       "`big.srt` is too large: over 64 MiB as UTF-8 text"},
      // Valid UTF-8, which is read as it is, is held to the same bound.
      {"printf '1\\n00:00:00,000 --> 00:00:01,000\\n' && head -c 68157440 /dev/zero | tr '\\0' a",
       "`big.srt` is too large: over 64 MiB as UTF-8 text"},
      // A lone high surrogate.
      {"printf '\\377\\3761\\0\\n\\0\\000\\330\\n\\0'", "`big.srt` is not valid UTF-16 text"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(message);
    sh("{ " + script + "; } > big.srt");
    const Outcome run = wrapper({"big.srt", "big.vtt"});
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_FALSE(fs::exists(dir_ / "big.vtt"));
  }
}

// A WAV whose header states RATE samples a second of CHANNELS channels, 16 bits each, with
// BYTES bytes of silence.
std::string wav_stating(std::uint32_t rate, std::uint32_t channels, std::uint32_t bytes) {
  const auto le16 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const auto le32 = [&le16](std::uint32_t v) { return le16(v) + le16(v >> 16); };
  return "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
         le32(rate * channels * 2) + le16(channels * 2) + le16(16) + "data" + le32(bytes) + std::string(bytes, '\0');
}

// What a file states of its frames and its sound is held to the ceilings before anything
// decodes it: the conversion fails fast, naming the file, writes nothing, and no process of
// it grows large (each of these took gigabytes, or hours, before).
TEST_F(MediaTest, DeclaredSizesPastTheCeilingsAreRefusedBeforeDecoding) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  // Two grey frames of 16000 x 16000 pixels, 8 MB as JPEG, which take 800 MB to decode. An
  // encoder takes minutes and gigabytes to make them: they are written here, from the
  // headers of a small grey frame of standard tables, whose every block of 16 x 16 pixels
  // is written alike.
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=gray:size=64x64 -frames:v 1 -c:v mjpeg "
     "-huffman default -q:v 31 -pix_fmt yuvj420p grey.jpg");
  {
    const std::string small = read_file(dir_ / "grey.jpg");
    const std::string block("\x28\xa2\x8a\x00", 4);  // four blocks of Y, one of each chroma: all mid grey
    const std::size_t scan = small.find("\xff\xda");
    const std::size_t size_at = small.find("\xff\xc0") + 5;
    ASSERT_NE(scan, std::string::npos);
    const std::size_t data = scan + 2 + (static_cast<unsigned char>(small[scan + 2]) << 8 |
                                         static_cast<unsigned char>(small[scan + 3]));
    ASSERT_EQ(small.substr(data, block.size()), block) << "the small frame's blocks are not alike";
    std::string frame = small.substr(0, data);
    frame.replace(size_at, 4, std::string("\x3e\x80\x3e\x80", 4));  // 16000 x 16000
    frame.reserve(data + block.size() * 1000 * 1000 + 2);
    for (int mcu = 0; mcu < 1000 * 1000; ++mcu) frame += block;
    frame += "\xff\xd9";
    write_file(dir_ / "huge.mjpeg", frame + frame);
  }
  sh("ffmpeg -nostdin -loglevel error -y -f mjpeg -framerate 1 -i huge.mjpeg -c:v copy huge.mkv && "
     // Two small frames 100,000 seconds apart, which a GIF of ten frames a second fills.
     "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=1:duration=2 "
     "-vf 'setpts=N*100000/TB' -c:v libx264 -preset ultrafast -fps_mode passthrough apart.mkv");
  std::ofstream(dir_ / "slow.wav", std::ios::binary) << wav_stating(1, 1, 1000000);
  std::ofstream(dir_ / "fast.wav", std::ios::binary) << wav_stating(2147483647, 1, 100000);
  std::ofstream(dir_ / "wide.wav", std::ios::binary) << wav_stating(44100, 512, 1024000);
  struct Case {
    std::string source, target, said;
  };
  const Case cases[] = {
      {"huge.mkv", "webm", "`huge.mkv` is too large to convert (video frames of 16000 x 16000 pixels: a frame "
                           "converted here has at most 8192 pixels on a side and 35389440 in all)"},
      {"huge.mkv", "gif", "`huge.mkv` is too large to convert (video frames of 16000 x 16000 pixels"},
      {"huge.mkv", "png", "`huge.mkv` is too large to convert (video frames of 16000 x 16000 pixels"},
      {"apart.mkv", "gif", "`apart.mkv` is too long to make a GIF of (100001 seconds of 64 x 48 pixels at 10 frames "
                           "a second: a GIF made here holds at most 400000000 pixels in all its frames)"},
      {"slow.wav", "ac3", "`slow.wav` cannot be converted: its sound states 1 samples a second, and a sound "
                          "converted here has from 1000 to 768000"},
      {"fast.wav", "mp3", "`fast.wav` cannot be converted: its sound states 2147483647 samples a second"},
      {"wide.wav", "ac3", "`wide.wav` cannot be converted: a sound track of it has 512 channels, and one converted "
                          "here has at most 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const auto [run, peak] = measured(wrapper_dir() / "ffmpeg-convert", {c.source, out});
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_FALSE(fs::exists(dir_ / out));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 200 * 1024) << "KiB at the peak";
  }
}

// A webm's frames larger than 3840 x 2160 are made that size, which its encoder holds within
// a bounded memory, and the conversion says so; other targets keep the size.
TEST_F(MediaTest, WebmFramesPastFourKAreMadeSmallerWithANote) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=gray:size=4096x2304:rate=1:duration=1 "
     "-c:v mjpeg -pix_fmt yuvj420p wide.mkv");
  const auto [run, peak] = measured(wrapper_dir() / "ffmpeg-convert", {"wide.mkv", "wide.webm"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("note: made the video frames of wide.mkv 2160 pixels high (from 2304): a .webm file "
                                 "written here holds at most 8294400 pixels a frame; pick mp4 or mkv to keep their size"));
  EXPECT_EQ(sh("ffprobe -v error -show_entries stream=width,height -of csv=p=0 wide.webm"), "3840,2160");
  EXPECT_LT(peak, 1024 * 1024) << "KiB at the peak";
}

// The Opus encoder (webm, mkv, opus) takes a few channel layouts of its own: the others are
// made the nearest of them, keeping a low-frequency channel, rather than failing. The Vorbis
// one (ogg) takes the same few, and would take others as the one of their count of channels.
TEST_F(MediaTest, ChannelLayoutsAreMadeOnesTheEncoderTakes) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y \"$@\"; } && "
     "ff -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i 'sine=duration=1,aformat=channel_layouts=5.1(side)' "
     "-c:v libx264 -preset ultrafast -c:a ac3 side.mkv && "
     "for l in 2.1 '7.1(wide)' 4.0 '5.0(side)'; do ff -f lavfi -i \"sine=duration=1,aformat=channel_layouts=$l\" "
     "-c:a pcm_s16le \"layout-$l.wav\"; done");
  const std::pair<std::string, std::string> cases[] = {
      {"side.mkv", "webm"},          {"side.mkv", "mkv"},      {"layout-2.1.wav", "opus"},
      {"layout-7.1(wide).wav", "opus"}, {"layout-4.0.wav", "opus"}, {"layout-5.0(side).wav", "webm"},
      {"layout-2.1.wav", "ogg"},     {"layout-7.1(wide).wav", "ogg"},
  };
  const std::map<std::string, std::string> layouts = {
      {"side.mkv", "5.1"}, {"layout-2.1.wav", "5.1"}, {"layout-7.1(wide).wav", "7.1"}, {"layout-4.0.wav", "5.0"},
      {"layout-5.0(side).wav", "5.0"}};
  for (const auto& [source, target] : cases) {
    SCOPED_TRACE(source + " -> " + target);
    const std::string out = "out." + target;
    const Outcome run = wrapper({source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("ffprobe -v error -select_streams a -show_entries stream=codec_name,channel_layout -of csv=p=0 " + out),
              (target == "ogg" ? "vorbis," : "opus,") + layouts.at(source));
  }
}

// A sound's tags are the work's own: an audiobook's container fields (brands, the program that
// wrote it) do not come into them, and an Ogg file, whose tags are its stream's, takes the
// work's title, not the track's.
TEST_F(MediaTest, SoundTagsAreTheWorksOwn) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=1 -metadata title=Book -metadata "
     "artist=Author \"$@\"; } && ff -c:a aac -f mp4 book.m4b && "
     "ff -c:a libvorbis -metadata:s:a:0 title=Track -metadata:s:a:0 language=eng work.mka");
  struct Case {
    std::string source, target, tags;
  };
  const Case cases[] = {
      {"book.m4b", "mp3", "artist=Author\ntitle=Book"},
      {"book.m4b", "flac", "artist=Author\ntitle=Book"},
      {"book.m4b", "ogg", "artist=Author\ntitle=Book"},
      {"book.m4b", "opus", "artist=Author\ntitle=Book"},
      {"work.mka", "ogg", "artist=Author\nlanguage=eng\ntitle=Book"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every tag of the file and of its sound, but the name of the encoder that an Ogg writer
    // gives its stream ("Lavc libvorbis").
    EXPECT_EQ(sh("ffprobe -v error -show_entries format_tags:stream_tags -of default=nw=1 " + out +
                 " | sed 's/^TAG://' | awk -F= -v OFS== '{ $1 = tolower($1); print }' | grep -v '^encoder=Lavc ' | sort"),
              c.tags);
  }
}

// A video of transparent pixels keeps them where the target holds them (VP9 with its alpha in
// webm and mkv, ProRes 4444 in mov, a GIF's transparent colour, a png's alpha), a webm's VP9
// alpha read by libvpx's decoder; elsewhere a note says they were left out, and no output
// carries a copied mark of an alpha it does not hold. Judged by decoding the first frame.
TEST_F(MediaTest, TransparencyStaysWhereTheTargetHoldsIt) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  // Half a second of 64 x 48 whose left half is transparent: QuickTime Animation (argb),
  // ProRes 4444 and VP9 with alpha.
  sh("ff() { ffmpeg -nostdin -loglevel error -y -f lavfi -i 'testsrc2=size=64x48:rate=10:duration=0.5,format=rgba,"
     "geq=r=r(X\\,Y):g=g(X\\,Y):b=b(X\\,Y):a=if(lt(X\\,32)\\,0\\,255)' \"$@\"; } && "
     "ff -c:v qtrle clear.mov && ff -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le prores.mov && "
     "ff -c:v libvpx-vp9 -pix_fmt yuva420p clear.webm");
  // The transparent pixels of the first frame (VP9 decoded by libvpx, which reads its alpha).
  const auto transparent = [this](const std::string& file) {
    const bool vp9 = sh("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " + file) ==
                     "vp9";
    return std::stoi(sh(std::string("ffmpeg -nostdin -v error ") + (vp9 ? "-c:v libvpx-vp9 " : "") + "-i " + file +
                        " -frames:v 1 -vf format=rgba,alphaextract -f rawvideo - | od -An -v -tu1 -w1 | "
                        "awk '$1 < 128' | wc -l"));
  };
  ASSERT_EQ(transparent("clear.webm"), 32 * 48);
  const std::string left = "left out the transparency of ";
  const std::pair<std::string, std::string> cases[] = {
      {"clear.mov", "webm"}, {"clear.mov", "mkv"},  {"clear.mov", "mov"},   {"clear.mov", "gif"},
      {"clear.mov", "png"},  {"clear.mov", "mp4"},  {"clear.mov", "jpg"},   {"prores.mov", "mov"},
      {"prores.mov", "mkv"}, {"clear.webm", "webm"}, {"clear.webm", "mkv"}, {"clear.webm", "mov"},
      {"clear.webm", "gif"}, {"clear.webm", "png"}, {"clear.webm", "nut"},  {"clear.webm", "mp4"},
  };
  const std::map<std::string, std::string> said = {
      {"mp4", ": a .mp4 file written here holds none; pick webm, mov or mkv to keep it"},
      {"nut", ": a .nut file written here holds none; pick webm, mov or mkv to keep it"},
      {"jpg", ": a .jpg file holds none; pick png or tiff to keep it"}};
  for (const auto& [source, target] : cases) {
    SCOPED_TRACE(source + " -> " + target);
    const std::string out = "out-" + source + "." + target;
    const Outcome run = wrapper({source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    if (said.contains(target)) {
      EXPECT_EQ(transparent(out), 0);
      EXPECT_THAT(run.err, HasSubstr("note: " + left + source + said.at(target)));
      EXPECT_EQ(sh("ffprobe -v error -show_entries stream_tags=alpha_mode -of csv=p=0 " + out), "");
    } else {
      EXPECT_GT(transparent(out), 32 * 48 * 9 / 10);
      EXPECT_LT(transparent(out), 32 * 48 * 11 / 10);
      EXPECT_THAT(run.err, Not(HasSubstr(left)));
    }
  }
}

// Sources of other kinds through their usual targets: what the target holds stays, what it
// cannot hold is said, and a container's own fields never become the user's tags.
TEST_F(MediaTest, OtherSourcesKeepWhatTheirTargetsHoldAndSayTheRest) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sh("ff() { ffmpeg -nostdin -loglevel error -y \"$@\"; } && v='-f lavfi -i testsrc2=size=64x48:rate=10:duration=1' && "
     "a='-f lavfi -i sine=duration=1' && "
     "printf ';FFMETADATA1\\ntitle=Work\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=500\\n[CHAPTER]\\nTIMEBASE=1/1000\\n"
     "START=500\\nEND=1000\\n' > chapters.txt && "
     "ff $v $a -i chapters.txt -map 0 -map 1 -map_metadata 2 -map_chapters 2 -c:v libx264 -c:a aac chapters.mp4 && "
     "ff $a -metadata CUESHEET='FILE x WAVE' -metadata title=Album cue.flac && "
     "ff $a -metadata title=Album $(for t in $(seq -w 1 23); do printf -- '-metadata T%s=x ' $t; done) tagged.flac && "
     "ff $v $a -c:v libx264 -pix_fmt yuv420p10le -c:a aac ten.mkv && "
     "ff $v -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le hevc.mp4 && "
     "ff $v $a -c:v libtheora -c:a libvorbis -metadata title=Work -metadata:s:a:0 language=ger clip.ogv && "
     "ff $v $a -c:v mpeg4 -c:a libmp3lame plain.avi");
  struct Case {
    std::string source, target, said, probe, holds;
  };
  const std::string tags = "-show_entries format_tags -of default=nw=1";
  const Case cases[] = {
      // An MP4 holds tags of the names it knows alone; an mp3 holds any.
      {"cue.flac", "m4a", "left out the tags CUESHEET of cue.flac: a .m4a file holds tags of the names it knows alone; "
                          "pick flac, mp3 or ogg to keep them", "-show_entries format_tags=title,cuesheet -of default=nw=1", "TAG:title=Album"},
      {"cue.flac", "mp3", "", tags + " | sort", "TAG:CUESHEET=FILE x WAVE\nTAG:title=Album"},
      // Past twenty, the names it leaves out are counted.
      {"tagged.flac", "m4a", "left out the tags T01, T02, T03, T04, T05, T06, T07, T08, T09, T10, T11, T12, T13, T14, "
                             "T15, T16, T17, T18, T19, T20 and 3 more of tagged.flac: a .m4a file holds tags",
       "-show_entries format_tags=title -of default=nw=1", "TAG:title=Album"},
      // mp4 holds 8 bits for its players; mkv keeps 10.
      {"ten.mkv", "mp4", "made the 10-bit video of ten.mkv 8-bit: a .mp4 file written here holds 8 bits, which every "
                         "player shows; pick mkv or webm to keep 10 bits",
       "-select_streams v -show_entries stream=pix_fmt -of csv=p=0", "yuv420p"},
      {"ten.mkv", "mkv", "", "-select_streams v -show_entries stream=pix_fmt -of csv=p=0", "yuv420p10le"},
      // An HEVC decoder states no size of a sample: its pixel format does.
      {"hevc.mp4", "mov", "made the 10-bit video of hevc.mp4 8-bit: a .mov file written here holds 8 bits",
       "-select_streams v -show_entries stream=pix_fmt -of csv=p=0", "yuv420p"},
      // An Ogg file's streams hold the work's tags, which become the file's own.
      {"clip.ogv", "mp4", "", "-show_entries format_tags=title -of default=nw=1", "TAG:title=Work"},
      {"clip.ogv", "mkv", "", "-select_streams a -show_entries stream_tags=language -of csv=p=0", "ger"},
      // Neither an MP4's brands nor an AVI's writing program are tags of the user's.
      {"chapters.mp4", "mkv", "", tags + " | grep -v ENCODER", "TAG:title=Work"},
      {"chapters.mp4", "webm", "", "-show_chapters -of csv=p=0 | grep -c .", "2"},
      {"plain.avi", "webm", "", tags + " | grep -v ENCODER || true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + c.source + "." + c.target;
    const Outcome run = wrapper({c.source, out});
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.said.empty()) {
      EXPECT_THAT(run.err, Not(HasSubstr("note:")));
    } else {
      EXPECT_THAT(run.err, HasSubstr("note: " + c.said));
    }
    EXPECT_EQ(sh("ffprobe -v error " + c.probe.substr(0, c.probe.find(" |")) + " " + out +
                 (c.probe.find(" |") == std::string::npos ? "" : c.probe.substr(c.probe.find(" |")))),
              c.holds);
  }
}

}  // namespace
}  // namespace real_engines
