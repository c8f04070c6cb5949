// Footage for page tests against the real core: the 3-clip shoot of the core's batch tests
// (Shoot/A001/clip1.mov, Shoot/A001/clip2.mov, Shoot/B002/clip3.mov, each 4 s 640x360 H.264 with
// AAC), made once with FFmpeg into the build tree's fixture cache and laid out afresh per test.
import { spawnSync } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, mkdtempSync, realpathSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.dirname(process.env.VL_TEST_DRIVER || path.resolve(here, '../../build/vl-test-driver'));
const mediaDir = path.join(buildDir, 'fixtures', 'media');
const scratchDir = path.join(buildDir, 'fixtures', 'scratch');

// A clip of the fixture cache, made once with FFmpeg from the given inputs and codec arguments
// (written to a private name, then linked into place, so parallel test files share it).
function cachedClip(name, ffmpegArgs) {
  const clip = path.join(mediaDir, name);
  if (existsSync(clip)) return realpathSync(clip);
  mkdirSync(mediaDir, { recursive: true });
  const tmp = path.join(mediaDir, `.tmp-${process.pid}-${name}`);
  const run = spawnSync('/usr/bin/ffmpeg', ['-y', '-hide_banner', '-loglevel', 'error', ...ffmpegArgs, tmp], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the clip ${name} could not be made: ${run.stderr}`);
  try {
    linkSync(tmp, clip);
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  } finally {
    unlinkSync(tmp);
  }
  return realpathSync(clip);
}

// The same clip, under the same name, as the core's batch fixtures make.
function shootClip() {
  return cachedClip('batch-shoot-4s-640x360.mov', [
    '-f', 'lavfi', '-i', 'testsrc2=s=640x360:r=25:d=4', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=4',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest']);
}

// A fresh folder holding `Shoot` (3 clips) and `More` (1 clip); paths are canonical.
export function makeShoot(label) {
  const clip = shootClip();
  mkdirSync(scratchDir, { recursive: true });
  const root = realpathSync(mkdtempSync(path.join(scratchDir, `${label}-`)));
  const place = (rel) => {
    const target = path.join(root, rel);
    mkdirSync(path.dirname(target), { recursive: true });
    linkSync(clip, target);
    return target;
  };
  const clips = ['Shoot/A001/clip1.mov', 'Shoot/A001/clip2.mov', 'Shoot/B002/clip3.mov'].map(place);
  const more = place('More/clip4.mov');
  return { root, shoot: path.join(root, 'Shoot'), clips, more: path.dirname(more), moreClip: more };
}

// A small H.264 MP4 of the fixture cache: `seconds` long, 25 fps, 320x180 with a tone, a key
// frame every second; `name` names the cached file. Answers its canonical path.
export function makeClip(name, seconds) {
  return cachedClip(name, [
    '-f', 'lavfi', '-i', `testsrc2=s=320x180:r=25:d=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-profile:v', 'baseline', '-g', '25',
    '-c:a', 'aac', '-shortest', '-movflags', '+faststart']);
}

// The folder the fixture clips live in (what the page harness may serve as media).
export const fixtureMediaDir = mediaDir;

// A folder of proxies beside a folder of originals with the same names and start timecode:
// Shoot/Proxy/A001.mov and Shoot/Originals/A001.mov (4 s, 320x180, timecode 01:00:00:00), and a
// camera card apart from the shoot with a clip, Card/C001.mov, and a RAW-like file, Card/B001.R3D
// (RED's header bytes under an .R3D name). Paths are canonical; `root` is the folder to remove.
// The core looks for originals up to three folders above a clip's folder, so the footage lies
// three levels inside `root` (Volume/Footage/…): no search reaches the RAW files that other
// tests leave in the shared scratch folder, where a RED A001.R3D would take the proxy's link.
export function makeProxyShoot(label) {
  const clip = cachedClip('proxy-tc-4s-320x180.mov', [
    '-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=25:d=4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-timecode', '01:00:00:00']);
  mkdirSync(scratchDir, { recursive: true });
  const root = realpathSync(mkdtempSync(path.join(scratchDir, `${label}-`)));
  const footage = path.join(root, 'Volume', 'Footage');
  const place = (rel) => {
    const target = path.join(footage, rel);
    mkdirSync(path.dirname(target), { recursive: true });
    linkSync(clip, target);
    return target;
  };
  const proxy = place('Shoot/Proxy/A001.mov');
  const original = place('Shoot/Originals/A001.mov');
  const clip2 = place('Card/C001.mov');
  const raw = path.join(footage, 'Card/B001.R3D');
  writeFileSync(raw, Buffer.concat([Buffer.from('\0\0\0\x14RED2'), Buffer.alloc(2048, 7)]));
  return { root, proxyFolder: path.dirname(proxy), proxy, originalsFolder: path.dirname(original), original, clip: clip2, raw };
}
