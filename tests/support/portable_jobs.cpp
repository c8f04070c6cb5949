/*
 * Builds job folders on disk for portability tests, and XML text that points at footage.
 * make_portable_job copies the base clip once per source, computes each copy's identity and stores
 * the same fields in the session rows and the manifest moments. move_footage then renames the
 * footage folder without touching those records, which leaves a job whose recorded paths are
 * stale. The XML builders only return text and write their addresses through file_url.
 */
#include "support/portable_jobs.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "jobfiles/identity.h"
#include "base/files.h"
#include "platform/self_path.h"
#include "support/fixtures.h"

namespace vltest {

using nlohmann::json;

std::string portable_base_clip() {
  return make_clip("portable-source-1s.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=1",
                                              "-c:v", "mjpeg", "-q:v", "8"});
}

void place_source(const std::string& path, int variant) {
  std::string bytes = read_file(portable_base_clip());
  // The trailer goes after the movie's own bytes, so the picture is the same for every variant
  // while the content differs. Sizes can still be equal: variants 1 and 2 have the same length,
  // and variant 10 is one byte longer.
  bytes += "velloran-test-source-" + std::to_string(variant);
  write_file(path, bytes);
}

json recorded_identity(const std::string& source, const std::string& job, bool full_hash) {
  // This comes before the identity call, which runs through the staged worker rather than the test
  // program.
  vl::set_self_executable_path(VL_STAGED_EXE);
  // The 1.0 here and durationSeconds below both stand for the base clip's one-second length, so a
  // base clip of another length needs both changed.
  auto identity = vl::compute_source_identity(source, job, std::nullopt, 1.0);
  if (!identity) throw std::runtime_error("no identity for " + source);
  json fields = {{"fingerprint", identity->fingerprint},
                 {"sizeBytes", identity->size_bytes},
                 {"durationSeconds", 1.0},
                 {"sourceRelative", identity->source_relative},
                 {"originalSource", source}};
  if (full_hash) fields["fullFingerprintSha256"] = identity->full_fingerprint_sha256;
  return fields;
}

PortableJob make_portable_job(const std::string& label, const PortableJobOptions& options) {
  PortableJob made;
  // Two folders below the fresh one: a nearby search climbs at most three parents from the job,
  // so it stays inside this test's own folders and never meets another test's footage.
  made.root = fresh_dir(label) + "/Volume/Shoot";
  made.job = made.root + "/Job";
  made.footage = made.root + "/footage";
  if (!vl::make_folders(made.job + "/data").ok() || !vl::make_folders(made.footage).ok()) {
    throw std::runtime_error("cannot create " + made.root);
  }
  json rows = json::array();
  json moments = json::array();
  for (int i = 0; i < options.sources; ++i) {
    std::string source = made.footage + "/clip" + std::to_string(i) + ".mov";
    place_source(source, i);
    made.sources.push_back(source);
    // The source must already be on disk, since its identity is computed from the file. Rows and
    // moments share these fields but name the path differently: "file" in a row, "source" in a
    // moment.
    json fields = recorded_identity(source, made.job, options.full_hash);
    json row = fields;
    row["file"] = source;
    rows.push_back(row);
    json moment = fields;
    moment["source"] = source;
    moment["start"] = 0.0;
    moments.push_back(moment);
  }
  if (options.session) write_file(made.job + "/data/session.json", json{{"rows", rows}}.dump(2) + "\n");
  if (options.manifest) write_file(made.job + "/Job.vlmoments", json{{"version", 1}, {"moments", moments}}.dump(2));
  return made;
}

std::vector<std::string> move_footage(PortableJob& job, const std::string& name) {
  // The name may have several parts. For "disk/clips" the folder "disk" is made first, because
  // rename doesn't create missing parents.
  const std::string moved = job.root + "/" + name;
  (void)vl::make_folders(moved.substr(0, moved.rfind('/')));
  if (std::rename(job.footage.c_str(), moved.c_str()) != 0) throw std::runtime_error("cannot move " + job.footage);
  std::vector<std::string> paths;
  // Swaps the old folder prefix for the new one: with footage "/r/footage" moved to "/r/disk",
  // "/r/footage/clip0.mov" becomes "/r/disk/clip0.mov". job.sources keeps the recorded paths,
  // while job.footage follows the move.
  for (const auto& source : job.sources) paths.push_back(moved + source.substr(job.footage.size()));
  job.footage = moved;
  return paths;
}

std::string file_url(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are read as unsigned so that the shift below gives a table index from 0 to 15 even for
  // UTF-8 bytes above 127. A space, 0x20, becomes "%20".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
        c == '_' || c == '-') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::string selects_fcpxml(const std::vector<XmlAsset>& assets) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.8\">\n<resources>\n";
  int id = 1;
  for (const auto& asset : assets) {
    // file_url encodes quotes, ampersands and angle brackets, so the address needs no XML
    // escaping. Size and fingerprint are inserted as given. Ids run r1, r2 and so on, in input
    // order.
    xml += "<asset id=\"r" + std::to_string(id++) + "\" name=\"clip\" src=\"" + file_url(asset.path) + "\"";
    // The size alone decides whether metadata is written: with an empty size, a given fingerprint
    // is left out too.
    if (asset.size_bytes.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n<metadata>\n<md key=\"com.velloran.sizeBytes\" value=\"" + asset.size_bytes +
           "\"/>\n<md key=\"com.velloran.fingerprint\" value=\"" + asset.fingerprint + "\"/>\n</metadata>\n</asset>\n";
  }
  return xml + "</resources>\n</fcpxml>\n";
}

std::string selects_xmeml(const std::vector<std::string>& paths) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmeml version=\"4\">\n<sequence>\n";
  for (const auto& path : paths) xml += "<file><pathurl>" + file_url(path) + "</pathurl></file>\n";
  return xml + "</sequence>\n</xmeml>\n";
}

}  // namespace vltest
