#pragma once
// Dropped footage for batch tests: a 3-clip shoot, a folder of .wav files, a zero-byte .mov, a
// FIFO .mov and a loose other.mov. The media are generated once per build tree; each call
// lays out a fresh copy so that a batch's output never meets another test's.
#include <string>

namespace vltest {

struct BatchFootage {
  std::string root;       // canonical folder holding everything below
  std::string shoot;      // Shoot/A001/clip1.mov, Shoot/A001/clip2.mov, Shoot/B002/clip3.mov
  std::string wav_folder; // Sounds/ with two .wav files
  std::string empty_mov;  // empty.mov, zero bytes
  std::string fifo_mov;   // fifo.mov, a named pipe
  std::string other_mov;  // other.mov, a 1 s clip
};

// Each clip of the shoot: 4 s, 640x360, 25 fps, H.264 with AAC.
std::string shoot_clip();
// A clip whose engine runs long enough to be paused, skipped or stopped while it runs: 20 s,
// 640x360, 25 fps, H.264 with AAC.
std::string long_clip();

BatchFootage make_batch_footage(const std::string& label);

}  // namespace vltest
