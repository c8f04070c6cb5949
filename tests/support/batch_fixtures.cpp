/*
 * Builds the media and folder tree that batch tests feed in. Clips come from ffmpeg-style test
 * sources through make_clip, and are then copied into a fresh folder under the names the tests
 * expect. Any step that fails here throws, so a test never goes on with half a tree.
 */
#include "support/batch_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "support/fixtures.h"

namespace vltest {

namespace {

void place(const std::string& from, const std::string& to) {
  if (run_process("cp", {from, to}).status != 0) {
    throw std::runtime_error("could not place " + to);
  }
}

void folders(const std::vector<std::string>& paths) {
  std::vector<std::string> args{"-p"};
  args.insert(args.end(), paths.begin(), paths.end());
  if (run_process("mkdir", args).status != 0) throw std::runtime_error("could not make folders");
}

// The path must already exist, since realpath fails on a missing one.
std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) throw std::runtime_error("cannot resolve " + path);
  return buffer;
}

// A 640x360 25 fps H.264 test picture with an AAC tone, `seconds` long.
std::string tone_clip(const std::string& name, int seconds) {
  // The same length goes to the picture and the tone, so both streams end together.
  const std::string d = std::to_string(seconds);
  return make_clip(name, {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=" + d, "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset",
                          "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

}  // namespace

std::string shoot_clip() { return tone_clip("batch-shoot-4s-640x360.mov", 4); }

std::string long_clip() { return tone_clip("batch-long-20s-640x360.mov", 20); }

BatchFootage make_batch_footage(const std::string& label) {
  std::string clip = shoot_clip();
  std::string other = make_clip("batch-other-1s-320x180.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1",
                                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                                               "yuv420p"});
  std::string wav = make_clip("batch-tone-1s.wav", {"-f", "lavfi", "-i", "sine=frequency=220:duration=1"});
  BatchFootage f;
  // Resolving the root first makes every path built from it free of symbolic links, so tests can
  // compare them with resolved paths as plain text.
  f.root = real_path(fresh_dir(label));
  f.shoot = f.root + "/Shoot";
  f.wav_folder = f.root + "/Sounds";
  // cp does not create missing folders, so these must exist before the clips are placed; -p also
  // makes Shoot itself.
  folders({f.shoot + "/A001", f.shoot + "/B002", f.wav_folder});
  place(clip, f.shoot + "/A001/clip1.mov");
  place(clip, f.shoot + "/A001/clip2.mov");
  place(clip, f.shoot + "/B002/clip3.mov");
  place(wav, f.wav_folder + "/one.wav");
  place(wav, f.wav_folder + "/two.wav");
  f.empty_mov = f.root + "/empty.mov";
  write_file(f.empty_mov, "");
  f.fifo_mov = f.root + "/fifo.mov";
  if (::mkfifo(f.fifo_mov.c_str(), 0600) != 0) throw std::runtime_error("could not make " + f.fifo_mov);
  f.other_mov = f.root + "/other.mov";
  place(other, f.other_mov);
  return f;
}

}  // namespace vltest
