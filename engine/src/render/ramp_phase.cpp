// The deferred ramp phase: read the queue, bake what is pending, mark it done, report.
#include "render/ramp_phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/events.h"
#include "base/files.h"
#include "base/result.h"
#include "base/text.h"
#include "base/writer.h"
#include "base/jsnum.h"
#include "media/media.h"
#include "render/ramp_staged.h"
#include "render/report.h"
#include "media/tools.h"

namespace vl {

namespace {

// Only a real JSON number is accepted; a number stored as text gives the fallback, as does a
// missing member.
double number_or(const JsonValue& object, std::string_view name, double fallback) {
  const JsonValue* v = object.get(name);
  return v != nullptr && v->is_number() ? v->number : fallback;
}

}  // namespace



std::vector<JsonValue> read_json_lines_file(const std::string& path) {
  // An empty result is a normal case: without a done file no job counts as done, and without a
  // queue there is nothing to bake.
  auto text = read_regular_file(path, kRampQueueReadCap, true);
  if (!text) return {};
  return parse_json_lines(split_at(*text, '\n'));
}

std::string member_text(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.get(name);
  if (v == nullptr) return "undefined";
  switch (v->kind) {
    case JsonValue::Kind::Text: return v->text;
    case JsonValue::Kind::Number: return format_js_number(v->number);
    case JsonValue::Kind::Bool: return v->boolean ? "true" : "false";
    case JsonValue::Kind::Null: return "null";
    default: return "undefined";
  }
}

// Keys are compared as text with ramp_job_key, so a numeric key is stored in its ECMAScript form
// and a null key as "null". Values of other kinds are left out, and repeated keys collapse in the
// set.
std::set<std::string> read_done_keys(const std::vector<JsonValue>& values) {
  std::set<std::string> keys;
  for (const auto& v : values) {
    const JsonValue* key = v.is_object() ? v.get("key") : nullptr;
    if (key == nullptr) continue;
    if (key->is_text()) keys.insert(key->text);
    else if (key->is_number()) keys.insert(format_js_number(key->number));
    else if (key->is_null()) keys.insert("null");
  }
  return keys;
}

namespace {

// The note for a queue line that names no bakeable job: which members it lacks and whose it is.
std::string skipped_line_note(const JsonValue& v, bool duration, bool label) {
  const JsonValue* clip = v.get("clip");
  const JsonValue* file = v.get("file");
  // An empty text counts as no name, so the note falls back from clip to file and then to the
  // fixed wording.
  std::string whose = clip != nullptr && clip->is_text() && !clip->text.empty() ? clip->text
                      : file != nullptr && file->is_text() && !file->text.empty() ? file->text
                                                                                   : std::string("a clip without a name");
  // The two flags mean "is missing", and the caller makes a note only when at least one is set;
  // the last choice therefore stands for the label alone.
  std::string missing = duration && label ? "srcDuration and moment label" : duration ? "srcDuration" : "moment label";
  return "   \xE2\x9A\xA0 ramp job of " + whose + " skipped \xE2\x80\x94 its queue line has no " + missing;
}

}  // namespace

std::vector<RampJob> read_ramp_jobs(const std::vector<JsonValue>& values, double analysis_width,
                                    std::vector<std::string>* skipped) {
  std::vector<RampJob> jobs;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    const JsonValue* in = v.get("inS");
    const JsonValue* out = v.get("outS");
    const JsonValue* fps = v.get("srcFps");
    // These lines are dropped without a note, unlike those that fail the next test.
    if (in == nullptr || !in->is_number() || out == nullptr || !out->is_number() || fps == nullptr ||
        !fps->is_number())
      continue;
    // Without its source length a ramp would be planned on a clip of 0 s, and without its label
    // it would be headed, keyed and named "undefined".
    const JsonValue* duration = v.get("srcDuration");
    const JsonValue* label = v.get("M");
    const bool no_duration = duration == nullptr || !duration->is_number();
    const bool no_label = label == nullptr || !label->is_text();
    if (no_duration || no_label) {
      if (skipped != nullptr) skipped->push_back(skipped_line_note(v, no_duration, no_label));
      continue;
    }
    RampJob job;
    job.clip = member_text(v, "clip");
    // A missing file becomes the text "undefined". Such a job is still returned, but
    // ramp_job_pending holds it back unless the run lists an input of that name.
    job.file = member_text(v, "file");
    job.dest = member_text(v, "dest");
    job.M = label->text;
    job.conf = member_text(v, "conf");
    job.inS = in->number;
    job.outS = out->number;
    job.srcFps = fps->number;
    job.srcDuration = duration->number;
    job.score = number_or(v, "score", 0);
    job.outDur = number_or(v, "outDur", 0);
    if (const JsonValue* s = v.get("stabDur"); s != nullptr && s->is_number()) job.stabDur = s->number;
    if (const JsonValue* a = v.get("conformSpd"); a != nullptr && a->is_array()) {
      std::vector<double> series;
      series.reserve(a->items.size());
      // A non-numeric item becomes NaN instead of being dropped, so the later values keep their
      // positions in the series.
      for (const auto& item : a->items)
        series.push_back(item.is_number() ? item.number : std::numeric_limits<double>::quiet_NaN());
      job.conformSpd = std::move(series);
    }
    const JsonValue* fr = v.get("floorRelaxed");
    // Only the JSON value true sets this; 1 or "true" leaves it false.
    job.floorRelaxed = fr != nullptr && fr->is_bool() && fr->boolean;
    // A width stored with the job wins over the one of the current run, which serves only as the
    // default.
    job.analysisWidth = number_or(v, "analysisWidth", analysis_width);
    // The key is taken after the fields are filled, since it is built from the job itself. Lines
    // with keys A, B, A give two jobs: the second A in first place, then B.
    const std::string key = ramp_job_key(job);
    bool replaced = false;
    for (auto& earlier : jobs)
      if (ramp_job_key(earlier) == key) {
        earlier = job;
        replaced = true;
        break;
      }
    if (!replaced) jobs.push_back(std::move(job));
  }
  return jobs;
}

bool ramp_job_pending(const RampJob& job, const std::set<std::string>& done,
                      const std::vector<std::string>& clips) {
  // The set lookup comes first, so finished jobs cost no file access. A job whose trim has gone is
  // held back without an error and can become pending again once the file returns.
  if (done.count(ramp_job_key(job)) != 0) return false;
  bool listed = false;
  for (const auto& c : clips)
    if (c == job.file) listed = true;
  if (!listed) return false;
  struct stat st {};
  return ::stat(job.dest.c_str(), &st) == 0;
}

void run_ramp_phase2(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                     const RampSettings& ramp_settings, const std::string& ramps_dir,
                     const std::vector<std::string>& clips, const std::string& data_dir,
                     std::vector<std::string>& report_lines) {
  // 1-3. Queue and pending jobs.
  const std::string done_path = join_path({data_dir, kRampJobsDoneFile});
  std::set<std::string> done = read_done_keys(read_json_lines_file(done_path));
  std::vector<std::string> skipped;
  std::vector<RampJob> jobs = read_ramp_jobs(read_json_lines_file(join_path({data_dir, kRampJobsFile})),
                                             options.analysisWidth, &skipped);
  for (const auto& note : skipped) print_line(out, note);
  // These pointers lead into jobs, which must not grow or be reordered while they are in use.
  std::vector<const RampJob*> pending;
  for (const auto& job : jobs)
    if (ramp_job_pending(job, done, clips)) pending.push_back(&job);
  // With five jobs of which two are pending, this prints 2 and 3. Queue lines that were skipped or
  // ignored appear in neither number.
  print_line(out, "phase 2: " + std::to_string(pending.size()) + " ramp job(s) pending (" +
                      std::to_string(jobs.size() - pending.size()) + " done, superseded or filtered)");
  // 4. Bake.
  for (const RampJob* job : pending) {
    std::string label = job->M.empty() ? "" : " (" + job->M + ")";
    print_line(out, "\n\xE2\x96\xB6 " + job->clip + label + " \xE2\x80\x94 baking " +
                        std::to_string(options.ramps.size()) + " variant(s)");
    // With JSON output on, each pending job sends ramps-start and then either ramps-failed or
    // ramps-done.
    if (options.json)
      emit_stage_event(out, "", job->clip, job->file, "ramps-start", {{"moment", JsonValue::of(job->M)}});
    Status st;
    auto probe = probe_media(ctx, job->file);
    if (!probe.ok()) {
      st = err(probe.error());
    } else {
      EncodeSource src = source_for_encode(options, probe.value());
      // report_lines is handed on here so that the rows of this bake can be added to it; the
      // report step below writes them out.
      st = render_ramps_staged(options, ctx, out, ramp_settings, src, ramps_dir, *job, report_lines, true);
    }
    // Probe and render failures meet here. The failed job gets no done line, so a later run finds
    // it pending again, and the loop moves on to the next job.
    if (!st.ok()) {
      print_line(out, "   \xE2\x9C\x97 " + job->clip + ": " + st.error());
      if (options.json)
        emit_stage_event(out, "", job->clip, job->file, "ramps-failed",
                         {{"error", JsonValue::of(st.error())}, {"moment", JsonValue::of(job->M)}});
      continue;
    }
    (void)append_line(done_path, ramp_done_line(ramp_job_key(*job)));
    if (options.json)
      emit_stage_event(out, "", job->clip, job->file, "ramps-done", {{"moment", JsonValue::of(job->M)}});
  }
  // 5. Report: the existing text (trailing line feeds normalised) and this phase's rows.
  const std::string report_path = join_path({data_dir, options.report});
  std::string text;
  if (auto existing = read_regular_file(report_path, kRampQueueReadCap, true)) {
    // All trailing line feeds are removed and one is put back, so new rows follow directly:
    // "a\n\n" becomes "a\n".
    text = *existing;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += "\n";
  } else {
    // Without a readable report the text starts with the first entry of report_lines, which serves
    // as the heading.
    text = (report_lines.empty() ? std::string() : report_lines.front()) + "\n";
  }
  // The first entry is not a row, and the empty case is tested first because size() - 1 would wrap
  // around to a huge unsigned value.
  const size_t rows = report_lines.empty() ? 0 : report_lines.size() - 1;
  if (rows > 0) {
    text += join_texts(std::vector<std::string>(report_lines.begin() + 1, report_lines.end()), "\n");
    text += "\n";
  }
  // The whole text is written again, old part included, even when there are no new rows.
  Status written = write_report_file(report_path, text);
  if (!written.ok()) {
    print_line(out, "\n   \xE2\x9C\x97 Could not write " + report_path + ": " + written.error());
    return;
  }
  print_line(out, "\nreport \xE2\x86\x92 " + report_path + " (" + std::to_string(rows) + " ramp row(s) appended)");
}

}  // namespace vl
