#pragma once
// Confirming the originals dialog: the reviewed rows become confirmed links, and each job whose
// moments they touch gets its manifest, timelines and originals store rewritten together.
namespace vl {

struct App;
struct CallArgs;
struct Outcome;

// The command {outputDir, rows, settings} → the number of reviewed rows that name an original.
Outcome confirm_originals(App& app, const CallArgs& args);

}  // namespace vl
